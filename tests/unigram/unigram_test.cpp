// The encoder: normalisation, the length limit, the lattice's choices, the
// unknown fallback, the id bound, and the tokenizer's storage.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "unigram_helpers.h"

namespace {

using namespace unigram_test;
using Ids = std::vector<int32_t>;
const Ids kFail = {};

// ---------------------------------------------------------------------------
// Segmentation tables
// ---------------------------------------------------------------------------

struct EncodeCase {
    const char *name;
    Vocab vocab;
    int32_t unk;
    std::string text;
    int32_t max;
    Ids want; // kFail for -1
};

// M = mark, A = "a", MA = mark + "a".
const Vocab kMA = {{M, -1}, {"a", -2}, {M + "a", -3}};
const Vocab kMAlow = {{M, -1}, {"a", -2}, {M + "a", -3.5}};
const Vocab kMAonly = {{M, -1}, {"a", -1}};
// Two pieces that never match, then the mark: the ab example.
const Vocab kUnkPair = {{"xq", 0}, {"yq", 0}, {M, -1}};

const EncodeCase kEncodeCases[] = {
    // Early results.
    {"empty_max1", kMA, -1, "", 1, {1}},
    {"empty_max64", kMA, -1, "", 64, {1}},
    {"empty_max0", kMA, -1, "", 0, kFail},
    {"empty_max_negative", kMA, -1, "", -3, kFail},
    {"nonempty_max1", kMA, -1, "a", 1, kFail},
    {"nonempty_max0", kMA, -1, "a", 0, kFail},
    {"nonempty_max2", kMA, -1, "a", 2, {2, 1}},

    // Ties keep the candidate that arrived first: the longer last piece.
    {"tie_longer_last_piece", kMA, -1, "a", 64, {2, 1}},
    {"better_total_wins", kMAlow, -1, "a", 64, {0, 1, 1}},
    // M a b and M ab both total -3; ab starts earlier and stays.
    {"tie_earliest_start",
     {{M, -1}, {"a", -1}, {"b", -1}, {"ab", -2}}, -1, "ab", 64, {0, 3, 1}},
    // Strictly greater replaces: M a b (-3) arrives after M ab (-3.1).
    {"strictly_greater_replaces",
     {{M, -1}, {"a", -1}, {"b", -1}, {"ab", -2.1}}, -1, "ab", 64, {0, 1, 2, 1}},

    // Unknown fallback and merging.
    {"unknown_run_written_once", kUnkPair, 0, "ab", 64, {2, 0, 1}},
    {"unknown_runs_apart", {{"", 0}, {M, -1}, {"b", -1}}, 0, "aba", 64, {1, 0, 2, 0, 1}},
    {"empty_vocab_all_unknown", {}, 0, "hello world", 64, {0, 1}},
    {"no_fallback_uncovered", kMAonly, -1, "ab", 64, kFail},
    {"no_fallback_covered", kMAonly, -1, "a", 64, {0, 1, 1}},
    {"no_fallback_empty_vocab", {}, -1, "a", 64, kFail},
    // A vocabulary piece carrying the unknown id merges with fallbacks.
    {"piece_with_unk_id_merges", {{"", 0}, {"", 0}, {M, -1}, {"z", -1}}, 3, "zqz", 64,
     {2, 3, 1}},
    // A longer piece starting at 'a' does not cover the character 'a'.
    {"longer_piece_does_not_cover", {{M, -1}, {"ab", -1}, {"", 0}}, 2, "ac", 64, {0, 2, 1}},
    {"longer_piece_used_when_it_fits", {{M, -1}, {"ab", -1}, {"", 0}}, 2, "ab", 64, {0, 1, 1}},
    // A piece covering only part of a character does not cover it: é is C3 A9.
    {"partial_character_not_covered", {{M, -1}, {"\xC3", -1}, {"", 0}}, 2, "\xC3\xA9", 64,
     {0, 2, 1}},
    // The unknown score is min_score - 10: é (C3 A9) as one unknown costs
    // s - 10 against 2s for its two byte pieces at score s each.
    {"unknown_beats_pieces", {{M, -1}, {"\xC3", -11}, {"\xA9", -11}, {"", 0}}, 3, "\xC3\xA9",
     64, {0, 3, 1}},
    {"pieces_beat_unknown", {{M, -1}, {"\xC3", -9.9}, {"\xA9", -9.9}, {"", 0}}, 3,
     "\xC3\xA9", 64, {0, 1, 2, 1}},
    {"unknown_tie_keeps_earlier_start", {{M, -1}, {"\xC3", -10}, {"\xA9", -10}, {"", 0}}, 3,
     "\xC3\xA9", 64, {0, 3, 1}},
    // An empty piece's score still counts for the lowest score.
    {"empty_piece_lowers_min", {{M, -1}, {"\xC3", -11}, {"\xA9", -11}, {"", 0}, {"", -100}}, 3,
     "\xC3\xA9", 64, {0, 1, 2, 1}},

    // Lead-byte rule for the width of an unknown character.
    {"stray_continuation_spans_4", {{M, -1}, {"b", -1}, {"", 0}}, 2, "\x80" "bbb", 64,
     {0, 2, 1}},
    {"stray_continuation_then_piece", {{M, -1}, {"b", -1}, {"", 0}}, 2, "\x80" "bbbb", 64,
     {0, 2, 1, 1}},
    {"byte_f8_spans_4", {{M, -1}, {"b", -1}, {"", 0}}, 2, "\xF8" "bbbb", 64, {0, 2, 1, 1}},
    {"byte_ff_spans_4", {{M, -1}, {"b", -1}, {"", 0}}, 2, "\xFF" "bbbb", 64, {0, 2, 1, 1}},
    {"stray_clipped_at_end", {{M, -1}, {"b", -1}, {"", 0}}, 2, "b\x80" "b", 64, {0, 1, 2, 1}},
    {"two_byte_lead_spans_2", {{M, -1}, {"b", -1}, {"", 0}}, 2, "\xC3" "bb", 64, {0, 2, 1, 1}},
    {"three_byte_lead_spans_3", {{M, -1}, {"b", -1}, {"", 0}}, 2, "\xE3" "bbb", 64,
     {0, 2, 1, 1}},
    {"four_byte_lead_spans_4", {{M, -1}, {"b", -1}, {"", 0}}, 2, "\xF0" "bbbb", 64,
     {0, 2, 1, 1}},
    {"piece_equal_to_stray_4_bytes", {{M, -1}, {"b", -1}, {"", 0}, {"\x80" "bbb", -1}}, 2,
     "\x80" "bbb", 64, {0, 3, 1}},
    {"emoji_one_unknown", {{M, -1}, {"", 0}}, 1, "\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB6", 64,
     {0, 1, 1}},

    // Duplicates: the later id is found, with its own score. With the later
    // "a" at -3, M + a = -4 loses to MA at -2.5; the earlier -1 would win.
    {"duplicate_later_id", {{M, -1}, {"a", -5}, {"a", -1}}, -1, "a", 64, {0, 2, 1}},
    {"duplicate_later_score", {{M, -1}, {"a", -1}, {M + "a", -2.5}, {"a", -3}}, -1, "a", 64,
     {2, 1}},
    // An empty piece is never produced, however good its score.
    {"empty_piece_never_matches", {{"", 100}, {M, -1}, {"a", -1}}, -1, "a", 64, {1, 2, 1}},

    // The bound counts ids after merging, then the end id.
    {"max_exact_fit", kMAonly, -1, "aaa", 5, {0, 1, 1, 1, 1}},
    {"max_one_short", kMAonly, -1, "aaa", 4, kFail},
    {"max_after_merge_fits", {{"", 0}, {M, -1}}, 0, "abcdef", 3, {1, 0, 1}},
    {"max_after_merge_short", {{"", 0}, {M, -1}}, 0, "abcdef", 2, kFail},
    {"max_counts_each_run", {{"", 0}, {M, -1}}, 0, "ab cd", 5, {1, 0, 1, 0, 1}},
    {"max_counts_each_run_short", {{"", 0}, {M, -1}}, 0, "ab cd", 4, kFail},

    // An unknown id outside the vocabulary is written as given.
    {"unk_id_out_of_vocab", {{M, -1}}, 77, "q", 64, {0, 77, 1}},

    // The mark at the start: no second mark; a leading space gives two.
    {"text_starting_with_mark", kMAonly, -1, M + "a", 64, {0, 1, 1}},
    {"text_starting_with_space", kMAonly, -1, " a", 64, {0, 0, 1, 1}},
    {"text_two_bytes_of_mark_prefix", {{M, -1}, {"\xE2\x96", -1}}, -1, "\xE2\x96", 64,
     {0, 1, 1}},
};

// A case prints as its name; GoogleTest would print its bytes.
std::ostream &operator<<(std::ostream &os, const EncodeCase &c) { return os << c.name; }

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, Ids) {
    const EncodeCase &c = GetParam();
    Tok t = build(c.vocab, c.unk);
    EXPECT_EQ(encode(t.get(), c.text, c.max), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, Encode, ::testing::ValuesIn(kEncodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A negative length is a text of no bytes once past the first test.
struct LengthCase {
    const char *name;
    int32_t len;
    int32_t max;
    Ids want;
};

const LengthCase kNegativeLengths[] = {
    {"minus1_max2", -1, 2, {0, 1}},
    {"min_int_max64", INT32_MIN, 64, {0, 1}},
    {"minus1_max1", -1, 1, kFail},
    {"minus1_max0", -1, 0, kFail},
};

std::ostream &operator<<(std::ostream &os, const LengthCase &c) { return os << c.name; }

class NegativeLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(NegativeLength, SegmentsTheMarkAlone) {
    const LengthCase &c = GetParam();
    Tok t = build(kMAonly, -1);
    EXPECT_EQ(encode(t.get(), "abc", c.max, c.len), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, NegativeLength, ::testing::ValuesIn(kNegativeLengths),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Normalisation, seen through a vocabulary of one piece per byte value: the
// ids are then the bytes of the normalised text.
// ---------------------------------------------------------------------------

Tok byte_vocab() {
    Tok t(ov_unigram_new());
    for (int b = 0; b < 256; b++) {
        char piece[2] = {static_cast<char>(b), 0};
        ov_unigram_add_piece(t.get(), piece, -1);
    }
    return t;
}

// The normalised bytes, or "<fail>".
std::string normalised(const ov_unigram *t, const std::string &text) {
    Ids ids = encode(t, text, 9000);
    if (ids.empty()) return "<fail>";
    std::string s;
    for (size_t i = 0; i + 1 < ids.size(); i++) s += static_cast<char>(ids[i]);
    EXPECT_EQ(ids.back(), 1);
    return s;
}

struct NormCase {
    const char *name;
    std::string text;
    std::string want;
};

const NormCase kNormCases[] = {
    {"space_between", "a b", M + "a" + M + "b"},
    {"one_byte", "x", M + "x"},
    {"starts_with_mark", M + "x", M + "x"},
    {"mark_alone", M, M},
    {"two_marks", M + M, M + M},
    {"mark_then_space", M + " ", M + M},
    {"starts_with_space", " x", M + M + "x"},
    {"only_spaces", "  ", M + M + M},
    {"trailing_spaces", "a  ", M + "a" + M + M},
    {"two_bytes_of_mark", "\xE2\x96", M + "\xE2\x96"},
    {"one_byte_of_mark", "\xE2", M + "\xE2"},
    {"mark_later_kept", "a" + M, M + "a" + M},
    {"controls_unchanged", "\t\n\r\x01\x7F", M + "\t\n\r\x01\x7F"},
    {"high_bytes_unchanged", "\xFF\x80\xC3\xA9", M + "\xFF\x80\xC3\xA9"},
};

std::ostream &operator<<(std::ostream &os, const NormCase &c) { return os << c.name; }

class Normalise : public ::testing::TestWithParam<NormCase> {};

TEST_P(Normalise, Bytes) {
    Tok t = byte_vocab();
    EXPECT_EQ(normalised(t.get(), GetParam().text), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, Normalise, ::testing::ValuesIn(kNormCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The 8200-byte limit at its boundary.
struct LimitCase {
    const char *name;
    std::string text;
    int want_len; // normalised length, or -1
};

std::string spaces(int n) { return std::string(static_cast<size_t>(n), ' '); }
std::string as(int n) { return std::string(static_cast<size_t>(n), 'a'); }

const LimitCase kLimitCases[] = {
    {"plain_8197_fills_8200", as(8197), 8200},
    {"plain_8198_too_long", as(8198), -1},
    {"mark_prefixed_8200_fits", M + as(8197), 8200},
    {"mark_prefixed_8201_too_long", M + as(8198), -1},
    {"spaces_then_letter_fill", spaces(2732) + "a", 8200},
    {"letter_then_spaces_fill", "a" + spaces(2732), 8200},
    {"two_letters_then_spaces_too_long", "aa" + spaces(2732), -1},
    {"spaces_only_8199", spaces(2732), 8199},
    {"spaces_only_8202_too_long", spaces(2733), -1},
    {"far_too_long", as(100000), -1},
};

std::ostream &operator<<(std::ostream &os, const LimitCase &c) { return os << c.name; }

class Limit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Limit, NormalisedLength) {
    const LimitCase &c = GetParam();
    Tok t = byte_vocab();
    std::string got = normalised(t.get(), c.text);
    if (c.want_len < 0) {
        EXPECT_EQ(got, "<fail>");
    } else {
        EXPECT_EQ(static_cast<int>(got.size()), c.want_len);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Limit, ::testing::ValuesIn(kLimitCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The text need not end with a NUL: only len bytes are read.
TEST(EncodeInput, ReadsOnlyLenBytes) {
    Tok t = build({{M, -1}, {"a", -1}, {"b", -1}}, -1);
    const char text[] = {'a', 'b', 'b'};
    int32_t out[8];
    ASSERT_EQ(ov_unigram_encode(t.get(), text, 2, out, 8), 4);
    EXPECT_EQ(Ids(out, out + 4), (Ids{0, 1, 2, 1}));
}

TEST(EncodeInput, DoesNotChangeTheTokenizer) {
    Tok t = build({{M, -1}, {"a", -1}, {"", 0}}, 2);
    ov_unigram before = *t;
    std::vector<TrieNode> nodes(t->nodes, t->nodes + t->n_nodes);
    EXPECT_EQ(encode(t.get(), "a zz a", 64), (Ids{0, 1, 0, 2, 0, 1, 1}));
    EXPECT_EQ(std::memcmp(&before, t.get(), sizeof before), 0);
    EXPECT_EQ(std::memcmp(nodes.data(), t->nodes, nodes.size() * sizeof(TrieNode)), 0);
}

// ---------------------------------------------------------------------------
// Storage: creation, growth sizes, the trie's shape, duplicates.
// ---------------------------------------------------------------------------

TEST(Storage, NewTokenizer) {
    Tok t(ov_unigram_new());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->n_pieces, 0);
    EXPECT_EQ(t->cap_pieces, 0);
    EXPECT_EQ(t->piece_off, nullptr);
    EXPECT_EQ(t->scores, nullptr);
    EXPECT_EQ(t->unk_id, -1);
    EXPECT_EQ(t->min_score, 1e30);
    EXPECT_EQ(t->n_nodes, 1);
    EXPECT_EQ(t->cap_nodes, 8192);
    EXPECT_EQ(t->nodes[0].first_child, -1);
    EXPECT_EQ(t->nodes[0].next_sibling, -1);
    EXPECT_EQ(t->nodes[0].piece_id, -1);
    EXPECT_EQ(t->pool, nullptr);
    EXPECT_EQ(t->pool_len, 0);
    EXPECT_EQ(t->pool_cap, 0);
    EXPECT_EQ(t->oom, 0);
}

TEST(Storage, FirstPiecesAllocateArraysThenPool) {
    Tok t(ov_unigram_new());
    ov_unigram_add_piece(t.get(), "", -2);
    EXPECT_EQ(t->cap_pieces, 65536);
    EXPECT_EQ(t->pool, nullptr) << "an empty piece needs no pool";
    EXPECT_EQ(t->min_score, -2);
    ov_unigram_add_piece(t.get(), "ab", -1);
    EXPECT_EQ(t->pool_cap, 65536);
    EXPECT_EQ(t->pool_len, 3) << "the bytes and a NUL";
    EXPECT_STREQ(ov_unigram_piece(t.get(), 0), "");
    EXPECT_STREQ(ov_unigram_piece(t.get(), 1), "ab");
    EXPECT_EQ(t->scores[1], -1);
    EXPECT_EQ(t->min_score, -2);
}

TEST(Storage, NanScoreNeverLowersMin) {
    Tok t(ov_unigram_new());
    ov_unigram_add_piece(t.get(), "a", -3);
    ov_unigram_add_piece(t.get(), "b", std::nan(""));
    EXPECT_EQ(t->min_score, -3);
    EXPECT_TRUE(std::isnan(t->scores[1]));
}

TEST(Storage, PoolGrowsByDoublingUntilItFits) {
    Tok t(ov_unigram_new());
    ov_unigram_add_piece(t.get(), "ab", 0);
    ov_unigram_add_piece(t.get(), std::string(70000, 'x').c_str(), 0);
    EXPECT_EQ(t->pool_len, 70004);
    EXPECT_EQ(t->pool_cap, 131072);
    ov_unigram_add_piece(t.get(), std::string(200000, 'y').c_str(), 0);
    EXPECT_EQ(t->pool_len, 270005);
    EXPECT_EQ(t->pool_cap, 524288) << "2 x 131072 is still short, so doubled again";
}

TEST(Storage, NodesAndPiecesDouble) {
    Tok t(ov_unigram_new());
    ov_unigram_add_piece(t.get(), std::string(9000, 'a').c_str(), 0);
    EXPECT_EQ(t->n_nodes, 9001);
    EXPECT_EQ(t->cap_nodes, 16384);
    for (int i = 1; i <= 65536; i++) ov_unigram_add_piece(t.get(), "b", -i);
    EXPECT_EQ(t->n_pieces, 65537);
    EXPECT_EQ(t->cap_pieces, 131072);
    EXPECT_EQ(t->n_nodes, 9002);
    EXPECT_EQ(t->min_score, -65536);
}

TEST(Storage, ChildrenNewestFirstAndBytesFromPool) {
    Tok t(ov_unigram_new());
    ov_unigram_add_piece(t.get(), "ab", 0);
    ov_unigram_add_piece(t.get(), "c", 0);
    ov_unigram_add_piece(t.get(), "ad", 0);
    const TrieNode *n = t->nodes;
    int32_t c = n[0].first_child, a = n[c].next_sibling;
    EXPECT_EQ(t->pool[n[c].pool_off], 'c');
    EXPECT_EQ(n[c].piece_id, 1);
    EXPECT_EQ(t->pool[n[a].pool_off], 'a');
    EXPECT_EQ(n[a].next_sibling, -1);
    EXPECT_EQ(n[a].piece_id, -1);
    int32_t d = n[a].first_child, b = n[d].next_sibling;
    EXPECT_EQ(n[d].pool_off, 6) << "the byte of the copy made for \"ad\"";
    EXPECT_EQ(n[d].piece_id, 2);
    EXPECT_EQ(n[b].pool_off, 1);
    EXPECT_EQ(n[b].piece_id, 0);
    EXPECT_EQ(t->n_nodes, 5);
}

TEST(Storage, DuplicateTakesOverTheTrieEntry) {
    Tok t(ov_unigram_new());
    ov_unigram_add_piece(t.get(), "ab", -1);
    ov_unigram_add_piece(t.get(), "ab", -7);
    EXPECT_EQ(t->n_pieces, 2);
    EXPECT_EQ(t->n_nodes, 3) << "no new nodes";
    EXPECT_EQ(t->pool_len, 6) << "the bytes are appended a second time";
    EXPECT_STREQ(ov_unigram_piece(t.get(), 0), "ab");
    EXPECT_STREQ(ov_unigram_piece(t.get(), 1), "ab");
    EXPECT_EQ(t->scores[0], -1);
    EXPECT_EQ(t->scores[1], -7);
    int32_t a = t->nodes[0].first_child;
    EXPECT_EQ(t->nodes[t->nodes[a].first_child].piece_id, 1);
}

// Nodes with many children are searched through a side index; every child
// must be found at every list length, also after later insertions and with
// duplicates added once the index exists.
class ManyChildren : public ::testing::TestWithParam<int> {};

TEST_P(ManyChildren, EveryPieceFound) {
    const int count = GetParam();
    Vocab vocab = {{M, -1}};
    for (int i = 0; i < count; i++) vocab.push_back({"~" + std::string(1, char(33 + i)), -1});
    for (int i = 0; i < count; i++) vocab.push_back({std::string(1, char(33 + i)), -1});
    for (int i = 0; i < count; i += 3) vocab.push_back({"~" + std::string(1, char(33 + i)), -1});
    Tok t = build(vocab, -1);
    for (int i = 0; i < count; i++) {
        std::string piece = "~" + std::string(1, char(33 + i));
        int32_t want = 0;
        for (size_t id = 0; id < vocab.size(); id++)
            if (vocab[id].text == piece) want = static_cast<int32_t>(id);
        // "~" alone is no piece: the only cover of q? is the two-byte piece.
        EXPECT_EQ(encode(t.get(), piece, 64), (Ids{0, want, 1})) << piece;
        std::string single(1, char(33 + i));
        EXPECT_EQ(encode(t.get(), single, 64), (Ids{0, 1 + count + i, 1})) << single;
    }
    EXPECT_EQ(encode(t.get(), "~~", 64), Ids{}) << "no piece spells the second ~ alone";
}

INSTANTIATE_TEST_SUITE_P(Counts, ManyChildren, ::testing::Values(1, 7, 8, 9, 20, 90),
                         [](const auto &info) { return "children_" + std::to_string(info.param); });

TEST(Storage, SetUnkStoresAnyId) {
    Tok t(ov_unigram_new());
    for (int32_t id : {5, -1, INT32_MAX, INT32_MIN, 0}) {
        ov_unigram_set_unk(t.get(), id);
        EXPECT_EQ(t->unk_id, id);
    }
}

TEST(Storage, FreeNullDoesNothing) { ov_unigram_free(nullptr); }

// ---------------------------------------------------------------------------
// Running out of room: the tokenizer marks itself unusable and the encoder
// refuses it; nothing crashes.
// ---------------------------------------------------------------------------

TEST(OutOfMemory, MarkedTokenizerIsRefused) {
    Tok t = build(kMAonly, -1);
    ASSERT_EQ(encode(t.get(), "a", 64), (Ids{0, 1, 1}));
    t->oom = 1;
    EXPECT_EQ(encode(t.get(), "a", 64), kFail);
    EXPECT_EQ(encode(t.get(), "", 64), kFail);
    ov_unigram_add_piece(t.get(), "b", 0);
    EXPECT_EQ(t->n_pieces, 2) << "no pieces are added once marked";
}

TEST(OutOfMemory, PieceCapacityPastInt32) {
    Tok t = build(kMAonly, -1);
    int32_t saved_n = t->n_pieces, saved_cap = t->cap_pieces;
    t->n_pieces = t->cap_pieces = (INT32_MAX / 2) + 1; // doubling would overflow
    ov_unigram_add_piece(t.get(), "b", 0);
    EXPECT_EQ(t->oom, 1);
    EXPECT_EQ(t->n_pieces, (INT32_MAX / 2) + 1);
    t->n_pieces = saved_n;
    t->cap_pieces = saved_cap;
}

TEST(OutOfMemory, PoolPastInt32) {
    Tok t = build(kMAonly, -1);
    int32_t saved_len = t->pool_len;
    t->pool_len = INT32_MAX - 1;
    ov_unigram_add_piece(t.get(), "bcd", 0);
    EXPECT_EQ(t->oom, 1);
    t->pool_len = saved_len;
    EXPECT_EQ(encode(t.get(), "a", 64), kFail);
}

TEST(OutOfMemory, NullArgumentsAreRefused) {
    Tok t = build(kMAonly, -1);
    int32_t out[4];
    EXPECT_EQ(ov_unigram_encode(nullptr, "a", 1, out, 4), -1);
    EXPECT_EQ(ov_unigram_encode(t.get(), nullptr, 1, out, 4), -1);
    EXPECT_EQ(ov_unigram_encode(t.get(), "a", 1, nullptr, 4), -1);
    EXPECT_EQ(ov_unigram_encode(t.get(), nullptr, 0, out, 4), 1);
}

} // namespace
