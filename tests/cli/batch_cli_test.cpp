// Many clips through the ovtune tool: -i inputs, the summary, --shard under
// GNU parallel, and the time left on a model with paced stages.
#include "harness.h"

#include <algorithm>
#include <map>
#include <thread>

#include <sys/stat.h>
#include <regex>
#include <set>

using namespace clitest;

namespace {

long wav_bytes(int seconds) { return seconds * 44100L * 2 * 4; }

// Every file of dir (no subdirectories), by name.
std::map<std::string, std::string> files_in(const std::string &dir) {
    // The map puts the names in order, which directory_iterator does not promise; the shard test
    // compares its keys with a sorted list.
    std::map<std::string, std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = read_file(e.path().string());
    return out;
}


TEST(BatchRun, JsonLinesFromStdinTakeTheCommandLineAsDefaults) {
    REQUIRE_DEMO();
    TempDir tmp;
    write_file(tmp / "jobs.jsonl",
               "# seconds and seed of their own, or -s and --seed + the job's index\n"
               "{\"prompt\": \"rain on a roof\", \"seconds\": 6, \"seed\": 40}\n"
               "\n"
               "{\"prompt\": \"hail\"}\n"
               "{\"seed\": -3, \"seconds\": 7, \"prompt\": \"wind\", \"file\": \"w/{seed}.flac\"}\n");
    RunOptions opt;
    opt.cwd = tmp.path();
    opt.stdin_path = tmp / "jobs.jsonl";
    Result r = run({"-i", "-", "--json", "--manifest", "-m", demo_dir(), "-s", "5", "--seed",
                    "100", "--output-dir", "out"},
                   opt);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> l = lines(r.out);
    ASSERT_EQ(l.size(), 3u) << r.out;
    const struct {
        const char *prompt;
        int seconds, seed;
        const char *file;
    } want[] = {{"rain on a roof", 6, 40, "out_40.wav"},
                {"hail", 5, 101, "out_101.wav"},
                {"wind", 7, -3, "w/-3.flac"}};
    for (size_t k = 0; k < 3; k++) {
        Json rec(l[k]);
        EXPECT_EQ(yyjson_get_sint(rec["seed"]), want[k].seed) << l[k];
        EXPECT_EQ(yyjson_get_sint(rec["seconds"]), want[k].seconds) << l[k];
        const std::string clip = tmp / ("out/" + std::string(want[k].file));
        EXPECT_EQ(str(rec["wav"]), clip);
        ASSERT_TRUE(fs::exists(clip));
        if (k < 2) EXPECT_EQ(wav_data_bytes(clip), wav_bytes(want[k].seconds));
        else EXPECT_EQ(str(rec["format"]), "flac") << "from the line's file name";
        Json manifest(read_file(str(rec["manifest"])));
        EXPECT_EQ(str(manifest["prompt"]), want[k].prompt);
    }
    EXPECT_NE(r.err.find("ovtune: 3 jobs: 3 done, 0 skipped, 0 failed"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("random seed"), std::string::npos) << r.err;
}

// Jobs that share a seed name the same file in the library's directory; each
// is made in a scratch directory no other job in flight holds, so each clip
// is its own prompt's, and the scratch directories are gone at the end.
TEST(BatchRun, TheSameSeedTwiceGivesEachJobItsOwnClip) {
    REQUIRE_DEMO();
    TempDir tmp;
    const char *prompts[] = {"low hum", "bells", "low hum and bells"};
    std::string jobs;
    for (int k = 0; k < 3; k++)
        jobs += std::string("{\"prompt\": \"") + prompts[k] + "\", \"seed\": 9, \"file\": \"" +
                std::to_string(k) + ".wav\"}\n";
    write_file(tmp / "jobs.jsonl", jobs);
    RunOptions opt;
    opt.cwd = tmp.path();
    Result r = run({"-q", "-i", "jobs.jsonl", "-m", demo_dir(), "-s", "5", "--output-dir", "batch"}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(tmp / "batch")) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"0.wav", "1.wav", "2.wav"}));
    for (int k = 0; k < 3; k++) {
        const std::string dir = "one" + std::to_string(k);
        Result one = run({"-q", "-m", demo_dir(), "-s", "5", "--seed", "9", "--output-dir", dir, "-p", prompts[k]}, opt);
        ASSERT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(read_file(tmp / ("batch/" + std::to_string(k) + ".wav")),
                  read_file(tmp / (dir + "/out_9.wav")))
            << prompts[k];
    }
}

// A prompt of more tokens than the models take is found before loading; that
// job fails alone, the others still run, and the summary and status tell.
TEST(BatchRun, AFailedJobDoesNotStopTheOthers) {
    REQUIRE_DEMO();
    TempDir tmp;
    std::string many_words;
    // The expected error counts one token for each "rain", so 80 words pass the limit of 63 while
    // the line is only 400 bytes, well below the 1023 byte limit that would refuse the whole input
    // as a usage error.
    for (int i = 0; i < 80; i++) many_words += "rain ";
    write_file(tmp / "jobs.txt", "thunder\n" + many_words + "\nhail\n");
    RunOptions opt;
    opt.cwd = tmp.path();
    Result r = run({"-i", "jobs.txt", "-m", demo_dir(), "-s", "5", "--seed", "1"}, opt);
    // Status 1 means that a job failed while the batch ran; refused usage gives 2 and an interrupt
    // 130, as the other tests here check.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::exists(tmp / "out_1.wav"));
    EXPECT_FALSE(fs::exists(tmp / "out_2.wav"));
    // The failed job keeps its place in the numbering: "hail" is still job 2 (from 0) and gets
    // seed 1 + 2 = 3, not the seed 2 that the failed job left unused.
    EXPECT_TRUE(fs::exists(tmp / "out_3.wav")) << r.err;
    EXPECT_NE(r.err.find("ovtune: 3 jobs: 2 done, 0 skipped, 1 failed\n"
                         "  failed: line 2 (seed 2): the prompt has 80 tokens; the models take at most 63"),
              std::string::npos)
        << r.err;
}

// The user's own word on the command line lets an input name files anywhere;
// a command line's -f is the user's and always could.
TEST(BatchRun, AllowAnyPathLetsTheInputNameFilesOutsideTheOutputDirectory) {
    REQUIRE_DEMO();
    TempDir tmp;
    write_file(tmp / "jobs.jsonl", "{\"prompt\": \"rain\", \"file\": \"../up.wav\"}\n"
                                   "{\"prompt\": \"hail\", \"file\": \"" + (tmp / "abs.wav") + "\"}\n"
                                   "{\"prompt\": \"wind\", \"file\": \"..dots/..x.wav\"}\n");
    RunOptions opt;
    opt.cwd = tmp.path();
    Result r = run({"-q", "-i", "jobs.jsonl", "--allow-any-path", "-m", demo_dir(), "-s", "5",
                    "--seed", "1", "--output-dir", "out"},
                   opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(wav_data_bytes(tmp / "up.wav"), wav_bytes(5));
    EXPECT_EQ(wav_data_bytes(tmp / "abs.wav"), wav_bytes(5));
    EXPECT_EQ(wav_data_bytes(tmp / "out/..dots/..x.wav"), wav_bytes(5));
}

struct UsageCase {
    const char *label;
    std::string input;              // written to @tmp/jobs
    std::vector<std::string> args;  // "@tmp" is the test's directory
    std::string err;
};

// GoogleTest prints a parameter through this operator when a case fails; without it the struct
// would appear as raw bytes.
std::ostream &operator<<(std::ostream &os, const UsageCase &c) { return os << c.label; }

class BatchUsage : public ::testing::TestWithParam<UsageCase> {};

// Found before the models load: the model directory here is empty, which
// would fail with status 1 once loading began.
TEST_P(BatchUsage, RefusedBeforeLoading) {
    const UsageCase &c = GetParam();
    TempDir tmp;
    fs::create_directory(tmp / "empty");
    write_file(tmp / "jobs", c.input);
    std::vector<std::string> args = {"-m", tmp / "empty"};
    for (std::string a : c.args) {
        // Each search starts again from the beginning, so the loop ends only because the temporary
        // path does not itself contain "@tmp". The same holds for the expected message below.
        for (size_t at; (at = a.find("@tmp")) != std::string::npos;) a.replace(at, 4, tmp.path());
        args.push_back(a);
    }
    RunOptions opt;
    opt.cwd = tmp.path();
    Result r = run(args, opt);
    EXPECT_EQ(r.status, 2) << r.err;
    std::string want = c.err;
    for (size_t at; (at = want.find("@tmp")) != std::string::npos;) want.replace(at, 4, tmp.path());
    // The prefix and the line break pin both ends of the message, so text added before or after it
    // on the line fails the case.
    EXPECT_NE(r.err.find("ovtune: " + want + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot load"), std::string::npos) << r.err;
}

const std::string kLongLine(1024, 'a');
// 17 parts of 250 bytes: every part fits, the whole does not.
const std::string kDeepName = [] {
    std::string s;
    for (int i = 0; i < 17; i++) s += std::string(250, 'd') + (i < 16 ? "/" : ".wav");
    return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Cli, BatchUsage,
    ::testing::Values(
        UsageCase{"unknown_key", "{\"prompt\":\"a\"}\n{\"prompt\":\"b\",\"sede\":1}\n", {"-i", "jobs"},
                  "jobs, line 2: unknown key \"sede\" (known: prompt, seconds, seed, file)"},
        UsageCase{"wrong_type", "{\"prompt\":\"a\",\"seed\":\"4\"}\n", {"-i", "jobs"},
                  "jobs, line 1: key \"seed\" must be a whole number from -2147483648 to "
                  "2147483647, got a string"},
        UsageCase{"stdin_empty", "", {"-i", "-"}, "standard input holds no prompt (only blank lines and # comments)"},
        UsageCase{"missing_file", "", {"-i", "@tmp/none"}, "cannot read @tmp/none: No such file or directory"},
        UsageCase{"input_is_a_directory", "", {"-i", "@tmp/empty"}, "cannot read @tmp/empty: it is a directory"},
        UsageCase{"words_too", "rain\n", {"-i", "jobs", "hail"},
                  "give the prompts either with -i or on the command line, not both"},
        UsageCase{"count_too", "rain\n", {"-i", "jobs", "--count", "2"},
                  "--count does not combine with -i: each line of the input is one job"},
        UsageCase{"prompt_too_long", "rain\n" + kLongLine + "\n", {"-i", "jobs"},
                  "jobs, line 2: the prompt is 1024 bytes long; at most 1023 are allowed"},
        UsageCase{"seeds_overflow", "rain\n\nhail\n", {"-i", "jobs", "--seed", "2147483647"},
                  "jobs, line 3: the seed 2147483647 + 1 runs past the largest seed, 2147483647; "
                  "give --seed or the line's seed"},
        UsageCase{"shard_k_too_big", "rain\n", {"-i", "jobs", "--seed", "1", "--shard", "4/4"},
                  "--shard expects K/N, whole numbers with 0 <= K < N, got '4/4'"},
        UsageCase{"shard_not_numbers", "rain\n", {"-i", "jobs", "--seed", "1", "--shard", "a/b"},
                  "--shard expects K/N, whole numbers with 0 <= K < N, got 'a/b'"},
        UsageCase{"shard_random_seeds", "rain\n{x\n", {"-i", "jobs", "--shard", "0/2"},
                  "--shard needs --seed (or a seed on every line of -i), so that all shards "
                  "number the seeds alike"},
        UsageCase{"file_absolute", "{\"prompt\":\"a\",\"file\":\"/tmp/x.wav\"}\n", {"-i", "jobs"},
                  "jobs, line 1: key \"file\" is an absolute path (\"/tmp/x.wav\"); the input's "
                  "names stay in the output directory unless --allow-any-path is given"},
        // -y would replace the file the line names.
        UsageCase{"file_climbs_out", "{\"prompt\":\"a\"}\n{\"prompt\":\"b\",\"file\":\"../home/.bashrc\"}\n",
                  {"-i", "jobs", "-y", "--output-dir", "out"},
                  "jobs, line 2: key \"file\" climbs out of the output directory with '..' "
                  "(\"../home/.bashrc\"); the input's names stay in the output directory unless "
                  "--allow-any-path is given"},
        UsageCase{"file_climbs_out_inside", "{\"prompt\":\"a\",\"file\":\"a/../../{n}.wav\"}\n",
                  {"-i", "jobs", "--allow-any-path=false"},
                  "jobs, line 1: key \"file\" climbs out of the output directory with '..' "
                  "(\"a/../../{n}.wav\"); the input's names stay in the output directory unless "
                  "--allow-any-path is given"},
        // Found before the clip is made, which the name would lose.
        UsageCase{"name_too_long", "", {"-o", std::string(252, 'a') + ".wav", "rain"},
                  "cannot name the file @tmp/" + std::string(252, 'a') + ".wav: its part \"" +
                      std::string(252, 'a') + ".wav\" is 256 bytes long, and the file system takes "
                      "at most 255"},
        UsageCase{"name_too_long_in_input",
                  "{\"prompt\":\"a\"}\n{\"prompt\":\"b\",\"file\":\"" + std::string(252, 'b') + ".flac\"}\n",
                  {"-i", "jobs", "--output-dir", "out"},
                  "jobs, line 2: cannot name the file @tmp/out/" + std::string(252, 'b') +
                      ".flac: its part \"" + std::string(252, 'b') + ".flac\" is 257 bytes long, and the "
                      "file system takes at most 255"},
        UsageCase{"path_too_long", "", {"-o", kDeepName, "rain"},
                  "cannot name the file @tmp/" + kDeepName +
                      ": it is longer than the 4095 bytes a path may have"},
        // Read a line at a time: neither input is held whole.
        UsageCase{"endless_line", "", {"-i", "/dev/zero"},
                  "/dev/zero, line 1: longer than 65536 bytes, the most a line may hold"},
        UsageCase{"line_too_long", "rain\n" + std::string(65537, 'a') + "\nhail\n", {"-i", "jobs"},
                  "jobs, line 2: longer than 65536 bytes, the most a line may hold"},
        UsageCase{"stream_empty", "", {"-i", "/dev/null"},
                  "/dev/null holds no prompt (only blank lines and # comments)"},
        UsageCase{"stream_shard_random_seeds", "", {"-i", "-", "--shard", "0/2"},
                  "--shard with an input that is not a regular file needs --seed, so that all "
                  "shards number the seeds alike"},
        UsageCase{"shard_random_seed_count", "", {"-n", "4", "--shard", "0/2", "rain"},
                  "--shard needs --seed (or a seed on every line of -i), so that all shards "
                  "number the seeds alike"}),
    [](const ::testing::TestParamInfo<UsageCase> &i) { return std::string(i.param.label); });

// A pipe's first job is made while the pipe stays open: its writer waits
// for the first clip (a hang guard of two minutes) before the second line.
TEST(BatchStream, JobsStartAsLinesArrive) {
    REQUIRE_DEMO();
    TempDir tmp;
    const Shell r = shell("cd " + sh_quote(tmp.path()) +
                          " && (echo rain; i=0; while [ ! -e out_1.wav ] && [ $i -lt 1200 ]; do "
                          "sleep 0.1; i=$((i+1)); done; [ -e out_1.wav ] && echo seen >seen; "
                          "echo hail) | " + sh_quote(tool()) + " -q -i - -s 5 --seed 1 -m " +
                          sh_quote(demo_dir()) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(tmp / "seen")) << "the first clip waited for the end of the input";
    EXPECT_EQ(wav_data_bytes(tmp / "out_2.wav"), wav_bytes(5));
}

// `yes rain | ovtune -i -`: the input is read as the jobs need it, so the
// tool's memory stays that of a short batch; a Ctrl-C ends the run, and the
// summary says that the rest was not read.
TEST(BatchStream, AnEndlessInputIsReadAsTheJobsNeedIt) {
    REQUIRE_DEMO();
    TempDir tmp;
    write_file(tmp / "three.txt", "rain\nrain\nrain\n");
    RunOptions base;
    base.cwd = tmp.path();
    const std::vector<std::string> args = {"-s", "5", "--seed", "1", "--no-analysis", "-m",
                                           demo_dir(), "--output-dir", "out"};
    std::vector<std::string> file_args = {"-i", "three.txt"};
    file_args.insert(file_args.end(), args.begin(), args.end());
    const Result whole = run(file_args, base);
    ASSERT_EQ(whole.status, 0) << whole.err;

    const std::string fifo = tmp / "jobs.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // 128 MiB of "rain" lines at most, so that a tool that reads all of its
    // input first ends too, and holds far more than the 96 MiB allowed below.
    std::thread writer([&fifo] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        std::string chunk;
        while (chunk.size() + 5 <= 65536) chunk += "rain\n";
        for (size_t sent = 0; sent < (128u << 20);) {
            const ssize_t n = write(fd, chunk.data(), chunk.size());
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        close(fd);
    });
    RunOptions opt = base;
    opt.stdin_path = fifo;
    bool sent = false;
    interrupt_when(opt, "clip 4 seed 4: ", sent);
    std::vector<std::string> stream_args = {"-i", "-", "-y"};
    stream_args.insert(stream_args.end(), args.begin(), args.end());
    const Result r = run(stream_args, opt);
    writer.join();
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("ovtune: [0-9]+ jobs: [0-9]+ done, 0 skipped, "
                                                    "0 failed; the rest of the input was not read")))
        << r.err;
    EXPECT_TRUE(fs::exists(tmp / "out/out_3.wav"));
    // Under AddressSanitizer the tool's freed memory waits in a quarantine
    // that grows with every clip: its resident size says nothing of the input.
    bool sanitized = false;
#if defined(__SANITIZE_ADDRESS__)
    sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    sanitized = true;
#endif
#endif
    // The peak moves by steps of about 10 MiB from one run to the next,
    // even on an idle machine: up to 4 such steps were seen.
    if (!sanitized) {
        EXPECT_LT(r.max_rss_kb, whole.max_rss_kb + 96 * 1024)
            << "a batch of three took " << whole.max_rss_kb << " kB";
    }
}

// Through a pipe, -n with --manifest skips each proven job as its line
// comes, and a file that exists without -y or -n fails its job alone.
TEST(BatchStream, ResumesAndRefusesExistingFilesLineByLine) {
    REQUIRE_DEMO();
    TempDir tmp;
    auto piped = [&](const std::string &lines, const std::string &flags) {
        return shell("cd " + sh_quote(tmp.path()) + " && printf " + sh_quote(lines) + " | " +
                     sh_quote(tool()) + " -i - -s 5 --no-analysis -m " +
                     sh_quote(demo_dir()) + " " + flags + " 2>&1 >/dev/null");
    };
    ASSERT_EQ(piped("rain\\nhail\\n", "--seed 1 --manifest -n").status, 0);
    const Shell again = piped("rain\\nhail\\nwind\\n", "--seed 1 --manifest -n");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("ovtune: skipped seed 2: " + (tmp / "out_2.wav") +
                             " matches its manifest (-n)"),
              std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find("ovtune: 3 jobs: 1 done, 2 skipped, 0 failed"), std::string::npos)
        << again.out;
    EXPECT_TRUE(fs::exists(tmp / "out_3.json"));
    const Shell exists = piped("sleet\\nrain\\n", "--seed 3");
    EXPECT_EQ(exists.status, 1) << exists.out;
    EXPECT_NE(exists.out.find("ovtune: 2 jobs: 1 done, 0 skipped, 1 failed\n  failed: line 1 "
                              "(seed 3): " + (tmp / "out_3.wav") + " exists; -y "
                              "overwrites, -n skips the clips whose files exist"),
              std::string::npos)
        << exists.out;
}

struct StreamCase {
    const char *label;
    std::string input;  // printed into the tool's standard input through a pipe
    std::vector<std::string> args;
    int status;
    std::vector<std::string> files;  // in the output directory, all of them
    std::string summary;             // the end of stderr
};

std::ostream &operator<<(std::ostream &os, const StreamCase &c) { return os << c.label; }

class BatchStreamed : public ::testing::TestWithParam<StreamCase> {};

// A line of a stream that cannot be a job fails alone, as a job that fails
// to generate does; a line too long ends the input.
TEST_P(BatchStreamed, LinesFailAlone) {
    REQUIRE_DEMO();
    const StreamCase &c = GetParam();
    TempDir tmp;
    write_file(tmp / "input", c.input);
    std::string cmd = "cat " + sh_quote(tmp / "input") + " | " + sh_quote(tool()) +
                      " -q -i - -s 5 --no-analysis --output-dir out -m " + sh_quote(demo_dir());
    for (const std::string &a : c.args) cmd += " " + sh_quote(a);
    const Shell r = shell("cd " + sh_quote(tmp.path()) + " && " + cmd + " 2>&1");
    EXPECT_EQ(r.status, c.status) << r.out;
    std::vector<std::string> files;
    for (const auto &e : fs::directory_iterator(tmp / "out")) files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
    EXPECT_GE(r.out.size(), c.summary.size());
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), c.summary.size())), c.summary)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, BatchStreamed,
    ::testing::Values(
        StreamCase{"bad_line", "{\"prompt\":\"rain\"}\n{\"prompt\":\"x\",\"file\":\"../x.wav\"}\n"
                   "{\"prompt\":\"hail\",\"file\":\"{n}.wav\"}\n{\"prompt\":\"wind\",\"sede\":4}\n",
                   {"--seed", "1"}, 1, {"3.wav", "out_1.wav"},
                   "ovtune: 4 jobs: 2 done, 0 skipped, 2 failed\n"
                   "  failed: standard input, line 2: key \"file\" climbs out of the output "
                   "directory with '..' (\"../x.wav\"); the input's names stay in the output "
                   "directory unless --allow-any-path is given\n"
                   "  failed: standard input, line 4: unknown key \"sede\" (known: prompt, "
                   "seconds, seed, file)\n"},
        StreamCase{"line_too_long", "rain\n" + std::string(70000, 'a') + "\nhail\n", {"--seed", "1"}, 1,
                   {"out_1.wav"},
                   "ovtune: 2 jobs: 1 done, 0 skipped, 1 failed\n"
                   "  failed: standard input, line 2: longer than 65536 bytes, the most a line "
                   "may hold; the rest is not read\n"},
        StreamCase{"shard", "a\n# b\nb\nc\n\nd\n", {"--seed", "10", "--shard", "1/2"}, 0,
                   {"out_11.wav", "out_13.wav"}, ""},
        StreamCase{"taken_name", "{\"prompt\":\"a\",\"file\":\"x.wav\"}\n{\"prompt\":\"b\",\"file\":\"x.wav\"}\n",
                   {"--seed", "1"}, 1, {"x.wav"},
                   "ovtune: 2 jobs: 1 done, 0 skipped, 1 failed\n"
                   "  failed: line 2 (seed 2): -o x.wav names one file for every job: put {seed} "
                   "or {n} in it, e.g. -o 'x_{seed}.wav'\n"}),
    [](const ::testing::TestParamInfo<StreamCase> &i) { return std::string(i.param.label); });

// Four shards under GNU parallel make exactly the clips of one run, each
// shard its own share (every fourth job), byte for byte, and {n} numbers a
// job as in the whole list.
TEST(BatchShard, FourShardsUnderGnuParallelEqualOneRun) {
    REQUIRE_DEMO();
    if (std::system("parallel --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no GNU parallel";
    TempDir tmp;
    std::string input = "# ten jobs, two with seeds of their own\n";
    for (int i = 0; i < 10; i++)
        input += i == 3   ? "{\"prompt\": \"bells\", \"seed\": 900}\n"
                 : i == 6 ? "{\"prompt\": \"surf\", \"seconds\": 6, \"seed\": -5}\n"
                          : "{\"prompt\": \"clip " + std::to_string(i) + "\"}\n";
    write_file(tmp / "jobs.jsonl", input);
    const std::vector<std::string> common = {"-q", "-m", demo_dir(), "-i", tmp / "jobs.jsonl",
                                             "-s", "5", "--seed", "70", "-o", "{n}_{seed}.wav"};
    std::vector<std::string> whole = common;
    whole.insert(whole.end(), {"--output-dir", tmp / "whole"});
    Result r = run(whole);
    ASSERT_EQ(r.status, 0) << r.err;

    std::string cmd = "parallel --will-cite --halt now,fail=1 -j 4 " + sh_quote(tool());
    for (const std::string &a : common) cmd += " " + sh_quote(a);
    cmd += " --shard {}/4 --output-dir " + sh_quote(tmp / "shard{}") + " ::: 0 1 2 3 2>&1";
    const Shell shards = shell(cmd);
    ASSERT_EQ(shards.status, 0) << shards.out;

    const std::map<std::string, std::string> want = files_in(tmp / "whole");
    ASSERT_EQ(want.size(), 10u);
    std::map<std::string, std::string> got;
    const int seeds[10] = {70, 71, 72, 900, 74, 75, -5, 77, 78, 79};
    for (int k = 0; k < 4; k++) {
        const std::map<std::string, std::string> shard = files_in(tmp / ("shard" + std::to_string(k)));
        std::vector<std::string> names;  // jobs k, k+4, k+8
        for (int i = k; i < 10; i += 4) {
            const std::string n = std::to_string(i + 1);
            names.push_back(std::string(n.size() < 2 ? "0" : "") + n + "_" +
                            std::to_string(seeds[i]) + ".wav");
        }
        std::vector<std::string> have;
        for (const auto &f : shard) have.push_back(f.first);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(have, names) << "shard " << k;
        for (const auto &f : shard) EXPECT_TRUE(got.insert(f).second) << f.first << " twice";
    }
    ASSERT_EQ(got.size(), want.size());
    for (const auto &f : want) {
        ASSERT_TRUE(got.count(f.first)) << f.first;
        EXPECT_TRUE(got[f.first] == f.second) << f.first << " differs";
    }
}

// The digest the tool recorded for the clip, to be compared with one computed afresh from the
// file.
std::string manifest_sha(const std::string &path) {
    Json m(read_file(path));
    return str(m["wav_sha256"]);
}

// A Ctrl-C in the second of three jobs; the same command again makes the
// other two and leaves the first as it was, proven by its manifest.
TEST(BatchResume, InterruptedBatchContinuesWhereItStopped) {
    REQUIRE_DEMO();
    TempDir tmp;
    write_file(tmp / "jobs.txt", "rain\nhail\nwind\n");
    const std::vector<std::string> args = {"-m", fixture("paced"), "-i", "jobs.txt", "-s", "5",
                                           "--seed", "20", "--manifest", "-n", "--output-dir", "out"};
    RunOptions opt;
    opt.cwd = tmp.path();
    bool sent = false;
    interrupt_when(opt, "clip 2/3 seed 21: sampling", sent);
    Result first = run(args, opt);
    ASSERT_TRUE(sent) << first.err;
    ASSERT_EQ(first.status, 130) << first.err;
    ASSERT_TRUE(fs::exists(tmp / "out/out_20.json")) << first.err;
    EXPECT_FALSE(fs::exists(tmp / "out/out_21.wav"));
    EXPECT_NE(first.err.find("ovtune: 3 jobs: 1 done, 0 skipped, 0 failed, 2 not run"),
              std::string::npos)
        << first.err;
    const auto first_time = fs::last_write_time(tmp / "out/out_20.wav");

    RunOptions again;
    again.cwd = tmp.path();
    Result second = run(args, again);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("ovtune: skipped seed 20: " + (tmp / "out/out_20.wav") +
                              " matches its manifest (-n)"),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("ovtune: 3 jobs: 2 done, 1 skipped, 0 failed"), std::string::npos)
        << second.err;
    EXPECT_EQ(second.err.find("seed 20: sampling"), std::string::npos) << second.err;
    EXPECT_TRUE(fs::last_write_time(tmp / "out/out_20.wav") == first_time);
    for (int seed : {20, 21, 22}) {
        const std::string base = tmp / ("out/out_" + std::to_string(seed));
        EXPECT_EQ(sha256sum(base + ".wav"), manifest_sha(base + ".json")) << seed;
    }
}

// One way to break the link between a finished clip and its job. The change is applied to the
// files between two runs of the same batch.
struct RefuseCase {
    const char *label;
    std::function<void(const TempDir &)> change;  // after the first run
    std::vector<std::string> extra;               // on the second run
    const char *why;  // "@tmp" is the test's directory
};

std::ostream &operator<<(std::ostream &os, const RefuseCase &c) { return os << c.label; }

class ResumeRefuses : public ::testing::TestWithParam<RefuseCase> {};

// With -n nothing is replaced; a clip its manifest does not prove is a
// failed job, named in the summary, while the matching one is skipped.
TEST_P(ResumeRefuses, AClipItsManifestDoesNotProve) {
    REQUIRE_DEMO();
    const RefuseCase &c = GetParam();
    TempDir tmp;
    write_file(tmp / "jobs.txt", "rain\nhail\n");
    std::vector<std::string> args = {"-q", "-m", demo_dir(), "-i", "jobs.txt", "-s", "5",
                                     "--seed", "5", "--manifest", "-n", "--output-dir", "out"};
    RunOptions opt;
    opt.cwd = tmp.path();
    ASSERT_EQ(run(args, opt).status, 0);
    c.change(tmp);
    const std::string before = fs::exists(tmp / "out/out_5.wav") ? read_file(tmp / "out/out_5.wav") : "";
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Result r = run(args, opt);
    EXPECT_EQ(r.status, 1) << r.err;
    std::string why = c.why;
    for (size_t at; (at = why.find("@tmp")) != std::string::npos;) why.replace(at, 4, tmp.path());
    EXPECT_NE(r.err.find("ovtune: 2 jobs: 0 done, 1 skipped, 1 failed\n  failed: line 1 (seed 5): " +
                         why + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(fs::exists(tmp / "out/out_5.wav") ? read_file(tmp / "out/out_5.wav") : "", before);
}

// The first three cases alter the output files, the last two only the job list, so there the clip
// and its manifest still agree with each other but not with the job. length_changed turns to JSON
// lines because a plain line cannot carry seconds; "hail" keeps the default of 5 and still
// matches.
INSTANTIATE_TEST_SUITE_P(
    Cli, ResumeRefuses,
    ::testing::Values(
        RefuseCase{"clip_changed",
                   [](const TempDir &t) {
                       // One appended byte is enough to change the digest while the file stays
                       // readable.
                       std::ofstream(t / "out/out_5.wav", std::ios::app | std::ios::binary) << 'x';
                   },
                   {}, "the clip's SHA-256 is not its manifest's"},
        RefuseCase{"clip_missing", [](const TempDir &t) { fs::remove(t / "out/out_5.wav"); }, {},
                   "the clip cannot be read: No such file or directory"},
        RefuseCase{"manifest_missing", [](const TempDir &t) { fs::remove(t / "out/out_5.json"); },
                   {}, "its manifest @tmp/out/out_5.json cannot be read: No such file or directory"},
        RefuseCase{"prompt_changed",
                   [](const TempDir &t) { write_file(t / "jobs.txt", "drizzle\nhail\n"); }, {},
                   "its manifest names another prompt"},
        RefuseCase{"length_changed",
                   [](const TempDir &t) {
                       write_file(t / "jobs.txt",
                                  "{\"prompt\": \"rain\", \"seconds\": 6}\n{\"prompt\": \"hail\"}\n");
                   },
                   {}, "its manifest names another length"}),
    [](const ::testing::TestParamInfo<RefuseCase> &i) { return std::string(i.param.label); });

// The first clip's time left, as the bar shows it on a terminal early in
// sampling (steps 2 to 6), against the time the clip really took: the best
// of them within a factor of 1.8 and none beyond 3, for a machine whose
// load changes during the clip (one delayed early step throws a single
// estimate off, and the bar may draw only one of these steps; the unit
// tests hold the estimator to 15% on recorded traces). Each figure is
// shown to a tenth of a second, so each is given the benefit of its
// rounding: a clip of 0.7 s is otherwise off by a seventh from rounding
// alone. Rating the percentage as even, the bar promised well under half
// of the time there.
TEST(TimeLeft, FirstClipOnPacedStages) {
    REQUIRE_DEMO();
    TempDir tmp;
    std::string cmd = "'" + tool() + "' -m '" + fixture("paced") + "' --seed 3 -s 5 --output-dir '" +
                      tmp.path() + "' paced";
    std::string script = "TERM=xterm script -qec \"" + cmd + "\" /dev/null </dev/null";
    const Shell tty = shell(script);
    const std::string &screen = tty.out;
    ASSERT_EQ(tty.status, 0) << screen;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(screen, m, std::regex(R"(done in ([0-9]+\.[0-9])s)"))) << screen;
    const double took = std::stod(m[1]);
    const std::regex drawn(R"(sampling ([0-9]+)/25  ([0-9]+\.[0-9])s  ~([0-9]+\.[0-9])s left)");
    int checked = 0;
    double best = 0;  // the estimate's factor off, the nearest one
    const double tenth = 0.05;  // half the last shown digit
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), drawn);
         it != std::sregex_iterator(); ++it) {
        const int step = std::stoi((*it)[1]);
        if (step < 2 || step > 6) continue;
        const double end = std::stod((*it)[2]) + std::stod((*it)[3]);
        EXPECT_GT(end, took / 3) << (*it)[0] << ", took " << took;
        EXPECT_LT(end, took * 3) << (*it)[0] << ", took " << took;
        const double off = end > took ? (end - 2 * tenth) / (took + tenth)
                                      : (took - tenth) / (end + 2 * tenth);
        if (checked == 0 || off < best) best = off;
        checked++;
    }
    ASSERT_GT(checked, 0) << screen;
    EXPECT_LT(best, 1.8) << screen;
}

}  // namespace
