/* Private to the library: the Unigram tokenizer, and the two helpers of the
 * core that its vocabulary step shares. Nothing here is exported. */
#ifndef OVTUNE_UNIGRAM_H
#define OVTUNE_UNIGRAM_H

#include <stddef.h>
#include <stdint.h>

struct TrieNode {
    int32_t first_child;  /* newest child, -1 for none */
    int32_t next_sibling; /* next older sibling, -1 for none */
    int32_t pool_off;     /* offset in pool of the byte this node stands for */
    int32_t piece_id;     /* piece ending here, -1 for none */
};

struct ov_unigram {
    int32_t *piece_off; /* per piece: offset in pool of its NUL-ended bytes, -1 for "" */
    double *scores;
    int32_t n_pieces;
    int32_t cap_pieces;
    int32_t unk_id;
    double min_score;
    TrieNode *nodes;
    int32_t n_nodes;
    int32_t cap_nodes;
    unsigned char *pool;
    int32_t pool_len;
    int32_t pool_cap;
    int32_t oom; /* set once an allocation failed; the object is then unusable */
};

/* A new empty tokenizer, or null when memory runs out. Tokenizers come only
 * from here: the object heads a larger allocation private to the tokenizer. */
ov_unigram *ov_unigram_new(void);
/* Appends a piece; it receives id n_pieces. On allocation failure sets t->oom. */
void ov_unigram_add_piece(ov_unigram *t, const char *piece, double score);
/* The text of piece id, which must be below n_pieces; valid until the next add. */
const char *ov_unigram_piece(const ov_unigram *t, int32_t id);
void ov_unigram_set_unk(ov_unigram *t, int32_t id);
/* Writes at most max ids into out, the closing 1 included; returns the count or -1. */
int32_t ov_unigram_encode(const ov_unigram *t, const char *text, int32_t len, int32_t *out, int32_t max);
void ov_unigram_free(ov_unigram *t);
int32_t trie_new_node(ov_unigram *t);

/* The vocabulary step of loading: reads "<dir>/tokenizer.json" into a new
 * tokenizer. path is the caller's path buffer of path_cap bytes. Returns the
 * tokenizer, or null with the last-error text set. */
ov_unigram *ov_unigram_load_vocab(const char *dir, char *path, size_t path_cap);

/* Joins "dir/file" into buf; false, with the last-error text set, when it
 * does not fit in cap bytes. */
bool join_path(char *buf, size_t cap, const char *dir, const char *file);
/* A regular file's bytes, followed by YYJSON_PADDING_SIZE zero bytes; null,
 * with the last-error text set, for anything else or on failure. */
/* Shared with the core, which defines them. */
void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void *read_file(const char *path, uint64_t *len);

#endif
