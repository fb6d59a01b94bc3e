// The analysis on made-up signals whose figures are known exactly.
#include "analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;

// A stereo sine of amplitude amp for seconds, then quiet seconds of a level
// below the silence threshold.
std::vector<float> tone_then_quiet(double amp, double seconds, double quiet_s, float quiet) {
    std::vector<float> s;
    const size_t loud = static_cast<size_t>(seconds * kRate);
    const size_t tail = static_cast<size_t>(quiet_s * kRate);
    for (size_t f = 0; f < loud + tail; f++) {
        const float x = f < loud ? static_cast<float>(amp * std::sin(2 * M_PI * 997 * f / kRate))
                                 : quiet;
        s.push_back(x);
        s.push_back(x);
    }
    return s;
}

TEST(AnalysisFn, TrailingSilenceIsTheQuietEnd) {
    // -70 dBFS is below the -60 dBFS threshold; a 0.5 s tail of it is silence.
    std::vector<float> s = tone_then_quiet(0.5, 1.0, 0.5, 0.000316f);
    ovcli::Analysis a;
    std::string err;
    ASSERT_TRUE(ovcli::analyse(s.data(), s.size() / 2, 2, kRate, 1.0, &a, &err)) << err;
    EXPECT_NEAR(a.trailing_silence_s, 0.5, 1.0 / kRate);
    EXPECT_NEAR(a.peak_dbfs, 20 * std::log10(0.5), 0.01);
    // With 20 dB of gain the tail is -50 dBFS, no longer silence.
    ASSERT_TRUE(ovcli::analyse(s.data(), s.size() / 2, 2, kRate, 10.0, &a, &err)) << err;
    EXPECT_EQ(a.trailing_silence_s, 0.0);
    EXPECT_NEAR(a.peak_dbfs, 20 * std::log10(5.0), 0.01);
}

TEST(AnalysisFn, SilenceHasNoLevels) {
    std::vector<float> s(2 * kRate, 0.0f);
    ovcli::Analysis a;
    std::string err;
    ASSERT_TRUE(ovcli::analyse(s.data(), s.size() / 2, 2, kRate, 1.0, &a, &err)) << err;
    EXPECT_TRUE(std::isinf(a.peak_dbfs) && a.peak_dbfs < 0);
    EXPECT_TRUE(std::isinf(a.loudness_lufs) && a.loudness_lufs < 0);
    EXPECT_TRUE(std::isinf(a.rms_dbfs) && a.rms_dbfs < 0);
    EXPECT_EQ(a.trailing_silence_s, 1.0);
    EXPECT_EQ(ovcli::db_text(a.peak_dbfs), "-inf");
}

}  // namespace
