// What a generation leaves on disk and reports when its files or models fail,
// against the real runtime and the demo models.
#include "model_dir.h"

#include <ovtune.h>

#include <unistd.h>

namespace {

// Runs whole generations against the real runtime and checks the returned record, the clip on
// disk, the error text and the progress value. Clips are written under names relative to the
// working directory, so both fixtures move the process into a temporary directory and go back to
// the saved one before unloading. OutputTest loads the demo models before it moves;
// BrokenDecoderTest leaves the load to its test, which has to spoil its copy of the models first.
struct OutputTest : ::testing::Test {
    TempDir out;
    fs::path cwd = fs::current_path();

    void SetUp() override {
        ASSERT_EQ(ovtune_load(OVTUNE_DEMO_MODELS), 0) << ovtune_last_error();
        fs::current_path(out.path);
    }
    void TearDown() override {
        fs::current_path(cwd);
        ovtune_unload();
    }
};

TEST_F(OutputTest, RecordAndFileForANegativeSeed) {
    const char *rec = ovtune_generate("soft rain", 5, -7);
    ASSERT_NE(rec, nullptr) << ovtune_last_error();
    const std::string r = rec;
    const std::string head = "{\"wav\":\"out_-7.wav\",\"seconds\":5,\"seed\":-7,\"took_s\":";
    EXPECT_EQ(r.substr(0, head.size()), head) << r;
    EXPECT_EQ(r.back(), '}');
    // Parsing starts right behind the fixed head, at the digits of took_s, and stops at the
    // closing brace.
    const double took = std::strtod(r.c_str() + head.size(), nullptr);
    EXPECT_GT(took, 0.0);
    EXPECT_LT(took, 600.0);
    // A 44-byte header, then 5 seconds of 44100 frames, each two 4-byte samples: 1764044 bytes.
    EXPECT_EQ(fs::file_size("out_-7.wav"), 44u + 5u * 44100u * 8u);
    EXPECT_EQ(ovtune_progress(), -1);
}

TEST_F(OutputTest, AnExistingFileIsReplacedNotRewrittenInPlace) {
    // Far longer than the new clip, so an overwrite without truncation would also show in the
    // size.
    const std::vector<unsigned char> old(12 * 1000 * 1000, 0x55);
    write_bytes("out_9.wav", old);
    fs::create_hard_link("out_9.wav", "old.wav");  // sees the old file's contents
    ASSERT_NE(ovtune_generate("a drone", 5, 9), nullptr) << ovtune_last_error();
    const std::vector<unsigned char> b = read_bytes("out_9.wav");
    ASSERT_EQ(b.size(), 44u + 5u * 44100u * 8u);
    EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
    // Both names started on one inode; writing into it would have changed this content too.
    EXPECT_TRUE(read_bytes("old.wav") == old);
}

TEST_F(OutputTest, UnwritableDirectoryGivesTheOpenFailure) {
    // Permission bits do not stop root, a removed working directory does.
    TempDir gone;
    fs::current_path(gone.path);
    fs::remove(gone.path);
    EXPECT_EQ(ovtune_generate("wind", 5, 1), nullptr);
    EXPECT_STREQ(ovtune_last_error(), "fopen(out_1.wav): No such file or directory");
    EXPECT_EQ(ovtune_progress(), -1);
}

TEST_F(OutputTest, ALinkToADeviceUnderTheNameIsReplacedByTheClip) {
    fs::create_symlink("/dev/full", "out_5.wav");
    ASSERT_NE(ovtune_generate("wind", 5, 5), nullptr) << ovtune_last_error();
    // symlink_status looks at the name itself, where status would follow a link to its target.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("out_5.wav")));
    EXPECT_EQ(fs::file_size("out_5.wav"), 44u + 5u * 44100u * 8u);
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST_F(OutputTest, PromptOfSixtyFourIdsOrMoreIsRefused) {
    // Each distinct character needs at least one id; 70 of them cannot fit.
    std::string prompt;
    // With i below 70 the remainder never wraps: the characters run from '!' (33) to 'f' (102),
    // all distinct.
    for (int i = 0; i < 70; i++) prompt += static_cast<char>('!' + (i % 90)), prompt += ' ';
    EXPECT_EQ(ovtune_generate(prompt.c_str(), 5, 2), nullptr);
    EXPECT_STREQ(ovtune_last_error(), "tokenize failed or prompt too long (>=64 tokens)");
    EXPECT_FALSE(fs::exists("out_2.wav"));
}

TEST_F(OutputTest, SuccessAfterAFailureKeepsTheFailureText) {
    EXPECT_EQ(ovtune_generate("x", 4, 1), nullptr);
    const char *first = ovtune_generate("bells", 5, 1);
    ASSERT_NE(first, nullptr) << ovtune_last_error();
    // A success does not clear the text, so only the null return tells a caller that a generation
    // failed.
    EXPECT_STREQ(ovtune_last_error(), "seconds must be 5..30");
    const char *second = ovtune_generate("bells", 6, 2);
    // Both records come back at one address, so a caller that needs the first must copy it before
    // generating again.
    ASSERT_EQ(second, first);
    EXPECT_EQ(std::string(second).find("{\"wav\":\"out_2.wav\",\"seconds\":6,\"seed\":2,"), 0u) << second;
}

TEST_F(OutputTest, TheSameSeedGivesTheSameFile) {
    ASSERT_NE(ovtune_generate("a low cello note", 7, 11), nullptr) << ovtune_last_error();
    const std::vector<unsigned char> first = read_bytes("out_11.wav");
    ASSERT_NE(ovtune_generate("a low cello note", 7, 11), nullptr) << ovtune_last_error();
    EXPECT_TRUE(read_bytes("out_11.wav") == first);
    // Another seed must change the bytes, or the equality above would prove nothing.
    ASSERT_NE(ovtune_generate("a low cello note", 7, 12), nullptr) << ovtune_last_error();
    EXPECT_FALSE(read_bytes("out_12.wav") == first);
}

struct BrokenDecoderTest : ::testing::Test {
    ModelCopy dir;
    TempDir out;
    fs::path cwd = fs::current_path();
    void TearDown() override {
        fs::current_path(cwd);
        ovtune_unload();
    }
};

TEST_F(BrokenDecoderTest, DecoderThatCannotRunFailsWithoutAFile) {
    // A valid model with other tensor names: it loads, but cannot be run.
    fs::copy_file(dir.file("onnx_text_encoder.onnx"), dir.file("onnx_vae_decode.onnx"),
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(ovtune_load(dir.path.c_str()), 0) << ovtune_last_error();
    fs::current_path(out.path);
    EXPECT_EQ(ovtune_generate("wind", 5, 4), nullptr);
    const std::string err = ovtune_last_error();
    // Searching backwards from position 0 can match only at the start; what follows the prefix is
    // left open.
    EXPECT_EQ(err.rfind("OrtRun: ", 0), 0u) << err;
    EXPECT_FALSE(fs::exists("out_4.wav"));
    EXPECT_EQ(ovtune_progress(), -1);
}

}  // namespace
