// ovtune check on the demo directory and on copies broken in one way each.
#include "harness.h"

using namespace clitest;

namespace {

// Turns the report's problems into pairs of file and message, in the order of the report, which
// the tests below compare by index. A null array gives no rounds and so an empty list, which is
// why an empty result is checked together with "usable".
std::vector<std::pair<std::string, std::string>> problems(const Json &report) {
    std::vector<std::pair<std::string, std::string>> out;
    yyjson_val *arr = report["problems"];
    size_t i, n;
    yyjson_val *p;
    yyjson_arr_foreach(arr, i, n, p) out.emplace_back(str(yyjson_obj_get(p, "file")),
                                                     str(yyjson_obj_get(p, "message")));
    return out;
}

TEST(Check, DemoDirectoryIsUsable) {
    REQUIRE_DEMO();
    // The same directory is checked twice, once for the text and once for the JSON report, since
    // each form could go wrong alone.
    Result human = run({"check", demo_dir()});
    EXPECT_EQ(human.status, 0) << human.out << human.err;
    EXPECT_NE(human.out.find("Usable: every file meets the contract."), std::string::npos)
        << human.out;
    EXPECT_EQ(human.out.find("FAIL"), std::string::npos) << human.out;

    Result r = run({"check", "--json", demo_dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The JSON report must be a single line, so that a script can read it as one record.
    ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
    Json rep(r.out);
    EXPECT_TRUE(yyjson_get_bool(rep["usable"]));
    EXPECT_TRUE(problems(rep).empty());
    EXPECT_TRUE(yyjson_get_bool(yyjson_obj_get(rep["load"], "ok")));
    // The three ONNX models, tokenizer.json and ovtune_small.bin.
    EXPECT_EQ(yyjson_arr_size(rep["files"]), 5u);
    // Every tensor of the contract was found, free dimensions reported as -1.
    size_t tensors = 0;
    // The macros keep their position and size in variables of the caller, so the nested loop needs
    // a pair of its own; sharing i and n would upset the outer loop.
    size_t i, n, j, m;
    yyjson_val *model, *t;
    yyjson_arr_foreach(rep["models"], i, n, model) {
        EXPECT_TRUE(yyjson_get_bool(yyjson_obj_get(model, "opened")));
        yyjson_arr_foreach(yyjson_obj_get(model, "tensors"), j, m, t) {
            EXPECT_TRUE(yyjson_get_bool(yyjson_obj_get(t, "ok"))) << str(yyjson_obj_get(t, "name"));
            tensors++;
            // A tensor with both kinds of dimension: 2 and 3 are fixed, the one between them is
            // free and shows as -1.
            if (str(yyjson_obj_get(t, "name")) == "txt_ids") {
                yyjson_val *shape = yyjson_obj_get(t, "shape");
                ASSERT_EQ(yyjson_arr_size(shape), 3u);
                EXPECT_EQ(yyjson_get_sint(yyjson_arr_get(shape, 0)), 2);
                EXPECT_EQ(yyjson_get_sint(yyjson_arr_get(shape, 1)), -1);
                EXPECT_EQ(yyjson_get_sint(yyjson_arr_get(shape, 2)), 3);
                EXPECT_EQ(str(yyjson_obj_get(t, "type")), "float");
            }
        }
    }
    // The loop checks only the tensors that are listed; the total of 12 catches one left out of
    // the report.
    EXPECT_EQ(tensors, 3u + 7u + 2u);
}

// One fixture directory with a single defect and all that check must say about it. Messages are
// given by their start, so wording after it, such as the runtime's own text, may vary.
struct Broken {
    const char *fixture;
    std::vector<std::pair<std::string, std::string>> expected;  // file, message start
    bool load_ok;  // the library itself loads it (the runtime checks names only when it runs)
};

std::ostream &operator<<(std::ostream &os, const Broken &b) { return os << b.fixture; }

class CheckBroken : public ::testing::TestWithParam<Broken> {};

// Holds the JSON report to the exact number and order of problems, so one defect must not set off
// further complaints, then looks for the same messages in the text report.
TEST_P(CheckBroken, ReportsExactlyTheProblems) {
    REQUIRE_DEMO();
    const Broken &b = GetParam();
    Result r = run({"check", "--json", fixture(b.fixture)});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json rep(r.out);
    // Fatal, so that output which is not a JSON object stops the case here and is shown whole.
    ASSERT_TRUE(yyjson_is_obj(rep.root())) << r.out;
    EXPECT_FALSE(yyjson_get_bool(rep["usable"]));
    auto got = problems(rep);
    // Fatal, because the loop indexes both lists with the same i.
    ASSERT_EQ(got.size(), b.expected.size()) << r.out;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].first, b.expected[i].first) << r.out;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(got[i].second.rfind(b.expected[i].second, 0), 0u)
            << "got: " << got[i].second << "\nwant: " << b.expected[i].second;
    }
    EXPECT_EQ(yyjson_get_bool(yyjson_obj_get(rep["load"], "ok")), b.load_ok) << r.out;

    // The human report says the same.
    Result human = run({"check", fixture(b.fixture)});
    EXPECT_EQ(human.status, 1);
    // The text stops before the plural ending, so it fits one problem as well as several.
    EXPECT_NE(human.out.find("Not usable: " + std::to_string(b.expected.size()) + " problem"),
              std::string::npos)
        << human.out;
    for (const auto &e : b.expected)
        EXPECT_NE(human.out.find(e.second), std::string::npos) << e.second << "\n" << human.out;
}

// A renamed input is two problems, the missing name and the unexpected one; fixed_n is reported
// once for each of the three tensors it touches. Where load_ok is true the library still loads the
// directory, so the contract check alone finds the defect. A failed load adds an entry with an
// empty file name for bad_small and corrupt_model, but not for missing_file, where the missing
// file is the only problem.
INSTANTIATE_TEST_SUITE_P(
    Cli, CheckBroken,
    ::testing::Values(
        Broken{"renamed_input",
               {{"onnx_text_encoder.onnx", "input 'attention_mask' is missing"},
                {"onnx_text_encoder.onnx", "unexpected input 'mask'"}},
               true},
        Broken{"wrong_type",
               {{"onnx_transformer.onnx", "input 'img_ids' has element type float, expected int64"}},
               true},
        Broken{"wrong_size",
               {{"onnx_vae_decode.onnx", "input 'latents' dimension 2 is 640, expected 645"}},
               true},
        Broken{"fixed_n",
               {{"onnx_text_encoder.onnx", "input 'input_ids' dimension 1 is fixed to 16, but it must be free"},
                {"onnx_text_encoder.onnx", "input 'attention_mask' dimension 1 is fixed to 16"},
                {"onnx_text_encoder.onnx", "output 'last_hidden_state' dimension 1 is fixed to 16"}},
               true},
        Broken{"missing_file", {{"tokenizer.json", "missing"}}, false},
        Broken{"bad_small",
               {{"ovtune_small.bin", "block fc_b has 1023 elements, expected 1024"},
                {"", "the library cannot load the directory: "}},
               false},
        Broken{"corrupt_model",
               {{"onnx_transformer.onnx", "the runtime cannot open it: "},
                {"", "the library cannot load the directory: "}},
               false}),
    [](const ::testing::TestParamInfo<Broken> &i) { return std::string(i.param.fixture); });

// Several problems in one directory are all reported in one run.
TEST(Check, ReportsEveryProblemAtOnce) {
    REQUIRE_DEMO();
    TempDir tmp;
    const std::string dir = tmp / "models";
    // A directory put together from one broken file of each fixture. A relative link target would
    // be resolved from the link's own directory, so fixture() has to give absolute paths.
    fs::create_directory(dir);
    fs::create_symlink(fixture("renamed_input") + "/onnx_text_encoder.onnx", dir + "/onnx_text_encoder.onnx");
    fs::create_symlink(fixture("wrong_type") + "/onnx_transformer.onnx", dir + "/onnx_transformer.onnx");
    fs::create_symlink(fixture("wrong_size") + "/onnx_vae_decode.onnx", dir + "/onnx_vae_decode.onnx");
    fs::create_symlink(fixture("bad_small") + "/ovtune_small.bin", dir + "/ovtune_small.bin");
    // The fifth defect: JSON that breaks off after a key.
    write_file(dir + "/tokenizer.json", "{\"model\": ");
    Result r = run({"check", "--json", dir});
    EXPECT_EQ(r.status, 1);
    Json rep(r.out);
    // Joined into one text and searched, so neither the order nor further problems matter here,
    // only that no defect hides another.
    std::string all;
    for (const auto &p : problems(rep)) all += p.first + ": " + p.second + "\n";
    for (const char *want :
         {"onnx_text_encoder.onnx: input 'attention_mask' is missing",
          "onnx_transformer.onnx: input 'img_ids' has element type float",
          "onnx_vae_decode.onnx: input 'latents' dimension 2 is 640",
          "ovtune_small.bin: block fc_b has 1023 elements", "tokenizer.json: is not valid JSON"})
        EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
}

// Encoder states as [1, 1024, n], the element count of [1, n, 1024]: check
// finds the declared shape wrong, and a generation refuses what the model
// produces instead of making a clip of it.
TEST(Check, AndAGenerationAgreeOnAnOutputInAnotherArrangement) {
    REQUIRE_DEMO();
    Result r = run({"check", "--json", fixture("transposed_output")});
    EXPECT_EQ(r.status, 1) << r.out;
    Json rep(r.out);
    auto got = problems(rep);
    ASSERT_EQ(got.size(), 1u) << r.out;
    EXPECT_EQ(got[0].first, "onnx_text_encoder.onnx");
    EXPECT_EQ(got[0].second.rfind("output 'last_hidden_state' dimension 1 is fixed to 1024", 0), 0u)
        << got[0].second;

    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    Result gen = run({"-q", "-m", fixture("transposed_output"), "-s", "5", "--seed", "3", "--output-dir", tmp.path(), "a"},
                     opt);
    EXPECT_EQ(gen.status, 1) << gen.out << gen.err;
    // In the demo vocabulary "a" is one piece (the mark and a), then the end id: n is 2.
    EXPECT_NE(gen.err.find("output last_hidden_state: the model produced float [1,1024,2], expected "
                           "float [1,2,1024]"),
              std::string::npos)
        << gen.err;
    EXPECT_FALSE(fs::exists(tmp / "out_3.wav"));
}

// A free dimension where a size is fixed still runs; it is a warning.
TEST(Check, FreeWhereFixedIsAWarning) {
    REQUIRE_DEMO();
    Result r = run({"check", "--json", fixture("free_batch")});
    // A warning leaves the status at 0 and "usable" true, so scripts that test the status still
    // accept the directory.
    EXPECT_EQ(r.status, 0) << r.out;
    Json rep(r.out);
    EXPECT_TRUE(yyjson_get_bool(rep["usable"]));
    EXPECT_TRUE(problems(rep).empty());
    // Warnings have a list of their own and must not appear among the problems, which are checked
    // to be empty above.
    yyjson_val *w = rep["warnings"];
    ASSERT_EQ(yyjson_arr_size(w), 1u) << r.out;
    EXPECT_EQ(str(yyjson_obj_get(yyjson_arr_get(w, 0), "message")),
              "input 'latents' leaves dimension 0 free where 1 is expected; the library checks "
              "it when it runs");
    Result human = run({"check", fixture("free_batch")});
    EXPECT_EQ(human.status, 0);
    EXPECT_NE(human.out.find("Warnings\n  onnx_vae_decode.onnx: input 'latents' leaves dimension 0 free"),
              std::string::npos)
        << human.out;
    EXPECT_NE(human.out.find("Usable, with 1 warning."), std::string::npos) << human.out;
}

// The files check reads whole are measured first: one past the bound (a
// sparse 64 GiB one, or a byte over 64 MiB) is a problem with its size and
// the bound, read no further, and the library's load is not tried.
TEST(Check, AFileTooLargeIsAProblemWithItsSize) {
    REQUIRE_DEMO();
    const struct {
        const char *file;
        unsigned long long size;
    } cases[] = {{"tokenizer.json", 64ULL << 30},
                 {"tokenizer.json", (64ULL << 20) + 1},
                 {"ovtune_small.bin", 64ULL << 30}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " of " + std::to_string(c.size));
        TempDir tmp;
        const std::string dir = tmp / "models";
        fs::create_directory(dir);
        for (const char *f : {"onnx_text_encoder.onnx", "onnx_transformer.onnx",
                              "onnx_vae_decode.onnx", "ovtune_small.bin", "tokenizer.json"})
            if (std::string(f) != c.file) fs::create_symlink(demo_dir() + "/" + f, dir + "/" + f);
        write_file(dir + "/" + c.file, "");
        fs::resize_file(dir + "/" + c.file, c.size);  // sparse: no disk, no memory
        Result r = run({"check", "--json", dir});
        EXPECT_EQ(r.status, 1) << r.err;
        Json rep(r.out);
        const auto got = problems(rep);
        ASSERT_EQ(got.size(), 1u) << r.out;
        EXPECT_EQ(got[0].first, c.file);
        EXPECT_EQ(got[0].second, "is " + std::to_string(c.size) +
                                     " bytes, more than the 67108864 (64 MiB) that are read of it");
        yyjson_val *tried = yyjson_obj_get(rep["load"], "tried");
        ASSERT_TRUE(yyjson_is_bool(tried)) << r.out;
        EXPECT_FALSE(yyjson_get_bool(tried)) << r.out;
        Result human = run({"check", dir});
        EXPECT_NE(human.out.find("not tried: a file is missing or unusable"), std::string::npos)
            << human.out;
    }
}

// The path is never created. The status is 1, as for a directory with problems, and the message is
// looked for in the standard output, where the report goes, not in the error output.
TEST(Check, NotADirectory) {
    TempDir tmp;
    Result r = run({"check", tmp / "nothing-here"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not a directory"), std::string::npos) << r.out;
}

}  // namespace
