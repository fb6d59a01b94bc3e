// The exported interface across host threads, on the stand-in runtime whose
// Run parks until the test lets it go: busy refusals and the test-and-set
// under contention, progress seen from another thread, cancellation at each
// stage, and unloading while a generation runs. No sleeps: every ordering is
// made by parking.
#include "fake_test.h"

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace ovt;

namespace {

struct ApiThreadsTest : FakeOrtTest {};
struct ApiThreadsDeathTest : FakeOrtTest {};

constexpr const char *kCancelled = "cancelled by ovtune_cancel()";
constexpr const char *kTransformer = "onnx_transformer.onnx";
constexpr const char *kBusy = "a generation is already running";
constexpr const char *kNotLoaded = "not loaded (call ovtune_load first)";
constexpr int kRuns = 28;

TEST_F(ApiThreadsDeathTest, TwoFirstCallsAtOnceBothFindTheTable) {
    run_in_fresh_process([this] {
        Latch start(1);
        std::thread a([&] {
            start.wait();
            ovtune_unload();
        });
        std::thread b([&] {
            start.wait();
            ovtune_unload();
        });
        start.arrive();
        a.join();
        b.join();
        // Each asked for the first version at most once; the table is then kept.
        const size_t asked = fake_ort_versions_asked(nullptr, 0);
        EXPECT_GE(asked, 1u);
        EXPECT_LE(asked, 2u);
        std::vector<uint32_t> versions(asked);
        fake_ort_versions_asked(versions.data(), versions.size());
        for (uint32_t v : versions) EXPECT_EQ(v, 27u);
        ASSERT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error();
        EXPECT_EQ(fake_ort_versions_asked(nullptr, 0), asked);
        EXPECT_NE(ovtune_generate("a", 5, 1), nullptr) << ovtune_last_error();
    });
}

TEST_F(ApiThreadsTest, CallsDuringAGenerationAreRefusedAtOnceAndChangeNothing) {
    load();
    fake_ort_park(kTransformer, 3);
    Generation g("a", 5, 1);
    ASSERT_NE(fake_ort_wait_parked(), -1);
    const int progress = ovtune_progress();
    EXPECT_EQ(progress, 25);
    EXPECT_EQ(ovtune_cancel(), 0);  // pending until the next step

    const struct {
        const char *prompt;
        int seconds;
        const char *expected;
    } calls[] = {
        {"a", 10, "a generation is already running"},
        {"", 5, "a generation is already running"},
        {nullptr, 10, "null prompt"},
        {"a", 4, "seconds must be 5..30"},
    };
    for (const auto &c : calls) {
        EXPECT_EQ(ovtune_generate(c.prompt, c.seconds, 2), nullptr);
        EXPECT_STREQ(ovtune_last_error(), c.expected);
        EXPECT_EQ(ovtune_progress(), progress);
    }
    EXPECT_EQ(ovtune_load(models.str().c_str()), -1);
    EXPECT_STREQ(ovtune_last_error(), "already loaded");

    fake_ort_let_go();
    g.join();
    // The refused calls left the pending cancel in place.
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.error, kCancelled);
    EXPECT_EQ(fake_ort_run_count(), 2 + 3);
    EXPECT_FALSE(wav_exists(1));
    EXPECT_FALSE(wav_exists(2));
}

TEST_F(ApiThreadsTest, OfManySimultaneousCallsExactlyOneProceeds) {
    constexpr int kThreads = 16;
    load();
    fake_ort_park(nullptr, 1);
    Latch start(1), refused(kThreads - 1);
    std::vector<std::thread> threads;
    std::vector<int> ok(kThreads, 0);
    std::vector<std::string> errors(kThreads);
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            start.wait();
            ok[i] = ovtune_generate("a", 5, 100 + i) != nullptr;
            errors[i] = ovtune_last_error();
            if (!ok[i]) refused.arrive();
        });
    start.arrive();
    // The winner is parked in its first run while every other call returns.
    const bool parked = fake_ort_wait_parked() != -1;
    const bool all_others_refused = parked && refused.wait();
    fake_ort_unpark();
    for (std::thread &t : threads) t.join();
    ASSERT_TRUE(parked);
    ASSERT_TRUE(all_others_refused);

    int winners = 0, winner = -1;
    for (int i = 0; i < kThreads; i++)
        if (ok[i]) {
            winners++;
            winner = i;
        }
    ASSERT_EQ(winners, 1);
    EXPECT_EQ(fake_ort_run_count(), kRuns);
    for (int i = 0; i < kThreads; i++) {
        EXPECT_EQ(errors[i], i == winner ? "" : "a generation is already running") << i;
        EXPECT_EQ(wav_exists(100 + i), i == winner) << i;
    }
    EXPECT_EQ(ovtune_progress(), -1);
}

// Progress while run k (0-based) of a generation is parked: 5 during the two
// encoder runs, then the value after the step before (20 before the first),
// then 92 during decoding.
TEST_F(ApiThreadsTest, AWatcherSeesEveryStepsProgress) {
    const std::vector<int> after_step = {22, 25, 28, 31, 34, 36, 39, 42, 45, 48, 50, 53,
                                         56, 59, 62, 64, 67, 70, 73, 76, 78, 81, 84, 87, 90};
    std::vector<int> expected = {5, 5, 20};
    expected.insert(expected.end(), after_step.begin(), after_step.end() - 1);
    expected.push_back(92);
    ASSERT_EQ(expected.size(), static_cast<size_t>(kRuns));

    load();
    fake_ort_park(nullptr, 0);
    Generation g("a", 5, 1);
    std::vector<int> seen;
    for (int k = 0; k < kRuns; k++) {
        ASSERT_EQ(fake_ort_wait_parked(), k);
        seen.push_back(ovtune_progress());
        fake_ort_let_go();
    }
    g.join();
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(g.ok) << g.error;
    EXPECT_EQ(ovtune_progress(), -1);
}

struct CancelCase {
    const char *name;
    const char *model;
    int nth;
    int progress;  // while parked, when the cancel comes
    int runs;      // runs made in all
};

TEST_F(ApiThreadsTest, CancelStopsTheCallBeforeTheNextStep) {
    const CancelCase cases[] = {
        {"during_the_second_encoder_run", "onnx_text_encoder.onnx", 2, 5, 2},
        {"during_step_3", kTransformer, 3, 25, 5},
        {"during_the_last_step", kTransformer, 25, 87, 27},
    };
    load();
    for (const CancelCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake_ort_reset();
        fake_ort_park(c.model, c.nth);
        Generation g("a", 5, 1);
        ASSERT_NE(fake_ort_wait_parked(), -1);
        EXPECT_EQ(ovtune_progress(), c.progress);
        EXPECT_EQ(ovtune_cancel(), 0);
        fake_ort_let_go();
        g.join();
        EXPECT_FALSE(g.ok);
        EXPECT_EQ(g.error, kCancelled);
        EXPECT_EQ(fake_ort_run_count(), c.runs);
        EXPECT_EQ(ovtune_progress(), -1);
        EXPECT_FALSE(wav_exists(1));
        expect_per_call_objects_released();
    }
    // The flag is cleared by the next accepted call.
    fake_ort_reset();
    ASSERT_NE(ovtune_generate("a", 5, 1), nullptr) << ovtune_last_error();
    EXPECT_EQ(fake_ort_run_count(), kRuns);
}

TEST_F(ApiThreadsTest, CancelOnceDecodingBeganHasNoEffect) {
    load();
    fake_ort_park("onnx_vae_decode.onnx", 1);
    Generation g("a", 5, 1);
    ASSERT_NE(fake_ort_wait_parked(), -1);
    EXPECT_EQ(ovtune_progress(), 92);
    EXPECT_EQ(ovtune_cancel(), 0);
    fake_ort_let_go();
    g.join();
    EXPECT_TRUE(g.ok) << g.error;
    EXPECT_TRUE(wav_exists(1));
}

TEST_F(ApiThreadsTest, AFailingStepEndsTheCallAtThatStepsProgress) {
    load();
    fake_ort_park(kTransformer, 10);
    fake_ort_fail(FAKE_ORT_RUN, 2 + 10, "step 10 failed");
    Generation g("a", 5, 1);
    ASSERT_NE(fake_ort_wait_parked(), -1);
    EXPECT_EQ(ovtune_progress(), 45);
    fake_ort_let_go();
    g.join();
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.error, "OrtRun: step 10 failed");
    EXPECT_EQ(fake_ort_run_count(), 12);
    EXPECT_EQ(ovtune_progress(), -1);
    EXPECT_FALSE(wav_exists(1));
}

// What the first ReleaseSession of an unload saw.
struct ReleaseWitness {
    std::mutex mu;
    bool seen = false;
    int progress = 0, in_flight = -1, runs = -1;

    static void hook(fake_ort_op op, void *ctx) {
        if (op != FAKE_ORT_RELEASE_SESSION) return;
        ReleaseWitness *w = static_cast<ReleaseWitness *>(ctx);
        std::lock_guard<std::mutex> l(w->mu);
        if (w->seen) return;
        w->seen = true;
        w->progress = ovtune_progress();
        w->in_flight = fake_ort_runs_in_flight();
        w->runs = fake_ort_run_count();
    }
};

TEST_F(ApiThreadsTest, UnloadWaitsForTheRunningGenerationBeforeReleasing) {
    load();
    ReleaseWitness witness;
    fake_ort_set_hook(ReleaseWitness::hook, &witness);
    fake_ort_park(kTransformer, 1);
    Generation g("a", 5, 1);
    ASSERT_NE(fake_ort_wait_parked(), -1);

    std::atomic<bool> unload_returned{false};
    Latch unloading(1);
    std::thread u([&] {
        unloading.arrive();
        ovtune_unload();
        unload_returned = true;
    });
    EXPECT_TRUE(unloading.wait());
    // The generation cannot end while parked, so neither can the unload.
    EXPECT_FALSE(unload_returned);
    EXPECT_EQ(fake_ort_calls(FAKE_ORT_RELEASE_SESSION), 0);
    fake_ort_let_go();
    g.join();
    u.join();

    EXPECT_TRUE(g.ok) << g.error;  // every run found its session alive
    EXPECT_TRUE(wav_exists(1));
    {
        // Not held across library calls: the hook takes it under the library's lock.
        std::lock_guard<std::mutex> l(witness.mu);
        ASSERT_TRUE(witness.seen);
        EXPECT_EQ(witness.progress, -1);
        EXPECT_EQ(witness.in_flight, 0);
        EXPECT_EQ(witness.runs, kRuns);
    }
    EXPECT_EQ(fake_ort_calls(FAKE_ORT_RELEASE_SESSION), 3);
    EXPECT_EQ(ovtune_generate("a", 5, 2), nullptr);
    EXPECT_STREQ(ovtune_last_error(), kNotLoaded);
}

// A generation asked for from inside the unload's first ReleaseSession.
struct LateCaller {
    std::mutex mu;
    std::thread thread;
    Latch calling{1};
    bool ok = true;
    std::string error;
    int live_sessions = -1, live_env = -1, runs = -1;

    static void hook(fake_ort_op op, void *ctx) {
        if (op != FAKE_ORT_RELEASE_SESSION) return;
        LateCaller *c = static_cast<LateCaller *>(ctx);
        {
            std::lock_guard<std::mutex> l(c->mu);
            if (c->thread.joinable()) return;
            c->thread = std::thread([c] {
                c->calling.arrive();
                const char *r = ovtune_generate("a", 5, 1);
                std::lock_guard<std::mutex> l2(c->mu);
                c->ok = r != nullptr;
                c->error = ovtune_last_error();
                c->live_sessions = fake_ort_live(FAKE_ORT_SESSION);
                c->live_env = fake_ort_live(FAKE_ORT_ENV);
                c->runs = fake_ort_run_count();
            });
        }
        EXPECT_TRUE(c->calling.wait());
    }
};

TEST_F(ApiThreadsTest, ACallMadeWhileTheUnloadReleasesIsRefusedWhenItEnds) {
    load();
    LateCaller late;
    fake_ort_set_hook(LateCaller::hook, &late);
    ovtune_unload();
    fake_ort_set_hook(nullptr, nullptr);
    late.thread.join();
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.error, kNotLoaded);
    // It was let in only after everything had been released.
    EXPECT_EQ(late.live_sessions, 0);
    EXPECT_EQ(late.live_env, 0);
    EXPECT_EQ(late.runs, 0);
    EXPECT_FALSE(wav_exists(1));
}

TEST_F(ApiThreadsTest, AWorkersFailureIsItsCallersTextAndNoOtherThreads) {
    load();
    fake_ort_park(kTransformer, 1);
    fake_ort_fail(FAKE_ORT_RUN, 2 + 1, "step 1 failed");
    Latch failed(1), reread(1);
    std::string first, after_refusal, after_success;
    std::thread caller([&] {
        EXPECT_EQ(ovtune_generate("a", 5, 1), nullptr);
        first = ovtune_last_error();
        failed.arrive();
        EXPECT_TRUE(reread.wait());
        after_refusal = ovtune_last_error();
        EXPECT_NE(ovtune_generate("a", 5, 1), nullptr);
        after_success = ovtune_last_error();
    });
    EXPECT_NE(fake_ort_wait_parked(), -1);
    EXPECT_EQ(ovtune_generate("a", 5, 2), nullptr);
    EXPECT_STREQ(ovtune_last_error(), kBusy);
    fake_ort_let_go();
    EXPECT_TRUE(failed.wait());
    // The worker failed after this thread's refusal and left its text alone.
    EXPECT_STREQ(ovtune_last_error(), kBusy);
    EXPECT_EQ(ovtune_generate("a", 4, 2), nullptr);
    reread.arrive();
    caller.join();
    EXPECT_EQ(first, "OrtRun: step 1 failed");
    EXPECT_EQ(after_refusal, first);  // not this thread's "seconds must be 5..30"
    EXPECT_EQ(after_success, first);
    EXPECT_STREQ(ovtune_last_error(), "seconds must be 5..30");
}

// Threads that only ever fail, each in its own ways, all at once: refusals
// under the library's lock, and failures on workers, from the runtime and from
// the tokenizer. A thread must read one of its own texts after every call.
TEST_F(ApiThreadsTest, ManyThreadsFailingAtOnceEachReadTheirOwnTexts) {
    constexpr int kCalls = 300;
    const std::string too_long(70, 'a');  // 72 tokens
    const std::string run_failed = "OrtRun: run failed";
    const std::string tokenize_failed = "tokenize failed or prompt too long (>=64 tokens)";
    load();
    fake_ort_fail(FAKE_ORT_RUN, 0, "run failed");
    struct Caller {
        const char *name;
        // Fails with the call's own text: the one that fits call i.
        std::function<bool(int)> call;
        std::function<std::set<std::string>(int)> texts;
    };
    const std::string dir = models.str();
    const std::vector<Caller> callers = {
        {"null prompt", [](int) { return ovtune_generate(nullptr, 5, 1) != nullptr; },
         [](int) { return std::set<std::string>{"null prompt"}; }},
        {"length", [](int) { return ovtune_generate("a", 31, 1) != nullptr; },
         [](int) { return std::set<std::string>{"seconds must be 5..30"}; }},
        {"load", [&](int) { return ovtune_load(dir.c_str()) == 0; },
         [](int) { return std::set<std::string>{"already loaded"}; }},
        {"runtime or tokenizer", [&](int i) { return ovtune_generate(i % 2 ? too_long.c_str() : "a", 5, 2) != nullptr; },
         [&](int i) { return std::set<std::string>{i % 2 ? tokenize_failed : run_failed, kBusy}; }},
        {"runtime", [](int) { return ovtune_generate("aa", 5, 3) != nullptr; },
         [&](int) { return std::set<std::string>{run_failed, kBusy}; }},
    };
    struct Outcome {
        int mismatches = 0;
        std::string first;
    };
    std::vector<Outcome> outcomes(callers.size());
    Latch start(1);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < callers.size(); k++)
        threads.emplace_back([&start, &c = callers[k], &o = outcomes[k]] {
            start.wait();
            for (int i = 0; i < kCalls; i++) {
                const bool ok = c.call(i);
                const std::string text = ovtune_last_error();
                if (!ok && c.texts(i).count(text)) continue;
                if (o.mismatches++ == 0) o.first = ok ? "success" : text;
            }
        });
    start.arrive();
    for (std::thread &t : threads) t.join();
    for (size_t k = 0; k < callers.size(); k++)
        EXPECT_EQ(outcomes[k].mismatches, 0) << callers[k].name << ", first: " << outcomes[k].first;
    EXPECT_FALSE(wav_exists(1) || wav_exists(2) || wav_exists(3));
}

// A load held inside its first CreateSession until the test lets it go on.
struct HeldLoad {
    std::atomic<bool> held{false};
    Latch holding{1}, resume{1};
    bool resumed = false;  // by the test, not by the latch's safety net

    static void hook(fake_ort_op op, void *ctx) {
        HeldLoad *h = static_cast<HeldLoad *>(ctx);
        if (op != FAKE_ORT_CREATE_SESSION || h->held.exchange(true)) return;
        h->holding.arrive();
        h->resumed = h->resume.wait();
    }
};

TEST_F(ApiThreadsTest, AGenerationAskedForDuringALoadIsRefusedWithoutWaiting) {
    HeldLoad held;
    fake_ort_set_hook(HeldLoad::hook, &held);
    int load_rc = 1;
    std::thread loader([&] { load_rc = ovtune_load(models.str().c_str()); });
    const bool holding = held.holding.wait();
    const char *r = holding ? ovtune_generate("a", 5, 1) : nullptr;
    const std::string error = ovtune_last_error();
    held.resume.arrive();
    loader.join();
    fake_ort_set_hook(nullptr, nullptr);
    ASSERT_TRUE(holding);
    EXPECT_TRUE(held.resumed);  // the refusal came back while the load was held
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(error, kNotLoaded);
    EXPECT_EQ(load_rc, 0);
    EXPECT_EQ(fake_ort_run_count(), 0);
    EXPECT_FALSE(wav_exists(1));
    EXPECT_NE(ovtune_generate("a", 5, 1), nullptr) << ovtune_last_error();
}

}  // namespace
