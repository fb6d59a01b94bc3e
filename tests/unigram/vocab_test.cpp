// The vocabulary step: reading "tokenizer.json" from a model directory into a
// tokenizer, its three failure texts, and its tolerance of odd entries.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "ovtune.h"
#include "unigram_helpers.h"

namespace {

using namespace unigram_test;
using Ids = std::vector<int32_t>;

// Owns one fresh directory for the life of a test. Pass it by reference, as load() does: a copy's
// destructor would remove the directory while the original still uses it. An empty path_ means
// that no directory could be made.
class TempDir {
  public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        // An unset TMPDIR and an empty one both fall back to /tmp.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ovtune-vocab-XXXXXX";
        // mkdtemp overwrites the six X's in place, so it needs a writable buffer with its own
        // terminating NUL.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        // Without this return, file() would be "/tokenizer.json" and the unlink would aim at the
        // root directory.
        if (path_.empty()) return;
        // Fails without effect when the test wrote no file. The directory must be empty for the
        // rmdir that follows, so a test that puts anything else in it has to remove that itself.
        unlink(file().c_str());
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }
    std::string file() const { return path_ + "/tokenizer.json"; }
    // Replaces any earlier content. The size comes from the string, so an empty string gives an
    // existing file of zero bytes, which is a different case from no file. A failed ASSERT leaves
    // only this function: the calling test is marked failed but goes on.
    void write(const std::string &content) const {
        FILE *f = fopen(file().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
        fclose(f);
    }

  private:
    std::string path_;
};

// For tests that don't look at the path the loader writes back. The caller takes over the result,
// normally by wrapping it in a Tok.
ov_unigram *load(const TempDir &dir) {
    char path[2048];
    return ov_unigram_load_vocab(dir.path().c_str(), path, sizeof path);
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

struct FailCase {
    const char *name;
    const char *content; // null: no file at all
    // Needs exactly one %s, since the test passes one argument; it may stand at either end of the
    // text.
    const char *message; // printf format with the path
};

// Two stages fail in turn. Text that is not strict JSON, including trailing commas, comments and a
// second document, gives the parse error. Valid JSON whose root, or whose "model", is not an
// object holding "vocab" gives the missing text. The type of "vocab" itself is no failure;
// kLoadCases covers that. In first_model_wins the second "model" does have a vocab, but only the
// first one is looked at.
const FailCase kFailCases[] = {
    {"missing_file", nullptr, "cannot read %s"},
    {"empty_file", "", "%s: JSON parse error"},
    {"not_json", "vocab: a b c", "%s: JSON parse error"},
    {"truncated", "{\"model\":{\"vocab\":[[\"a\",-1]", "%s: JSON parse error"},
    {"trailing_comma", "{\"model\":{\"vocab\":[],}}", "%s: JSON parse error"},
    {"comment", "{\"model\":{\"vocab\":[]}} // vocab", "%s: JSON parse error"},
    {"nan_literal", "{\"model\":{\"vocab\":[[\"a\",NaN]]}}", "%s: JSON parse error"},
    // Standard JSON has no infinity: an overflowing number is refused.
    {"number_overflows_double", "{\"model\":{\"vocab\":[],\"unk_id\":1e400}}",
     "%s: JSON parse error"},
    {"two_documents", "{\"model\":{\"vocab\":[]}} {}", "%s: JSON parse error"},
    {"root_array", "[{\"model\":{\"vocab\":[]}}]", "%s: missing model.vocab"},
    {"root_string", "\"model\"", "%s: missing model.vocab"},
    {"root_number", "0", "%s: missing model.vocab"},
    {"no_model", "{\"vocab\":[]}", "%s: missing model.vocab"},
    {"model_array", "{\"model\":[[\"a\",-1]]}", "%s: missing model.vocab"},
    {"model_null", "{\"model\":null}", "%s: missing model.vocab"},
    {"model_string", "{\"model\":\"vocab\"}", "%s: missing model.vocab"},
    {"no_vocab", "{\"model\":{\"unk_id\":0,\"Vocab\":[]}}", "%s: missing model.vocab"},
    {"vocab_at_root_only", "{\"model\":{},\"vocab\":[]}", "%s: missing model.vocab"},
    {"first_model_wins", "{\"model\":{\"x\":1},\"model\":{\"vocab\":[]}}",
     "%s: missing model.vocab"},
};

// A case prints as its name; GoogleTest would print its bytes.
std::ostream &operator<<(std::ostream &os, const FailCase &c) { return os << c.name; }

class VocabFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(VocabFailure, ReportsTheText) {
    const FailCase &c = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // A null content leaves the directory empty, which is how the unreadable file comes about.
    if (c.content) dir.write(c.content);
    EXPECT_EQ(load(dir), nullptr);
    char want[4096];
    snprintf(want, sizeof want, c.message, dir.file().c_str());
    EXPECT_STREQ(ovtune_last_error(), want);
}

// The name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, VocabFailure, ::testing::ValuesIn(kFailCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A path that does not fit the buffer is refused, not cut to another file's.
TEST(VocabPath, OnlyAPathThatFitsTheBufferIsRead) {
    TempDir dir;
    dir.write("{\"model\":{\"vocab\":[]}}");
    // One byte more than the length, for the NUL: the smallest buffer that works. Under /tmp the
    // path has 39 characters, so fits is 40 and the cut name below has 38, just what a 39-byte
    // buffer can hold.
    const size_t fits = dir.file().size() + 1;
    std::vector<char> path(fits);
    Tok t(ov_unigram_load_vocab(dir.path().c_str(), path.data(), fits));
    ASSERT_NE(t, nullptr) << ovtune_last_error();
    EXPECT_EQ(std::string(path.data()), dir.file());

    // The cut path names a file that exists: it must not be read.
    const std::string cut = dir.file().substr(0, fits - 2);
    FILE *other = fopen(cut.c_str(), "wb");
    ASSERT_NE(other, nullptr);
    fclose(other);
    EXPECT_EQ(ov_unigram_load_vocab(dir.path().c_str(), path.data(), fits - 1), nullptr);
    // The message quotes at most 64 characters of the cut path; a shorter one, such as the 38
    // characters under /tmp, appears whole before the dots.
    EXPECT_EQ(std::string(ovtune_last_error()), "path too long: " + cut.substr(0, 64) + "...");
    // Has to go before dir is destroyed, because rmdir refuses a directory that still has a file
    // in it.
    unlink(cut.c_str());
}

TEST(VocabPath, FormatsDirSlashTokenizerJson) {
    TempDir dir;
    dir.write("{\"model\":{\"vocab\":[]}}");
    char path[2048];
    Tok t(ov_unigram_load_vocab(dir.path().c_str(), path, sizeof path));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(path), dir.file());
}

// Loads dir's file with the data segment limited to what is in use now plus
// room bytes; the exit status: 0 when the load fails with want.
int load_under_data_limit(const TempDir &dir, size_t room, const std::string &want) {
    long data_kb = -1;  // VmData is what RLIMIT_DATA counts
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    while (status && fgets(line, sizeof line, status))
        if (sscanf(line, "VmData: %ld kB", &data_kb) == 1) break;
    if (status) fclose(status);
    struct rlimit lim;
    // The hard limit is lowered too, and an unprivileged process cannot raise it again, so this
    // function belongs in a child process that is about to exit.
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(data_kb) * 1024 + room;
    // The sign is tested first, so a limit computed from the -1 of a missing VmData line is never
    // applied. Status 2 keeps a failed setup apart from a wrong result, which is 1.
    if (data_kb < 0 || setrlimit(RLIMIT_DATA, &lim) != 0) return 2;
    ov_unigram *t = load(dir);
    const std::string got = ovtune_last_error();
    if (!t && got == want) return 0;
    fprintf(stderr, "got \"%s\"\n", t ? "a tokenizer" : got.c_str());
    return 1;
}

// Room for the file's buffer but not for the parsed document, a few times
// larger: an allocation failure is told apart from a malformed file.
TEST(VocabOutOfMemoryDeathTest, AParseWithoutMemoryIsReportedAsSuch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator cannot work under a data limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitizer's allocator cannot work under a data limit";
#endif
#endif
    constexpr size_t kFileBytes = 8 << 20;
    std::string json = "{\"model\":{\"vocab\":[";
    while (json.size() < kFileBytes) json += "[\"ab\",-1],";
    // The loop leaves a comma at the end, and a trailing comma is a parse error; this last entry
    // keeps the document valid, so that memory is the only reason to fail.
    json += "[\"ab\",-1]]}}";
    TempDir dir;
    dir.write(json);
    const std::string want = dir.file() + ": out of memory";
    GTEST_FLAG_SET(death_test_style, "fast");  // forked: the child makes no directory of its own
    // The child may grow by 12 MiB for a file of 8 MiB with about 839,000 entries. The limit dies
    // with the child. _Exit turns the result into the exit status and skips static destructors and
    // exit handlers; dir is left for the parent to remove.
    EXPECT_EXIT(std::_Exit(load_under_data_limit(dir, kFileBytes * 3 / 2, want)),
                ::testing::ExitedWithCode(0), "");
}

TEST(VocabSuccess, LeavesTheLastErrorAlone) {
    TempDir dir;
    EXPECT_EQ(load(dir), nullptr);
    // A copy, so that the comparison below is with the old text even if the library reuses its
    // storage. The failed load before it makes sure there is a text to disturb.
    std::string before = ovtune_last_error();
    dir.write("{\"model\":{\"vocab\":[[\"a\",-1]]}}");
    Tok t(load(dir));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(before, ovtune_last_error());
}

// ---------------------------------------------------------------------------
// Accepted files: pieces, scores and the unknown id, read tolerantly.
// ---------------------------------------------------------------------------

struct LoadCase {
    const char *name;
    std::string json;
    Vocab want_pieces; // text and score by id
    int32_t want_unk;
    std::string text; // encoded with max 64
    // Each list ends with id 1, which the encoder appends whatever the vocabulary holds: an empty
    // text gives {1}, and an empty vocabulary gives the unknown id and then 1.
    Ids want_ids;
};

// rest is spliced in right after the vocab value, still inside "model", so it must begin with a
// comma.
std::string model(const std::string &vocab, const std::string &rest = "") {
    return "{\"model\":{\"vocab\":" + vocab + rest + "}}";
}

// Must stay above kLoadCases, whose rows use it during static initialization, which runs in order
// of definition here.
const std::string kMJ = "\"\\u2581\""; // the mark as a JSON string

// In "plain", "a b" becomes mark 0, a 1, mark 0, then b, which no piece covers, as unknown id 1,
// and the final 1. Neighbouring unknowns merge, so "anything" on an empty vocabulary gives a
// single 0. In malformed_entries text and score are read independently: [7,-2] keeps its score
// with an empty text, ["b"] keeps its text with score 0. No entry is skipped, so "i" is still id
// 12. For a duplicate the later id is encoded, even with the lower score.
const LoadCase kLoadCases[] = {
    {"plain", model("[[" + kMJ + ",-1],[\"a\",-2]]", ",\"unk_id\":1"), {{M, -1}, {"a", -2}}, 1,
     "a b", {0, 1, 0, 1, 1}},
    {"unk_id_absent_is_0", model("[[" + kMJ + ",-1],[\"a\",-2]]"), {{M, -1}, {"a", -2}}, 0, "ab",
     {0, 1, 0, 1}},
    {"empty_vocab", model("[]"), {}, 0, "anything", {0, 1}},
    {"vocab_object", model("{\"a\":-1}"), {}, 0, "a", {0, 1}},
    {"vocab_null", model("null"), {}, 0, "a", {0, 1}},
    {"vocab_string", model("\"a\""), {}, 0, "a", {0, 1}},
    {"vocab_number_with_unk", model("3", ",\"unk_id\":4"), {}, 4, "xy", {4, 1}},
    // Malformed entries still take their ids as empty pieces.
    {"malformed_entries",
     model("[[" + kMJ + ",-1],5,[],[7,-2],[\"b\"],[\"c\",\"x\"],[\"d\",-3,\"extra\",9],"
           "[null,-4],{\"e\":1},[\"f\",true],[[\"g\"],-5],\"h\",[\"i\",-6]]"),
     {{M, -1}, {"", 0}, {"", 0}, {"", -2}, {"b", 0}, {"c", 0}, {"d", -3}, {"", -4}, {"", 0},
      {"f", 0}, {"", -5}, {"", 0}, {"i", -6}},
     0, "bi", {0, 4, 12, 1}},
    {"integer_scores", model("[[\"a\",-5],[\"b\",18446744073709551615],[\"c\",3]]"),
     {{"a", -5}, {"b", 18446744073709551615.0}, {"c", 3}}, 0, "c", {0, 2, 1}},
    {"nul_inside_piece_cuts_it",
     model("[[" + kMJ + ",-1],[\"a\\u0000zz\",-1],[\"\\u0000b\",-1]]", ",\"unk_id\":-1"),
     {{M, -1}, {"a", -1}, {"", -1}}, -1, "a", {0, 1, 1}},
    {"escaped_piece", model("[[\"\\u2581a\",-1],[\"\\u00e9\",-1]]", ",\"unk_id\":-1"),
     {{M + "a", -1}, {"\xC3\xA9", -1}}, -1, "a\xC3\xA9", {0, 1, 1}},
    {"duplicate_piece_later_id", model("[[" + kMJ + ",-1],[\"a\",-1],[\"a\",-3]]"),
     {{M, -1}, {"a", -1}, {"a", -3}}, 0, "a", {0, 2, 1}},
    {"first_vocab_key_wins",
     model("[[" + kMJ + ",-1]]", ",\"vocab\":[[\"x\",-1],[\"y\",-1]],\"unk_id\":0"),
     {{M, -1}}, 0, "", {1}},
    {"other_members_ignored",
     "{\"version\":\"1.0\",\"added_tokens\":[1,2],\"model\":{\"type\":\"Unigram\",\"vocab\":[[" +
         kMJ + ",-1]],\"byte_fallback\":true},\"normalizer\":null}",
     {{M, -1}}, 0, "z", {0, 1}}, // the mark has the unknown id: merged with z
};

// The unknown id as the file writes it, by type and range.
struct UnkCase {
    const char *name;
    const char *value; // JSON text of "unk_id"
    int32_t want;
};

// A number is cut toward zero before its range is checked, so 2147483647.9 still fits while
// 2147483648 does not. Out of range gives -1, which turns the fallback off; a value that is not a
// number gives 0, the same as an absent key.
const UnkCase kUnkCases[] = {
    {"zero", "0", 0},
    {"positive", "3", 3},
    {"negative_turns_fallback_off", "-1", -1},
    {"large_negative", "-7", -7},
    {"real_truncated", "2.9", 2},
    {"negative_real_toward_zero", "-0.5", 0},
    {"negative_real_truncated", "-3.7", -3},
    {"exponent", "1e1", 10},
    {"int32_max", "2147483647", INT32_MAX},
    {"int32_max_fraction", "2147483647.9", INT32_MAX},
    {"int32_min", "-2147483648", INT32_MIN},
    {"int32_min_fraction", "-2147483648.5", INT32_MIN},
    {"above_int32_is_off", "2147483648", -1},
    {"below_int32_is_off", "-2147483649", -1},
    {"huge_real_is_off", "1e300", -1},
    {"huge_uint_is_off", "18446744073709551615", -1},
    {"huge_sint_is_off", "-9223372036854775808", -1},
    {"string_is_0", "\"2\"", 0},
    {"bool_is_0", "true", 0},
    {"null_is_0", "null", 0},
    {"array_is_0", "[2]", 0},
    {"object_is_0", "{\"id\":2}", 0},
};

std::ostream &operator<<(std::ostream &os, const LoadCase &c) { return os << c.name; }

// The plain TEST(VocabLoad, ...) further down can share this name, because the parameterized tests
// run as Table/VocabLoad.
class VocabLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(VocabLoad, PiecesScoresAndIds) {
    const LoadCase &c = GetParam();
    TempDir dir;
    dir.write(c.json);
    Tok t(load(dir));
    ASSERT_NE(t, nullptr) << ovtune_last_error();
    // Stops the test on a mismatch, since the loop indexes the tokenizer by the expected count.
    ASSERT_EQ(t->n_pieces, static_cast<int32_t>(c.want_pieces.size()));
    for (size_t i = 0; i < c.want_pieces.size(); i++) {
        EXPECT_EQ(std::string(ov_unigram_piece(t.get(), static_cast<int32_t>(i))), c.want_pieces[i].text) << "id " << i;
        // Exact equality holds because the scores are small whole numbers, apart from
        // 18446744073709551615, which rounds to 2^64 on both sides.
        EXPECT_EQ(t->scores[i], c.want_pieces[i].score) << "id " << i;
    }
    EXPECT_EQ(t->unk_id, c.want_unk);
    EXPECT_EQ(encode(t.get(), c.text, 64), c.want_ids);
}

INSTANTIATE_TEST_SUITE_P(Table, VocabLoad, ::testing::ValuesIn(kLoadCases),
                         [](const auto &info) { return std::string(info.param.name); });

std::ostream &operator<<(std::ostream &os, const UnkCase &c) { return os << c.name; }

class UnkId : public ::testing::TestWithParam<UnkCase> {};

TEST_P(UnkId, Converted) {
    TempDir dir;
    // The vocabulary has one piece, yet ids such as 3 and 10 are expected back unchanged: the id
    // is not checked against the number of pieces.
    dir.write(model("[[\"a\",-1]]", std::string(",\"unk_id\":") + GetParam().value));
    Tok t(load(dir));
    ASSERT_NE(t, nullptr) << ovtune_last_error();
    EXPECT_EQ(t->unk_id, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, UnkId, ::testing::ValuesIn(kUnkCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A negative unknown id switches the fallback off: uncovered text fails.
TEST(UnkId, NegativeMakesUncoveredTextFail) {
    TempDir dir;
    dir.write(model("[[" + kMJ + ",-1],[\"a\",-1]]", ",\"unk_id\":-1"));
    Tok t(load(dir));
    ASSERT_NE(t, nullptr);
    // The result is empty, without even the final 1: one uncovered letter fails the whole text,
    // not just its own place. The next line shows that the tokenizer still works afterwards.
    EXPECT_EQ(encode(t.get(), "ab", 64), Ids{});
    EXPECT_EQ(encode(t.get(), "a", 64), (Ids{0, 1, 1}));
}

// A large vocabulary is read in file order with ids equal to positions.
TEST(VocabLoad, ManyPiecesInOrder) {
    // Here "unk_id" comes before "vocab", so the order of the members must not matter.
    std::string json = "{\"model\":{\"unk_id\":2,\"vocab\":[";
    for (int i = 0; i < 70000; i++) {
        if (i) json += ',';
        json += "[\"p" + std::to_string(i) + "\"," + std::to_string(-i) + "]";
    }
    json += "]}}";
    TempDir dir;
    dir.write(json);
    Tok t(load(dir));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->n_pieces, 70000);
    EXPECT_EQ(t->cap_pieces, 70000) << "the count is known before the pieces come";
    EXPECT_STREQ(ov_unigram_piece(t.get(), 69999), "p69999");
    EXPECT_EQ(t->scores[69999], -69999);
    EXPECT_EQ(t->min_score, -69999);
    // No mark piece: the mark falls back to the unknown id, then "p12" wins.
    EXPECT_EQ(encode(t.get(), "p12", 64), (Ids{2, 12, 1}));
}

} // namespace
