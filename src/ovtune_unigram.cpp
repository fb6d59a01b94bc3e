// The Unigram tokenizer: a byte trie over the vocabulary, a best-total
// lattice per call, and the reader of "tokenizer.json".
//
//   growth        grow_cap, grow_array, grow_pieces, reserve_pieces, pool_append
//   trie          find_child; the wide nodes' rows (new_block, row_set, make_row);
//                 link_child, trie_insert
//   encoding      char_len, normalise; the lattice (lattice_init, offer, back_trace)
//   vocabulary    store_piece, index_piece, add_entry, read_unk_id, read_pieces,
//                 index_pieces
//   entry points  trie_new_node, ov_unigram_new, ov_unigram_add_piece,
//                 ov_unigram_piece, ov_unigram_set_unk, ov_unigram_encode,
//                 ov_unigram_free, ov_unigram_load_vocab
#include "ovtune_contract.h"
#include "ovtune_unigram_impl.h"
#include "ovtune_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <yyjson.h>

namespace {

constexpr int32_t kFirstNodeCap = 8192;
constexpr int32_t kFirstPieceCap = 65536;
constexpr int32_t kFirstPoolCap = 65536;
constexpr int32_t kNormCap = 8200;
constexpr int32_t kEndId = 1;
constexpr double kUnkPenalty = 10.0;
constexpr double kUnreached = -1e30;
constexpr unsigned char kMark[3] = {0xE2, 0x96, 0x81}; // U+2581
constexpr int32_t kWideChildren = 8;
constexpr int32_t kFirstBlockCap = 64;
constexpr int32_t kSlots = 16; // a row block: one slot per nibble value

// Doubling capacities stay in int32; past that the tokenizer reports oom.
bool grow_cap(int32_t cap, int32_t first, int64_t need, int32_t *out) {
    int64_t c = cap == 0 ? first : 2 * static_cast<int64_t>(cap);
    while (c < need) c *= 2;
    if (c > INT32_MAX) return false;
    *out = static_cast<int32_t>(c);
    return true;
}

// realloc that keeps the old block on failure.
template <typename T> bool grow_array(T **arr, size_t count) {
    void *p = realloc(*arr, count * sizeof(T));
    if (!p) return false;
    *arr = static_cast<T *>(p);
    return true;
}

bool grow_pieces(ov_unigram *t) {
    int32_t cap;
    if (!grow_cap(t->cap_pieces, kFirstPieceCap, t->n_pieces + 1LL, &cap)) return false;
    // Both arrays must reach cap before cap_pieces says so.
    if (!grow_array(&t->piece_off, static_cast<size_t>(cap)) ||
        !grow_array(&t->scores, static_cast<size_t>(cap)))
        return false;
    t->cap_pieces = cap;
    return true;
}

// Room for exactly n pieces, when their number is known before they come.
bool reserve_pieces(ov_unigram *t, size_t n) {
    if (n <= static_cast<size_t>(t->cap_pieces)) return true;
    if (n > INT32_MAX || !grow_array(&t->piece_off, n) || !grow_array(&t->scores, n)) return false;
    t->cap_pieces = static_cast<int32_t>(n);
    return true;
}

// Appends len bytes to the pool; returns their offset, or -1.
int32_t pool_append(ov_unigram *t, const char *bytes, int32_t len) {
    int64_t need = static_cast<int64_t>(t->pool_len) + len;
    if (need > t->pool_cap) {
        int32_t cap;
        if (!grow_cap(t->pool_cap, kFirstPoolCap, need, &cap) ||
            !grow_array(&t->pool, static_cast<size_t>(cap)))
            return -1;
        t->pool_cap = cap;
    }
    int32_t base = t->pool_len;
    memcpy(t->pool + base, bytes, static_cast<size_t>(len));
    t->pool_len += len;
    return base;
}

int32_t find_child(const ov_unigram *t, int32_t node, unsigned char byte) {
    int32_t row = t->wide[node];
    if (row >= 0) {
        int32_t block = t->blocks[static_cast<size_t>(row) * kSlots + (byte >> 4)];
        return block < 0 ? -1 : t->blocks[static_cast<size_t>(block) * kSlots + (byte & 15)];
    }
    for (int32_t c = t->nodes[node].first_child; c >= 0; c = t->nodes[c].next_sibling)
        if (t->pool[t->nodes[c].pool_off] == byte) return c;
    return -1;
}

// A new block of kSlots empty slots; its index, or -1 when memory runs out.
int32_t new_block(ov_unigram *t) {
    if (t->n_blocks == t->cap_blocks) {
        int32_t cap;
        if (!grow_cap(t->cap_blocks, kFirstBlockCap, t->n_blocks + 1LL, &cap) ||
            !grow_array(&t->blocks, static_cast<size_t>(cap) * kSlots))
            return -1;
        t->cap_blocks = cap;
    }
    memset(t->blocks + static_cast<size_t>(t->n_blocks) * kSlots, 0xFF, kSlots * sizeof(int32_t));
    return t->n_blocks++;
}

// Enters child under its byte in the row whose first block is row.
bool row_set(ov_unigram *t, int32_t row, unsigned char byte, int32_t child) {
    int32_t block = t->blocks[static_cast<size_t>(row) * kSlots + (byte >> 4)];
    if (block < 0) {
        block = new_block(t);
        if (block < 0) return false;
        t->blocks[static_cast<size_t>(row) * kSlots + (byte >> 4)] = block;
    }
    t->blocks[static_cast<size_t>(block) * kSlots + (byte & 15)] = child;
    return true;
}

// Gives a node that has just become wide its row, from its sibling list.
bool make_row(ov_unigram *t, int32_t node) {
    int32_t row = new_block(t);
    if (row < 0) return false;
    for (int32_t c = t->nodes[node].first_child; c >= 0; c = t->nodes[c].next_sibling)
        if (!row_set(t, row, t->pool[t->nodes[c].pool_off], c)) return false;
    t->wide[node] = row;
    return true;
}

// Makes child, standing for pool[off], the newest child of parent.
bool link_child(ov_unigram *t, int32_t parent, int32_t child, int32_t off) {
    t->nodes[child].pool_off = off;
    t->nodes[child].next_sibling = t->nodes[parent].first_child;
    t->nodes[parent].first_child = child;
    int32_t &wide = t->wide[parent];
    if (wide >= 0) return row_set(t, wide, t->pool[off], child);
    return --wide > -1 - kWideChildren || make_row(t, parent);
}

// Walks the piece's bytes from the root, making missing nodes; returns the
// last node, or -1 when memory runs out.
int32_t trie_insert(ov_unigram *t, int32_t base, int32_t len) {
    int32_t cur = 0;
    for (int32_t i = 0; i < len; i++) {
        int32_t next = find_child(t, cur, t->pool[base + i]);
        if (next < 0) {
            next = trie_new_node(t);
            if (next < 0 || !link_child(t, cur, next, base + i)) return -1;
        }
        cur = next;
    }
    return cur;
}

// Byte length of the character that starts with b; anything that is not a
// two- or three-byte lead, stray continuation bytes included, counts as 4.
int32_t char_len(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    return 4;
}

// Spaces become the mark, and a mark goes in front unless the text already
// starts with one. Returns the normalised length, or -1 if over kNormCap.
int32_t normalise(const unsigned char *text, int32_t len, unsigned char *buf) {
    int32_t n = 0;
    if (!(len >= 3 && memcmp(text, kMark, 3) == 0)) {
        memcpy(buf, kMark, 3);
        n = 3;
    }
    for (int32_t i = 0; i < len; i++) {
        if (text[i] == ' ') {
            if (n > kNormCap - 3) return -1;
            memcpy(buf + n, kMark, 3);
            n += 3;
        } else {
            if (n >= kNormCap) return -1;
            buf[n++] = text[i];
        }
    }
    return n;
}

struct Lattice {
    double *best_score;
    int32_t *prev_pos;
    int32_t *best_piece;
    void *block;
};

bool lattice_init(Lattice *l, int32_t n) {
    size_t entries = static_cast<size_t>(n) + 1;
    // One block: the doubles first keep every array aligned.
    l->block = malloc(entries * (sizeof(double) + 2 * sizeof(int32_t)));
    if (!l->block) return false;
    l->best_score = static_cast<double *>(l->block);
    l->prev_pos = reinterpret_cast<int32_t *>(l->best_score + entries);
    l->best_piece = l->prev_pos + entries;
    for (size_t i = 0; i < entries; i++) l->best_score[i] = kUnreached;
    memset(l->prev_pos, 0xFF, entries * sizeof(int32_t));
    memset(l->best_piece, 0xFF, entries * sizeof(int32_t));
    l->best_score[0] = 0;
    l->prev_pos[0] = 0;
    return true;
}

// An equal total never displaces the candidate already there.
void offer(Lattice *l, int32_t end, int32_t start, int32_t piece, double total) {
    if (l->prev_pos[end] < 0 || total > l->best_score[end]) {
        l->best_score[end] = total;
        l->prev_pos[end] = start;
        l->best_piece[end] = piece;
    }
}

// Offers every piece that starts at j, then the unknown fallback when no
// piece is exactly the character at j.
void offer_from(const ov_unigram *t, Lattice *l, const unsigned char *buf, int32_t n, int32_t j,
                double unk_score) {
    int32_t clen = char_len(buf[j]);
    if (clen > n - j) clen = n - j;
    bool covered = false;
    int32_t node = find_child(t, 0, buf[j]);
    for (int32_t k = 1; node >= 0; k++) {
        int32_t p = t->nodes[node].piece_id;
        if (p >= 0) {
            offer(l, j + k, j, p, l->best_score[j] + t->scores[p]);
            if (k == clen) covered = true;
        }
        if (k == n - j) break;
        node = find_child(t, node, buf[j + k]);
    }
    if (!covered && t->unk_id >= 0) offer(l, j + clen, j, t->unk_id, l->best_score[j] + unk_score);
}

// Writes the best path's ids into out in text order, one id per run of
// unknowns, and closes with the end id. Returns the count, or -1.
int32_t back_trace(const ov_unigram *t, const Lattice *l, int32_t n, int32_t *out, int32_t max) {
    int32_t count = 0;
    bool last_unk = false;
    for (int32_t pos = n;;) {
        int32_t id = l->best_piece[pos];
        if (!(id == t->unk_id && last_unk)) {
            if (count >= max - 1) return -1;
            out[count++] = id;
            last_unk = id == t->unk_id;
        }
        if (l->prev_pos[pos] <= 0) break;
        pos = l->prev_pos[pos];
    }
    for (int32_t i = 0, k = count - 1; i < k; i++, k--) {
        int32_t tmp = out[i];
        out[i] = out[k];
        out[k] = tmp;
    }
    out[count] = kEndId;
    return count + 1;
}

// Reads a vocabulary entry [piece, score]; anything malformed gives "" and
// a score of 0 where the score is not a number.
// Gives the piece the next id, with its score and its text: its bytes in
// the pool, which the trie uses too, and a NUL, so no copy of its own. False
// when memory runs out.
bool store_piece(ov_unigram *t, const char *piece, double score) {
    size_t slen = strlen(piece);
    if (slen >= INT32_MAX || (t->n_pieces == t->cap_pieces && !grow_pieces(t))) return false;
    int32_t base = -1;
    if (slen > 0) {
        base = pool_append(t, piece, static_cast<int32_t>(slen) + 1);
        if (base < 0) return false;
    }
    int32_t id = t->n_pieces++;
    t->piece_off[id] = base;
    t->scores[id] = score;
    if (score < t->min_score) t->min_score = score;
    return true;
}

// Enters a stored piece into the trie; false when memory runs out.
bool index_piece(ov_unigram *t, int32_t id) {
    int32_t base = t->piece_off[id];
    if (base < 0) {
        t->nodes[0].piece_id = id;
        return true;
    }
    int32_t len = static_cast<int32_t>(strlen(reinterpret_cast<const char *>(t->pool + base)));
    int32_t node = trie_insert(t, base, len);
    if (node < 0) return false;
    t->nodes[node].piece_id = id;
    return true;
}

bool add_entry(ov_unigram *t, yyjson_val *entry) {
    const char *piece = "";
    double score = 0;
    yyjson_val *first = yyjson_arr_get(entry, 0);
    if (yyjson_is_str(first)) piece = yyjson_get_str(first);
    yyjson_val *second = yyjson_arr_get(entry, 1);
    if (yyjson_is_num(second)) score = yyjson_get_num(second);
    return store_piece(t, piece, score);
}

// The id as the file gives it, truncated toward zero; a value that names no
// int32 id (out of range, or not finite) turns the fallback off.
int32_t read_unk_id(yyjson_val *v) {
    if (!yyjson_is_num(v)) return 0;
    double d = yyjson_get_num(v);
    if (!(d > -2147483649.0 && d < 2147483648.0)) return -1;
    return static_cast<int32_t>(d);
}

// A tokenizer holding the pieces and the unknown id of "model", its trie not
// built yet; null when memory runs out.
ov_unigram *read_pieces(yyjson_val *model) {
    ov_unigram *t = ov_unigram_new();
    if (!t) return nullptr;
    yyjson_val *vocab = yyjson_obj_get(model, "vocab");
    bool ok = true;
    if (yyjson_is_arr(vocab)) {
        ok = reserve_pieces(t, yyjson_arr_size(vocab));
        size_t i, n;
        yyjson_val *entry;
        yyjson_arr_foreach(vocab, i, n, entry) {
            if (!ok) break;
            ok = add_entry(t, entry);
        }
    }
    if (!ok) {
        ov_unigram_free(t);
        return nullptr;
    }
    ov_unigram_set_unk(t, read_unk_id(yyjson_obj_get(model, "unk_id")));
    return t;
}

// Builds the trie over the stored pieces in id order, as adding them one by
// one would; false when memory runs out.
bool index_pieces(ov_unigram *t) {
    for (int32_t id = 0; id < t->n_pieces; id++)
        if (!index_piece(t, id)) {
            t->oom = 1;
            return false;
        }
    return true;
}

}  // namespace

int32_t trie_new_node(ov_unigram *t) {
    if (t->n_nodes == t->cap_nodes) {
        int32_t cap;
        if (!grow_cap(t->cap_nodes, kFirstNodeCap, t->n_nodes + 1LL, &cap) ||
            !grow_array(&t->nodes, static_cast<size_t>(cap)) ||
            !grow_array(&t->wide, static_cast<size_t>(cap))) {
            t->oom = 1;
            return -1;
        }
        t->cap_nodes = cap;
    }
    int32_t idx = t->n_nodes++;
    t->nodes[idx] = TrieNode{-1, -1, 0, -1};
    t->wide[idx] = -1;
    return idx;
}

ov_unigram *ov_unigram_new(void) {
    ov_unigram *t = static_cast<ov_unigram *>(calloc(1, sizeof(ov_unigram)));
    if (!t) return nullptr;
    t->unk_id = -1;
    t->min_score = 1e30;
    if (trie_new_node(t) < 0) {
        ov_unigram_free(t);
        return nullptr;
    }
    return t;
}

void ov_unigram_add_piece(ov_unigram *t, const char *piece, double score) {
    if (!t || t->oom) return;
    if (!store_piece(t, piece, score) || !index_piece(t, t->n_pieces - 1)) t->oom = 1;
}

const char *ov_unigram_piece(const ov_unigram *t, int32_t id) {
    int32_t off = t->piece_off[id];
    return off < 0 ? "" : reinterpret_cast<const char *>(t->pool + off);
}

void ov_unigram_set_unk(ov_unigram *t, int32_t id) {
    if (t) t->unk_id = id;
}

int32_t ov_unigram_encode(const ov_unigram *t, const char *text, int32_t len, int32_t *out,
                          int32_t max) {
    if (!t || t->oom || !out || (len > 0 && !text)) return -1;
    if (len == 0) {
        if (max <= 0) return -1;
        out[0] = kEndId;
        return 1;
    }
    if (max <= 1) return -1;

    unsigned char buf[kNormCap];
    int32_t n = normalise(reinterpret_cast<const unsigned char *>(text), len < 0 ? 0 : len, buf);
    if (n < 0) return -1;

    Lattice l;
    if (!lattice_init(&l, n)) return -1;
    double unk_score = t->min_score - kUnkPenalty;
    for (int32_t j = 0; j < n; j++)
        if (l.prev_pos[j] >= 0) offer_from(t, &l, buf, n, j, unk_score);
    int32_t result = l.prev_pos[n] < 0 ? -1 : back_trace(t, &l, n, out, max);
    free(l.block);
    return result;
}

void ov_unigram_free(ov_unigram *t) {
    if (!t) return;
    free(t->piece_off);
    free(t->scores);
    free(t->nodes);
    free(t->pool);
    free(t->wide);
    free(t->blocks);
    free(t);
}

ov_unigram *ov_unigram_load_vocab(const char *dir, char *path, size_t path_cap) {
    if (!join_path(path, path_cap, dir, ov_contract::kTokenizerFile)) return nullptr;
    uint64_t len = 0;
    char *data = static_cast<char *>(read_file(path, &len));
    if (!data) return nullptr;
    // In place: the document's strings stay in the file buffer, which
    // read_file pads for it, instead of in a copy of the whole text.
    yyjson_read_err err;
    yyjson_doc *doc =
        yyjson_read_opts(data, static_cast<size_t>(len), YYJSON_READ_INSITU, nullptr, &err);
    if (!doc) {
        if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
            set_err("%s: out of memory", path);
        else
            set_err("%s: JSON parse error", path);
        free(data);
        return nullptr;
    }
    ov_unigram *t = nullptr;
    bool oom = false;
    yyjson_val *model = yyjson_obj_get(yyjson_doc_get_root(doc), "model");
    if (!yyjson_is_obj(model) || !yyjson_obj_get(model, "vocab"))
        set_err("%s: missing model.vocab", path);
    else
        oom = !(t = read_pieces(model));
    // Once the pieces are copied, the document and the file go before the
    // trie is built: the three together made the peak of a load.
    yyjson_doc_free(doc);
    free(data);
    if (t && !index_pieces(t)) {
        ov_unigram_free(t);
        t = nullptr;
        oom = true;
    }
    if (oom) set_err("%s: out of memory", path);
    return t;
}
