// Fuzzes the vocabulary step: the input is written as tokenizer.json into a
// private directory, loaded, used for a fixed prompt, and freed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ovtune.h"
#include "ovtune_unigram.h"

namespace {

char g_dir[256];
// Holds the longest g_dir, 255 bytes, plus the 15 of "/tokenizer.json" and the NUL: 271.
char g_file[300];

// The file goes first, since rmdir refuses a directory that is not empty.
void remove_dir() {
    unlink(g_file);
    rmdir(g_dir);
}

const char kPrompt[] = "soft piano, 120 BPM:  rain \xE2\x96\x81 caf\xC3\xA9 \xF0\x9F\x8E\xB5\x80!";

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *base = getenv("TMPDIR");
    // A TMPDIR so long that the trailing XXXXXX is cut off makes mkdtemp fail, which aborts.
    snprintf(g_dir, sizeof g_dir, "%s/ovtune-fuzz-vocab-XXXXXX", base && *base ? base : "/tmp");
    if (!mkdtemp(g_dir)) abort();
    snprintf(g_file, sizeof g_file, "%s/tokenizer.json", g_dir);
    atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fopen(g_file, "wb");
    if (!f) abort();
    // Opening with "wb" has already emptied the file, so a zero-size input needs no write.
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);

    char path[2048];
    ov_unigram *t = ov_unigram_load_vocab(g_dir, path, sizeof path);
    if (!t) {
        if (!*ovtune_last_error()) abort();
        return 0;
    }
    int32_t out[64];
    int32_t n = ov_unigram_encode(t, kPrompt, static_cast<int32_t>(strlen(kPrompt)), out, 64);
    // -1 is accepted as a refusal; otherwise the ids must fit the 64 slots and end with id 1.
    if (n != -1 && (n < 1 || n > 64 || out[n - 1] != 1)) abort();
    ov_unigram_free(t);
    return 0;
}
