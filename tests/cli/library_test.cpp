// The tool and the library it runs on: a stand-in libovtune.so.1 of another
// version, found first through LD_LIBRARY_PATH, is refused before anything
// else, with both versions and the library's file named; and a model file
// that is missing is named once, before the library would name it twice.
#include "harness.h"

#include <ovtune.h>

using namespace clitest;

namespace {

struct VersionCase {
    const char *label;
    const char *version;  // the stand-in's
    std::vector<std::string> args;
};

std::ostream &operator<<(std::ostream &os, const VersionCase &c) { return os << c.label; }

class LibraryVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(LibraryVersion, AnotherVersionIsRefusedAtStartUp) {
    const VersionCase &c = GetParam();
    TempDir tmp, models;
    for (const char *name : {OVTUNE_MODEL_FILES}) write_file(fs::path(models.path()) / name, "");
    RunOptions opt;
    opt.cwd = tmp.path();
    opt.env = {{"LD_LIBRARY_PATH", OVTUNE_STANDIN_DIR}, {"OVTUNE_STANDIN_VERSION", c.version}};
    std::vector<std::string> args = c.args;
    for (std::string &a : args)
        if (a == "@models") a = models.path();
    const Result r = run(args, opt);
    const std::string lib = std::string(OVTUNE_STANDIN_DIR) + "/libovtune.so.1";
    if (std::string(c.version) == OVTUNE_VERSION_STRING) {
        // The same version: the tool runs on, and meets the stand-in's refusal.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("the stand-in loads nothing"), std::string::npos) << r.err;
        return;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, std::string("ovtune: this tool was built for libovtune ") + OVTUNE_VERSION_STRING +
                         ", but it runs on libovtune " + c.version + " (" + lib +
                         "), whose texts and limits may differ; install the tool and the library together\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cli, LibraryVersion,
    ::testing::Values(VersionCase{"older", "0.9.0", {"-m", "@none", "rain"}},
                      VersionCase{"newer_patch", "1.0.1", {"--version"}},
                      VersionCase{"next_major", "2.0.0", {"check", "/nonexistent"}},
                      VersionCase{"same", OVTUNE_VERSION_STRING, {"-m", "@models", "rain"}}),
    [](const ::testing::TestParamInfo<VersionCase> &info) { return std::string(info.param.label); });

struct MissingCase {
    const char *label;
    std::vector<std::string> args;  // "@models": the model directory
    const char *before;             // the text before "PATH: No such file or directory"
};

std::ostream &operator<<(std::ostream &os, const MissingCase &c) { return os << c.label; }

class MissingModelFile : public ::testing::TestWithParam<MissingCase> {};

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

TEST_P(MissingModelFile, IsNamedOnce) {
    const MissingCase &c = GetParam();
    for (const char *missing : {OVTUNE_MODEL_FILES}) {
        SCOPED_TRACE(missing);
        TempDir tmp, models;
        for (const char *name : {OVTUNE_MODEL_FILES})
            if (std::string(name) != missing) write_file(fs::path(models.path()) / name, "");
        RunOptions opt;
        opt.cwd = tmp.path();
        opt.env = {{"XDG_DATA_HOME", tmp.path()}};
        std::vector<std::string> args = c.args;
        for (std::string &a : args)
            if (a == "@models") a = models.path();
        const Result r = run(args, opt);
        const std::string path = models.path() + "/" + missing;
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.before + models.path() + ": " + path + ": No such file or directory\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(count_of(r.err, missing), 1u) << r.err;
        EXPECT_TRUE(fs::is_empty(tmp.path())) << tmp.path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, MissingModelFile,
    ::testing::Values(MissingCase{"generate", {"-q", "-m", "@models", "rain"}, "cannot load the models in "},
                      MissingCase{"serve", {"serve", "-m", "@models"}, "cannot load the models in "}),
    [](const ::testing::TestParamInfo<MissingCase> &info) { return std::string(info.param.label); });

}  // namespace
