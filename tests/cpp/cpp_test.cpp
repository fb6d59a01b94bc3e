// The C++ wrapper (include/ovtune.hpp) on libovtune and the stand-in runtime.
#include "fake_test.h"

#include <ovtune.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <type_traits>

namespace {

using ovt::fs::path;
namespace fs = ovt::fs;

// Adds to the base fixture, which supplies the model directory and the working directory, the
// three questions these tests keep asking: is the library loaded, which files are left, and what
// was thrown.
struct CppTest : ovt::FakeOrtTest {
    // Sessions the library holds: 3 while loaded.
    static int sessions() { return fake_ort_live(FAKE_ORT_SESSION); }
    // Sorted because directory iteration has no fixed order. A missing directory throws here, so
    // an expectation that a listing is empty also shows that the directory exists.
    static std::vector<std::string> listing(const path &dir) {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // What generate threw, or "" if it returned.
    template <typename F> static std::string thrown(F f) {
        // Only ovtune::Error is turned into text; another exception type passes through and fails
        // the test. Comparing the result with "" therefore asserts that the call succeeded.
        try {
            f();
        } catch (const ovtune::Error &e) {
            return e.what();
        }
        return "";
    }
};

// The library holds one load at a time, so two copies of a Model would both own it, and the first
// to be destroyed would unload it under the other.
static_assert(!std::is_copy_constructible_v<ovtune::Model> && !std::is_copy_assignable_v<ovtune::Model>);
static_assert(std::is_nothrow_move_constructible_v<ovtune::Model> &&
              std::is_nothrow_move_assignable_v<ovtune::Model>);

TEST_F(CppTest, ModelLoadsAndUnloadsWithItsLifetime) {
    {
        ovtune::Model model(models.str());
        EXPECT_TRUE(model.loaded());
        EXPECT_EQ(sessions(), 3);
    }
    EXPECT_EQ(sessions(), 0);
    // Asks the C interface directly, which shows that the destructor unloaded the library itself
    // and did not just clear the wrapper's state.
    EXPECT_EQ(ovtune_generate("a", 5, 1), nullptr);
    EXPECT_STREQ(ovtune_last_error(), "not loaded (call ovtune_load first)");
}

TEST_F(CppTest, FailedLoadThrowsTheLibrarysTextAndLeavesTheLoadAlone) {
    fake_ort_fail_session_file(ov_contract::kTransformer.file, "bad graph");
    const std::string text = thrown([&] { ovtune::Model m(models.str()); });
    EXPECT_EQ(text, "CreateSession: bad graph");
    EXPECT_EQ(text, ovtune_last_error());
    fake_ort_reset();

    // A second Model is refused, and its failure does not unload the first.
    ovtune::Model first(models.str());
    EXPECT_EQ(thrown([&] { ovtune::Model second(models.str()); }), "already loaded");
    EXPECT_EQ(sessions(), 3);
    EXPECT_NO_THROW(first.generate("a", 5, 1));
}

// Each of the five files, missing: named once, before the library runs.
TEST_F(CppTest, MissingModelFileIsNamedOnceBeforeLoading) {
    const std::string gone = (models.path / "gone").string();
    EXPECT_EQ(thrown([&] { ovtune::Model m(gone); }), gone + "/onnx_text_encoder.onnx: No such file or directory");
    for (const char *name : ov_contract::kModelFiles) {
        SCOPED_TRACE(name);
        ovt::ModelDir dir;
        fs::remove(dir.file(name));
        const std::string path = dir.str() + "/" + name;
        EXPECT_EQ(thrown([&] { ovtune::Model m(dir.str()); }), path + ": No such file or directory");
    }
    EXPECT_EQ(fake_ort_created(FAKE_ORT_SESSION), 0);
    EXPECT_EQ(fake_ort_created(FAKE_ORT_ENV), 0);
    EXPECT_NO_THROW(ovtune::Model m(models.str()));
}

TEST_F(CppTest, MovedFromModelRefusesAndLeavesTheLoadToItsSuccessor) {
    ovtune::Model a(models.str());
    ovtune::Model b(std::move(a));
    EXPECT_FALSE(a.loaded());
    EXPECT_TRUE(b.loaded());
    // The library is still loaded at this point, by way of b. The refusal has to come from a's own
    // empty state, or a moved-from Model could go on using its successor's load.
    EXPECT_EQ(thrown([&] { a.generate("a", 5, 1); }), "not loaded (call ovtune_load first)");
    EXPECT_FALSE(wav_exists(1));
    a.unload();  // holds nothing: the load stays
    EXPECT_EQ(sessions(), 3);

    // Ownership goes back to a without a second load, and b is left empty, which the last
    // assignment in this test relies on.
    a = std::move(b);
    EXPECT_TRUE(a.loaded());
    EXPECT_EQ(sessions(), 3);
    EXPECT_EQ(a.generate("a", 5, 2).seed, 2);

    // Assigning an empty Model over a loaded one unloads what it held.
    a = std::move(b);
    EXPECT_FALSE(a.loaded());
    EXPECT_EQ(sessions(), 0);
}

TEST_F(CppTest, GeneratesIntoTheGivenDirectoryWithoutTouchingTheWorkingDirectory) {
    ovtune::Model model(models.str());
    ovtune::Options opt;
    // A relative directory of two levels, neither of which exists yet: it is resolved against the
    // working directory, both levels are created, and the returned path is absolute.
    opt.out_dir = "clips/a";
    const ovtune::Clip clip = model.generate("rain", 5, -7, opt);
    EXPECT_EQ(clip.path, (cwd.path / "clips/a/out_-7.wav").string());
    EXPECT_EQ(clip.seconds, 5);
    EXPECT_EQ(clip.seed, -7);
    EXPECT_GE(clip.took_s, 0);
    // When the file is kept, the samples are not also returned in memory.
    EXPECT_TRUE(clip.wav.channels.empty());
    EXPECT_TRUE(ovt::read_wav(clip.path).ok);
    EXPECT_EQ(listing(cwd.path / "clips/a"), std::vector<std::string>{"out_-7.wav"});
    // Exact listings, here and above, catch a scratch file or directory left behind as well as a
    // misplaced clip.
    EXPECT_EQ(listing(cwd.path), std::vector<std::string>{"clips"});
    EXPECT_EQ(fs::current_path(), cwd.path);

    // An absolute directory, and the current one when none is given.
    opt.out_dir = (models.path / "abs").string();
    EXPECT_EQ(model.generate("rain", 5, 3, opt).path, (models.path / "abs/out_3.wav").string());
    EXPECT_EQ(model.generate("rain", 5, 4).path, (cwd.path / "out_4.wav").string());
    EXPECT_EQ(listing(cwd.path), (std::vector<std::string>{"clips", "out_4.wav"}));
}

TEST_F(CppTest, ExistingDestinationIsRefusedUnlessOverwrite) {
    ovtune::Model model(models.str());
    ovtune::Options opt;
    opt.out_dir = "o";
    fs::create_directory("o");
    ovt::write_text("o/out_5.wav", "mine");
    const std::string dest = (cwd.path / "o/out_5.wav").string();
    EXPECT_EQ(thrown([&] { model.generate("a", 5, 5, opt); }),
              dest + " exists; set Options::overwrite to replace it");
    EXPECT_EQ(ovt::read_bytes("o/out_5.wav"), ovt::Bytes({'m', 'i', 'n', 'e'}));
    // No inference has run, so the destination is checked before the costly work and not when the
    // finished clip is put in place.
    EXPECT_EQ(fake_ort_run_count(), 0);

    // A link under the name counts as the name taken, even dangling.
    fs::create_symlink("nowhere", "o/out_6.wav");
    EXPECT_NE(thrown([&] { model.generate("a", 5, 6, opt); }), "");
    EXPECT_TRUE(fs::is_symlink("o/out_6.wav"));

    opt.overwrite = true;
    EXPECT_EQ(model.generate("a", 5, 5, opt).path, dest);
    EXPECT_TRUE(ovt::read_wav(dest).ok);
    EXPECT_EQ(listing("o"), (std::vector<std::string>{"out_5.wav", "out_6.wav"}));
}

TEST_F(CppTest, WithoutKeepFileTheSamplesComeBackAndNoFileIsLeft) {
    ovt::ScopedTmpdir tmp;
    fake_ort_set_output_pattern(11);
    ovtune::Model model(models.str());
    ovtune::Options opt;
    opt.keep_file = false;
    const ovtune::Clip clip = model.generate("wind", 5, 9, opt);
    EXPECT_EQ(clip.path, "");
    EXPECT_EQ(clip.seed, 9);
    // Both the working directory and the temporary directory are listed, since a scratch file
    // could have been left in either.
    EXPECT_TRUE(listing(cwd.path).empty());
    EXPECT_TRUE(listing(tmp.path).empty());

    fake_ort_set_output_pattern(11);  // the same samples again, into a file
    fake_ort_reset();
    fake_ort_set_output_pattern(11);
    const ovt::Wav file = ovt::read_wav(model.generate("wind", 5, 9).path);
    ASSERT_TRUE(file.ok);
    EXPECT_EQ(clip.wav.rate, 44100);
    ASSERT_EQ(clip.wav.channels.size(), 2u);
    ASSERT_EQ(clip.wav.frames() * 2, file.samples.size());
    // The wrapper returns one vector per channel, while the test's own reader keeps the file's
    // order. Weaving the channels gives frame 0 left, frame 0 right, frame 1 left and so on, which
    // can be compared directly.
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < clip.wav.frames(); i++)
        for (const auto &ch : clip.wav.channels) interleaved.push_back(ch[i]);
    EXPECT_TRUE(interleaved == file.samples);
    // Two silent clips would compare equal too, so the peak must not be zero for the comparison
    // above to mean anything.
    EXPECT_NE(*std::max_element(file.samples.begin(), file.samples.end()), 0.0f);

    // Into out_dir: the scratch directory was there, and is gone.
    opt.out_dir = "kept-nothing";
    model.generate("wind", 5, 10, opt);
    EXPECT_TRUE(listing("kept-nothing").empty());
}

// A failure's text is the generating thread's; the caller's own stays.
TEST_F(CppTest, LibraryFailuresThrowTheirTextAndLeaveNothing) {
    ovtune::Model model(models.str());
    ovtune::Options opt;
    opt.out_dir = "o";
    // This load is meant to fail: it puts a known text in this thread's error slot, and the check
    // further down finds it unchanged after two failed generate calls.
    ASSERT_EQ(ovtune_load("/elsewhere"), -1);  // this thread's text: "already loaded"
    EXPECT_EQ(thrown([&] { model.generate("a", 3, 1, opt); }), "seconds must be 5..30");
    fake_ort_fail(FAKE_ORT_RUN, 2, "boom");
    const std::string text = thrown([&] { model.generate("a", 5, 1, opt); });
    // Searches for the injected text and does not compare the whole, which leaves the library free
    // to add words around it.
    EXPECT_NE(text.find("boom"), std::string::npos) << text;
    EXPECT_STREQ(ovtune_last_error(), "already loaded");
    EXPECT_TRUE(listing("o").empty());
    EXPECT_EQ(listing(cwd.path), std::vector<std::string>{"o"});
}

TEST_F(CppTest, PromptOverTheLimitOrWithNulIsRefusedBeforeTheLibrary) {
    ovtune::Model model(models.str());
    // One byte over the limit; the last call in this test uses exactly 1023 bytes and gets through
    // to the tokenizer.
    EXPECT_EQ(thrown([&] { model.generate(std::string(1024, 'a'), 5, 1); }),
              "the prompt is 1024 bytes; at most 1023 are allowed");
    // The explicit length of 3 keeps the NUL and the b in the string. Passed on as a C string,
    // such a prompt would be cut to "a" without notice.
    EXPECT_EQ(thrown([&] { model.generate(std::string("a\0b", 3), 5, 1); }), "the prompt contains a NUL character");
    EXPECT_EQ(fake_ort_run_count(), 0);
    // 1023 bytes reach the library, whose tokenizer has the last word here.
    EXPECT_EQ(thrown([&] { model.generate(std::string(1023, 'a'), 5, 1); }),
              "tokenize failed or prompt too long (>=64 tokens)");
}

// The callback runs on a thread of the wrapper's, sees each percentage once
// and in order, and cancels by returning false.
TEST_F(CppTest, ProgressCallbackRunsOnItsOwnThreadAndCanCancel) {
    ovtune::Model model(models.str());
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelling" : "watching");
        // Parks the transformer's runs, so that sampling stops at each step until the test lets it
        // go. Without this, a fast step could pass between two polls and its percentage would not
        // be seen.
        fake_ort_park(ov_contract::kTransformer.file, 0);
        std::mutex mu;
        std::condition_variable cv;
        std::vector<int> seen;
        std::set<std::thread::id> threads;
        ovtune::Options opt;
        opt.out_dir = cancel ? "c" : "w";
        opt.progress_interval = std::chrono::milliseconds(1);
        // Runs on another thread than the test's, so the mutex guards both containers, and the
        // notification wakes the wait in the step loop below.
        opt.on_progress = [&](int p) {
            std::lock_guard<std::mutex> l(mu);
            seen.push_back(p);
            threads.insert(std::this_thread::get_id());
            cv.notify_all();
            return !cancel;
        };
        std::thread::id caller;
        // generate blocks until the clip is done, and this thread has to release the parked steps
        // meanwhile. Called directly here, it would wait for ever.
        auto result = std::async(std::launch::async, [&] {
            caller = std::this_thread::get_id();
            return thrown([&] { model.generate("a", 5, 1, opt); });
        });
        // Each sampling step waits until the callback has seen its
        // percentage. A cancelling one sees only the first, and the cancel
        // lands at a step the test does not know: each is let go in turn.
        for (int step = 0; step < (cancel ? 0 : 25); step++) {
            ASSERT_GE(fake_ort_wait_parked(), 0) << step;
            std::unique_lock<std::mutex> l(mu);
            // The step is parked, so the percentage cannot move on between this reading and the
            // wait. wait_for gives up the mutex while it sleeps, which lets the callback record
            // the value.
            const int now = ovtune_progress();
            ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return !seen.empty() && seen.back() == now; }))
                << now;
            // Unlocked before the next step starts, so that the callback is not held up by this
            // thread.
            l.unlock();
            fake_ort_let_go();
        }
        while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) fake_ort_let_go();
        fake_ort_unpark();
        EXPECT_EQ(result.get(), cancel ? "cancelled by ovtune_cancel()" : "");
        EXPECT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads.count(caller), 0u);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        // Sorted and without equal neighbours together mean strictly increasing: no percentage is
        // reported twice.
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
        EXPECT_GE(seen.front(), 1);
        EXPECT_LE(seen.back(), 100);
        if (cancel) {
            // Once the callback has returned false it is not called again, although the run goes
            // on until the cancel takes effect.
            EXPECT_EQ(seen.size(), 1u);
            EXPECT_TRUE(listing("c").empty());
        } else {
            // A lower bound, because whether the percentages outside the sampling steps are seen
            // depends on when the polls fall.
            EXPECT_GE(seen.size(), 25u);  // a step's percentage each
            EXPECT_EQ(listing("w"), std::vector<std::string>{"out_1.wav"});
        }
        EXPECT_EQ(ovtune_progress(), -1);
    }
}

// A clip of the stand-in is made between two looks of the watcher: the
// callback still hears of the start and the end, on its own thread, and a
// call refused at once or failed never reports its end.
TEST_F(CppTest, ProgressCallbackHearsTheStartAndTheEndOfAFastClip) {
    ovtune::Model model(models.str());
    struct Case {
        const char *name;
        int seconds;
        bool fail;
        const char *error;
    } cases[] = {{"made", 5, false, ""},
                 {"refused", 4, false, "seconds must be 5..30"},
                 {"failed", 5, true, "OrtRun: boom"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fail) fake_ort_fail(FAKE_ORT_RUN, 1, "boom");
        std::vector<int> seen;
        std::thread::id on;
        ovtune::Options opt;
        opt.progress_interval = std::chrono::hours(1);  // no look but the first
        opt.on_progress = [&](int p) {
            seen.push_back(p);
            on = std::this_thread::get_id();
            return true;
        };
        opt.out_dir = c.name;
        EXPECT_EQ(thrown([&] { model.generate("a", c.seconds, 1, opt); }), c.error);
        if (*c.error == '\0') {
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.front(), OVTUNE_PROGRESS_ACCEPTED);
            EXPECT_EQ(seen.back(), OVTUNE_PROGRESS_DONE);
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
            EXPECT_NE(on, std::this_thread::get_id());
        } else {
            EXPECT_EQ(std::count(seen.begin(), seen.end(), OVTUNE_PROGRESS_DONE), 0);
        }
        if (c.seconds == 4) {
            EXPECT_TRUE(seen.empty());
        }
        fake_ort_reset();
    }
}

// What the callback throws cancels the call and comes out of generate; no
// clip is left, even when the throw comes only at the end.
TEST_F(CppTest, ProgressCallbackExceptionComesOutOfGenerate) {
    struct Mine {
        int at;
    };
    ovtune::Model model(models.str());
    for (int at : {OVTUNE_PROGRESS_ACCEPTED, OVTUNE_PROGRESS_DONE}) {
        SCOPED_TRACE(at);
        ovtune::Options opt;
        opt.out_dir = "o";
        opt.on_progress = [at](int p) {
            if (p == at) throw Mine{p};
            return true;
        };
        try {
            model.generate("a", 5, 1, opt);
            ADD_FAILURE() << "returned";
        } catch (const Mine &m) {
            EXPECT_EQ(m.at, at);
        }
        EXPECT_TRUE(listing("o").empty());
    }
    EXPECT_EQ(ovtune_progress(), -1);
}

TEST_F(CppTest, SharedModelIsOneLoadUntilTheLastHolderGoes) {
    std::shared_ptr<ovtune::Model> a = ovtune::shared_model(models.str());
    // The same directory spelled differently must be recognised as the one already held. The count
    // of three sessions created in total shows that nothing was loaded a second time.
    std::shared_ptr<ovtune::Model> b = ovtune::shared_model(models.str() + "/.");
    EXPECT_EQ(a, b);
    EXPECT_EQ(fake_ort_created(FAKE_ORT_SESSION), 3);
    ovt::ModelDir other;
    // A different directory is refused while the first is held, and neither swapped in nor
    // silently answered with the wrong model.
    EXPECT_EQ(thrown([&] { ovtune::shared_model(other.str()); }),
              "already loaded: " + models.str() + " is held, " + other.str() + " was asked for");
    a.reset();
    EXPECT_EQ(sessions(), 3);
    EXPECT_EQ(b->generate("a", 5, 1).seed, 1);
    b.reset();
    EXPECT_EQ(sessions(), 0);

    // The last holder is gone, so the directory refused above can now be loaded.
    std::shared_ptr<ovtune::Model> c = ovtune::shared_model(other.str());
    EXPECT_EQ(c->dir(), other.str());
    EXPECT_EQ(sessions(), 3);
}

// Holders come and go on many threads: never a failed load.
TEST_F(CppTest, SharedModelHoldersOnManyThreads) {
    // Atomic because all four threads count into it.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; i++) try {
                    // The holder is dropped at the end of each iteration, so over 4 * 50 = 200
                    // rounds the last release on one thread can meet a new request on another. The
                    // request has to come through that unload without an "already loaded" error.
                    auto m = ovtune::shared_model(models.str());
                    if (!m->loaded()) failures++;
                } catch (const ovtune::Error &) {
                    failures++;
                }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sessions(), 0);
}

struct WavCase {
    const char *name;
    ovt::Bytes bytes;
    const char *error;  // after "<path>: "; null: reads
};

// Builds a small WAV: 12 bytes of RIFF header, a 24-byte fmt chunk, then the data chunk with its
// 8-byte header. A data_size other than UINT32_MAX is written in place of the real length, to make
// the header disagree with the contents. With fmt_first false the fmt chunk is left out
// altogether. The RIFF size, byte rate and block alignment stay zero, so the reading cases also
// show that the reader does not depend on them.
ovt::Bytes wav_bytes(uint16_t format, uint16_t channels, uint16_t bits, const ovt::Bytes &data,
                     uint32_t data_size = UINT32_MAX, bool fmt_first = true) {
    ovt::Bytes fmt(24), b(12);
    std::memcpy(&b[0], "RIFF", 4);
    std::memcpy(&b[8], "WAVE", 4);
    std::memcpy(&fmt[0], "fmt ", 4);
    ovt::put_u32(fmt, 4, 16);
    std::memcpy(&fmt[8], &format, 2);
    std::memcpy(&fmt[10], &channels, 2);
    ovt::put_u32(fmt, 12, 8000);
    std::memcpy(&fmt[22], &bits, 2);
    ovt::Bytes chunk(8);
    std::memcpy(&chunk[0], "data", 4);
    ovt::put_u32(chunk, 4, data_size == UINT32_MAX ? uint32_t(data.size()) : data_size);
    chunk.insert(chunk.end(), data.begin(), data.end());
    if (fmt_first) {
        b.insert(b.end(), fmt.begin(), fmt.end());
        b.insert(b.end(), chunk.begin(), chunk.end());
    } else {
        b.insert(b.end(), chunk.begin(), chunk.end());
    }
    return b;
}

// Copies the floats as they lie in memory, which matches the file format on a little-endian host,
// as do the 2-byte copies in wav_bytes.
ovt::Bytes floats(std::initializer_list<float> v) {
    ovt::Bytes b(v.size() * 4);
    std::memcpy(b.data(), v.begin(), b.size());
    return b;
}

// Keeps the first n bytes. The no_data case uses 36 = 12 + 24, which ends the file right after the
// fmt chunk.
ovt::Bytes head(ovt::Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

struct ReadWav : ::testing::TestWithParam<WavCase> {};

TEST_P(ReadWav, ReadsOrSaysWhy) {
    ovt::TempDir dir;
    const std::string p = dir.file("x.wav").string();
    ovt::write_bytes(p, GetParam().bytes);
    // The cases that read share one expected result, so their bytes must encode the same two
    // frames, (0.5, 0.25) and (-1, 0), whatever the sample format.
    if (!GetParam().error) {
        const ovtune::Wav w = ovtune::read_wav(p);
        EXPECT_EQ(w.rate, 8000);
        ASSERT_EQ(w.channels.size(), 2u);
        EXPECT_EQ(w.channels[0], (std::vector<float>{0.5f, -1.0f}));
        EXPECT_EQ(w.channels[1], (std::vector<float>{0.25f, 0.0f}));
        return;
    }
    try {
        ovtune::read_wav(p);
        // Reached only if the bad file was read without an error; otherwise the case would pass
        // with nothing checked.
        ADD_FAILURE() << "read";
    } catch (const ovtune::Error &e) {
        EXPECT_EQ(e.what(), p + ": " + GetParam().error);
    }
}

// The same two frames as the float32 case, scaled by 32768: 16384 gives 0.5, 8192 gives 0.25,
// -32768 gives -1 and 0 stays 0.
const int16_t kI16[] = {16384, 8192, -32768, 0};

// Each failing case breaks one thing. In data_cut_short, for example, the header claims 16 bytes
// while a single float supplies 4, and the message has to give both numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadWav,
    ::testing::Values(
        WavCase{"float32", wav_bytes(3, 2, 32, floats({0.5f, 0.25f, -1.0f, 0.0f})), nullptr},
        WavCase{"int16", wav_bytes(1, 2, 16, ovt::Bytes((const uint8_t *)kI16, (const uint8_t *)kI16 + 8)), nullptr},
        WavCase{"not_riff", ovt::Bytes(44, 'x'), "not a RIFF WAVE file"},
        WavCase{"pcm24", wav_bytes(1, 2, 24, ovt::Bytes(12)),
                "format 1 with 24 bits per sample; only 32-bit float and 16-bit integer are read"},
        WavCase{"data_cut_short", wav_bytes(3, 2, 32, floats({0.5f}), 16), "data chunk of 16 bytes, 4 in the file"},
        WavCase{"no_fmt", wav_bytes(3, 2, 32, floats({0.5f}), UINT32_MAX, false),
                "data chunk before the fmt chunk"},
        WavCase{"no_data", head(wav_bytes(3, 2, 32, {}), 36),
                "no data chunk"}),
    [](const ::testing::TestParamInfo<WavCase> &i) { return std::string(i.param.name); });

TEST(ReadWavFile, MissingFileNamesItsPath) {
    try {
        ovtune::read_wav("/nonexistent/x.wav");
        ADD_FAILURE() << "read";
    } catch (const ovtune::Error &e) {
        // The end of the message is the system's own text for the error, so the comparison depends
        // on the platform's wording.
        EXPECT_STREQ(e.what(), "fopen(/nonexistent/x.wav): No such file or directory");
    }
}

}  // namespace
