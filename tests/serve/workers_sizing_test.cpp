// The sizing of 'ovtune serve --workers' and 'ovtune --jobs': the rule of
// auto, an explicit count checked against the memory by the same rule, the
// CPU shares and their text in /v1/health.
#include "serve_workers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using ovcli::serve::auto_workers;
using ovcli::serve::cpu_list_text;
using ovcli::serve::memory_refusal;
using ovcli::serve::split_cpus;

constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;

struct AutoCase {
    const char *what;
    size_t cpus;
    uint64_t worker, available, total;
    size_t want;
};

TEST(WorkersSizing, AutoRule) {
    const AutoCase cases[] = {
        {"one CPU", 1, 0, 0, 0, 1},
        {"three CPUs: one worker", 3, 0, 0, 0, 1},
        {"four CPUs: two", 4, 0, 0, 0, 2},
        {"fifteen CPUs: seven", 15, 0, 0, 0, 7},
        {"memory unknown: the CPUs alone", 8, 400 * kMiB, 0, 0, 4},
        {"plenty of memory: the CPUs", 16, 100 * kMiB, 20 * kGiB, 23 * kGiB, 8},
        // 1.5 GiB a worker, a margin of 1.6 GiB: 4 GiB holds one more.
        {"memory stops it", 16, kGiB, 4 * kGiB, 16 * kGiB, 2},
        {"only the margin left: the first alone", 16, kGiB, 1500 * kMiB, 16 * kGiB, 1},
        // A small machine's margin is 256 MiB: 1 GiB - 256 MiB, less the first
        // one's 32 MiB while it generates, holds 7 more of 96 MiB.
        {"the margin's floor", 64, 64 * kMiB, kGiB, kGiB, 8},
        // Realistic models on this machine: 1933 MiB a load, 20136 MiB available.
        {"realistic models", 64, 1933 * kMiB, 20136 * kMiB, 24100 * kMiB, 6},
    };
    for (const AutoCase &c : cases)
        EXPECT_EQ(auto_workers(c.cpus, c.worker, c.available, c.total), c.want) << c.what;
}

TEST(WorkersSizing, ExplicitCountCheckedAgainstMemory) {
    // As in AutoRule: 1.5 GiB a worker beyond the first, a margin of 1.6 GiB.
    EXPECT_EQ(memory_refusal("--workers", 2, kGiB, 4 * kGiB, 16 * kGiB), "");
    EXPECT_EQ(memory_refusal("--jobs", 3, kGiB, 4 * kGiB, 16 * kGiB),
              "--jobs 3 does not fit in the memory: the first worker's load took 1024 MiB, so "
              "each of the other 2 needs 1536 MiB with what a generation adds, and 4096 MiB is "
              "available beside a margin of 1638 MiB and what the first one's generations add; "
              "2 fit (--jobs 2, or --jobs auto)");
    EXPECT_NE(memory_refusal("--workers", 2, kGiB, 1500 * kMiB, 16 * kGiB)
                  .find("; 1 fits (--workers 1, or --workers auto)"),
              std::string::npos);
    // Memory unknown: only the CPUs count, as for auto.
    EXPECT_EQ(memory_refusal("--workers", 64, kGiB, 0, 0), "");
    EXPECT_EQ(memory_refusal("--jobs", 64, 0, 4 * kGiB, 16 * kGiB), "");
    // With CPUs to spare, what auto picks is the most an explicit count may ask.
    for (const uint64_t avail : {2 * kGiB, 4 * kGiB, 9 * kGiB, 20 * kGiB}) {
        const size_t most = auto_workers(1024, kGiB, avail, 23 * kGiB);
        EXPECT_EQ(memory_refusal("--jobs", most, kGiB, avail, 23 * kGiB), "") << avail;
        EXPECT_NE(memory_refusal("--jobs", most + 1, kGiB, avail, 23 * kGiB), "") << avail;
    }
}

TEST(WorkersSizing, SplitIsContiguousAndEven) {
    using V = std::vector<std::vector<int>>;
    EXPECT_EQ(split_cpus({0, 1, 2, 3, 4}, 2), (V{{0, 1}, {2, 3, 4}}));
    EXPECT_EQ(split_cpus({10, 11, 12, 13}, 4), (V{{10}, {11}, {12}, {13}}));
    EXPECT_EQ(split_cpus({3, 7, 9}, 1), (V{{3, 7, 9}}));
    EXPECT_EQ(split_cpus({0, 1, 2, 3, 4, 5, 6}, 3), (V{{0, 1}, {2, 3}, {4, 5, 6}}));
}

TEST(WorkersSizing, CpuListText) {
    EXPECT_EQ(cpu_list_text({0, 1, 2, 5, 7, 8}), "0-2,5,7-8");
    EXPECT_EQ(cpu_list_text({4}), "4");
    EXPECT_EQ(cpu_list_text({}), "");
}

}  // namespace
