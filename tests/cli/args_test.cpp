// Arguments, exit statuses and messages of the ovtune tool.
#include "harness.h"

using namespace clitest;

namespace {

// One row of the table of command lines. A row passes when the exit status matches and err occurs
// somewhere in stderr, so an err of "" accepts whatever was printed. Status 2 also turns on
// stricter checks in the test body, and any status but 0 requires that no .wav was left.
struct ArgCase {
    const char *label;
    std::vector<std::string> args;  // "@tmp" is replaced by the test's directory
    int status;
    const char *err;  // expected in stderr
    // Set by the rows that expect status 0, since they generate with the demo models. The refusal
    // rows leave it false, so they don't depend on the demo directory.
    bool needs_demo = false;
    // Extra environment for the child, as name and value. The values go through expand() too, so
    // "@demo" works here as it does in args.
    std::vector<std::pair<std::string, std::string>> env = {};
};

// googletest prints a failing parameter through this operator; without it the report would show
// the struct as raw bytes.
std::ostream &operator<<(std::ostream &os, const ArgCase &c) { return os << c.label; }

class ArgsTable : public ::testing::TestWithParam<ArgCase> {};

// Replaces the markers "@tmp" and "@demo" in a copy of the arguments, because the paths are not
// known when the tables are built. Expected messages, prompts and environment values pass through
// it as well, wrapped in a one-element list and read back with [0].
std::vector<std::string> expand(const std::vector<std::string> &args, const std::string &tmp) {
    std::vector<std::string> out;
    for (std::string a : args) {
        // The search restarts from the front after each replacement, so an argument may hold a
        // marker several times. It ends only because the inserted path does not contain the marker
        // itself. With tmp "/x", "@tmp/a.json" becomes "/x/a.json".
        for (size_t at; (at = a.find("@tmp")) != std::string::npos;) a.replace(at, 4, tmp);
        for (size_t at; (at = a.find("@demo")) != std::string::npos;) a.replace(at, 5, demo_dir());
        out.push_back(a);
    }
    return out;
}

TEST_P(ArgsTable, StatusAndMessage) {
    const ArgCase &c = GetParam();
    if (c.needs_demo) REQUIRE_DEMO();
    TempDir tmp;
    fs::create_directory(tmp / "empty");
    fs::create_directory(tmp / "a-dir");
    write_file(tmp / "a-file", "x");
    RunOptions opt;
    opt.cwd = tmp.path();
    for (const auto &kv : c.env) opt.env.emplace_back(kv.first, expand({kv.second}, tmp.path())[0]);
    Result r = run(expand(c.args, tmp.path()), opt);

    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string want = expand({c.err}, tmp.path())[0];
    EXPECT_NE(r.err.find(want), std::string::npos) << "stderr: " << r.err;
    if (c.status == 2) {
        // One message and a one-line hint, and nothing loaded or written.
        std::vector<std::string> l = lines(r.err);
        ASSERT_EQ(l.size(), 2u) << r.err;
        EXPECT_EQ(l[0].rfind("ovtune: ", 0), 0u) << l[0];
        EXPECT_EQ(l[1], "Try 'ovtune --help' for more information.");
        EXPECT_EQ(r.out, "");
    }
    if (c.status != 0) {
        // A refused command makes nothing: no clip, no directory.
        for (const auto &e : fs::directory_iterator(tmp.path()))
            EXPECT_TRUE(e.path().filename() == "empty" || e.path().filename() == "a-file" ||
                        e.path().filename() == "a-dir")
                << e.path();
        EXPECT_TRUE(fs::is_empty(tmp / "empty"));
        EXPECT_TRUE(fs::is_empty(tmp / "a-dir"));
    }
}

// One byte more than the longest prompt accepted, 1023, so the row using it sits exactly on the
// limit.
const std::string kLong(1024, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cli, ArgsTable,
    ::testing::Values(
        ArgCase{"too_short", {"-m", "@tmp/empty", "-s", "4", "rain"}, 2, "--seconds expects a whole number from 5 to 30, got '4'"},
        ArgCase{"too_long", {"-m", "@tmp/empty", "--seconds", "31", "rain"}, 2, "--seconds expects a whole number from 5 to 30, got '31'"},
        ArgCase{"not_a_number", {"-s", "ten", "rain"}, 2, "--seconds expects a whole number from 5 to 30, got 'ten'"},
        ArgCase{"seconds_hex", {"-s", "0x10", "rain"}, 2, "--seconds expects a whole number from 5 to 30, got '0x10'"},
        ArgCase{"seconds_signed", {"-s", "+10", "rain"}, 2, "--seconds expects a whole number from 5 to 30, got '+10'"},
        ArgCase{"seconds_fraction", {"-s", "7.5", "rain"}, 2, "--seconds expects a whole number from 5 to 30, got '7.5'"},
        ArgCase{"seed_hex", {"--seed", "0x10", "rain"}, 2, "--seed expects a whole number from -2147483648 to 2147483647, got '0x10'"},
        ArgCase{"seed_empty", {"--seed", "", "rain"}, 2, "--seed expects a whole number from -2147483648 to 2147483647, got ''"},
        ArgCase{"seed_sign_alone", {"--seed=-", "rain"}, 2, "--seed expects a whole number from -2147483648 to 2147483647, got '-'"},
        ArgCase{"seed_below_range", {"--seed=-2147483649", "rain"}, 2, "--seed expects a whole number from -2147483648 to 2147483647, got '-2147483649'"},
        ArgCase{"count_word", {"-c", "two", "rain"}, 2, "--count expects a whole number from 1 to 2147483647, got 'two'"},
        ArgCase{"no_prompt", {"--seed", "3"}, 2, "no prompt given"},
        ArgCase{"nothing_at_all", {}, 2, "no prompt given"},
        ArgCase{"prompt_twice", {"-p", "rain on a roof", "thunder"}, 2, "either as words or with --prompt, not both"},
        ArgCase{"prompt_option_twice", {"-p", "rain", "-p", "hail"}, 2, "--prompt: At Most 1 required but received 2"},
        ArgCase{"prompt_too_long", {"-m", "@tmp/empty", kLong}, 2, "the prompt is 1024 bytes long; at most 1023"},
        ArgCase{"unknown_option", {"--loud", "rain"}, 2, "--loud"},
        ArgCase{"count_zero", {"-m", "@tmp/empty", "-c", "0", "rain"}, 2, "--count expects a whole number from 1 to 2147483647, got '0'"},
        ArgCase{"file_without_placeholder", {"-m", "@tmp/empty", "-c", "3", "-o", "rain.flac", "rain"}, 2, "-o rain.flac names one file for 3 clips: put {seed} or {n} in it, e.g. -o 'rain_{seed}.flac'"},
        ArgCase{"file_names_collide", {"-m", "@tmp/empty", "-c", "2", "-o", "{prompt}.wav", "rain"}, 2, "clips 1 and 2 would both write @tmp/rain.wav"},
        ArgCase{"file_unknown_placeholder", {"-m", "@tmp/empty", "-o", "{seed}_{take}.wav", "rain"}, 2, "unknown placeholder '{take}'; the placeholders are {seed}, {n} and {prompt}"},
        ArgCase{"file_lone_brace", {"-m", "@tmp/empty", "-o", "a}.wav", "rain"}, 2, "-o a}.wav: a lone '}' (write '}}' for a brace)"},
        ArgCase{"file_unknown_extension", {"-m", "@tmp/empty", "-o", "rain.aiff", "rain"}, 2, "cannot tell the format from '.aiff' in -o rain.aiff; use --format, one of wav, wav16, wav24, flac, ogg, mp3"},
        ArgCase{"format_unknown", {"-m", "@tmp/empty", "--format", "aac", "rain"}, 2, "unknown --format 'aac'; the formats are wav, wav16, wav24, flac, ogg, mp3"},
        ArgCase{"format_opus", {"-m", "@tmp/empty", "-o", "rain.opus", "rain"}, 2, "cannot write opus: libsndfile writes Opus only at 8, 12, 16, 24 or 48 kHz"},
        ArgCase{"format_against_extension", {"-m", "@tmp/empty", "--format", "flac", "-o", "rain.ogg", "rain"}, 2, "--format flac writes .flac files, but -o rain.ogg ends in .ogg"},
        ArgCase{"normalize_plain_wav", {"-m", "@tmp/empty", "--normalize", "-16", "rain"}, 2, "--normalize needs a converted format"},
        ArgCase{"normalize_plain_wav_to_stdout", {"-m", "@tmp/empty", "-o", "-", "--normalize", "-16", "rain"}, 2, "--normalize needs a converted format"},
        ArgCase{"normalize_word", {"-m", "@tmp/empty", "--format", "flac", "--normalize", "loud", "rain"}, 2, "--normalize expects a number from -70 to 0, got 'loud'"},
        ArgCase{"normalize_hex", {"-m", "@tmp/empty", "--format", "flac", "--normalize", "-0x10", "rain"}, 2, "--normalize expects a number from -70 to 0, got '-0x10'"},
        ArgCase{"normalize_without_analysis", {"-m", "@tmp/empty", "--format", "flac", "--normalize", "-16", "--no-analysis", "rain"}, 2, "--normalize measures the clip's loudness; it cannot be combined with --no-analysis"},
        ArgCase{"true_peak_above_zero", {"-m", "@tmp/empty", "--true-peak", "3", "rain"}, 2, "--true-peak expects a number from -30 to 0, got '3'"},
        ArgCase{"stdout_two_clips", {"-m", "@tmp/empty", "-o", "-", "-c", "2", "rain"}, 2, "-o - writes one clip to standard output, but there are 2"},
        ArgCase{"stdout_json", {"-m", "@tmp/empty", "-o", "-", "--json", "rain"}, 2, "-o - puts the clip on standard output: --json cannot share it"},
        ArgCase{"stdout_manifest", {"-m", "@tmp/empty", "-o", "-", "--manifest", "rain"}, 2, "-o - writes no file for --manifest to describe"},
        ArgCase{"seeds_overflow", {"-m", "@tmp/empty", "--seed", "2147483647", "-c", "2", "rain"}, 2, "runs past the largest seed"},
        ArgCase{"seed_out_of_range", {"--seed", "2147483648", "rain"}, 2, "--seed expects a whole number from -2147483648 to 2147483647, got '2147483648'"},
        ArgCase{"missing_models", {"-m", "@tmp/none", "rain"}, 2, "model directory not found: @tmp/none (from --models)"},
        ArgCase{"missing_models_env", {"rain"}, 2, "(from OVTUNE_MODELS)", false, {{"OVTUNE_MODELS", "/nonexistent/models"}}},
        ArgCase{"models_is_a_file", {"-m", "@tmp/a-file", "rain"}, 2, "model directory not found"},
        ArgCase{"out_dir_is_a_file", {"-m", "@tmp/empty", "--output-dir", "@tmp/a-file", "rain"}, 2, "cannot write to the output directory @tmp/a-file: it is not a directory"},
        ArgCase{"out_dir_unwritable", {"-m", "@tmp/empty", "--output-dir", "/proc/ovtune-out", "rain"}, 2, "cannot write to the output directory /proc/ovtune-out"},
        ArgCase{"out_dir_new_then_refused", {"-m", "@tmp/empty", "--output-dir", "@tmp/new/deeper", "-o", "x.opus", "rain"}, 2, "cannot write opus"},
        ArgCase{"output_is_a_directory", {"-m", "@tmp/empty", "-o", "a-dir", "rain"}, 2, "-o a-dir names a directory, but -o names the clip's file; --output-dir a-dir puts the clips in it"},
        ArgCase{"output_ends_in_a_slash", {"-m", "@tmp/empty", "-o", "clips/", "rain"}, 2, "-o clips/ names a directory, but -o names the clip's file"},
        ArgCase{"old_file_and_output", {"-m", "@tmp/empty", "-f", "a.wav", "-o", "b.wav", "rain"}, 2, "-f/--file is the old name of -o/--output; give only -o/--output"},
        ArgCase{"old_out_dir_and_output_dir", {"-m", "@tmp/empty", "--out-dir", "a", "--output-dir", "b", "rain"}, 2, "--out-dir is the old name of --output-dir; give only --output-dir"},
        ArgCase{"out_dir_under_a_file", {"-m", "@tmp/empty", "--output-dir", "@tmp/a-file/sub", "rain"}, 2, "cannot write to the output directory @tmp/a-file/sub: @tmp/a-file is not a directory"},
        ArgCase{"serve_with_a_word", {"serve", "8000"}, 2, "serve takes options only (-m,--models DIR, --host ADDR, --port N, --data DIR, --queue N, --token TEXT, --insecure-public, --allow-host NAME, --cors-origin ORIGIN, --keep N, --max-disk SIZE, --workers N), not '8000'; a prompt that starts with 'serve' needs 'ovtune generate serve ...', 'ovtune -- serve ...' or -p"},
        ArgCase{"serve_unknown_option", {"serve", "--loud"}, 2, "The following argument was not expected: --loud"},
        ArgCase{"check_with_words", {"check", "engine", "light"}, 2, "check takes one model directory, not also 'light'; a prompt that starts with 'check' needs 'ovtune generate check ...'"},
        ArgCase{"verify_with_words", {"verify", "the", "alarm"}, 2, "verify: the is no manifest (no such file); a prompt that starts with 'verify' needs"},
        ArgCase{"command_after_options", {"-q", "--seed", "1", "serve", "the", "night"}, 2, "'serve' is a command: put it first ('ovtune serve ...'); a prompt that starts with 'serve' needs"},
        ArgCase{"check_without_dir", {"check"}, 2, "dir is required"},
        ArgCase{"verify_without_manifest", {"verify"}, 2, "manifest is required"},
        ArgCase{"load_fails", {"-m", "@tmp/empty", "rain"}, 1, "cannot load the models in @tmp/empty"},
        ArgCase{"generates", {"-q", "-m", "@demo", "--seed", "1", "rain"}, 0, "", true},
        ArgCase{"env_models_used", {"-q", "--seed", "1", "rain"}, 0, "", true, {{"OVTUNE_MODELS", "@demo"}}},
        ArgCase{"option_beats_env", {"-q", "-m", "@demo", "--seed", "1", "rain"}, 0, "", true, {{"OVTUNE_MODELS", "/nonexistent"}}}),
    [](const ::testing::TestParamInfo<ArgCase> &info) { return std::string(info.param.label); });

// Numbers are decimal whatever their leading zeros, and a seed may carry a sign.
struct NumberCase {
    const char *label;
    std::vector<std::string> args;
    // The values expected in the JSON record. Rows that pass no -s expect 10, which pins the
    // default length as well.
    int seconds, seed;
};

std::ostream &operator<<(std::ostream &os, const NumberCase &c) { return os << c.label; }

class NumbersTable : public ::testing::TestWithParam<NumberCase> {};

// Generates one clip and reads the numbers back from two places, the JSON record on stdout and the
// name of the file written.
TEST_P(NumbersTable, AreReadAsDecimal) {
    REQUIRE_DEMO();
    const NumberCase &c = GetParam();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    std::vector<std::string> args = {"--json", "-m", demo_dir()};
    // The row's options go before the prompt word, which is added last.
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("rain");
    Result r = run(args, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    Json rec(r.out);
    EXPECT_EQ(yyjson_get_int(rec["seconds"]), c.seconds) << r.out;
    EXPECT_EQ(yyjson_get_int(rec["seed"]), c.seed) << r.out;
    // The name carries the seed in plain decimal with its sign if negative: "+7" gives out_7.wav
    // and "-08" gives out_-8.wav.
    EXPECT_TRUE(fs::exists(tmp / ("out_" + std::to_string(c.seed) + ".wav"))) << r.out;
}

// The inputs are picked so that another base would show. "010" read as octal would be 8, not 10,
// and "08" is no octal number at all. The last row is the lower end of the seed range, whose
// neighbour -2147483649 is refused in the table of bad arguments.
INSTANTIATE_TEST_SUITE_P(
    Cli, NumbersTable,
    ::testing::Values(NumberCase{"leading_zeros", {"-s", "010", "--seed", "010"}, 10, 10},
                      NumberCase{"plus_seed", {"-s", "05", "--seed", "+7"}, 5, 7},
                      NumberCase{"minus_seed", {"--seed", "-08"}, 10, -8},
                      NumberCase{"smallest_seed", {"--seed=-2147483648"}, 10, INT32_MIN}),
    [](const ::testing::TestParamInfo<NumberCase> &info) { return std::string(info.param.label); });

// A first word naming a command is that command; after "generate", after
// "--" or in -p it is a prompt word.
struct DispatchCase {
    // The label doubles as the test name and as what the stream operator prints.
    const char *label;
    std::vector<std::string> args;  // "@tmp" is replaced by the test's directory
    // This field also selects the branch of the test: a non-empty prompt is compared with the
    // manifest, and an empty one means that out is searched for instead.
    const char *prompt;             // the prompt generated, or "" for a command
    int status;
    // Not looked at when prompt is set, which is why the prompt rows leave it empty.
    const char *out;  // expected in stdout, or in stderr for a command that refused
};

std::ostream &operator<<(std::ostream &os, const DispatchCase &c) { return os << c.label; }

class DispatchTable : public ::testing::TestWithParam<DispatchCase> {};

// Tells a command from a prompt by its effect. A prompt leaves a manifest recording the words,
// while a command leaves its own text on one of the output streams.
TEST_P(DispatchTable, CommandOrPrompt) {
    REQUIRE_DEMO();
    const DispatchCase &c = GetParam();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    // The models come from the environment so that the rows need no -m, and the words under test
    // can stand first on the command line.
    opt.env = {{"OVTUNE_MODELS", demo_dir()}};
    fs::create_directory(tmp / "empty");
    Result r = run(expand(c.args, tmp.path()), opt);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.prompt) {
        Json m(read_file(tmp / "out_1.json"));
        // The file name follows from the seed, so a row with a prompt must pass both "--manifest"
        // and "--seed 1" for this file to exist. The expected prompt is expanded because
        // dashes_then_check has a path among its words.
        EXPECT_EQ(str(m["prompt"]), expand({c.prompt}, tmp.path())[0]) << r.err;
    } else {
        EXPECT_FALSE(fs::exists(tmp / "out_1.json"));
        // The streams are searched together, as a report such as check's goes to stdout and a
        // refusal such as serve's bad port goes to stderr.
        EXPECT_NE((r.out + r.err).find(expand({c.out}, tmp.path())[0]), std::string::npos)
            << r.out << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, DispatchTable,
    ::testing::Values(
        DispatchCase{"generate_then_check", {"generate", "check", "engine", "light", "--manifest", "-q", "--seed", "1"}, "check engine light", 0, ""},
        DispatchCase{"generate_then_verify", {"generate", "--manifest", "-q", "--seed", "1", "verify", "the", "alarm"}, "verify the alarm", 0, ""},
        DispatchCase{"dashes_then_serve", {"--manifest", "-q", "--seed", "1", "--", "serve", "the", "night"}, "serve the night", 0, ""},
        DispatchCase{"dashes_then_check", {"--manifest", "-q", "--seed", "1", "--", "check", "@tmp/empty"}, "check @tmp/empty", 0, ""},
        DispatchCase{"prompt_option", {"-p", "generate a hum", "--manifest", "-q", "--seed", "1"}, "generate a hum", 0, ""},
        DispatchCase{"generate_then_dashes", {"generate", "--manifest", "-q", "--seed", "1", "--", "generate", "hum"}, "generate hum", 0, ""},
        DispatchCase{"check_one_dir", {"check", "@tmp/empty"}, "", 1, "Model directory @tmp/empty"},
        DispatchCase{"check_json_one_dir", {"check", "--json", "@tmp/empty"}, "", 1, "\"usable\":false"},
        DispatchCase{"serve_words", {"serve", "the", "night", "--manifest", "-q", "--seed", "1"}, "", 2, "serve takes options only"},
        DispatchCase{"check_words", {"check", "engine", "light"}, "", 2, "check takes one model directory, not also 'light'"},
        DispatchCase{"serve_options", {"serve", "--port", "70000", "--queue", "4"}, "", 2, "--port expects a whole number from 0 to 65535"},
        DispatchCase{"verify_json_files", {"verify", "-m", "@tmp", "@tmp/a.json", "@tmp/b.json"}, "", 1, "@tmp/a.json: cannot read it"}),
    [](const ::testing::TestParamInfo<DispatchCase> &info) { return std::string(info.param.label); });

// Output that cannot be written is a failure, whatever the command: with
// stdout on a full device nothing may end with status 0.
struct FullCase {
    // The label doubles as the test name and as what the stream operator prints.
    const char *label;
    std::vector<std::string> args;  // "@demo" is the demo directory
    const char *err;
    // Zero for commands that generate nothing. The rows that generate expect 1, because the clip
    // is on disk before its record fails to go out.
    int clips;  // out_<seed>.wav files left, from seed 1
};

std::ostream &operator<<(std::ostream &os, const FullCase &c) { return os << c.label; }

class StdoutFullTable : public ::testing::TestWithParam<FullCase> {};

// Runs each command with a stdout that rejects its output, and checks the status, the message on
// stderr and how many clips were left.
TEST_P(StdoutFullTable, FailsWithAMessage) {
    REQUIRE_DEMO();
    const FullCase &c = GetParam();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    // On Linux this device opens normally, but every write to it fails with ENOSPC, so the error
    // appears at write or flush time and not at open.
    opt.stdout_path = "/dev/full";
    Result r = run(expand(c.args, tmp.path()), opt);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // A batch stops at the first record it cannot deliver.
    for (int seed = 1; seed <= 3; seed++)
        EXPECT_EQ(fs::exists(tmp / ("out_" + std::to_string(seed) + ".wav")), seed <= c.clips)
            << seed;
}

// json_batch asks for three clips and expects one, which shows that the batch stopped. It is also
// the row that spells out the system's reason, "No space left on device"; the others match just
// the tool's own words.
INSTANTIATE_TEST_SUITE_P(
    Cli, StdoutFullTable,
    ::testing::Values(
        FullCase{"json_batch", {"--json", "-q", "-m", "@demo", "--seed", "1", "-c", "3", "rain"}, "ovtune: cannot write the record of seed 1 to standard output: No space left on device", 1},
        FullCase{"human_line", {"-m", "@demo", "--seed", "1", "rain"}, "ovtune: cannot write the record of seed 1 to standard output", 1},
        FullCase{"check_json", {"check", "--json", "@demo"}, "ovtune: cannot write to standard output", 0},
        FullCase{"help", {"--help"}, "ovtune: cannot write to standard output", 0},
        FullCase{"version", {"--version"}, "ovtune: cannot write to standard output", 0}),
    [](const ::testing::TestParamInfo<FullCase> &info) { return std::string(info.param.label); });

TEST(Args, HelpAndVersionGoToStdout) {
    // Plain --help is generate's: its options, then the other commands.
    for (const char *flag : {"--help", "-h"}) {
        Result help = run({flag});
        EXPECT_EQ(help.status, 0) << flag;
        for (const char *want : {"Usage: ovtune [generate] [OPTIONS] [--] WORD...", "--seconds",
                                 "--seed", "--count", "--json", "--output", "--output-dir", "--format",
                                 "--overwrite", "--no-clobber", "--normalize", "--true-peak", "--no-analysis",
                                 "  flac   FLAC, 24-bit, TPDF dither", "  check DIR", "  verify MANIFEST",
                                 "'--' before it, or -p"})
            EXPECT_NE(help.out.find(want), std::string::npos) << flag << ": " << want << "\n"
                                                               << help.out;
        EXPECT_EQ(help.out, run({"generate", "--help"}).out) << flag;
    }
    Result check = run({"check", "--help"});
    EXPECT_EQ(check.status, 0);
    EXPECT_NE(check.out.find("Usage: ovtune check [OPTIONS] dir"), std::string::npos) << check.out;

    Result v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    std::vector<std::string> l = lines(v.out);
    ASSERT_EQ(l.size(), 3u) << v.out;
    EXPECT_EQ(l[0], "ovtune 1.0.0");
    EXPECT_EQ(l[1], "libovtune 1.0.0");
    EXPECT_EQ(l[2].rfind("ONNX Runtime 1.", 0), 0u) << l[2];
}

// Words that name a command are still prompt words after the first argument,
// and a "--" lets a prompt start with a dash.
TEST(Args, PromptWordsAreJoinedWithSingleSpaces) {
    REQUIRE_DEMO();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    // "-loud" would be taken for options without the "--" before it. "two  spaces" is a single
    // argument, so its inner double space must survive: the joining puts one space between
    // arguments and leaves their contents alone.
    Result r = run({"--manifest", "-q", "-m", demo_dir(), "--seed", "2", "--", "-loud", "check",
                    "verify", "two  spaces"},
                   opt);
    // Stops here on failure, because the manifest read next exists only after a successful run.
    // Seed 2 gives it the name out_2.json.
    ASSERT_EQ(r.status, 0) << r.err;
    Json m(read_file(tmp / "out_2.json"));
    EXPECT_EQ(str(m["prompt"]), "-loud check verify two  spaces");
}

// -o names the clip and --output-dir its directory; only the directories a
// clip is written to are made, and the paths printed are normalised.
TEST(Args, OutputNamesTheFileAndOutputDirTheDirectory) {
    REQUIRE_DEMO();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    opt.env = {{"OVTUNE_MODELS", demo_dir()}};
    struct Case {
        std::vector<std::string> args;
        std::string wrote;                 // the path the line names, relative to tmp
        std::vector<std::string> absent;  // never made
    };
    const std::vector<Case> cases = {
        {{"-o", "tpl/../up.wav"}, "up.wav", {"tpl"}},
        {{"-o", tmp / "abs.wav", "--output-dir", "ignored"}, "abs.wav", {"ignored"}},
        {{"--output-dir", "new/./sub/", "-o", "{seed}.flac"}, "new/sub/3.flac", {}},
        {{"--output-dir", "d", "-o", "../beside.wav"}, "beside.wav", {"d"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-s", "5", "--seed", "3", "--no-analysis"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("rain");
        Result r = run(args, opt);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("wrote " + tmp / c.wrote + " (5 s, seed 3, took ", 0), 0u) << r.out;
        EXPECT_TRUE(fs::is_regular_file(tmp / c.wrote)) << c.wrote;
        for (const std::string &a : c.absent) EXPECT_FALSE(fs::exists(tmp / a)) << a;
    }
}

// The names of the last release work, each with a one-line notice (none with -q).
TEST(Args, OldOutputNamesWorkWithANotice) {
    REQUIRE_DEMO();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    opt.env = {{"OVTUNE_MODELS", demo_dir()}};
    Result r = run({"-s", "5", "--seed", "2", "-f", "old.wav", "--out-dir", "was", "rain"}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(tmp / "was/old.wav"));
    const std::vector<std::string> l = lines(r.err);
    ASSERT_GE(l.size(), 2u) << r.err;
    EXPECT_EQ(l[0], "ovtune: -f/--file is now -o/--output; the old name goes in the next release");
    EXPECT_EQ(l[1], "ovtune: --out-dir is now --output-dir; the old name goes in the next release");
    Result quiet = run({"-q", "-s", "5", "--seed", "2", "--file", "q.wav", "rain"}, opt);
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_TRUE(fs::is_regular_file(tmp / "q.wav"));
}

}  // namespace
