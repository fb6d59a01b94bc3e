// Where the tool puts a clip and in what form: formats read back by libsndfile
// and sox, -f names and standard output, existing files, signals at each
// stage, and the analysis figures against sox and ffmpeg.
#include "harness.h"

#include <ovtune.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

using namespace clitest;

namespace {

// Runs the tool as a child process in a fresh temporary directory and judges it by its exit
// status, its messages, the exact set of files it leaves and what independent readers make of
// them. Most groups are table-driven: a case struct holds the arguments and the expected outcome,
// a stream operator prints its label, and one parameterized body runs for each row. Directory
// listings are compared whole, so a leftover scratch directory or a stray file fails a test as
// surely as a missing clip. Tests that need a certain moment in a run act from the stderr callback
// and then assert that the moment came. One test also calls the library inside the test process,
// to get a reference file.
constexpr int kRate = 44100;

// With stderr in the output unless told otherwise.
Shell sh(const std::string &cmd, bool with_stderr = true) {
    return shell(with_stderr ? cmd + " 2>&1" : cmd);
}

std::string q(const std::string &s) { return sh_quote(s); }

// Every file under dir, relative to it; directories (and so a scratch
// directory left behind) end in '/'.
std::set<std::string> tree(const std::string &dir) {
    std::set<std::string> out;
    // The iterator's order is unspecified; collecting into a set makes the result comparable with
    // == whatever order the entries come in.
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        out.insert(e.is_directory() ? rel + "/" : rel);
    }
    return out;
}

struct Decoded {
    // Zeroed because sf_open expects format to be 0 when a file is opened for reading.
    SF_INFO info{};
    std::vector<float> samples;
    // Stays false both when the file does not open and when it yields fewer frames than its header
    // promises, so callers need one check only.
    bool ok = false;
};

// Straight through libsndfile's API, not the tool's reader.
Decoded decode(const std::string &path) {
    Decoded d;
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &d.info);
    if (!f) return d;
    // Samples are interleaved, so the buffer needs frames times channels: 220500 frames of stereo
    // are 441000 floats.
    d.samples.resize(static_cast<size_t>(d.info.frames) * d.info.channels);
    // sf_readf_float counts in frames, not samples, so the result compares directly with
    // info.frames.
    d.ok = sf_readf_float(f, d.samples.data(), d.info.frames) == d.info.frames;
    sf_close(f);
    return d;
}

// Puts the test's directory into an expected message, since the case tables are built before any
// TempDir exists: with /tmp/x, "@tmp/out_4.wav exists" becomes "/tmp/x/out_4.wav exists". Each
// search restarts at the beginning of the string, so tmp must not itself contain "@tmp".
std::string expand_tmp(std::string s, const std::string &tmp) {
    for (size_t at; (at = s.find("@tmp")) != std::string::npos;) s.replace(at, 4, tmp);
    return s;
}

// A missing key or a value that is not a number gives NAN. NAN compares false with everything, so
// EXPECT_NEAR and EXPECT_EQ on it fail instead of passing on a made-up zero.
double num(yyjson_val *obj, const char *key) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    return yyjson_is_num(v) ? yyjson_get_num(v) : NAN;
}

// --- formats ---------------------------------------------------------------

struct FormatCase {
    // Serves three times: as the value of --format, as the "format" expected in the record, and as
    // the end of the test's name, which limits it to letters, digits and underscores.
    const char *name;
    const char *ext;
    int sf_format;  // major | subtype, as libsndfile reports it
    int bits;       // integer PCM bits, 0 for float and lossy
    bool sox;       // Debian's sox has no MP3 reader
};

// GoogleTest prints a parameter through this operator in its messages; without it a failing case
// would show as raw bytes.
std::ostream &operator<<(std::ostream &os, const FormatCase &c) { return os << c.name; }

class Formats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Formats, ReadBackWithTheRightLayoutAndSamples) {
    REQUIRE_DEMO();
    const FormatCase &c = GetParam();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    Result r = run({"--json", "-q", "-m", demo_dir(), "-s", "5", "--seed", "11", "--format", c.name,
                    "--output-dir", "out", "rain"},
                   opt);
    ASSERT_EQ(r.status, 0) << r.err;
    Json rec(lines(r.out).at(0));
    const std::string file = tmp / ("out/out_11" + std::string(c.ext));
    EXPECT_EQ(str(rec["wav"]), file);
    EXPECT_EQ(str(rec["format"]), c.name);
    EXPECT_EQ(tree(tmp / "out"), std::set<std::string>{"out_11" + std::string(c.ext)});

    Decoded d = decode(file);
    ASSERT_TRUE(d.ok) << file << ": " << sf_strerror(nullptr);
    EXPECT_EQ(d.info.format, c.sf_format) << std::hex << d.info.format;
    EXPECT_EQ(d.info.samplerate, kRate);
    EXPECT_EQ(d.info.channels, 2);
    EXPECT_EQ(d.info.frames, 5 * kRate);
    if (c.sox) {
        // One figure per soxi, and not a word on stderr.
        Shell s = sh("for o in -r -c -s; do soxi $o " + q(file) + "; done");
        EXPECT_EQ(s.out, "44100\n2\n220500\n") << s.out;
    }
    if (c.bits == 16 || (c.bits == 24 && std::string(c.ext) == ".wav")) {
        // Python's wave module reads integer PCM only.
        Shell py = sh("/usr/bin/python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); "
                      "print(w.getnchannels(), w.getframerate(), w.getnframes())' " + q(file));
        EXPECT_EQ(py.out, "2 44100 220500\n") << py.out;
    }

    // The same seed gives the same bytes (the dither and the Ogg stream follow it).
    Result again = run({"-q", "-m", demo_dir(), "-s", "5", "--seed", "11", "--format", c.name,
                        "-o", "again" + std::string(c.ext), "rain"},
                       opt);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(sha256sum(tmp / ("again" + std::string(c.ext))), sha256sum(file));

    if (c.bits > 0) {
        // Integer PCM is the float clip within its dither: +-1 LSB and the rounding.
        Result flt = run({"-q", "-m", demo_dir(), "-s", "5", "--seed", "11", "-o", "float.wav",
                          "rain"},
                         opt);
        ASSERT_EQ(flt.status, 0) << flt.err;
        Decoded ref = decode(tmp / "float.wav");
        ASSERT_EQ(ref.samples.size(), d.samples.size());
        double largest = 0;
        for (size_t i = 0; i < ref.samples.size(); i++)
            largest = std::max(largest, std::fabs(double(ref.samples[i]) - d.samples[i]));
        const double lsb = std::ldexp(1.0, 1 - c.bits);
        EXPECT_LE(largest, 1.5 * lsb + 1e-12);
        EXPECT_GT(largest, 0.5 * lsb) << "no dither";
    }
}

// The last argument turns each row's name into the end of the test's name, so a failure reads
// Cli/Formats.…/flac and not an index. Names must be unique within the table.
INSTANTIATE_TEST_SUITE_P(
    Cli, Formats,
    ::testing::Values(
        FormatCase{"wav", ".wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0, true},
        FormatCase{"wav16", ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16, true},
        FormatCase{"wav24", ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, true},
        FormatCase{"flac", ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24, true},
        FormatCase{"ogg", ".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0, true},
        FormatCase{"mp3", ".mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0, false}),
    [](const ::testing::TestParamInfo<FormatCase> &i) { return std::string(i.param.name); });

// Plain wav holds the library's samples byte for byte in a standard float
// header (an 18-byte fmt chunk, a fact chunk), which sox, ffprobe and
// libsndfile read without a word; the library is called here directly, in a
// directory of the test's own, and its own file stays the 44-byte one.
TEST(Output, FloatWavHoldsTheLibrarysSamplesInAStandardHeader) {
    REQUIRE_DEMO();
    TempDir tmp;
    fs::create_directory(tmp / "lib");
    const fs::path home = fs::current_path();
    fs::current_path(tmp / "lib");
    ASSERT_EQ(ovtune_load(demo_dir().c_str()), 0) << ovtune_last_error();
    const char *rec = ovtune_generate("rain on a tin roof", 6, -3);
    const std::string error = rec ? "" : ovtune_last_error();
    ovtune_unload();
    fs::current_path(home);
    ASSERT_NE(rec, nullptr) << error;
    const auto lib = wav_chunks(tmp / "lib/out_-3.wav");
    ASSERT_EQ(lib.size(), 2u);
    EXPECT_EQ(fs::file_size(tmp / "lib/out_-3.wav"), 44 + lib[1].second.size());

    RunOptions opt;
    opt.cwd = tmp.path();
    for (const char *tags : {"--no-tags", "-q"}) {
        SCOPED_TRACE(tags);
        Result r = run({"-q", tags, "-m", demo_dir(), "-s", "6", "--seed", "-3", "-o", "tool.wav",
                        "-y", "rain", "on", "a", "tin", "roof"},
                       opt);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto chunks = wav_chunks(tmp / "tool.wav");
        std::vector<std::string> ids;
        for (const auto &c : chunks) ids.push_back(c.first);
        // The header is a block of 4096 bytes, padded up to the library's data chunk.
        EXPECT_EQ(ids, (std::string(tags) == "--no-tags"
                            ? std::vector<std::string>{"fmt ", "fact", "PAD ", "data"}
                            : std::vector<std::string>{"fmt ", "fact", "LIST", "PAD ", "data"}));
        EXPECT_EQ(fs::file_size(tmp / "tool.wav"), 4096 + fs::file_size(tmp / "lib/out_-3.wav"));
        ASSERT_FALSE(chunks.empty());
        // WAVE_FORMAT_IEEE_FLOAT, 2 channels, 44100 Hz, 352800 bytes/s, 8, 32 bits, cbSize 0.
        EXPECT_EQ(chunks[0].second,
                  std::string("\x03\x00\x02\x00\x44\xac\x00\x00\x20\x62\x05\x00\x08\x00\x20\x00"
                              "\x00\x00", 18));
        EXPECT_EQ(chunks[1].second, std::string("\x98\x09\x04\x00", 4));  // 264600 frames
        EXPECT_TRUE(chunks.back().second == lib[1].second) << "the samples differ";

        const std::string f = q(tmp / "tool.wav");
        EXPECT_EQ(sh("soxi -s " + f).out, "264600\n");
        EXPECT_EQ(sh("sox " + f + " -n").out, "");
        EXPECT_EQ(sh("ffprobe -v warning " + f).out, "");
        // ffmpeg notes of any WAV without a channel mask that it guessed the
        // layout (sox's own float WAV too); beyond that it has nothing to say.
        const std::string sox_wav = q(tmp / "sox.wav");
        ASSERT_EQ(sh("sox " + f + " -e floating-point " + sox_wav).status, 0);
        auto ffmpeg = [](const std::string &file) {
            return sh("ffmpeg -nostdin -v warning -i " + file + " -f null -").out;
        };
        EXPECT_EQ(ffmpeg(f), ffmpeg(sox_wav));
        EXPECT_EQ(sh("sndfile-info " + f + " | grep -ci 'warn\\|error'").out, "0\n");
    }
    // The same bytes where the file system cannot put the header in front of
    // the library's file in place (tmpfs), and the clip is copied instead.
    if (sh("stat -f -c %T /dev/shm").out == "tmpfs\n" &&
        sh("stat -f -c %T " + q(tmp.path())).out != "tmpfs\n") {
        const std::string shm = "/dev/shm/" + fs::path(tmp.path()).filename().string();
        fs::create_directory(shm);
        Result r = run({"-q", "-m", demo_dir(), "-s", "6", "--seed", "-3", "-o", shm + "/tool.wav",
                        "rain", "on", "a", "tin", "roof"},
                       opt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sha256sum(shm + "/tool.wav"), sha256sum(tmp / "tool.wav"));
        fs::remove_all(shm);
    }
}

// The prompt, seed, length, tool version and the model directory's hash, in
// each format's own tags, as ffprobe and metaflac read them; none with --no-tags.
TEST(Output, TagsNameThePromptSeedLengthToolAndModels) {
    REQUIRE_DEMO();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    // What `sha256sum FILES | sha256sum` says in the model directory.
    const Shell digest = sh("cd " + q(demo_dir()) +
                            " && sha256sum onnx_text_encoder.onnx onnx_transformer.onnx "
                            "onnx_vae_decode.onnx ovtune_small.bin tokenizer.json | sha256sum");
    const std::string comment =
        "ovtune 1.0.0; seed 12; 5 s; models sha256:" + digest.out.substr(0, 64);
    for (const char *ext : {".wav", ".wav16", ".flac", ".ogg", ".mp3"}) {
        SCOPED_TRACE(ext);
        const bool wav16 = std::string(ext) == ".wav16";
        const std::string name = std::string("t") + (wav16 ? "16.wav" : ext);
        std::vector<std::string> args = {"-q", "-m", demo_dir(), "-s", "5", "--seed", "12",
                                         "-o", name};
        if (wav16) args.insert(args.end(), {"--format", "wav16"});
        args.insert(args.end(), {"--", "rain, \"quoted\"; and more"});
        Result r = run(args, opt);
        ASSERT_EQ(r.status, 0) << r.err;
        // Vorbis comments belong to the stream, the others to the file.
        const Shell tags = sh("ffprobe -v error -show_entries format_tags=title,comment:"
                              "stream_tags=title,comment -of default=nw=1 " + q(tmp / name) +
                              " | sed 's/^TAG://I' | tr A-Z a-z | sort");
        std::string want = "comment=" + comment + "\ntitle=rain, \"quoted\"; and more\n";
        for (char &c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(tags.out, want);

        Result bare = run({"-q", "--no-tags", "-m", demo_dir(), "-s", "5", "--seed", "12",
                           "-o", "bare" + name, "--format", wav16 ? "wav16" : ext + 1, "rain"},
                          opt);
        ASSERT_EQ(bare.status, 0) << bare.err;
        EXPECT_EQ(sh("ffprobe -v error -show_entries format_tags=title,comment:stream_tags=title,"
                     "comment -of default=nw=1 " + q(tmp / ("bare" + name))).out, "");
    }
    EXPECT_EQ(sh("metaflac --show-tag=TITLE --show-tag=COMMENT " + q(tmp / "t.flac")).out,
              "title=rain, \"quoted\"; and more\ncomment=" + comment + "\n");
}

// --- names -----------------------------------------------------------------

struct NameCase {
    const char *label;
    std::vector<std::string> args;  // after -m DIR -s 5 -q
    std::set<std::string> files;    // everything in the test's directory afterwards
};

std::ostream &operator<<(std::ostream &os, const NameCase &c) { return os << c.label; }

class Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Names, PlaceholdersNameTheFiles) {
    REQUIRE_DEMO();
    const NameCase &c = GetParam();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    std::vector<std::string> args = {"-q", "-m", demo_dir(), "-s", "5"};
    // The case's arguments go last because one of them is "--", after which everything counts as
    // prompt words, even what looks like an option.
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(args, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(tmp.path()), c.files);
}

// The names expected from {n}, counted from 1 and padded to one width: with a count of 10 they run
// from take_01 to take_10, while below 10 there is no padding. It pads to two digits, which suits
// counts up to 99.
std::set<std::string> numbered(const std::string &stem, int count, const std::string &ext) {
    std::set<std::string> out;
    for (int k = 1; k <= count; k++) {
        std::string n = std::to_string(k);
        if (count >= 10 && k < 10) n = "0" + n;
        out.insert(stem + n + ext);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Names,
    ::testing::Values(
        NameCase{"seed", {"--seed", "5", "-c", "2", "-o", "{seed}.wav", "rain"}, {"5.wav", "6.wav"}},
        NameCase{"n_padded", {"--seed", "1", "-c", "10", "-o", "take_{n}.flac", "rain"},
                 numbered("take_", 10, ".flac")},
        NameCase{"prompt_slug_in_a_new_directory",
                 {"--seed", "2", "-o", "sub/{prompt}_{{x}}.ogg", "--", "Rain,", "on", "a", "TIN",
                  "roof!", "\xe2\x98\x94", "--", "2"},
                 {"sub/", "sub/rain-on-a-tin-roof-2_{x}.ogg"}},
        NameCase{"slug_cut_between_words",
                 {"--seed", "2", "-o", "{prompt}.wav", "-p",
                  "thunder rolling over distant hills while heavy rain falls"},
                 {"thunder-rolling-over-distant-hills-while-heavy.wav"}},
        NameCase{"nothing_left_of_the_prompt", {"--seed", "2", "-o", "{prompt}.wav", "-p", "!?"},
                 {"prompt.wav"}},
        NameCase{"manifest_beside_the_clip",
                 {"--seed", "4", "--manifest", "-o", "{seed}-rain.mp3", "rain"},
                 {"4-rain.mp3", "4-rain.json"}}),
    [](const ::testing::TestParamInfo<NameCase> &i) { return std::string(i.param.label); });

// --- standard output -------------------------------------------------------

TEST(Output, DashWritesTheClipToAPipe) {
    REQUIRE_DEMO();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    Result file = run({"-q", "-m", demo_dir(), "-s", "5", "--seed", "8", "-o", "x.flac", "rain"}, opt);
    ASSERT_EQ(file.status, 0) << file.err;
    Result piped = run({"-m", demo_dir(), "-s", "5", "--seed", "8", "-o", "-", "--format", "flac",
                        "rain"},
                       opt);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out == read_file(tmp / "x.flac")) << "stdout is not the clip's bytes";
    EXPECT_NE(piped.err.find("wrote standard output (5 s, seed 8,"), std::string::npos) << piped.err;
    EXPECT_EQ(tree(tmp.path()), std::set<std::string>{"x.flac"});

    // A reader of a pipe: sox takes the stream as it comes.
    Shell s = sh(q(tool()) + " -q -m " + q(demo_dir()) +
                 " -s 5 --seed 8 -f - --format wav16 rain | soxi -s -", false);
    EXPECT_EQ(s.out, "220500\n") << s.out;
}

TEST(Output, DashIsRefusedOnATerminal) {
    REQUIRE_DEMO();
    TempDir tmp;
    Shell s = sh("cd " + q(tmp.path()) + " && script -qec \"" + tool() + " -m " + demo_dir() +
                 " -s 5 --seed 8 -f - rain\" /dev/null </dev/null");
    EXPECT_EQ(s.status, 2) << s.out;
    EXPECT_NE(s.out.find("ovtune: -o - would write binary audio to the terminal; pipe or "
                         "redirect it"),
              std::string::npos)
        << s.out;
    EXPECT_TRUE(tree(tmp.path()).empty());
}

// A clip that cannot be delivered leaves nothing, not even its scratch directory.
TEST(Output, DashOnAFullDeviceFailsAndLeavesNothing) {
    REQUIRE_DEMO();
    TempDir tmp;
    fs::create_directory(tmp / "scratch");
    RunOptions opt;
    opt.cwd = tmp.path();
    opt.stdout_path = "/dev/full";
    opt.env = {{"TMPDIR", tmp / "scratch"}};
    Result r = run({"-q", "-m", demo_dir(), "-s", "5", "--seed", "8", "-o", "-", "rain"}, opt);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ovtune: cannot write the clip to standard output: No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(tree(tmp.path()), std::set<std::string>{"scratch/"});
}

// --- existing files --------------------------------------------------------

struct ClobberCase {
    const char *label;
    std::vector<std::string> existing;  // files made before the run
    std::vector<std::string> args;      // after the common ones
    int status;
    // A part of the expected stderr, in which @tmp stands for the test's directory.
    const char *err;
    bool replaced;  // the existing files are the tool's afterwards
};

std::ostream &operator<<(std::ostream &os, const ClobberCase &c) { return os << c.label; }

class Clobber : public ::testing::TestWithParam<ClobberCase> {};

TEST_P(Clobber, AnExistingFileIsKeptUnlessOverwriteIsGiven) {
    REQUIRE_DEMO();
    const ClobberCase &c = GetParam();
    TempDir tmp;
    for (const std::string &f : c.existing) write_file(tmp / f, "the user's " + f);
    RunOptions opt;
    opt.cwd = tmp.path();
    std::vector<std::string> args = {"-m", demo_dir(), "-s", "5", "--seed", "4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("rain");
    Result r = run(args, opt);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(expand_tmp(c.err, tmp.path())), std::string::npos) << r.err;
    for (const std::string &f : c.existing) {
        if (c.replaced) {
            EXPECT_NE(read_file(tmp / f), "the user's " + f) << f;
        } else {
            EXPECT_EQ(read_file(tmp / f), "the user's " + f) << f;
        }
    }
    if (c.replaced) {
        EXPECT_EQ(wav_data_bytes(tmp / "out_4.wav"), 5L * kRate * 8);
    }
    // Nothing else: no scratch directory, no clip beside the kept file.
    std::set<std::string> want(c.existing.begin(), c.existing.end());
    if (c.replaced) want.insert("out_4.wav");
    if (c.replaced && std::find(c.args.begin(), c.args.end(), "--manifest") != c.args.end())
        want.insert("out_4.json");
    EXPECT_EQ(tree(tmp.path()), want);
}

// A refusal exits with 2, while a skip through -n is a success and exits with 0. An existing
// manifest blocks the run just as an existing clip does, though only when --manifest asks for one.
INSTANTIATE_TEST_SUITE_P(
    Cli, Clobber,
    ::testing::Values(
        ClobberCase{"refused", {"out_4.wav"}, {}, 2,
                    "ovtune: @tmp/out_4.wav exists; -y overwrites, -n skips", false},
        ClobberCase{"overwrite", {"out_4.wav"}, {"-y"}, 0, "seed 4: done", true},
        ClobberCase{"no_clobber_skips", {"out_4.wav"}, {"-n"}, 0,
                    "ovtune: skipped seed 4: @tmp/out_4.wav or its manifest exists (-n)", false},
        ClobberCase{"manifest_refused", {"out_4.json"}, {"--manifest"}, 2,
                    "ovtune: @tmp/out_4.json exists; -y overwrites", false},
        ClobberCase{"manifest_overwritten", {"out_4.json"}, {"--manifest", "--overwrite"}, 0,
                    "seed 4: done", true},
        ClobberCase{"both_options", {"out_4.wav"}, {"-y", "-n"}, 2,
                    "-y (overwrite) and -n (no clobber) contradict each other", false}),
    [](const ::testing::TestParamInfo<ClobberCase> &i) { return std::string(i.param.label); });

// A file that appears while its clip is made is left alone: the clip is
// linked into place, which fails rather than replace it.
struct RaceCase {
    const char *label;
    std::vector<std::string> args;
    int status;
    const char *err;
};

std::ostream &operator<<(std::ostream &os, const RaceCase &c) { return os << c.label; }

class Race : public ::testing::TestWithParam<RaceCase> {};

TEST_P(Race, AFileThatAppearsMeanwhileIsKept) {
    REQUIRE_DEMO();
    const RaceCase &c = GetParam();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    bool made = false;
    opt.on_stderr = [&](pid_t, const std::string &err) {
        if (!made && err.find("seed 6: sampling") != std::string::npos) {
            write_file(tmp / "clip.flac", "the user's clip");
            made = true;
        }
    };
    std::vector<std::string> args = {"-m", fixture("slow"), "--seed", "6", "-o", "clip.flac"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("storm");
    Result r = run(args, opt);
    ASSERT_TRUE(made) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(expand_tmp(c.err, tmp.path())), std::string::npos) << r.err;
    EXPECT_EQ(read_file(tmp / "clip.flac"), "the user's clip");
    EXPECT_EQ(tree(tmp.path()), std::set<std::string>{"clip.flac"});
}

// Unlike at the start, the clip has already been made when the file is found. That is a failure
// without -n and still only a skip with it.
INSTANTIATE_TEST_SUITE_P(
    Cli, Race,
    ::testing::Values(
        RaceCase{"refused", {}, 1,
                 "ovtune: @tmp/clip.flac appeared while the clip was made; it is left alone"},
        RaceCase{"no_clobber", {"-n"}, 0,
                 "ovtune: skipped seed 6: @tmp/clip.flac appeared while the clip was made (-n)"}),
    [](const ::testing::TestParamInfo<RaceCase> &i) { return std::string(i.param.label); });

// --- signals ---------------------------------------------------------------

enum class When { Sampling, Decoding, DecodingTwice };

struct SignalCase {
    const char *label;
    int sig;
    When when;
};

std::ostream &operator<<(std::ostream &os, const SignalCase &c) { return os << c.label; }

class Signals : public ::testing::TestWithParam<SignalCase> {};

// Sampling is cancelled; decoding cannot be, so one signal there lets the
// clip finish (converted and kept) and a second ends the tool at once. Either
// way nothing half-made is left: the directory holds the clip or nothing.
TEST_P(Signals, CancelCleanlyAtEachStage) {
    REQUIRE_DEMO();
    const SignalCase &c = GetParam();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    const std::string trigger =
        c.when == When::Sampling ? "seed 5: sampling" : "seed 5: decoding and writing";
    int sent = 0;
    opt.on_stderr = [&](pid_t pid, const std::string &err) {
        if (sent == 0 && err.find(trigger) != std::string::npos) {
            kill(pid, c.sig);
            sent = 1;
        } else if (sent == 1 && c.when == When::DecodingTwice &&
                   err.find("cancelling") != std::string::npos) {
            kill(pid, c.sig);
            sent = 2;
        }
    };
    fs::create_directory(tmp / "out");
    Result r = run({"-m", fixture("slow"), "--seed", "5", "-o", "out/clip.flac", "--manifest",
                    "storm"},
                   opt);
    ASSERT_EQ(sent, c.when == When::DecodingTwice ? 2 : 1) << r.err;
    if (c.when == When::Decoding) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("ovtune: cancelled too late: the clip was finished"), std::string::npos)
            << r.err;
        EXPECT_EQ(tree(tmp / "out"), (std::set<std::string>{"clip.flac", "clip.json"}));
        EXPECT_TRUE(decode(tmp / "out/clip.flac").ok);
    } else {
        EXPECT_EQ(r.status, 128 + c.sig) << r.err;
        EXPECT_TRUE(tree(tmp / "out").empty()) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Signals,
    ::testing::Values(SignalCase{"int_sampling", SIGINT, When::Sampling},
                      SignalCase{"term_sampling", SIGTERM, When::Sampling},
                      SignalCase{"hup_sampling", SIGHUP, When::Sampling},
                      SignalCase{"int_decoding", SIGINT, When::Decoding},
                      SignalCase{"term_decoding", SIGTERM, When::Decoding},
                      SignalCase{"hup_decoding", SIGHUP, When::Decoding},
                      SignalCase{"int_twice_decoding", SIGINT, When::DecodingTwice},
                      SignalCase{"term_twice_decoding", SIGTERM, When::DecodingTwice},
                      SignalCase{"hup_twice_decoding", SIGHUP, When::DecodingTwice}),
    [](const ::testing::TestParamInfo<SignalCase> &i) { return std::string(i.param.label); });

// --- analysis --------------------------------------------------------------

// The "Overall" column of sox's stats.
std::map<std::string, double> sox_stats(const std::string &path) {
    std::map<std::string, double> out;
    // sox writes its statistics to stderr, which sh merges into the output.
    Shell s = sh("sox " + q(path) + " -n stats");
    for (const std::string &line : lines(s.out)) {
        // strtod skips the blanks after the key and stops after the first number, which is the
        // Overall column; the columns for each channel follow it. A line that is not found leaves
        // its key out of the map.
        for (const char *key : {"DC offset", "Pk lev dB", "RMS lev dB"})
            if (line.rfind(key, 0) == 0) out[key] = std::strtod(line.c_str() + std::strlen(key), nullptr);
    }
    return out;
}

// Integrated loudness and true peak from ffmpeg's EBU R128 meter.
std::map<std::string, double> ffmpeg_r128(const std::string &path) {
    std::map<std::string, double> out;
    Shell s = sh("ffmpeg -nostats -hide_banner -i " + q(path) + " -af ebur128=peak=true -f null -");
    // The meter also logs running values labelled "I:" while it works, so only the text from the
    // summary on is searched. Without a summary the map stays empty, which the caller's size check
    // catches.
    size_t summary = s.out.find("Summary:");
    if (summary == std::string::npos) return out;
    for (const std::string &line : lines(s.out.substr(summary))) {
        // The search is case-sensitive: the heading "True peak:" does not match "Peak:", and only
        // the line with the value does.
        size_t i = line.find("I:"), p = line.find("Peak:");
        if (i != std::string::npos) out["I"] = std::strtod(line.c_str() + i + 2, nullptr);
        if (p != std::string::npos) out["TP"] = std::strtod(line.c_str() + p + 5, nullptr);
    }
    return out;
}

struct AnalysisCase {
    const char *label;
    std::vector<std::string> args;
    double want_lufs;  // NAN: not normalized
    double want_tp;    // NAN: the ceiling does not bind
};

std::ostream &operator<<(std::ostream &os, const AnalysisCase &c) { return os << c.label; }

class Analysis : public ::testing::TestWithParam<AnalysisCase> {};

// EBU Tech 3341 allows +-0.1 LU for integrated loudness and +0.2/-0.4 dB for
// true peak; ffmpeg prints one decimal, which adds 0.05.
constexpr double kLoudnessTol = 0.1 + 0.05;
// The limits differ upwards and downwards but EXPECT_NEAR is symmetric, so the wider side counts
// for both, 0.45 dB in all.
constexpr double kTruePeakTol = 0.4 + 0.05;

TEST_P(Analysis, FiguresAgreeWithSoxAndFfmpeg) {
    REQUIRE_DEMO();
    const AnalysisCase &c = GetParam();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    std::vector<std::string> args = {"--json", "-q", "-m", demo_dir(), "-s", "12"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"thunder", "and", "rain"});
    Result r = run(args, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    Json rec(lines(r.out).at(0));
    const std::string file = str(rec["wav"]);
    yyjson_val *a = rec["analysis"];
    ASSERT_TRUE(yyjson_is_obj(a)) << r.out;

    std::map<std::string, double> sox = sox_stats(file);
    ASSERT_EQ(sox.size(), 3u) << file;
    EXPECT_NEAR(num(a, "peak_dbfs"), sox["Pk lev dB"], 0.01);
    EXPECT_NEAR(num(a, "rms_dbfs"), sox["RMS lev dB"], 0.01);
    EXPECT_NEAR(num(a, "dc_offset"), sox["DC offset"], 1e-6);  // sox prints 6 decimals
    EXPECT_EQ(num(a, "trailing_silence_s"), 0.0);  // the demo's noise never falls silent
    EXPECT_EQ(num(a, "clipped_samples"), 0.0);

    std::map<std::string, double> ff = ffmpeg_r128(file);
    ASSERT_EQ(ff.size(), 2u) << file;
    EXPECT_NEAR(num(a, "loudness_lufs"), ff["I"], kLoudnessTol);
    EXPECT_NEAR(num(a, "true_peak_dbtp"), ff["TP"], kTruePeakTol);
    if (!std::isnan(c.want_lufs)) {
        EXPECT_NEAR(ff["I"], c.want_lufs, kLoudnessTol);
    }
    if (!std::isnan(c.want_tp)) {
        EXPECT_NEAR(num(a, "true_peak_dbtp"), c.want_tp, 1e-6);
        EXPECT_NEAR(ff["TP"], c.want_tp, kTruePeakTol);
    }
    const bool normalized = std::find(c.args.begin(), c.args.end(), "--normalize") != c.args.end();
    EXPECT_EQ(yyjson_is_num(rec["gain_db"]), normalized) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Analysis,
    ::testing::Values(
        // Seed 22's right channel has the larger DC offset, which is the one reported.
        AnalysisCase{"library_wav", {"--seed", "22"}, NAN, NAN},
        AnalysisCase{"flac_normalized", {"--seed", "21", "-o", "a.flac", "--normalize", "-23"}, -23, NAN},
        // The demo clips are loud: -6 LUFS would need more than the ceiling allows.
        AnalysisCase{"wav24_true_peak_ceiling",
                     {"--seed", "23", "--format", "wav24", "--normalize", "-6", "--true-peak", "-2"},
                     NAN, -2}),
    [](const ::testing::TestParamInfo<AnalysisCase> &i) { return std::string(i.param.label); });

// --no-analysis takes the levels out of the record and the human lines, and
// nothing else: the files are the bytes of a run that measured them.
TEST(Output, NoAnalysisLeavesOutTheLevelsOnly) {
    REQUIRE_DEMO();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    for (const char *format : {"wav", "flac"}) {
        std::map<bool, std::string> bytes;
        for (bool measured : {true, false}) {
            const std::string dir = std::string(format) + (measured ? "-measured" : "-not");
            std::vector<std::string> base = {"-q", "-m", demo_dir(), "-s", "5", "--seed", "41",
                                             "--format", format, "--output-dir", dir};
            if (!measured) base.push_back("--no-analysis");
            std::vector<std::string> json = base, human = base;
            json.insert(json.end(), {"--json", "-o", "a{seed}", "rain"});
            human.insert(human.end(), {"-o", "b{seed}", "rain"});
            Result r = run(json, opt);
            ASSERT_EQ(r.status, 0) << format << ": " << r.err;
            Json rec(lines(r.out).at(0));
            EXPECT_EQ(yyjson_is_obj(rec["analysis"]), measured) << format << ": " << r.out;
            EXPECT_EQ(str(rec["format"]), format) << r.out;
            bytes[measured] = read_file(str(rec["wav"]));

            Result h = run(human, opt);
            ASSERT_EQ(h.status, 0) << format << ": " << h.err;
            EXPECT_NE(h.out.find("wrote "), std::string::npos) << h.out;
            EXPECT_EQ(h.out.find(" LUFS") != std::string::npos, measured) << h.out;
        }
        EXPECT_FALSE(bytes[true].empty()) << format;
        EXPECT_EQ(bytes[true], bytes[false]) << format;
    }
}

// A decoder whose every sample is NaN: no figure, no conversion (NaN has no
// integer), no file; the job fails and says why.
TEST(Output, NonFiniteSamplesFailTheJob) {
    REQUIRE_DEMO();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    for (const char *format : {"wav", "wav16", "flac"}) {
        SCOPED_TRACE(format);
        Result r = run({"-m", fixture("nan_decoder"), "-s", "5", "--seed", "5", "--format", format,
                        "--output-dir", "out", "rain"},
                       opt);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("ovtune: seed 5: 441000 of 441000 samples are NaN or infinite; the "
                             "clip is not kept\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("wrote "), std::string::npos) << r.err;
        EXPECT_EQ(tree(tmp / "out"), std::set<std::string>{});
    }
}

// A decoder far beyond full scale: the float file keeps the samples, wav16
// clips them, and both say how many, as counted here from the float file.
TEST(Output, ClippedSamplesAreCounted) {
    REQUIRE_DEMO();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    std::map<std::string, double> clipped;
    for (const char *format : {"wav", "wav16"}) {
        Result r = run({"--json", "-q", "-m", fixture("loud_decoder"), "-s", "5", "--seed", "5",
                        "--format", format, "-o", std::string(format) + ".wav", "rain"},
                       opt);
        ASSERT_EQ(r.status, 0) << r.err;
        Json rec(lines(r.out).at(0));
        clipped[format] = num(rec["analysis"], "clipped_samples");
    }
    const Decoded f = decode(tmp / "wav.wav");
    ASSERT_TRUE(f.ok);
    size_t beyond = 0;
    for (float x : f.samples) beyond += std::fabs(x) > 1.0f;
    EXPECT_GT(beyond, 0u);
    EXPECT_EQ(clipped["wav"], static_cast<double>(beyond));
    EXPECT_EQ(clipped["wav16"], static_cast<double>(beyond));
    const Decoded i = decode(tmp / "wav16.wav");
    ASSERT_TRUE(i.ok);
    for (float x : i.samples) ASSERT_LE(std::fabs(x), 1.0f);
    Result human = run({"-m", fixture("loud_decoder"), "-s", "5", "--seed", "5", "-o", "h.wav", "rain"}, opt);
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_NE(human.out.find(", " + std::to_string(beyond) + " samples clipped"), std::string::npos)
        << human.out;
}

// --- verify ----------------------------------------------------------------

// verify converts the regenerated clip as generate did, so every format is
// identical, and a manifest that names another format is not.
TEST(Verify, ConvertedFormatsRegenerateIdentically) {
    REQUIRE_DEMO();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    std::vector<std::string> manifests;
    for (const char *f : {"wav16", "flac", "ogg", "mp3"}) {
        fs::create_directory(tmp / f);
        Result r = run({"-q", "--manifest", "-m", demo_dir(), "-s", "5", "--seed", "31", "--format",
                        f, "--normalize", "-20", "--output-dir", f, "rain"},
                       opt);
        ASSERT_EQ(r.status, 0) << f << ": " << r.err;
        manifests.push_back(tmp / (std::string(f) + "/out_31.json"));
    }
    std::vector<std::string> args = {"verify", "-q"};
    args.insert(args.end(), manifests.begin(), manifests.end());
    Result v = run(args, opt);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("4 of 4 identical"), std::string::npos) << v.out;

    std::string m = read_file(manifests[0]);
    m.replace(m.find("\"wav16\""), 7, "\"wav24\"");
    write_file(manifests[0], m);
    Result changed = run({"verify", "-q", manifests[0]}, opt);
    EXPECT_EQ(changed.status, 1) << changed.out;
    EXPECT_NE(changed.out.find("not identical"), std::string::npos) << changed.out;
}

}  // namespace
