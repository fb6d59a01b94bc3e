// ovtune_load and ovtune_unload against the real runtime: every failure of
// the loader, and the states a host can drive the library through.
#include "model_dir.h"

#include <ovtune.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

struct LoaderTest : ::testing::Test {
    void TearDown() override { ovtune_unload(); }

    // After any failure the library must be fully unloaded and loadable again.
    static void expect_recovers() {
        ASSERT_EQ(ovtune_load(OVTUNE_DEMO_MODELS), 0) << ovtune_last_error();
        ovtune_unload();
    }
};

using Bytes = std::vector<unsigned char>;

struct WeightsCase {
    const char *name;
    std::function<void(Bytes &)> damage;
    const char *suffix;  // after "<path>: "; null for a file that must load
};

std::vector<WeightsCase> weights_cases() {
    const std::vector<size_t> off = weight_block_offsets();
    std::vector<WeightsCase> cases = {
        {"empty", [](Bytes &b) { b.clear(); }, "bad magic"},
        {"four_bytes_of_magic", [](Bytes &b) { b.resize(4); }, "bad magic"},
        {"seven_bytes", [](Bytes &b) { b.resize(7); }, "bad magic"},
        {"wrong_magic", [](Bytes &b) { b[3] = 'X'; }, "bad magic"},
        {"magic_bytes_reversed", [](Bytes &b) { std::memcpy(b.data(), "BWVO", 4); }, "bad magic"},
        {"header_only", [](Bytes &b) { b.resize(8); }, "truncated"},
        {"cut_inside_first_count", [](Bytes &b) { b.resize(10); }, "truncated"},
        {"fc_b_count_1000", [off](Bytes &b) { put_u32(b, off[1], 1000); }, "fc_b count 1000 != 1024"},
        {"dur_b_count_zero", [off](Bytes &b) { put_u32(b, off[4], 0); }, "dur_b count 0 != 1024"},
        // The count is judged before the length it implies.
        {"wrong_count_past_the_end", [off](Bytes &b) { put_u32(b, off[0], 0xFFFFFFFFu); },
         "fc_w count 4294967295 != 1048576"},
        {"count_word_missing_after_block_4", [off](Bytes &b) { b.resize(off[4] + 2); }, "truncated"},
        {"any_header_word_2", [](Bytes &b) { put_u32(b, 4, 0xDEADBEEFu); }, nullptr},
        {"trailing_bytes", [](Bytes &b) { b.insert(b.end(), 100, 0xAB); }, nullptr},
    };
    // Every block with its floats cut one byte short.
    for (size_t i = 0; i < off.size(); i++) {
        const size_t end = off[i] + 4 + 4 * kWeightBlocks[i].count;
        cases.push_back({kWeightBlocks[i].name, [end](Bytes &b) { b.resize(end - 1); }, "truncated"});
    }
    return cases;
}

// Loads dir: it must succeed when suffix is null (then unloads), else fail
// with "<path>: <suffix>". True when it was expected to fail.
static bool expect_load(const fs::path &dir, const std::string &path, const char *suffix) {
    if (!suffix) {
        EXPECT_EQ(ovtune_load(dir.c_str()), 0) << ovtune_last_error();
        ovtune_unload();
        return false;
    }
    EXPECT_EQ(ovtune_load(dir.c_str()), -1);
    EXPECT_EQ(std::string(ovtune_last_error()), path + ": " + suffix);
    return true;
}

TEST_F(LoaderTest, SmallWeightsFailuresAreReportedWithThePath) {
    const Bytes good = read_bytes(fs::path(OVTUNE_DEMO_MODELS) / "ovtune_small.bin");
    ModelCopy dir;
    const std::string path = dir.file("ovtune_small.bin").string();
    for (const WeightsCase &c : weights_cases()) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        c.damage(b);
        write_bytes(path, b);
        if (expect_load(dir.path, path, c.suffix)) expect_recovers();
    }
}

// Only the bytes the header and counts describe are read: the sparse tail of
// a terabyte file costs no disk, and reading the file whole would ask for a
// terabyte of memory and fail.
TEST_F(LoaderTest, AHugeSmallWeightsFileIsReadNoFurtherThanItsBlocks) {
    const Bytes good = read_bytes(fs::path(OVTUNE_DEMO_MODELS) / "ovtune_small.bin");
    ModelCopy dir;
    const std::string path = dir.file("ovtune_small.bin").string();
    const struct {
        const char *name;
        Bytes head;
        const char *suffix;  // null: loads
    } cases[] = {
        {"wrong_magic", Bytes{'O', 'V', 'W', 'X'}, "bad magic"},
        {"valid_blocks_first", good, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(path, c.head);
        ASSERT_EQ(truncate(path.c_str(), off_t{1} << 40), 0) << std::strerror(errno);
        expect_load(dir.path, path, c.suffix);
    }
}

// The runtime opens the model files itself: a FIFO in their place would
// block it, and the load with it, for ever.
TEST_F(LoaderTest, AFifoInPlaceOfAModelIsNeverHandedToTheRuntime) {
    for (const char *f : kModelFiles) {
        SCOPED_TRACE(f);
        ModelCopy dir;
        fs::remove(dir.file(f));
        Fifo fifo(dir.file(f));
        EXPECT_EQ(ovtune_load(dir.path.c_str()), -1);
        EXPECT_EQ(std::string(ovtune_last_error()), dir.file(f).string() + ": not a regular file");
    }
    expect_recovers();
}

struct FileCase {
    const char *name;
    std::function<void(const ModelCopy &)> damage;
    std::function<std::string(const ModelCopy &)> expected;
    bool prefix_only;
};

TEST_F(LoaderTest, MissingAndMalformedFilesAreReported) {
    const std::vector<FileCase> cases = {
        {"no_transformer", [](const ModelCopy &d) { fs::remove(d.file("onnx_transformer.onnx")); },
         [](const ModelCopy &) { return std::string("CreateSession: "); }, true},
        {"no_decoder", [](const ModelCopy &d) { fs::remove(d.file("onnx_vae_decode.onnx")); },
         [](const ModelCopy &) { return std::string("CreateSession: "); }, true},
        {"encoder_not_onnx", [](const ModelCopy &d) { write_text(d.file("onnx_text_encoder.onnx"), "hello"); },
         [](const ModelCopy &) { return std::string("CreateSession: "); }, true},
        {"no_small_weights", [](const ModelCopy &d) { fs::remove(d.file("ovtune_small.bin")); },
         [](const ModelCopy &d) { return "cannot read " + d.file("ovtune_small.bin").string(); }, false},
        {"no_tokenizer", [](const ModelCopy &d) { fs::remove(d.file("tokenizer.json")); },
         [](const ModelCopy &d) { return "cannot read " + d.file("tokenizer.json").string(); }, false},
        {"tokenizer_not_json", [](const ModelCopy &d) { write_text(d.file("tokenizer.json"), "{\"model\": "); },
         [](const ModelCopy &d) { return d.file("tokenizer.json").string() + ": JSON parse error"; }, false},
        {"tokenizer_without_vocab",
         [](const ModelCopy &d) { write_text(d.file("tokenizer.json"), "{\"model\":{\"unk_id\":0}}"); },
         [](const ModelCopy &d) { return d.file("tokenizer.json").string() + ": missing model.vocab"; }, false},
        {"tokenizer_model_not_object",
         [](const ModelCopy &d) { write_text(d.file("tokenizer.json"), "{\"model\":[1,2]}"); },
         [](const ModelCopy &d) { return d.file("tokenizer.json").string() + ": missing model.vocab"; }, false},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        ModelCopy dir;
        c.damage(dir);
        EXPECT_EQ(ovtune_load(dir.path.c_str()), -1);
        const std::string err = ovtune_last_error(), want = c.expected(dir);
        if (c.prefix_only)
            EXPECT_EQ(err.substr(0, want.size()), want) << err;
        else
            EXPECT_EQ(err, want);
        expect_recovers();
    }
}

TEST_F(LoaderTest, MissingDirectoryNamesTheModelPath) {
    EXPECT_EQ(ovtune_load("/nonexistent/ovtune-models"), -1);
    const std::string err = ovtune_last_error();
    EXPECT_EQ(err.rfind("CreateSession: ", 0), 0u) << err;
    EXPECT_NE(err.find("/nonexistent/ovtune-models/onnx_text_encoder.onnx"), std::string::npos) << err;
    expect_recovers();
}

// The states from here on are the interface suite's (tests/api, where the
// stand-in counts what each call makes and releases); here they run on the
// real runtime, to show that a real load and generation succeed after each.
TEST_F(LoaderTest, NullDirectoryIsRefusedBeforeAnythingIsMade) {
    EXPECT_EQ(ovtune_load(nullptr), -1);
    EXPECT_STREQ(ovtune_last_error(), "null model directory");
    expect_recovers();
}

TEST_F(LoaderTest, LoadUnloadCycles) {
    ovtune_unload();  // before any load: nothing happens
    ovtune_unload();
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(ovtune_load(OVTUNE_DEMO_MODELS), 0) << ovtune_last_error();
        ovtune_unload();
    }
    EXPECT_EQ(ovtune_load("/nonexistent"), -1);
    ovtune_unload();  // after a failed load
    ovtune_unload();
    expect_recovers();
}

TEST_F(LoaderTest, SecondLoadIsRefusedAndTheLibraryKeepsWorking) {
    TempDir out;
    const fs::path cwd = fs::current_path();
    ASSERT_EQ(ovtune_load(OVTUNE_DEMO_MODELS), 0) << ovtune_last_error();
    EXPECT_EQ(ovtune_load(OVTUNE_DEMO_MODELS), -1);
    EXPECT_STREQ(ovtune_last_error(), "already loaded");
    EXPECT_EQ(ovtune_load("/nonexistent"), -1);  // refused before the directory is looked at
    EXPECT_STREQ(ovtune_last_error(), "already loaded");
    fs::current_path(out.path);
    const char *rec = ovtune_generate("a bell", 5, 3);
    fs::current_path(cwd);
    ASSERT_NE(rec, nullptr) << ovtune_last_error();
    EXPECT_TRUE(fs::exists(out.path / "out_3.wav"));
    ovtune_unload();
    EXPECT_EQ(ovtune_generate("a bell", 5, 3), nullptr);
    EXPECT_STREQ(ovtune_last_error(), "not loaded (call ovtune_load first)");
}

}  // namespace
