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
    size_t clipped = 0;  // samples beyond full scale, which an integer format clips
};

constexpr double kSilenceDbfs = -60.0;

// How many of the n samples are NaN or infinite: such a clip is no sound
// to measure, convert or keep.
size_t count_non_finite(const float *samples, size_t n);

// samples: interleaved frames, each multiplied by gain first; all finite.
bool analyse(const float *samples, size_t frames, int channels, int rate, double gain,
             Analysis *out, std::string *err);

// The figures of the same samples after gain_db, without measuring again
// (but for the count of clipped samples).
Analysis with_gain(const Analysis &a, double gain_db, const float *samples, size_t frames,
                   int channels, int rate);

// "-3.1" or "-inf", for the human line.
std::string db_text(double db);

}  // namespace ovcli
