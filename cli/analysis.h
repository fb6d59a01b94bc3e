// Level and loudness figures of a clip, for the record and the human line.
#pragma once

#include <cstddef>
#include <string>

namespace ovcli {

// Levels are relative to full scale (1.0); -infinity for silence.
struct Analysis {
    double peak_dbfs = 0;       // largest |sample|
    double true_peak_dbtp = 0;  // EBU R128's 4x-oversampled peak
    double loudness_lufs = 0;   // EBU R128 integrated loudness (gated)
    double rms_dbfs = 0;        // over all samples of all channels
    double dc_offset = 0;       // the mean of the channel whose mean is farthest from 0
    double trailing_silence_s = 0;  // the end below kSilenceDbfs on every channel
};

constexpr double kSilenceDbfs = -60.0;

// samples: interleaved frames, each multiplied by gain first.
bool analyse(const float *samples, size_t frames, int channels, int rate, double gain,
             Analysis *out, std::string *err);

// "-3.1" or "-inf", for the human line.
std::string db_text(double db);

}  // namespace ovcli
