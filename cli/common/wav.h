// Reading back the 32-bit float WAV files the library writes, to compare them,
// and the layout of their header, which the tool also writes for plain wav.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovcli {

// The canonical header of the library's clips, with libsndfile's names for
// its codes; the tool's tests hold it to the library's writer.
inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;  // read, never written
inline constexpr int kWavHeaderBytes = 44;
inline constexpr uint32_t kWavFmtChunkBytes = 16;  // the fmt chunk of a non-extensible format
inline constexpr uint32_t kWavRiffRestBytes = kWavHeaderBytes - 8;  // RIFF size minus the data's
inline constexpr uint16_t kWavBitsPerSample = 32;

struct Wav {
    int channels = 0;
    int rate = 0;
    std::vector<float> samples;  // interleaved
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

bool read_float_wav(const std::string &path, Wav *out, std::string *err);

struct WavDiff {
    bool same_layout = false;  // channels, rate and frame count agree
    double largest = 0;        // infinity when one side has a NaN the other lacks
    bool any_differ = false;   // some sample's bits differ (-0 against 0 too)
    size_t frame = 0;
    int channel = 0;
    std::string layout;  // what differs, when the layout does
};

WavDiff compare_wavs(const Wav &a, const Wav &b);

}  // namespace ovcli
