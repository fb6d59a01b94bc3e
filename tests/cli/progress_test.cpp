// The tool's reading of ovtune_progress() and the lines it draws from it, and
// its copies of what the library keeps private (the sampling steps' marks,
// the WAV header) held to the library's.
#include "progress.h"
#include "wav.h"

#include "ovtune_host.h"
#include "ovtune_wav.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace ovcli;

namespace {

// The tool's copy of the marks between the public ones is the library's.
TEST(Progress, StepMarksAreTheLibrarys) {
    EXPECT_EQ(kSteps, ov_contract::kSteps);
    for (int i = 0; i < kSteps; i++)
        EXPECT_EQ(progress_after_step(i), ov_host::progress_after_step(i)) << i;
}

// So is its copy of the header the library writes, which it reads and writes for plain wav.
TEST(Progress, WavHeaderIsTheLibrarys) {
    EXPECT_EQ(ovcli::WAVE_FORMAT_IEEE_FLOAT, ::WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(ovcli::WAVE_FORMAT_EXTENSIBLE, ::WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(ovcli::kWavHeaderBytes, ::kWavHeaderBytes);
    EXPECT_EQ(ovcli::kWavFmtChunkBytes, ::kWavFmtChunkBytes);
    EXPECT_EQ(ovcli::kWavRiffRestBytes, ::kWavRiffRestBytes);
    EXPECT_EQ(ovcli::kWavBitsPerSample, ::kWavBitsPerSample);
}

TEST(Progress, StageOfEveryValue) {
    // The values the library sets after sampling step i, 1..25.
    const int marks[25] = {22, 25, 28, 31, 34, 36, 39, 42, 45, 48, 50, 53, 56,
                           59, 62, 64, 67, 70, 73, 76, 78, 81, 84, 87, 90};
    for (int p = -1; p <= 100; p++) {
        Stage s = stage_of(p);
        StageKind want = p < 1    ? StageKind::Waiting
                         : p < 5  ? StageKind::Starting
                         : p < 20 ? StageKind::Encoding
                         : p < 92 ? StageKind::Sampling
                         : p < 100 ? StageKind::Decoding
                                   : StageKind::Done;
        EXPECT_EQ(static_cast<int>(s.kind), static_cast<int>(want)) << p;
        if (want == StageKind::Sampling) {
            int step = 0;
            while (step < 25 && marks[step] <= p) step++;
            EXPECT_EQ(s.step, step) << p;
        }
    }
}

TEST(Progress, StageTexts) {
    EXPECT_EQ(stage_text(stage_of(3)), "starting");
    EXPECT_EQ(stage_text(stage_of(5)), "encoding the prompt");
    EXPECT_EQ(stage_text(stage_of(50)), "sampling 11/25");
    EXPECT_EQ(stage_text(stage_of(92)), "decoding and writing");
    EXPECT_EQ(stage_text(stage_of(100)), "done");
}

TEST(Progress, LinesNeverReachTheLastColumn) {
    ClipInfo clip;
    clip.index = 11;
    clip.count = 12;
    clip.seed = -2147483647;
    for (size_t width : {10u, 40u, 60u, 80u, 200u}) {
        for (int p : {-1, 1, 20, 50, 92, 100}) {
            EXPECT_LT(bar_line(clip, p, 12.5, 100.25, width).size(), width) << width << " " << p;
            EXPECT_LT(overall_line(3, 12, p, 75.0, 300.0, width).size(), width) << width;
        }
        EXPECT_LT(bar_end_line(clip, 40, ClipEnd::Cancelled, 1.0, width).size(), width);
    }
    // Wide enough, nothing is left out.
    std::string full = bar_line(clip, 50, 12.5, 3.0, 200);
    EXPECT_EQ(full, "clip 12/12 seed -2147483647 [========>       ]  50%  sampling 11/25  12.5s  ~3.0s left");
}

// The readings a host polling every 50 ms takes of one clip whose stages
// last `encode`, 25 x `step` and `decode` seconds: (elapsed, progress).
std::vector<std::pair<double, int>> trace(double encode, double step, double decode) {
    std::vector<std::pair<double, int>> out;
    const double total = encode + 25 * step + decode;
    for (double t = 0; t < total; t += 0.05) {
        int p = 1;
        if (t >= encode + 25 * step)
            p = 92;
        else if (t >= encode)
            p = ov_host::progress_after_step(static_cast<int>((t - encode) / step) - 1);
        out.push_back({t, p});
    }
    return out;
}

struct TraceCase {
    const char *name;
    double encode, step, decode;
};

class EstimateTrace : public ::testing::TestWithParam<TraceCase> {};

// From the second step on, the first clip's estimate of the time left stays
// within 15% of the truth (or one poll); rating the progress percentage as even made it a
// quarter of the truth after the first step (encoding is 20% of the bar).
TEST_P(EstimateTrace, FirstClipIsCloseFromTheSecondStep) {
    const TraceCase &c = GetParam();
    const double total = c.encode + 25 * c.step + c.decode;
    Estimator e;
    e.clip_begin();
    int checked = 0;
    for (const auto &[t, p] : trace(c.encode, c.step, c.decode)) {
        e.observe(p, t);
        const Stage s = stage_of(p);
        const double left = e.clip_left(t);
        if (s.kind == StageKind::Decoding) break;
        if (s.kind != StageKind::Sampling || s.step < 2) continue;
        ASSERT_GT(left, 0) << "at " << t << " s, progress " << p;
        // Or one poll, which is all a step shorter than a few polls can be timed to.
        EXPECT_NEAR(left, total - t, 0.15 * (total - t) + 0.05)
            << "at " << t << " s, progress " << p;
        checked++;
    }
    EXPECT_GT(checked, 10);
}

// Full-size models (docs/PERFORMANCE.md: encoder 67 ms, step 2.0 s, decoder
// 1.34 s), the tests' paced models, and steps barely longer than a poll.
INSTANTIATE_TEST_SUITE_P(Progress, EstimateTrace,
                         ::testing::Values(TraceCase{"full_size", 0.067, 2.0, 1.34},
                                           TraceCase{"paced", 0.01, 0.09, 0.1},
                                           TraceCase{"fast_steps", 0.0, 0.11, 0.04}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Progress, EstimateAfterClipsUsesTheirMeanAndMeasuredDecoder) {
    Estimator e;
    e.clip_begin();
    EXPECT_LT(e.clip_left(0.0), 0) << "nothing measured yet";
    e.observe(20, 0.1);
    EXPECT_LT(e.clip_left(0.1), 0) << "no step timed yet";
    e.observe(ov_host::progress_after_step(0), 1.1);
    EXPECT_DOUBLE_EQ(e.step_time(), 1.0);
    EXPECT_NEAR(e.clip_left(1.1), 24 * 1.0 + Estimator::kDecoderSteps, 1e-9);
    EXPECT_NEAR(e.overall_left(1.1, 2), 24.7 + 2 * (1.1 + 24.7), 1e-9);
    e.observe(92, 25.1);
    EXPECT_NEAR(e.clip_left(25.5), Estimator::kDecoderSteps - 0.4, 1e-9);
    EXPECT_LT(e.clip_left(26.0), 0) << "past the decoder's estimate";
    e.observe(-1, 27.0);  // the call has returned
    e.clip_finished(27.1);

    // The second clip: the mean of the finished ones.
    e.clip_begin();
    EXPECT_DOUBLE_EQ(e.per_clip(), 27.1);
    EXPECT_DOUBLE_EQ(e.clip_left(7.1), 20.0);
    EXPECT_DOUBLE_EQ(e.overall_left(7.1, 3), 20.0 + 3 * 27.1);
    // Three clips made at once (--jobs 3) share the ones after this.
    EXPECT_DOUBLE_EQ(e.overall_left(7.1, 3, 3), 20.0 + 27.1);
    // Slower than the mean: the steps again, with the decoder as measured (2.0 s).
    e.observe(20, 0.0);
    e.observe(ov_host::progress_after_step(19), 40.0);
    EXPECT_NEAR(e.clip_left(40.0), 5 * 2.0 + 2.0, 1e-9);
}

TEST(Progress, OverallLineShowsCountRateAndTimeLeft) {
    EXPECT_EQ(overall_line(3, 12, 50, 90.0, 300.0, 200),
              "overall 3/12 [====>           ]  29%  1m30s elapsed  2.0 clips/min  ~5m00s left");
    EXPECT_EQ(overall_line(12, 12, 0, 90.0, -1, 200),
              "overall 12/12 [================] 100%  1m30s elapsed  8.0 clips/min");
}

// A stream's batch has no total: the clips done and the rate, no share or time left.
TEST(Progress, WithoutATotalTheClipsDoneAndTheRate) {
    EXPECT_EQ(overall_line(3, kUnknownCount, 50, 90.0, 300.0, 200),
              "overall 3 done  1m30s elapsed  2.0 clips/min");
    EXPECT_EQ(overall_line(0, kUnknownCount, 50, 1.0, -1, 200), "overall 0 done  1.0s elapsed");
    ClipInfo clip;
    clip.index = 6;
    clip.count = kUnknownCount;
    clip.seed = 9;
    EXPECT_EQ(bar_end_line(clip, 100, ClipEnd::Done, 1.5, 200).rfind("clip 7 seed 9 [", 0), 0u)
        << bar_end_line(clip, 100, ClipEnd::Done, 1.5, 200);
}

// Rows for a terminal: fewer columns than its width, broken at spaces,
// continued rows indented, a word longer than a row cut, UTF-8 kept whole.
TEST(Progress, WrapRowsFitsTheWidth) {
    struct Case {
        const char *text;
        size_t width;
        const char *want;
    };
    const Case cases[] = {
        {"  wav: peak -2.4 dBFS", 80, "  wav: peak -2.4 dBFS"},
        {"  wav: peak -2.4 dBFS, true peak -2.4 dBTP", 24,
         "  wav: peak -2.4 dBFS,\n    true peak -2.4 dBTP"},
        {"wrote /tmp/abcdefghijklmnopqrstuvwxyz.wav (5 s)", 20,
         "wrote\n    /tmp/abcdefghij\n    klmnopqrstuvwxy\n    z.wav (5 s)"},
        {"ovtune: 2 jobs\n  failed: line 4", 12, "ovtune: 2\njobs\n  failed:\nline 4"},
        {"r\xc3\xa9sum\xc3\xa9 \xc3\xa9t\xc3\xa9", 8, "r\xc3\xa9sum\xc3\xa9\n\xc3\xa9t\xc3\xa9"},
        {"exactly nineteen ch", 20, "exactly nineteen ch"},
        {"", 40, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(wrap_rows(c.text, c.width), c.want) << c.text;
}

}  // namespace

