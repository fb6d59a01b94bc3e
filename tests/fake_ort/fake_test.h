// GoogleTest helpers for tests that run libovtune on the stand-in runtime.
//
//   struct MyTest : ovt::FakeOrtTest {};     // fresh stand-in state, a model
//                                            // directory, a scratch working
//                                            // directory; TearDown unloads and
//                                            // checks that nothing leaked
//   ovt::run_in_fresh_process([] {...});     // for state the library keeps for
//                                            // the life of the process
//   ovt::Generation g("a", 5, 1); g.join();  // ovtune_generate on a thread
#pragma once

#include "fake_ort.h"
#include "fixtures.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>
#include <ovtune.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovt {

inline const char *kind_name(fake_ort_kind k) {
    static const char *const names[] = {"env", "memory info", "session options", "session",
                                        "value", "status", "type and shape info", "run options"};
    return names[k];
}

// Every object the stand-in made is gone and nothing was misused.
inline void expect_nothing_live() {
    for (int k = 0; k < FAKE_ORT_KIND_COUNT; k++)
        EXPECT_EQ(fake_ort_live(static_cast<fake_ort_kind>(k)), 0) << kind_name(static_cast<fake_ort_kind>(k));
    EXPECT_EQ(fake_ort_misuse_count(), 0) << fake_ort_first_misuse();
}

// The objects that live only within one call of the library: none is left.
inline void expect_per_call_objects_released() {
    for (fake_ort_kind k : {FAKE_ORT_SESSION_OPTIONS, FAKE_ORT_VALUE, FAKE_ORT_STATUS, FAKE_ORT_TYPE_SHAPE_INFO}) {
        EXPECT_EQ(fake_ort_live(k), 0) << kind_name(k);
        EXPECT_EQ(fake_ort_created(k), fake_ort_released(k)) << kind_name(k);
    }
    EXPECT_EQ(fake_ort_misuse_count(), 0) << fake_ort_first_misuse();
}

struct FakeOrtTest : ::testing::Test {
    ModelDir models;
    ScratchCwd cwd;

    void SetUp() override { fake_ort_reset(); }
    void TearDown() override {
        fake_ort_unpark();
        fake_ort_set_hook(nullptr, nullptr);
        ovtune_unload();
        expect_nothing_live();
    }
    void load() { ASSERT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error(); }
    static bool wav_exists(int seed) { return fs::exists("out_" + std::to_string(seed) + ".wav"); }
};

// In the child only stderr reaches the parent's report: failures are
// printed there, and counted for the exit code.
struct ChildFailures : ::testing::ScopedFakeTestPartResultReporter {
    int failed = 0;
    ::testing::TestPartResultArray results;
    ChildFailures() : ScopedFakeTestPartResultReporter(INTERCEPT_ALL_THREADS, &results) {}
    void ReportTestPartResult(const ::testing::TestPartResult &r) override {
        if (!r.failed()) return;
        failed++;
        std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
    }
};

// $TMPDIR names a fresh directory until destroyed, which then goes with
// everything in it.
struct ScopedTmpdir : TempDir {
    bool had = false;
    std::string previous;
    ScopedTmpdir() {
        if (const char *p = std::getenv("TMPDIR")) had = true, previous = p;
        setenv("TMPDIR", path.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (had)
            setenv("TMPDIR", previous.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
};

// Runs f in a new process started from this executable (GoogleTest's
// "threadsafe" death-test style re-executes it), so that state the library
// keeps for the life of a process starts fresh. Failures inside f fail the
// test. Call it first in the test body: the child runs the body up to here.
template <typename F> void run_in_fresh_process(F f) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child ends with _Exit (or a crash), past the destructors of its
    // fixtures' directories: it makes them in one that this process removes.
    ScopedTmpdir child_tmp;
    EXPECT_EXIT(
        {
            int failed;
            {
                ChildFailures child;
                f();
                failed = child.failed;
            }
            std::_Exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ovtune_generate on a thread of its own; the result and the last-error text
// are read on that thread, right after the call.
struct Generation {
    std::thread thread;
    bool ok = false;
    std::string record, error;

    Generation(std::string prompt, int seconds, int seed)
        : thread([this, prompt, seconds, seed] {
              const char *r = ovtune_generate(prompt.c_str(), seconds, seed);
              ok = r != nullptr;
              if (r) record = r;
              error = ovtune_last_error();
          }) {}
    void join() {
        if (thread.joinable()) thread.join();
    }
    ~Generation() { join(); }
};

// A count that threads wait for to reach zero.
struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    int count;
    explicit Latch(int n = 1) : count(n) {}
    void arrive() {
        std::lock_guard<std::mutex> l(mu);
        if (count > 0 && --count == 0) cv.notify_all();
    }
    // False if the count did not reach zero within 60 seconds: a safety net
    // against a hang, not a measurement.
    bool wait() {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return count == 0; });
    }
};

// One input of a recorded Run.
inline fake_ort_input run_input(int run, int i) {
    fake_ort_input in{};
    EXPECT_EQ(fake_ort_run_input(run, i, &in), 0) << "run " << run << " input " << i;
    return in;
}

inline std::vector<int64_t> dims_of(const fake_ort_input &in) {
    return std::vector<int64_t>(in.dims, in.dims + in.ndims);
}

inline std::vector<int64_t> int64_data(const fake_ort_input &in) {
    std::vector<int64_t> v(in.data ? in.byte_len / 8 : 0);
    if (!v.empty()) std::memcpy(v.data(), in.data, v.size() * 8);
    return v;
}

}  // namespace ovt
