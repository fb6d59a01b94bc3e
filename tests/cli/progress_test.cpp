// The tool's reading of ovtune_progress() and the lines it draws from it.
#include "progress.h"

#include <gtest/gtest.h>

using namespace ovcli;

namespace {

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

TEST(Progress, EstimateFromRateThenFromFinishedClips) {
    Estimator e;
    EXPECT_LT(e.clip_left(5, 0.1), 0) << "no estimate before the first step";
    EXPECT_DOUBLE_EQ(e.clip_left(50, 2.0), 2.0);
    EXPECT_LT(e.clip_left(92, 4.0), 0) << "decoding does not advance the percentage";
    EXPECT_DOUBLE_EQ(e.overall_left(50, 2.0, 2), 2.0 + 2 * 4.0);
    e.clip_finished(6.0);
    e.clip_finished(4.0);
    EXPECT_DOUBLE_EQ(e.per_clip(), 5.0);
    EXPECT_DOUBLE_EQ(e.clip_left(92, 1.0), 4.0);
    EXPECT_DOUBLE_EQ(e.overall_left(92, 1.0, 3), 4.0 + 3 * 5.0);
}

}  // namespace
