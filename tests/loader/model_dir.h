// Scratch copies of the demo model directory, for tests that break one file.
#pragma once

#include <gtest/gtest.h>

#include "fixtures.h"

using namespace ovt;

// A copy of the demo model directory that a test may damage.
struct ModelCopy : TempDir {
    ModelCopy() {
        for (const auto &e : fs::directory_iterator(OVTUNE_DEMO_MODELS))
            fs::copy_file(e.path(), path / e.path().filename());
    }
};
