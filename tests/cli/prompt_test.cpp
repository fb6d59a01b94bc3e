// The prompt's token limit, checked by the tool before the models load.
#include "harness.h"

using namespace clitest;

namespace {

// The models take 63 tokens of text. "piano" and "drums" are one piece each
// in the demo vocabulary, so a prompt of k such words has k tokens; a word
// of k q's is k + 1 (the word mark, then "q" each, no longer piece having
// two q's or the mark and a q). The test checks these facts first.
constexpr int kLimit = 63;
const char kWord[] = "piano";

const std::string kMark = "\xE2\x96\x81";

bool demo_has_piece(const std::string &piece) {
    Json doc(read_file(demo_dir() + "/tokenizer.json"));
    yyjson_val *vocab = yyjson_obj_get(doc["model"], "vocab");
    size_t i, n;
    yyjson_val *entry;
    yyjson_arr_foreach(vocab, i, n, entry) {
        if (str(yyjson_arr_get_first(entry)) == piece) return true;
    }
    return false;
}

void check_vocabulary() {
    for (const std::string &piece : {kMark + kWord, kMark + "drums", std::string("q")})
        EXPECT_TRUE(demo_has_piece(piece)) << piece;
    for (const std::string &piece : {kMark + "q", std::string("qq")})
        EXPECT_FALSE(demo_has_piece(piece)) << piece;
}

std::vector<std::string> words(int n, const std::string &last = kWord) {
    std::vector<std::string> w(static_cast<size_t>(n), kWord);
    if (n > 0) w.back() = last;
    return w;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(Tokens, TheLongestPromptThatFitsIsGenerated) {
    REQUIRE_DEMO();
    ASSERT_NO_FATAL_FAILURE(check_vocabulary());
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    Result r = run(with({"-q", "--json", "-m", demo_dir(), "-s", "5", "--seed", "1"}, words(kLimit)), opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(tmp / "out_1.wav")) << r.err;
}

struct LongCase {
    const char *label;
    std::vector<std::string> args;  // the prompt's part of the command line
    std::string message;
};

std::ostream &operator<<(std::ostream &os, const LongCase &c) { return os << c.label; }

class LongPrompt : public ::testing::TestWithParam<LongCase> {};

// Refused as a usage error, before loading: the directory's transformer is
// corrupt, so a load would fail with another message.
TEST_P(LongPrompt, IsRefusedBeforeLoadingWithWhereToCut) {
    REQUIRE_DEMO();
    check_vocabulary();
    if (HasFailure()) return;
    const LongCase &c = GetParam();
    TempDir tmp;
    RunOptions opt;
    opt.cwd = tmp.path();
    Result r = run(with({"-m", fixture("corrupt_model"), "--seed", "1"}, c.args), opt);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("ovtune: " + c.message + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot load"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

std::string joined(const std::vector<std::string> &w) {
    std::string s;
    for (const std::string &x : w) s += (s.empty() ? "" : " ") + x;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, LongPrompt,
    ::testing::Values(
        LongCase{"one_over", words(kLimit + 1, "drums"),
                 "the prompt has 64 tokens; the models take at most 63: its first 63 of 64 "
                 "words fit, and the cut falls before word 64, 'drums'"},
        LongCase{"far_over_in_p", {"-p", joined(words(80, "drums"))},
                 "the prompt has 80 tokens; the models take at most 63: its first 63 of 80 "
                 "words fit, and the cut falls before word 64, 'piano'"},
        // A word of many pieces: only the whole words before it fit.
        LongCase{"long_word_at_the_cut", with(words(62), {"qqqqqqqqqq", "piano"}),
                 "the prompt has 74 tokens; the models take at most 63: its first 62 of 64 "
                 "words fit, and the cut falls before word 63, 'qqqqqqqqqq'"},
        LongCase{"one_word", {std::string(70, 'q')},
                 "the prompt has 71 tokens; the models take at most 63, and its first word "
                 "alone is too long"}),
    [](const ::testing::TestParamInfo<LongCase> &i) { return std::string(i.param.label); });

}  // namespace
