// Fuzzes the small-weights reader: the input is written as ovtune_small.bin
// into a model directory and loaded through the public interface, on the
// stand-in runtime so that each run costs microseconds. Beyond the sanitizers,
// the outcome is checked against the file format: a load succeeds exactly when
// the five blocks are there with their fixed counts, and each failure names
// the file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fixtures.h"
#include "ovtune.h"

namespace {

ovt::ModelDir *g_dir;
size_t g_loads;

bool well_formed(const uint8_t *data, size_t size) {
    if (size < ov_contract::kWeightsHeaderBytes || memcmp(data, ov_contract::kWeightsMagic, 4) != 0)
        return false;
    size_t pos = ov_contract::kWeightsHeaderBytes;
    for (const auto &block : ovt::kWeightBlocks) {
        uint32_t count;
        if (size - pos < 4) return false;
        memcpy(&count, data + pos, 4);
        pos += 4;
        if (count != block.count || size - pos < 4ull * count) return false;
        pos += 4ull * count;
    }
    return true;
}

}  // namespace

// OVTUNE_FUZZ_MUST_LOAD: the inputs must reach a successful load at least
// once, or the fuzzer never gets past the reader's first refusals.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (getenv("OVTUNE_FUZZ_MUST_LOAD"))
        atexit([] {  // runs last, after the directory is gone
            if (g_loads) return;
            fputs("no input loaded\n", stderr);
            _Exit(1);
        });
    g_dir = new ovt::ModelDir();
    atexit([] { delete g_dir; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = g_dir->file("ovtune_small.bin").string();
    ovt::write_bytes(path, ovt::Bytes(data, data + size));
    const int rc = ovtune_load(g_dir->str().c_str());
    const bool ok = well_formed(data, size);
    if ((rc == 0) != ok) abort();
    if (rc != 0 && strncmp(ovtune_last_error(), path.c_str(), path.size()) != 0) abort();
    g_loads += rc == 0;
    ovtune_unload();
    return 0;
}
