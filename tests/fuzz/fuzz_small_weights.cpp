// Fuzzes the small-weights reader: the input is written as ovtune_small.bin
// into a model directory and loaded through the public interface, on the
// stand-in runtime so that each run costs microseconds. Beyond the sanitizers,
// the outcome is checked against the file format: a load succeeds exactly when
// the five blocks are there with their fixed counts, and each failure names
// the file. A write of the input that falls short (a full TMPDIR) is the
// harness's own failure and is reported as such, not taken for a finding.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

// The whole input to path, every byte accounted for, or the reason.
bool write_input(const std::string &path, const uint8_t *data, size_t size, std::string *why) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = n < 0 ? strerror(errno) : "nothing written";
            *why += " after " + std::to_string(done) + " of " + std::to_string(size) + " bytes";
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        *why = strerror(errno);
        return false;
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
    // No weights yet: each input writes its own.
    g_dir = new ovt::ModelDir(ovt::test_vocab(), ovt::Bytes());
    atexit([] { delete g_dir; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = g_dir->file("ovtune_small.bin").string();
    std::string why;
    if (!write_input(path, data, size, &why)) {
        // _Exit: no crash report or artifact for a fault of the machine.
        fprintf(stderr, "fuzz_small_weights: cannot write the input to %s: %s (the harness's own "
                        "write, not a finding)\n", path.c_str(), why.c_str());
        delete g_dir;  // _Exit runs no atexit handler
        _Exit(2);
    }
    const int rc = ovtune_load(g_dir->str().c_str());
    const bool ok = well_formed(data, size);
    if ((rc == 0) != ok) abort();
    if (rc != 0 && strncmp(ovtune_last_error(), path.c_str(), path.size()) != 0) abort();
    g_loads += rc == 0;
    ovtune_unload();
    return 0;
}
