// Small helpers shared by the tokenizer suites.
#ifndef OVTUNE_TESTS_UNIGRAM_HELPERS_H
#define OVTUNE_TESTS_UNIGRAM_HELPERS_H

#include <memory>
#include <string>
#include <vector>

#include "ovtune_unigram_impl.h"

namespace unigram_test {

// The word-boundary mark, U+2581.
inline const std::string M = "\xE2\x96\x81";

struct Piece {
    std::string text;
    double score;
};
using Vocab = std::vector<Piece>;

struct TokDeleter {
    void operator()(ov_unigram *t) const { ov_unigram_free(t); }
};
using Tok = std::unique_ptr<ov_unigram, TokDeleter>;

inline Tok build(const Vocab &vocab, int32_t unk) {
    Tok t(ov_unigram_new());
    for (const Piece &p : vocab) ov_unigram_add_piece(t.get(), p.text.c_str(), p.score);
    ov_unigram_set_unk(t.get(), unk);
    return t;
}

// The ids written, or an empty vector when encoding gives -1. The array is
// larger than max and filled with a sentinel to catch writes past max.
inline std::vector<int32_t> encode(const ov_unigram *t, const std::string &text, int32_t max,
                                   int32_t len) {
    constexpr int32_t kSentinel = 0x5A5A5A5A;
    std::vector<int32_t> out(static_cast<size_t>(max > 0 ? max : 0) + 16, kSentinel);
    int32_t rc = ov_unigram_encode(t, text.data(), len, out.data(), max);
    for (size_t i = static_cast<size_t>(max > 0 ? max : 0); i < out.size(); i++)
        if (out[i] != kSentinel) return {-999}; // wrote past max
    if (rc < 0) return {};
    out.resize(static_cast<size_t>(rc));
    return out;
}

inline std::vector<int32_t> encode(const ov_unigram *t, const std::string &text, int32_t max) {
    return encode(t, text, max, static_cast<int32_t>(text.size()));
}

} // namespace unigram_test

#endif
