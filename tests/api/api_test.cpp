// The exported interface from one host thread, on the stand-in runtime: the
// refusals and their order, the result record and its buffer, the last-error
// text, progress when idle, cancel while idle, the prompt cut, and the load
// and unload states.
#include "fake_test.h"

#include <climits>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

using namespace ovt;

namespace {

struct ApiTest : FakeOrtTest {};
// GoogleTest runs suites whose names end in DeathTest before the others, which suits the cases
// that start a process of their own.
struct ApiDeathTest : FakeOrtTest {};

constexpr const char *kNotLoaded = "not loaded (call ovtune_load first)";

TEST_F(ApiDeathTest, AFreshProcessIsIdleWithAnEmptyError) {
    run_in_fresh_process([] {
        EXPECT_STREQ(ovtune_version(), "1.0.0");
        EXPECT_EQ(ovtune_progress(), -1);
        const char *err = ovtune_last_error();
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err, "");
        EXPECT_EQ(ovtune_cancel(), 0);
        EXPECT_EQ(ovtune_progress(), -1);
        // Both arguments are bad as well, so the text below also shows that the load state is
        // checked before them.
        EXPECT_EQ(ovtune_generate(nullptr, 4, 0), nullptr);
        EXPECT_EQ(ovtune_last_error(), err);  // one buffer, refilled
        EXPECT_STREQ(err, kNotLoaded);
        EXPECT_EQ(ovtune_progress(), -1);
    });
}

// The child ends with _Exit, past the destructors of the fixture's
// directories and its own: they go all the same.
TEST_F(ApiDeathTest, AFreshProcessLeavesNoDirectories) {
    ScopedTmpdir outer;  // the child's TMPDIR, inherited
    run_in_fresh_process([] {
        TempDir own;
        write_text(own.file("note"), "x");
    });
    // The names are collected rather than counted, so that a failure shows what was left behind.
    std::string left;
    for (const auto &e : fs::directory_iterator(outer.path)) left += " " + e.path().filename().string();
    EXPECT_EQ(left, "") << "left in " << outer.path;
}

struct Call {
    const char *prompt;
    int seconds;
    const char *expected;
};

// The seed must not have been used for a successful generation earlier in the test, or that call's
// out_<seed>.wav would fail the last check.
void expect_refused(const Call &c, int seed) {
    SCOPED_TRACE(testing::Message() << (c.prompt ? c.prompt : "(null)") << ", " << c.seconds);
    EXPECT_EQ(ovtune_generate(c.prompt, c.seconds, seed), nullptr);
    EXPECT_STREQ(ovtune_last_error(), c.expected);
    EXPECT_EQ(ovtune_progress(), -1);
    EXPECT_FALSE(fs::exists("out_" + std::to_string(seed) + ".wav"));
}

TEST_F(ApiTest, NotLoadedComesFirstWhateverTheArguments) {
    // The last entry is valid in itself, so only the missing load can refuse it; the others are
    // wrong in the prompt, the length or both.
    const Call calls[] = {
        {nullptr, 4, kNotLoaded}, {nullptr, 10, kNotLoaded}, {"a", INT_MIN, kNotLoaded}, {"a", 10, kNotLoaded}};
    for (const Call &c : calls) expect_refused(c, 1);
    // Unloading has to bring back the very same refusals as never having loaded.
    load();
    ovtune_unload();
    for (const Call &c : calls) expect_refused(c, 1);
    EXPECT_EQ(fake_ort_run_count(), 0);
}

TEST_F(ApiTest, ThenTheNullPromptThenTheLength) {
    load();
    // The first entry is wrong twice and must report the prompt. The empty prompt is not null, so
    // it goes on to the length check. The extreme lengths must be stopped there, because the WAV
    // writer multiplies seconds by the sample rate in 32 bits.
    const Call calls[] = {
        {nullptr, 4, "null prompt"},
        {nullptr, 10, "null prompt"},
        {"a", 4, "seconds must be 5..30"},
        {"a", 31, "seconds must be 5..30"},
        {"a", 0, "seconds must be 5..30"},
        {"a", -1, "seconds must be 5..30"},
        {"a", INT_MIN, "seconds must be 5..30"},
        {"a", INT_MAX, "seconds must be 5..30"},
        {"", 4, "seconds must be 5..30"},
    };
    for (const Call &c : calls) expect_refused(c, 1);
    EXPECT_EQ(fake_ort_run_count(), 0);
}

TEST_F(ApiTest, FiveAndThirtySecondsAreAccepted) {
    load();
    // 5 s gives 220,500 frames; 30 s would give 1,323,000, which is 2,040 more than the decoder's
    // output holds. The record still says 30.
    const struct {
        int seconds;
        uint32_t frames;  // 30 s is capped at the decoder's 1,320,960 samples
    } cases[] = {{5, 5 * 44100}, {30, 1320960}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        const char *r = ovtune_generate("a", c.seconds, c.seconds);
        ASSERT_NE(r, nullptr) << ovtune_last_error();
        EXPECT_NE(std::string(r).find("\"seconds\":" + std::to_string(c.seconds) + ","), std::string::npos) << r;
        const Wav w = read_wav("out_" + std::to_string(c.seconds) + ".wav");
        ASSERT_TRUE(w.ok);
        // A frame is two 4-byte floats, so 5 s takes 1,764,000 bytes of data.
        EXPECT_EQ(w.data_bytes, c.frames * 8);
        EXPECT_EQ(w.samples.size(), 2u * c.frames);
        EXPECT_EQ(ovtune_progress(), -1);
    }
}

// The record's exact shape; took_s is any non-negative number.
void expect_record(const char *record, const std::string &wav, int seconds, int seed) {
    // A fatal assertion leaves only this helper; the calling test goes on.
    ASSERT_NE(record, nullptr) << ovtune_last_error();
    const std::regex shape("\\{\"wav\":\"([^\"]*)\",\"seconds\":(-?[0-9]+),\"seed\":(-?[0-9]+),"
                           "\"took_s\":([-+0-9.eE]+)\\}");
    // The matches point into the record itself, so no generation may refill the buffer before they
    // are read.
    std::cmatch m;
    ASSERT_TRUE(std::regex_match(record, m, shape)) << record;
    EXPECT_EQ(m[1].str(), wav);
    EXPECT_EQ(std::stoi(m[2].str()), seconds);
    EXPECT_EQ(std::stoll(m[3].str()), seed);
    EXPECT_GE(std::strtod(m[4].str().c_str(), nullptr), 0.0);
}

TEST_F(ApiTest, TheRecordNamesTheFileLengthSeedAndTime) {
    load();
    const struct {
        int seed;
        const char *wav;
    } cases[] = {{42, "out_42.wav"}, {-7, "out_-7.wav"}, {0, "out_0.wav"},
                 {INT_MIN, "out_-2147483648.wav"}, {INT_MAX, "out_2147483647.wav"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seed);
        expect_record(ovtune_generate("a", 10, c.seed), c.wav, 10, c.seed);
        const Wav w = read_wav(c.wav);
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.format, 3);
        EXPECT_EQ(w.channels, 2);
        EXPECT_EQ(w.rate, 44100u);
    }
}

TEST_F(ApiTest, EverySuccessFillsTheSameBufferAndFailuresLeaveIt) {
    load();
    const char *first = ovtune_generate("a", 5, 1);
    expect_record(first, "out_1.wav", 5, 1);
    const char *second = ovtune_generate("aa", 6, 2);
    EXPECT_EQ(second, first);
    expect_record(second, "out_2.wav", 6, 2);
    // A copy is needed because both pointers name the one buffer, and comparing them later would
    // prove nothing.
    const std::string text = second;

    // One failure comes from the argument check and the next from inside the pipeline; neither may
    // touch the record.
    EXPECT_EQ(ovtune_generate("a", 4, 3), nullptr);
    fake_ort_fail(FAKE_ORT_RUN, 1, "down");
    EXPECT_EQ(ovtune_generate("a", 5, 3), nullptr);
    EXPECT_EQ(text, first);
}

TEST_F(ApiTest, TheLastErrorOutlivesLaterSuccesses) {
    load();
    // Taken before any failure, so that the address can be compared again after an unload and a
    // second load.
    const char *err = ovtune_last_error();
    EXPECT_EQ(ovtune_generate("a", 4, 1), nullptr);
    ASSERT_NE(ovtune_generate("a", 5, 1), nullptr) << ovtune_last_error();
    EXPECT_STREQ(ovtune_last_error(), "seconds must be 5..30");

    fake_ort_fail(FAKE_ORT_RUN, 3, "step lost");
    EXPECT_EQ(ovtune_generate("a", 5, 2), nullptr);
    EXPECT_EQ(ovtune_progress(), -1);
    fake_ort_clear_failures();
    ASSERT_NE(ovtune_generate("a", 5, 2), nullptr) << ovtune_last_error();
    ovtune_unload();
    load();
    EXPECT_EQ(ovtune_last_error(), err);
    EXPECT_STREQ(err, "OrtRun: step lost");
}

TEST_F(ApiTest, CancelWhileIdleDoesNotReachTheNextGeneration) {
    EXPECT_EQ(ovtune_cancel(), 0);  // not even loaded
    load();
    EXPECT_EQ(ovtune_cancel(), 0);
    EXPECT_EQ(ovtune_cancel(), 0);
    EXPECT_EQ(ovtune_progress(), -1);
    expect_record(ovtune_generate("a", 5, 4), "out_4.wav", 5, 4);
    // The full run count shows that the earlier cancels did not cut the pipeline short.
    EXPECT_EQ(fake_ort_run_count(), 28);
    EXPECT_TRUE(wav_exists(4));
}

TEST_F(ApiTest, APromptIsCutToItsFirst1023Bytes) {
    // One piece spells exactly 1023 letters a; shorter runs need a token per letter.
    Vocab vocab = test_vocab();
    vocab.push_back({std::string(1023, 'a'), -1});
    ModelDir dir(vocab);
    ASSERT_EQ(ovtune_load(dir.str().c_str()), 0) << ovtune_last_error();
    // 1023, 1024 and 2000 letters must all give the same ids, which holds only if the tail is
    // dropped before encoding. With 1022 the long piece no longer fits, and one token per letter
    // is far beyond the limit of 64.
    const struct {
        size_t length;
        bool ok;
    } cases[] = {{1023, true}, {1024, true}, {2000, true}, {1022, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        // Clears the recorded runs, so that run 0 below belongs to this case.
        fake_ort_reset();
        const std::string prompt(c.length, 'a');
        const char *r = ovtune_generate(prompt.c_str(), 5, 1);
        if (!c.ok) {
            EXPECT_EQ(r, nullptr);
            EXPECT_STREQ(ovtune_last_error(), "tokenize failed or prompt too long (>=64 tokens)");
            continue;
        }
        ASSERT_NE(r, nullptr) << ovtune_last_error();
        EXPECT_EQ(int64_data(run_input(0, 0)), (std::vector<int64_t>{3, 5, 1}));
    }
}

TEST_F(ApiTest, AnEmptyPromptReachesThePipeline) {
    load();
    ASSERT_NE(ovtune_generate("", 5, 1), nullptr) << ovtune_last_error();
    const fake_ort_input ids = run_input(0, 0);
    EXPECT_EQ(dims_of(ids), (std::vector<int64_t>{1, 1}));
    // Only the closing id 1 remains, so an empty prompt is a sequence of length one, unlike a null
    // one, which is refused.
    EXPECT_EQ(int64_data(ids), std::vector<int64_t>{1});
}

// The load and unload states (a null directory, load, unload and load again,
// unload when not loaded, a second load) are this suite's: the stand-in
// counts what each call makes and releases. tests/loader drives the same
// states on the real runtime only to show that a real load still succeeds
// after each.
TEST_F(ApiTest, LoadRefusesANullDirectory) {
    EXPECT_EQ(ovtune_load(nullptr), -1);
    EXPECT_STREQ(ovtune_last_error(), "null model directory");
    EXPECT_EQ(fake_ort_calls(FAKE_ORT_CREATE_ENV), 0);
    expect_refused({"a", 5, kNotLoaded}, 1);
}

TEST_F(ApiTest, LoadUnloadAndLoadAgainBuildsEverythingAnew) {
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        load();
        EXPECT_EQ(fake_ort_created(FAKE_ORT_ENV), round);
        // The created count adds up over the rounds while the live count does not: in round 2 it
        // is 6 created and 3 live.
        EXPECT_EQ(fake_ort_created(FAKE_ORT_SESSION), 3 * round);
        EXPECT_EQ(fake_ort_live(FAKE_ORT_SESSION), 3);
        expect_record(ovtune_generate("a", 5, round), "out_" + std::to_string(round) + ".wav", 5, round);
        ovtune_unload();
        expect_nothing_live();
    }
}

// Counts release calls rather than live objects, so an unload that releases something needlessly
// shows up even when nothing is live.
int release_calls() {
    int n = 0;
    for (fake_ort_op op : {FAKE_ORT_RELEASE_ENV, FAKE_ORT_RELEASE_MEMORY_INFO, FAKE_ORT_RELEASE_SESSION_OPTIONS,
                           FAKE_ORT_RELEASE_SESSION, FAKE_ORT_RELEASE_VALUE, FAKE_ORT_RELEASE_STATUS,
                           FAKE_ORT_RELEASE_TYPE_SHAPE_INFO})
        n += fake_ort_calls(op);
    return n;
}

TEST_F(ApiTest, UnloadWhenNotLoadedDoesNothing) {
    const struct {
        const char *name;
        bool failed_load_first;
    } cases[] = {{"before_any_load", false}, {"after_a_failed_load", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_ort_reset();
        if (c.failed_load_first) {
            fake_ort_fail_session_file("onnx_transformer.onnx", "gone");
            EXPECT_EQ(ovtune_load(models.str().c_str()), -1);
            fake_ort_clear_failures();
        } else {
            EXPECT_EQ(ovtune_generate(nullptr, 4, 0), nullptr);  // some text to keep
        }
        const std::string err = ovtune_last_error();
        // Read after the failed load, whose own cleanup may already have released things.
        const int before = release_calls();
        ovtune_unload();
        ovtune_unload();
        EXPECT_EQ(release_calls(), before);
        EXPECT_EQ(ovtune_last_error(), err);
        EXPECT_EQ(ovtune_progress(), -1);
        expect_nothing_live();
        // The state must still allow a load, and the unload after it lets the next case load in
        // turn.
        load();
        ovtune_unload();
    }
}

TEST_F(ApiTest, ASecondLoadIsRefusedAndTheLibraryStaysUsable) {
    load();
    // The missing directory gets the same text as the good one, so the loaded state is checked
    // before the path is looked at.
    for (const std::string &dir : {models.str(), std::string("/nonexistent")}) {
        EXPECT_EQ(ovtune_load(dir.c_str()), -1);
        EXPECT_STREQ(ovtune_last_error(), "already loaded");
    }
    // Still the first load's environment and sessions: the refused calls neither built nor
    // released any.
    EXPECT_EQ(fake_ort_calls(FAKE_ORT_CREATE_ENV), 1);
    EXPECT_EQ(fake_ort_live(FAKE_ORT_SESSION), 3);
    expect_record(ovtune_generate("a", 5, 8), "out_8.wav", 5, 8);
}

}  // namespace
