// Reading back the 32-bit float WAV files the library writes, to compare them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ovcli {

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
