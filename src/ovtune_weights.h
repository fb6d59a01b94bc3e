// Private to the library: the small weights (ovtune_weights.cpp), which the
// core loads and the pipeline's dense layers read. Nothing here is exported.
#ifndef OVTUNE_WEIGHTS_H
#define OVTUNE_WEIGHTS_H

#include "ovtune_contract.h"

// The small weights, one array per block of the contract.
struct SmallWeights {
    float *block[ov_contract::kWeightBlockCount];
};

// Reads "<dir>/ovtune_small.bin" into w, using the caller's path buffer of
// kPathCap bytes; 0, or -1 with the error set and what was read left in w.
int load_small_weights(const char *dir, char *path, SmallWeights *w);
void free_small_weights(SmallWeights *w);

#endif
