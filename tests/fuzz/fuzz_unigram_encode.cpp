// Fuzzes ov_unigram_encode on a fixed vocabulary. Input: two bytes of max
// (little-endian int16, so negative and tiny bounds occur), one byte of
// options (unknown id, negative length), then the text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ovtune_unigram_impl.h"

namespace {

struct Entry {
    const char *piece;
    double score;
};

// Pieces chosen to reach every rule: the mark, pieces with and without it,
// multi-byte characters, a duplicate, empty pieces, a stray-byte piece.
const Entry kVocab[] = {
    {"", 0},          {"", 0},           {"", 0},           {"\xE2\x96\x81", -3},
    {"a", -4},        {"b", -5},         {"\xE2\x96\x81" "a", -3.5},
    {"ab", -6},       {"abc", -6.5},     {"c", -5},         {"\xC3\xA9", -7},
    {"\xC3", -8},     {"\xE2\x96", -9},  {"\xE6\x97\xA5", -6}, {"\x80" "bbb", -2},
    {"a", -4.5},      {"\xF0\x9F\x8E\xB5", -5}, {"\t", -6}, {"\xE2\x96\x81\xE2\x96\x81", -4},
    {"", -20},        {".", -3},         {"0", -4},         {"00", -4.5},
};
constexpr int32_t kPieces = sizeof kVocab / sizeof kVocab[0];
const int32_t kUnkChoices[4] = {-1, 2, 4, 1000000};

ov_unigram *g_tok[4];

ov_unigram *tokenizer(int which) {
    if (!g_tok[which]) {
        ov_unigram *t = ov_unigram_new();
        for (const Entry &e : kVocab) ov_unigram_add_piece(t, e.piece, e.score);
        ov_unigram_set_unk(t, kUnkChoices[which]);
        g_tok[which] = t;
    }
    return g_tok[which];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    int16_t max16;
    memcpy(&max16, data, 2);
    int32_t max = max16;
    uint8_t opts = data[2];
    const char *text = reinterpret_cast<const char *>(data + 3);
    int32_t len = static_cast<int32_t>(size - 3);
    if (opts & 0x80) len = -1 - (opts & 0x0F);
    const ov_unigram *t = tokenizer(opts & 3);

    // Exactly max slots, so any write past the bound is caught.
    size_t slots = max > 0 ? static_cast<size_t>(max) : 1;
    int32_t *out = static_cast<int32_t *>(malloc(slots * sizeof(int32_t)));
    int32_t n = ov_unigram_encode(t, text, len, out, max);
    if (n != -1) {
        if (n < 1 || n > max || out[n - 1] != 1) abort();
        for (int32_t i = 0; i + 1 < n; i++)
            if (out[i] != t->unk_id && (out[i] < 0 || out[i] >= kPieces || !*kVocab[out[i]].piece))
                abort();
    }
    free(out);
    return 0;
}
