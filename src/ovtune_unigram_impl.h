// Private to the tokenizer and its white-box tests: the tokenizer's layout and
// the calls that build one piece by piece.
#ifndef OVTUNE_UNIGRAM_IMPL_H
#define OVTUNE_UNIGRAM_IMPL_H

#include "ovtune_unigram.h"

struct TrieNode {
    int32_t first_child;  // newest child, -1 for none
    int32_t next_sibling; // next older sibling, -1 for none
    int32_t pool_off;     // offset in pool of the byte this node stands for
    int32_t piece_id;     // piece ending here, -1 for none
};

// A node with many children also gets a row that finds a child by its byte
// in two steps (high nibble, then low nibble), because scanning the long
// sibling lists (the root's, the mark's) at every position is slow: a
// vocabulary lists its most frequent pieces first, so their nodes sit at the
// far, oldest end of those lists. A row is a block of 16 slots naming, per
// high nibble, a block of 16 child indices, made only for the nibbles its
// children use: about 200 bytes a row instead of 1 KiB for a flat one of 256.
// Rows are built from and kept in step with the sibling lists, so the trie
// and every result are the same as without them.
struct ov_unigram {
    int32_t *piece_off; // per piece: offset in pool of its NUL-ended bytes, -1 for ""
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
    int32_t oom;      // set once an allocation failed; the object is then unusable
    int32_t *wide;    // per node slot: its row's block, or -1 - its number of children
    int32_t *blocks;  // 16 slots each: a row's blocks, -1 for none, or child indices, -1 for none
    int32_t n_blocks;
    int32_t cap_blocks;
};

// A new empty tokenizer, or null when memory runs out.
ov_unigram *ov_unigram_new(void);
// Appends a piece; it receives id n_pieces. On allocation failure sets t->oom.
void ov_unigram_add_piece(ov_unigram *t, const char *piece, double score);
// The text of piece id, which must be below n_pieces; valid until the next add.
const char *ov_unigram_piece(const ov_unigram *t, int32_t id);
void ov_unigram_set_unk(ov_unigram *t, int32_t id);
int32_t trie_new_node(ov_unigram *t);

#endif
