// ovtune's reader of the small weights file, "ovtune_small.bin": the magic,
// then each block of the contract as its count and its floats, read straight
// into the block's own array and checked before what it describes.
//
//   reading    weights_cut, read_weight_blocks, load_small_weights
//   release    free_small_weights

#include "ovtune_weights.h"
#include "ovtune_util.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

using namespace ov_contract;

namespace {

// A read of the weights that gave fewer bytes than asked for: the end of the
// file, or a read error.
int weights_cut(const char *path, ssize_t got) {
    if (got < 0)
        set_err("cannot read %s", path);
    else
        set_err("%s: truncated", path);
    return -1;
}

// The header and each count are read and checked before what they describe,
// and each block goes straight into its array: nothing past the last block
// is read, so a huge file costs no more than a valid one.
int read_weight_blocks(int fd, const char *path, SmallWeights *w) {
    unsigned char head[kWeightsHeaderBytes];
    const ssize_t got = read_full(fd, head, sizeof head);
    if (got < 0) return weights_cut(path, got);
    if (got != static_cast<ssize_t>(sizeof head) ||
        memcmp(head, kWeightsMagic, sizeof kWeightsMagic) != 0) {
        set_err("%s: bad magic", path);
        return -1;
    }
    for (int i = 0; i < kWeightBlockCount; i++) {
        const WeightBlockSpec &b = kWeightBlocks[i];
        float *&dest = w->block[i];
        uint32_t count = 0;
        ssize_t n = read_full(fd, &count, 4);
        if (n != 4) return weights_cut(path, n);
        if (count != b.count) {
            set_err("%s: %s count %u != %u", path, b.name, count, b.count);
            return -1;
        }
        const size_t bytes = sizeof(float) * b.count;
        dest = static_cast<float *>(malloc(bytes));
        if (!dest) {
            set_err("%s: out of memory for %s (%u floats)", path, b.name, b.count);
            return -1;
        }
        n = read_full(fd, dest, bytes);
        if (n != static_cast<ssize_t>(bytes)) return weights_cut(path, n);
    }
    return 0;
}

}  // namespace

int load_small_weights(const char *dir, char *path, SmallWeights *w) {
    if (!join_path(path, kPathCap, dir, kSmallWeightsFile)) return -1;
    const int fd = open_regular(path, nullptr);
    if (fd < 0) return -1;
    const int rc = read_weight_blocks(fd, path, w);
    close(fd);
    return rc;
}

void free_small_weights(SmallWeights *w) {
    for (float *&block : w->block) {
        free(block);
        block = nullptr;
    }
}
