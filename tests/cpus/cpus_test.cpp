// Counting the CPUs the process may use: cgroup quota texts, the process's
// cgroups in fixture trees laid out as /proc and /sys/fs/cgroup are, the
// affinity count, and the choice of the pools' thread count.
#include "cpu_mask.h"
#include "fixtures.h"
#include "ovtune_cpus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

using namespace ovt;

namespace {

// Each text is a whole cpu.max file: quota, then period. The expected count is quota / period
// rounded up, so 150000 / 100000 gives 2 and 1000 / 100000 gives 1. 0 stands for no limit, and
// also for a text that is not exactly two usable numbers. A quota too long for 64 bits gives 0,
// while one that fits but yields too many CPUs is capped at INT32_MAX.
TEST(QuotaText, V2CpuMax) {
    const struct {
        const char *text;
        int32_t cpus;
    } cases[] = {
        {"max 100000\n", 0},
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},
        {"100000 100000", 1},
        {"50000 100000\n", 1},
        {"1000 100000\n", 1},
        {"1500000 1000000\n", 2},
        {"", 0},
        {"garbage\n", 0},
        {"200000\n", 0},
        {"-1 100000\n", 0},
        {"200000 0\n", 0},
        {"200000 100000 3\n", 0},
        {"200000x 100000\n", 0},
        {"99999999999999999999 100000\n", 0},
        {"922337203685477580 1\n", INT32_MAX},
    };
    // The text is printed in quotes so that an empty case, or one that differs only in its
    // newline, can be told apart in a failure.
    for (const auto &c : cases) EXPECT_EQ(ov_quota_cpus_v2(c.text), c.cpus) << '"' << c.text << '"';
}

// In v1 the quota and the period come from two separate files, and a quota of -1 means no limit.
// The rounding is that of v2. If either text is empty, is not a number or holds a second number,
// the result is 0, as it is for a zero period.
TEST(QuotaText, V1QuotaAndPeriod) {
    const struct {
        const char *quota, *period;
        int32_t cpus;
    } cases[] = {
        {"-1\n", "100000\n", 0},
        {"200000\n", "100000\n", 2},
        {"150000\n", "100000\n", 2},
        {"50000", "100000", 1},
        {"", "100000\n", 0},
        {"200000\n", "", 0},
        {"lots\n", "100000\n", 0},
        {"200000\n", "0\n", 0},
        {"200000 1\n", "100000\n", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ov_quota_cpus_v1(c.quota, c.period), c.cpus) << '"' << c.quota << "\" / \"" << c.period << '"';
}

// A root with the files of one layout: relative path and contents.
using Files = std::vector<std::pair<const char *, const char *>>;

// The cases fix how several limits combine. A limit on a parent group counts too: 4 CPUs on the
// job under 1 on its parent gives 1. Where v1 and v2 both set a limit, the smaller of 6 and 4
// wins. When the v1 path from /proc is not in the tree, the files at the controller's root are
// used instead.
TEST(CgroupQuota, FixtureTrees) {
    const struct {
        const char *name;
        Files files;
        // 0 means that no limit was found, whether the files say so, are missing or cannot be
        // parsed.
        int32_t cpus;
    } cases[] = {
        {"v2", {{"proc/self/cgroup", "0::/app.slice/job\n"},
                {"sys/fs/cgroup/app.slice/job/cpu.max", "150000 100000\n"}}, 2},
        {"v2_unlimited", {{"proc/self/cgroup", "0::/app.slice/job\n"},
                          {"sys/fs/cgroup/app.slice/job/cpu.max", "max 100000\n"}}, 0},
        {"v2_parent_is_tighter", {{"proc/self/cgroup", "0::/app.slice/job\n"},
                                  {"sys/fs/cgroup/app.slice/job/cpu.max", "400000 100000\n"},
                                  {"sys/fs/cgroup/app.slice/cpu.max", "100000 100000\n"}}, 1},
        {"v2_child_is_tighter", {{"proc/self/cgroup", "0::/app.slice/job\n"},
                                 {"sys/fs/cgroup/app.slice/job/cpu.max", "300000 100000\n"},
                                 {"sys/fs/cgroup/app.slice/cpu.max", "max 100000\n"}}, 3},
        {"v2_in_own_namespace", {{"proc/self/cgroup", "0::/\n"},
                                 {"sys/fs/cgroup/cpu.max", "500000 100000\n"}}, 5},
        {"v2_hybrid_unified", {{"proc/self/cgroup", "1:cpu:/\n0::/job\n"},
                               {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
                               {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
                               {"sys/fs/cgroup/unified/job/cpu.max", "300000 100000\n"}}, 3},
        {"v1_cpu_cpuacct", {{"proc/self/cgroup", "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n"},
                            {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
                            {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}}, 3},
        {"v1_through_cpu_link", {{"proc/self/cgroup", "4:cpuacct,cpu:/batch\n"},
                                 {"sys/fs/cgroup/cpu/batch/cpu.cfs_quota_us", "200000\n"},
                                 {"sys/fs/cgroup/cpu/batch/cpu.cfs_period_us", "100000\n"}}, 2},
        {"v1_unlimited", {{"proc/self/cgroup", "4:cpu:/batch\n"},
                          {"sys/fs/cgroup/cpu/batch/cpu.cfs_quota_us", "-1\n"},
                          {"sys/fs/cgroup/cpu/batch/cpu.cfs_period_us", "100000\n"}}, 0},
        {"v1_container_sees_own_cgroup_as_root", {{"proc/self/cgroup", "4:cpu:/docker/abc\n"},
                                                  {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
                                                  {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}}, 2},
        {"v1_cpuacct_alone_is_no_quota", {{"proc/self/cgroup", "2:cpuacct:/batch\n"},
                                          {"sys/fs/cgroup/cpuacct/batch/cpu.cfs_quota_us", "100000\n"},
                                          {"sys/fs/cgroup/cpuacct/batch/cpu.cfs_period_us", "100000\n"}}, 0},
        {"v1_and_v2_tightest_wins", {{"proc/self/cgroup", "4:cpu:/a\n0::/b\n"},
                                     {"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "600000\n"},
                                     {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
                                     {"sys/fs/cgroup/unified/b/cpu.max", "400000 100000\n"}}, 4},
        {"no_proc_file", {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 0},
        {"no_quota_files", {{"proc/self/cgroup", "0::/job\n"}}, 0},
        {"v1_period_missing", {{"proc/self/cgroup", "4:cpu:/batch\n"},
                               {"sys/fs/cgroup/cpu/batch/cpu.cfs_quota_us", "200000\n"}}, 0},
        {"garbage_proc_file", {{"proc/self/cgroup", "not a cgroup list\n::\n0:\n"},
                               {"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 0},
        {"garbage_cpu_max", {{"proc/self/cgroup", "0::/job\n"},
                             {"sys/fs/cgroup/job/cpu.max", "two cpus please\n"}}, 0},
    };
    for (const auto &c : cases) {
        // All the trees share one loop, so the trace is what names the failing case.
        SCOPED_TRACE(c.name);
        // Made inside the loop so that every case has its own root. With a shared one, a cpu.max
        // written for an earlier case could give a later one a limit.
        TempDir root;
        for (const auto &f : c.files) {
            // The paths in the cases have no leading slash: joining an absolute path would replace
            // the root and point at the machine's real /proc and /sys.
            fs::create_directories((root.path / f.first).parent_path());
            write_text(root.path / f.first, f.second);
        }
        EXPECT_EQ(ov_cgroup_quota_cpus(root.path.c_str()), c.cpus);
    }
}

// A root that does not exist is treated like a tree without quota files: the answer is 0, not an
// error value.
TEST(CgroupQuota, MissingRootIsNoQuota) {
    EXPECT_EQ(ov_cgroup_quota_cpus("/nonexistent/ovtune"), 0);
}

// The result is the smaller of the affinity and quota counts, leaving out one that is 0, and only
// if it is below the online count. So 4 and 2 of 15 give 2, but 15 and 20 of 15 give 0, which
// leaves the choice to the runtime. An online count of 0 gives 0 as well, since nothing can be
// compared with it.
TEST(PoolThreads, Decision) {
    const struct {
        int32_t affinity, quota, online, threads;
    } cases[] = {
        {15, 0, 15, 0},   // the whole machine: the runtime's default
        {2, 0, 15, 2},    // taskset -c 0-1
        {1, 0, 15, 1},
        {15, 5, 15, 5},   // a quota of 5 CPUs
        {4, 2, 15, 2},    // both: the tighter
        {2, 8, 15, 2},
        {15, 15, 15, 0},  // a quota of the whole machine
        {15, 20, 15, 0},
        {0, 0, 15, 0},    // affinity unknown
        {0, 4, 15, 4},
        {1, 0, 1, 0},     // a one-CPU machine
        {2, 0, 0, 0},     // online unknown
    };
    for (const auto &c : cases)
        EXPECT_EQ(ov_pool_threads(c.affinity, c.quota, c.online), c.threads)
            << "affinity " << c.affinity << " quota " << c.quota << " online " << c.online;
}

// Linux keeps the affinity mask per thread, so the count is taken three times: here, in a thread
// narrowed to one CPU, and here again.
TEST(Affinity, CountsTheCallingThreadsMask) {
    cpu_set_t set;
    // An ASSERT, because the comparisons below would read an unset mask if this call failed.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(ov_affinity_cpus(), CPU_COUNT(&set));
    // Not a possible count, so the check after the join fails if the thread stopped before it
    // could count.
    int32_t in_thread = -1;
    // The mask is narrowed in a thread of its own, which leaves the test's thread as it was. The
    // join comes before in_thread is read, so the two threads never touch it at once.
    std::thread([&] {
        OnlyCpus one(1);
        // In a lambda, a failed ASSERT returns only from the lambda. The test itself goes on, and
        // in_thread stays -1.
        ASSERT_TRUE(one.ok);
        in_thread = ov_affinity_cpus();
    }).join();
    EXPECT_EQ(in_thread, 1);
    EXPECT_EQ(ov_affinity_cpus(), CPU_COUNT(&set));  // another thread's mask is its own
}

}  // namespace
