// Manifests written by --manifest, and ovtune verify on fresh and tampered ones.
#include "harness.h"

#include <cstdint>

using namespace clitest;

namespace {

// The five files that make up a model directory here. own_models creates one entry for each, and
// ManifestDescribesTheClip expects the manifest's hash table to hold these names, so a change to
// the list has to be matched by the 5u there.
const char *const kFiles[] = {"onnx_text_encoder.onnx", "onnx_transformer.onnx",
                              "onnx_vae_decode.onnx", "ovtune_small.bin", "tokenizer.json"};

// A private model directory: links to the demo files, with a real copy of the
// small weights that a test may change.
std::string own_models(const TempDir &tmp) {
    const std::string dir = tmp / "models";
    fs::create_directory(dir);
    for (const char *f : kFiles) {
        // The weights are copied because Tamper::ModelFile appends to them. Through a link, that
        // write would land in the demo directory shared with other tests.
        if (std::string(f) == "ovtune_small.bin")
            fs::copy_file(demo_dir() + "/" + f, dir + "/" + f);
        else
            fs::create_symlink(demo_dir() + "/" + f, dir + "/" + f);
    }
    return dir;
}

Result make_clip(const TempDir &tmp, const std::string &models, int seed) {
    RunOptions opt;
    opt.cwd = tmp.path();
    return run({"--json", "--manifest", "-m", models, "-s", "6", "--seed", std::to_string(seed),
                "--output-dir", tmp / "clips", "rain", "on", "a", "tin", "roof"},
               opt);
}

TEST(Verify, ManifestDescribesTheClip) {
    REQUIRE_DEMO();
    TempDir tmp;
    const std::string models = own_models(tmp);
    Result r = make_clip(tmp, models, 21);
    ASSERT_EQ(r.status, 0) << r.err;
    Json rec(lines(r.out).at(0));
    const std::string manifest = tmp / "clips/out_21.json";
    EXPECT_EQ(str(rec["manifest"]), manifest);
    Json m(read_file(manifest));
    ASSERT_TRUE(yyjson_is_obj(m.root()));
    EXPECT_EQ(str(m["prompt"]), "rain on a tin roof");
    EXPECT_EQ(yyjson_get_sint(m["seconds"]), 6);
    EXPECT_EQ(yyjson_get_sint(m["seed"]), 21);
    // Compared without a tolerance: the record on stdout and the manifest have to carry the same
    // measured time, written so that both parse to the same double.
    EXPECT_EQ(yyjson_get_num(m["took_s"]), yyjson_get_num(rec["took_s"]));
    // The manifest holds the WAV's bare file name, while the record's "manifest" entry above is
    // the path under the output directory.
    EXPECT_EQ(str(m["wav"]), "out_21.wav");
    EXPECT_EQ(str(m["wav_sha256"]), sha256sum(tmp / "clips/out_21.wav"));
    yyjson_val *v = m["versions"];
    EXPECT_EQ(str(yyjson_obj_get(v, "ovtune_tool")), "1.0.0");
    EXPECT_EQ(str(yyjson_obj_get(v, "libovtune")), "1.0.0");
    // rfind with start 0 can match only at the front, so this is a prefix test that accepts a
    // runtime of version 1.x.
    EXPECT_EQ(str(yyjson_obj_get(v, "onnxruntime")).rfind("1.", 0), 0u);
    yyjson_val *mod = m["models"];
    EXPECT_EQ(str(yyjson_obj_get(mod, "dir")), models);
    yyjson_val *sums = yyjson_obj_get(mod, "sha256");
    // The count together with the lookup of each name below also rules out an extra entry.
    EXPECT_EQ(yyjson_obj_size(sums), 5u);
    for (const char *f : kFiles)
        EXPECT_EQ(str(yyjson_obj_get(sums, f)), sha256sum(models + "/" + f)) << f;
}

enum class Tamper { None, WavHash, Sample, Container, ModelFile };

struct VerifyCase {
    const char *label;
    Tamper tamper;
    int status;
    std::vector<std::string> expected;  // in stdout
};

std::ostream &operator<<(std::ostream &os, const VerifyCase &c) { return os << c.label; }

class VerifyTable : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTable, Verdict) {
    REQUIRE_DEMO();
    const VerifyCase &c = GetParam();
    TempDir tmp;
    const std::string models = own_models(tmp);
    ASSERT_EQ(make_clip(tmp, models, 33).status, 0);
    const std::string manifest = tmp / "clips/out_33.json";
    const std::string wav = tmp / "clips/out_33.wav";

    switch (c.tamper) {
    case Tamper::None: break;
    case Tamper::WavHash: {
        std::string text = read_file(manifest);
        std::string sum = sha256sum(wav);
        text.replace(text.find(sum), sum.size(), std::string(64, '0'));
        write_file(manifest, text);
        break;
    }
    case Tamper::Sample: {
        // Frame 1000, right channel, raised by 0.5.
        std::fstream f(wav, std::ios::in | std::ios::out | std::ios::binary);
        const std::string bytes = read_file(wav);
        const long at = static_cast<long>(bytes.find("data")) + 8 + (1000 * 2 + 1) * 4;
        float x;
        f.seekg(at);
        f.read(reinterpret_cast<char *>(&x), 4);
        x += 0.5f;
        f.seekp(at);
        f.write(reinterpret_cast<const char *>(&x), 4);
        break;
    }
    case Tamper::Container: {
        // The same samples in the library's bare 44-byte header.
        const std::string bytes = read_file(wav);
        const std::string data = bytes.substr(bytes.find("data") + 8);
        std::string header = "RIFF";
        auto put32 = [&](uint32_t v) {
            for (int k = 0; k < 4; k++) header += static_cast<char>(v >> (8 * k));
        };
        put32(static_cast<uint32_t>(36 + data.size()));
        header += std::string("WAVEfmt \x10\0\0\0\x03\0\x02\0\x44\xac\0\0\x20\x62\x05\0\x08\0\x20\0data", 32);
        put32(static_cast<uint32_t>(data.size()));
        write_file(wav, header + data);
        break;
    }
    case Tamper::ModelFile: {
        // The library ignores bytes after the last block; the hash does not.
        std::ofstream f(models + "/ovtune_small.bin", std::ios::app | std::ios::binary);
        f << '!';
        break;
    }
    }

    RunOptions opt;
    opt.cwd = tmp.path();
    Result r = run({"verify", "-q", manifest}, opt);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string &want : c.expected)
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out << r.err;
    // The scratch clip never lands beside the manifest or in the current directory.
    EXPECT_FALSE(fs::exists(tmp / "out_33.wav"));
}

INSTANTIATE_TEST_SUITE_P(
    Cli, VerifyTable,
    ::testing::Values(
        VerifyCase{"fresh", Tamper::None, 0, {": identical"}},
        VerifyCase{"wav_hash_changed", Tamper::WavHash, 1,
                   {": not identical", "largest sample difference 0"}},
        VerifyCase{"sample_changed", Tamper::Sample, 1,
                   {": not identical", "largest sample difference 0.5 (frame 1000, right)"}},
        VerifyCase{"container_changed", Tamper::Container, 0,
                   {": same samples, different file: ", " is not the file the manifest describes, "
                    "but its samples are the clip's (largest sample difference 0 against "}},
        VerifyCase{"model_file_changed", Tamper::ModelFile, 1,
                   {": refused", "ovtune_small.bin differs from the manifest"}}),
    [](const ::testing::TestParamInfo<VerifyCase> &i) { return std::string(i.param.label); });

TEST(Verify, AllMustBeIdentical) {
    REQUIRE_DEMO();
    TempDir tmp;
    const std::string models = own_models(tmp);
    ASSERT_EQ(make_clip(tmp, models, 1).status, 0);
    ASSERT_EQ(make_clip(tmp, models, 2).status, 0);
    // Valid JSON with a prompt of the wrong type, so it is the manifest check that rejects it and
    // not the parser.
    write_file(tmp / "clips/bad.json", "{\"prompt\": 3}");
    Result good = run({"verify", "-q", tmp / "clips/out_1.json", tmp / "clips/out_2.json"});
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    EXPECT_NE(good.out.find("2 of 2 identical"), std::string::npos) << good.out;

    // The bad manifest counts towards the total without hiding the good one's verdict: the summary
    // says 1 of 2, and the exit status is 1 because one failed.
    Result mixed = run({"verify", "-q", tmp / "clips/out_1.json", tmp / "clips/bad.json"});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.out.find("bad.json: not a manifest: no valid \"prompt\""), std::string::npos)
        << mixed.out;
    EXPECT_NE(mixed.out.find("1 of 2 identical"), std::string::npos) << mixed.out;
}

// --json: one record a manifest, whatever became of it.
TEST(Verify, JsonGivesOneRecordAManifest) {
    REQUIRE_DEMO();
    TempDir tmp;
    const std::string models = own_models(tmp);
    ASSERT_EQ(make_clip(tmp, models, 1).status, 0);
    write_file(tmp / "clips/bad.json", "{\"prompt\": 3}");
    const std::vector<std::string> manifests = {tmp / "clips/out_1.json", tmp / "clips/bad.json"};
    Result r = run({"verify", "--json", "-q", manifests[0], manifests[1]});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<std::string> l = lines(r.out);
    ASSERT_EQ(l.size(), 2u) << r.out;
    const char *const verdicts[] = {"identical", "refused"};
    const char *const messages[] = {"identical", "not a manifest: no valid \"prompt\""};
    for (size_t i = 0; i < 2; i++) {
        Json rec(l[i]);
        EXPECT_EQ(str(rec["manifest"]), manifests[i]);
        EXPECT_EQ(str(rec["verdict"]), verdicts[i]) << l[i];
        EXPECT_EQ(str(rec["message"]), messages[i]) << l[i];
    }
}

}  // namespace
