// Private to the library: the Unigram tokenizer as the core uses it. The
// object is opaque here; its layout is in ovtune_unigram_impl.h, for the
// tokenizer and its white-box tests. Nothing here is exported.
#ifndef OVTUNE_UNIGRAM_H
#define OVTUNE_UNIGRAM_H

#include <cstddef>
#include <cstdint>

struct ov_unigram;

// The vocabulary step of loading: reads "<dir>/tokenizer.json" into a new
// tokenizer. path is the caller's path buffer of path_cap bytes. Returns the
// tokenizer, or null with the last-error text set.
ov_unigram *ov_unigram_load_vocab(const char *dir, char *path, size_t path_cap);
// Writes at most max ids into out, the closing 1 included; returns the count or -1.
int32_t ov_unigram_encode(const ov_unigram *t, const char *text, int32_t len, int32_t *out, int32_t max);
void ov_unigram_free(ov_unigram *t);

#endif
