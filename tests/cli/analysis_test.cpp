// The analysis on made-up signals whose figures are known exactly.
#include "analysis.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

namespace {

// The true peak is measured on segments in parallel; an inter-sample peak
// right at a segment's start must count as one meter over the whole clip
// counts it.
TEST(AnalysisFn, TruePeakAtASegmentBoundaryIsTheWholeClipsOne) {
    const size_t frames = 8 * kRate;
    std::vector<float> s(2 * frames);
    for (size_t f = 0; f < frames; f++) {
        const double x = 0.1 * std::sin(2 * M_PI * 440 * f / kRate);
        s[2 * f] = s[2 * f + 1] = static_cast<float>(x);
    }
    // A quarter-rate burst sampled 45 degrees off its crests: samples at
    // 0.6, the waveform between them at 0.85, around frame frames/4 on the right.
    for (size_t i = 0; i < 16; i++) {
        const size_t f = frames / 4 - 8 + i;
        s[2 * f + 1] = static_cast<float>(0.85 * std::sin(M_PI / 2 * i + M_PI / 4));
    }
    ebur128_state *whole = ebur128_init(2, kRate, EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(whole, nullptr);
    ASSERT_EQ(ebur128_add_frames_float(whole, s.data(), frames), EBUR128_SUCCESS);
    double left = 0, right = 0;
    ebur128_true_peak(whole, 0, &left);
    ebur128_true_peak(whole, 1, &right);
    ebur128_destroy(&whole);
    ASSERT_GT(right, 0.8);  // the burst is what the meter sees

    ovcli::Analysis a;
    std::string err;
    ASSERT_TRUE(ovcli::analyse(s.data(), frames, 2, kRate, 1.0, &a, &err)) << err;
    EXPECT_DOUBLE_EQ(a.true_peak_dbtp, 20 * std::log10(std::max(left, right)));
    EXPECT_NEAR(a.peak_dbfs, 20 * std::log10(0.85 * std::sin(M_PI / 4)), 1e-6);
}

}  // namespace

namespace {

// The gated loudness is measured in two halves; they must make the blocks of
// one meter over the whole clip, no block twice and none left out. A level
// that changes every 100 ms makes any such block count.
TEST(AnalysisFn, LoudnessInHalvesIsTheWholeClipsOne) {
    const size_t frames = 9 * kRate + 1234;
    std::vector<float> s(2 * frames);
    uint32_t r = 12345;
    double level = 0.1;
    for (size_t f = 0; f < frames; f++) {
        if (f % (kRate / 10) == 0) {
            r = r * 1664525u + 1013904223u;
            level = 0.01 + 0.5 * (r >> 8) / double(1u << 24);
        }
        const double x = level * std::sin(2 * M_PI * 1000 * f / kRate);
        s[2 * f] = static_cast<float>(x);
        s[2 * f + 1] = static_cast<float>(0.5 * x);
    }
    ebur128_state *whole = ebur128_init(2, kRate, EBUR128_MODE_I);
    ASSERT_NE(whole, nullptr);
    ASSERT_EQ(ebur128_add_frames_float(whole, s.data(), frames), EBUR128_SUCCESS);
    double lufs = 0;
    ebur128_loudness_global(whole, &lufs);
    ebur128_destroy(&whole);

    ovcli::Analysis a;
    std::string err;
    ASSERT_TRUE(ovcli::analyse(s.data(), frames, 2, kRate, 1.0, &a, &err)) << err;
    EXPECT_NEAR(a.loudness_lufs, lufs, 1e-3);
}

TEST(AnalysisFn, SamplesBeyondFullScaleAreCountedAfterTheGain) {
    std::vector<float> s = tone_then_quiet(0.6, 1.0, 0.0, 0.0f);
    s[10] = 1.5f;
    s[11] = -2.0f;
    s[12] = 1.0f;  // full scale itself is not beyond it
    ovcli::Analysis a;
    std::string err;
    ASSERT_TRUE(ovcli::analyse(s.data(), s.size() / 2, 2, kRate, 1.0, &a, &err)) << err;
    EXPECT_EQ(a.clipped, 2u);
    // Twice as loud: the sine's peaks of 1.2 too.
    size_t want = 0;
    for (float x : s) want += std::fabs(x) * 2.0 > 1.0;
    ASSERT_TRUE(ovcli::analyse(s.data(), s.size() / 2, 2, kRate, 2.0, &a, &err)) << err;
    EXPECT_EQ(a.clipped, want);
    EXPECT_GT(want, 3u);
    // with_gain scales the samples at their own level.
    ASSERT_TRUE(ovcli::analyse(s.data(), s.size() / 2, 2, kRate, 1.0, &a, &err)) << err;
    EXPECT_EQ(ovcli::with_gain(a, 20 * std::log10(2.0), s.data(), s.size() / 2, 2, kRate).clipped, want);
    EXPECT_EQ(ovcli::with_gain(a, 20 * std::log10(0.6), s.data(), s.size() / 2, 2, kRate).clipped, 1u)
        << "only -2.0 stays beyond full scale at 0.6 times the level";
}

TEST(AnalysisFn, NonFiniteSamplesAreCounted) {
    const float inf = INFINITY;
    std::vector<float> s = {0.0f, NAN, 1e30f, -inf, inf, 0.5f, -NAN};
    EXPECT_EQ(ovcli::count_non_finite(s.data(), s.size()), 4u);
    EXPECT_EQ(ovcli::count_non_finite(s.data(), 1), 0u);
}

}  // namespace
