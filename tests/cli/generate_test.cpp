// Generation through the ovtune tool: records, several clips, Ctrl-C, the bar.
#include "harness.h"

#include <algorithm>
#include <cctype>

#include <cstring>
#include <map>

#include <set>

using namespace clitest;

namespace {

long wav_bytes(int seconds) { return seconds * 44100L * 2 * 4; }

// The library writes into its caller's working directory: the thread that
// makes a clip is in the clip's scratch directory, beside its file, while the
// process stays where it was started.
TEST(WorkingDir, OnlyTheGeneratingThreadMovesIntoTheScratchDirectory) {
    REQUIRE_DEMO();
    TempDir tmp;
    const std::string out = tmp / "out";
    RunOptions opt;
    opt.cwd = tmp.path();
    std::string process_cwd;
    std::set<std::string> thread_cwds;
    opt.on_stderr = [&](pid_t pid, const std::string &err) {
        if (!process_cwd.empty() || err.find("seed 3: sampling") == std::string::npos) return;
        const std::string proc = "/proc/" + std::to_string(pid);
        std::error_code ec;
        process_cwd = fs::read_symlink(proc + "/cwd", ec).string();
        for (const auto &task : fs::directory_iterator(proc + "/task", ec)) {
            std::error_code gone;  // a thread that ended meanwhile
            const fs::path cwd = fs::read_symlink(task.path() / "cwd", gone);
            if (!gone) thread_cwds.insert(cwd.string());
        }
    };
    const Result r = run({"-m", fixture("paced"), "--seed", "3", "-s", "5", "--output-dir", out,
                          "paced"},
                         opt);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(process_cwd.empty()) << "never saw sampling: " << r.err;
    EXPECT_EQ(process_cwd, fs::canonical(tmp.path()).string());
    std::vector<std::string> scratch;
    for (const std::string &cwd : thread_cwds)
        if (fs::path(cwd).parent_path() == fs::canonical(out) &&
            fs::path(cwd).filename().string().rfind(".ovtune-", 0) == 0)
            scratch.push_back(cwd);
    EXPECT_EQ(scratch.size(), 1u) << ::testing::PrintToString(thread_cwds);
    EXPECT_TRUE(fs::exists(out + "/out_3.wav"));
}

TEST(Json, RecordsAreTheOnlyOutputAndNameAbsolutePaths) {
    REQUIRE_DEMO();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    Result r = run({"--json", "--manifest", "-m", demo_dir(), "-s", "7", "--seed", "-7", "--output-dir",
                    "clips/new", "rain", "on", "a", "roof"},
                   opt);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l = lines(r.out);
    ASSERT_EQ(l.size(), 1u) << r.out;
    Json rec(l[0]);
    ASSERT_TRUE(yyjson_is_obj(rec.root())) << l[0];
    const std::string wav = tmp / "clips/new/out_-7.wav";
    EXPECT_EQ(str(rec["wav"]), wav);
    EXPECT_EQ(str(rec["file"]), wav);
    EXPECT_EQ(yyjson_get_sint(rec["seconds"]), 7);
    EXPECT_EQ(yyjson_get_sint(rec["seed"]), -7);
    EXPECT_TRUE(yyjson_is_num(rec["took_s"]));
    EXPECT_GE(yyjson_get_num(rec["took_s"]), 0.0);
    // Times to the millisecond, as written: at most three decimals.
    for (const char *key : {"\"took_s\":", "\"trailing_silence_s\":"}) {
        const size_t at = l[0].find(key);
        ASSERT_NE(at, std::string::npos) << key;
        const std::string num = l[0].substr(at + std::strlen(key),
                                            l[0].find_first_of(",}", at) - at - std::strlen(key));
        const size_t dot = num.find('.');
        EXPECT_TRUE(dot == std::string::npos || num.size() - dot - 1 <= 3) << key << num;
    }
    EXPECT_EQ(str(rec["manifest"]), tmp / "clips/new/out_-7.json");
    ASSERT_TRUE(fs::exists(wav));
    EXPECT_EQ(wav_data_bytes(wav), wav_bytes(7));
    // The library writes into the current directory; the tool's must not change.
    EXPECT_FALSE(fs::exists(tmp / "out_-7.wav"));
}

// A script reading the records sees every job: a failed one has a record
// of its own, and a FLAC's path is "file" as well as "wav".
TEST(Json, EveryJobOfABatchHasARecord) {
    REQUIRE_DEMO();
    TempDir tmp;
    std::string lots;
    for (int i = 0; i < 80; i++) lots += "rain ";
    write_file(tmp / "jobs.txt", "# one too long\nhail\n" + lots + "\nthunder\n");
    RunOptions opt;
    opt.cwd = tmp.path();
    Result r = run({"--json", "-q", "-m", demo_dir(), "-s", "5", "--seed", "40", "-i", "jobs.txt",
                    "-o", "{n}.flac"},
                   opt);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> l = lines(r.out);
    ASSERT_EQ(l.size(), 3u) << r.out;
    std::map<long long, std::string> by_seed;
    for (const std::string &line : l) {
        Json rec(line);
        ASSERT_TRUE(yyjson_is_obj(rec.root())) << line;
        by_seed[yyjson_get_sint(rec["seed"])] = line;
    }
    Json failed(by_seed[41]);
    EXPECT_EQ(yyjson_obj_size(failed.root()), 3u) << by_seed[41];
    EXPECT_EQ(yyjson_get_sint(failed["line"]), 3);
    EXPECT_NE(str(failed["error"]).find("the prompt has 80 tokens; the models take at most 63"), std::string::npos)
        << by_seed[41];
    for (long long seed : {40, 42}) {
        Json rec(by_seed[seed]);
        const std::string file = tmp / (seed == 40 ? "1.flac" : "3.flac");
        EXPECT_EQ(str(rec["file"]), file);
        EXPECT_EQ(str(rec["wav"]), file);
        EXPECT_EQ(str(rec["format"]), "flac");
        EXPECT_TRUE(fs::exists(file));
    }
}

TEST(Json, RandomSeedIsPrintedAndUsed) {
    REQUIRE_DEMO();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    Result r = run({"--json", "-m", demo_dir(), "-s", "5", "rain"}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    // at(0) throws when there was no output, which fails the test instead of reading past the end
    // of the vector.
    Json rec(lines(r.out).at(0));
    long long seed = yyjson_get_sint(rec["seed"]);
    EXPECT_GE(seed, 0);
    // The seed cannot be known beforehand, so the record's number is looked for in the note on
    // stderr and then in the file name; all three have to agree.
    EXPECT_NE(r.err.find("random seed " + std::to_string(seed) + " (--seed " +
                         std::to_string(seed) + " repeats it)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(tmp / ("out_" + std::to_string(seed) + ".wav")));
}

TEST(Json, HumanOutputNamesTheFile) {
    REQUIRE_DEMO();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    Result r = run({"-q", "-m", demo_dir(), "--seed", "9", "--output-dir", tmp.path(), "rain"}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    // -q: no progress and no notes (a sanitizer may still add its summary).
    EXPECT_EQ(r.err.find("seed 9"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ovtune:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.rfind("wrote " + (tmp / "out_9.wav") + " (10 s, seed 9, took ", 0), 0u)
        << r.out;
}

TEST(Count, ThreeClipsWithConsecutiveSeeds) {
    REQUIRE_DEMO();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    Result r = run({"--json", "-m", demo_dir(), "-s", "5", "--seed", "100", "-c", "3", "hail"}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l = lines(r.out);
    ASSERT_EQ(l.size(), 3u) << r.out;
    std::set<std::string> hashes;
    for (int k = 0; k < 3; k++) {
        Json rec(l[k]);
        int seed = 100 + k;
        EXPECT_EQ(yyjson_get_sint(rec["seed"]), seed);
        std::string wav = tmp / ("out_" + std::to_string(seed) + ".wav");
        EXPECT_EQ(str(rec["wav"]), wav);
        ASSERT_TRUE(fs::exists(wav));
        EXPECT_EQ(wav_data_bytes(wav), wav_bytes(5));
        hashes.insert(sha256sum(wav));
    }
    EXPECT_EQ(hashes.size(), 3u) << "different seeds gave the same clip";
    // Without a terminal: plain lines, one "done" per clip and the overall count.
    for (int k = 0; k < 3; k++)
        EXPECT_NE(r.err.find("clip " + std::to_string(k + 1) + "/3 seed " + std::to_string(100 + k) +
                             ": done in "),
                  std::string::npos)
            << r.err;
    EXPECT_NE(r.err.find("overall 3/3"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\033["), std::string::npos) << "escape codes without a terminal";
}

// interrupt_clip has to lie between 1 and count; otherwise the trigger text never appears and the
// test fails for want of a signal.
struct CancelCase {
    const char *label;
    int count;
    int interrupt_clip;  // 1-based: the clip during whose sampling Ctrl-C comes
};

// GoogleTest prints a parameter through this operator; without it a failure would show the
// struct's raw bytes.
std::ostream &operator<<(std::ostream &os, const CancelCase &c) { return os << c.label; }

class Cancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(Cancel, CtrlCDuringSamplingStopsWithoutAFile) {
    REQUIRE_DEMO();
    const CancelCase &c = GetParam();
    TempDir tmp;
    const int seed = 40;
    const int k = c.interrupt_clip;
    // Rebuilds the prefix the tool puts before its progress lines. For count 3 and clip 2 it is
    // "clip 2/3 seed 41"; a single clip has no counter, just "seed 40".
    std::string label = c.count > 1 ? "clip " + std::to_string(k) + "/" + std::to_string(c.count) +
                                          " seed " + std::to_string(seed + k - 1)
                                    : "seed " + std::to_string(seed);
    const std::string trigger = label + ": sampling";
    // Left unset because interrupt_when() sets it to false. The callback holds a reference to it,
    // so it has to outlive the call to run().
    bool sent;
    RunOptions opt;
    opt.cwd = tmp.path();
    interrupt_when(opt, trigger, sent);
    Result r = run({"-m", fixture("slow"), "--seed", std::to_string(seed), "-c",
                    std::to_string(c.count), "storm"},
                   opt);
    // Checked first: without the signal the run would end normally and the later failures would
    // mislead.
    ASSERT_TRUE(sent) << "never saw '" << trigger << "': " << r.err;
    // 130 is 128 + SIGINT (2). run() reports the same number for a child killed by the signal, so
    // the "cancelled" messages below are what show that the tool handled it and stopped in order.
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find(label + ": cancelled after"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ovtune: cancelled; " + std::to_string(k - 1) + " of " +
                         std::to_string(c.count)),
              std::string::npos)
        << r.err;
    for (int j = 0; j < c.count; j++) {
        // Clips before the interrupted one stay, while that one and the later ones leave no file.
        // With k = 2 and count 3, out_40.wav exists, and out_41.wav and out_42.wav do not.
        bool expect = j < k - 1;
        EXPECT_EQ(fs::exists(tmp / ("out_" + std::to_string(seed + j) + ".wav")), expect) << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, Cancel,
                         ::testing::Values(CancelCase{"single_clip", 1, 1},
                                           CancelCase{"second_of_three", 3, 2}),
                         [](const ::testing::TestParamInfo<CancelCase> &i) {
                             // The label becomes part of the test's name, so it may hold only
                             // letters, digits and underscores and must be unique in the suite.
                             return std::string(i.param.label);
                         });

// One Ctrl-C during a clip's decoding lets that clip finish, and it is kept.
// During the last clip that is too late to cancel anything (status 0); in a
// batch the clips after it are cancelled (130).
struct LateCase {
    const char *label;
    int count;
    int status;
    // A piece of text that stderr has to contain, not the whole message.
    const char *err;
};

std::ostream &operator<<(std::ostream &os, const LateCase &c) { return os << c.label; }

class LateCtrlC : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateCtrlC, DuringDecodingKeepsTheClip) {
    REQUIRE_DEMO();
    const LateCase &c = GetParam();
    TempDir tmp;
    // The signal goes out on the first clip in both cases. With count 2 the text is "clip 1/2 seed
    // 5: decoding and writing"; with count 1 the counter is left out.
    const std::string trigger =
        (c.count > 1 ? "clip 1/" + std::to_string(c.count) + " " : std::string()) +
        "seed 5: decoding and writing";
    bool sent;
    RunOptions opt;
    opt.cwd = tmp.path();
    interrupt_when(opt, trigger, sent);
    Result r = run({"-m", fixture("slow"), "--seed", "5", "-c", std::to_string(c.count), "--json",
                    "storm"},
                   opt);
    ASSERT_TRUE(sent) << "never saw '" << trigger << "': " << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    std::vector<std::string> records = lines(r.out);
    // One record in both cases: the finished clip is reported even when the batch then ends with
    // 130, and the cancelled second clip gets none.
    ASSERT_EQ(records.size(), 1u) << r.out;
    Json rec(records[0]);
    EXPECT_EQ(str(rec["wav"]), tmp / "out_5.wav") << r.out;
    EXPECT_TRUE(fs::exists(tmp / "out_5.wav"));
    EXPECT_FALSE(fs::exists(tmp / "out_6.wav"));
}

INSTANTIATE_TEST_SUITE_P(
    Cli, LateCtrlC,
    ::testing::Values(
        LateCase{"last_clip", 1, 0, "ovtune: cancelled too late: the clip was finished"},
        LateCase{"first_of_two", 2, 130, "ovtune: cancelled; 1 of 2 clips written"}),
    [](const ::testing::TestParamInfo<LateCase> &i) { return std::string(i.param.label); });

// Decoding cannot be cancelled, so the first Ctrl-C there only asks; the
// second one ends the tool at once, before the file is written.
TEST(CtrlC, SecondOneDuringDecodingQuitsAtOnce) {
    REQUIRE_DEMO();
    TempDir tmp;
    // Counts the signals sent and is also the callback's state: 0 waits for decoding, 1 for the
    // tool's reply, 2 is done. The callback gets all of stderr each time, so without it the first
    // text would match again on each read.
    int sent = 0;
    RunOptions opt;
    opt.cwd = tmp.path();
    opt.on_stderr = [&](pid_t pid, const std::string &err) {
        if (sent == 0 && err.find("seed 5: decoding and writing") != std::string::npos) {
            kill(pid, SIGINT);
            // The second signal waits for "cancelling", the sign that the first was handled. Two
            // sent back to back could merge into one, as a pending SIGINT is not queued twice.
            sent = 1;
        } else if (sent == 1 && err.find("cancelling") != std::string::npos) {
            kill(pid, SIGINT);
            sent = 2;
        }
    };
    Result r = run({"-m", fixture("slow"), "--seed", "5", "storm"}, opt);
    ASSERT_EQ(sent, 2) << r.err;
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("ovtune: interrupted"), std::string::npos) << r.err;
    // Status 130 alone would also fit an orderly cancel, so the absence of "done in" and of the
    // file shows that the tool did not finish the clip first.
    EXPECT_EQ(r.err.find("done in"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp / "out_5.wav")) << r.err;
}

// The bar as a terminal shows it, through script(1) and a pseudo-terminal.
struct TtyCase {
    const char *label;
    int count;
};

std::ostream &operator<<(std::ostream &os, const TtyCase &c) { return os << c.label; }

class Tty : public ::testing::TestWithParam<TtyCase> {};

TEST_P(Tty, BarShowsEveryStage) {
    REQUIRE_DEMO();
    const TtyCase &c = GetParam();
    TempDir tmp;
    std::string cmd = "'" + tool() + "' -m '" + fixture("slow") + "' --seed 3 -c " +
                      std::to_string(c.count) + " --output-dir '" + tmp.path() + "' pad";
    std::string script = "TERM=xterm script -qec \"" + cmd + "\" /dev/null </dev/null";
    const Shell tty = shell(script);
    const std::string &screen = tty.out;
    ASSERT_EQ(tty.status, 0) << screen;

    std::string first = c.count > 1 ? "clip 1/" + std::to_string(c.count) + " seed 3 [" : "seed 3 [";
    EXPECT_NE(screen.find("\r\033[K" + first), std::string::npos) << screen;
    for (const char *stage : {"  sampling ", "/25", "  decoding and writing", "100%  done in "})
        EXPECT_NE(screen.find(stage), std::string::npos) << stage << "\n" << screen;
    EXPECT_NE(screen.find("wrote " + tmp.path() + "/out_3.wav"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("sampling (25 steps)"), std::string::npos) << "plain lines on a terminal";
    if (c.count > 1) {
        EXPECT_NE(screen.find("overall " + std::to_string(c.count) + "/" +
                              std::to_string(c.count)),
                  std::string::npos)
            << screen;
        EXPECT_NE(screen.find("\033[A"), std::string::npos) << "the overall line sits below the bar";
    } else {
        EXPECT_EQ(screen.find("overall"), std::string::npos) << screen;
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, Tty, ::testing::Values(TtyCase{"one_clip", 1}, TtyCase{"two_clips", 2}),
                         [](const ::testing::TestParamInfo<TtyCase> &i) {
                             return std::string(i.param.label);
                         });

// What a terminal of `width` columns shows of the bytes written to it:
// xterm's deferred autowrap, and the few controls the tool writes.
struct Screen {
    size_t width;
    std::vector<std::string> rows{std::string()};
    size_t r = 0, c = 0;
    bool pending = false;  // the cursor sits past the last column
    int wraps = 0;         // rows the terminal had to wrap itself

    void feed(const std::string &bytes) {
        for (size_t i = 0; i < bytes.size(); i++) {
            const char ch = bytes[i];
            if (ch == '\r') {
                c = 0;
                pending = false;
            } else if (ch == '\n') {
                down();
            } else if (ch == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                size_t j = i + 2;
                int n = 0;
                while (j < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[j])))
                    n = n * 10 + (bytes[j++] - '0');
                if (j >= bytes.size()) break;
                if (bytes[j] == 'K' || bytes[j] == 'J') {
                    rows[r].resize(std::min(rows[r].size(), c));
                    if (bytes[j] == 'J') rows.resize(r + 1);
                } else if (bytes[j] == 'A') {
                    r -= std::min(r, static_cast<size_t>(n ? n : 1));
                }
                pending = false;
                i = j;
            } else if (static_cast<unsigned char>(ch) >= ' ') {
                if (pending) {
                    wraps++;
                    down();
                }
                if (rows[r].size() < c + 1) rows[r].resize(c + 1, ' ');
                rows[r][c++] = ch;
                pending = c == width;
                if (pending) c = width - 1;
            }
        }
    }
    void down() {
        r++;
        c = 0;
        pending = false;
        if (rows.size() <= r) rows.resize(r + 1);
    }
};

// A batch on a terminal of 80 or 40 columns, stdout and stderr both on it:
// every row the tool writes fits, so the terminal never wraps one and the
// overall line never lands on a clip's lines, and the lines are all there.
class TtyWidth : public ::testing::TestWithParam<int> {};

TEST_P(TtyWidth, RowsFitTheTerminal) {
    REQUIRE_DEMO();
    const int width = GetParam();
    TempDir tmp;
    const std::string args = " -m '" + demo_dir() + "' --seed 3 -s 5 -c 2 --output-dir '" +
                             tmp.path() + "' rain on a tin roof";
    const Shell tty = shell("TERM=xterm script -qec \"stty cols " + std::to_string(width) +
                            " rows 60; '" + tool() + "'" + args + " -o 'tty{seed}.wav'\" /dev/null </dev/null");
    ASSERT_EQ(tty.status, 0) << tty.out;
    // The same lines, off the terminal: what must be on the screen.
    const Shell plain = shell("'" + tool() + "'" + args + " -o 'file{seed}.wav' 2>&1");
    ASSERT_EQ(plain.status, 0) << plain.out;

    Screen screen{static_cast<size_t>(width)};
    screen.feed(tty.out);
    EXPECT_EQ(screen.wraps, 0) << tty.out;
    std::string shown;
    for (const std::string &row : screen.rows) {
        EXPECT_LT(row.size(), static_cast<size_t>(width)) << row;
        shown += row + "\n";
    }
    // A continued row is indented by four spaces.
    for (size_t at; (at = shown.find("\n    ")) != std::string::npos;) shown.replace(at, 5, " ");
    int analysis = 0;
    for (const std::string &line : lines(plain.out)) {
        if (line.rfind("  wav: ", 0) == 0 || line.rfind("ovtune: 2 jobs: ", 0) == 0) {
            analysis += line[2] == 'w';
            EXPECT_NE(shown.find(line + "\n"), std::string::npos) << line << "\n" << shown;
        }
    }
    EXPECT_EQ(analysis, 2) << plain.out;
    EXPECT_NE(shown.find("overall 2/2"), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(Cli, TtyWidth, ::testing::Values(80, 40),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return "columns_" + std::to_string(i.param);
                         });

}  // namespace
