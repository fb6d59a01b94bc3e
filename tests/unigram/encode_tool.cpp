// Encodes prompts with a model directory's tokenizer.json, for the
// conformance check: one prompt per input line as hex bytes, one output line
// of space-separated ids per prompt, or "-1".
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ovtune.h"
#include "ovtune_unigram.h"

namespace {

// Takes two digits at a time, so "6120" becomes "a ". An empty line is valid and gives an empty
// prompt; an odd digit count is refused before out is touched.
bool unhex(const std::string &hex, std::string *out) {
    if (hex.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v;
        if (sscanf(hex.c_str() + i, "%2x", &v) != 1) return false;
        out->push_back(static_cast<char>(v));
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s MODEL_DIR < hex-lines\n", argv[0]);
        return 2;
    }
    char path[2048];
    ov_unigram *t = ov_unigram_load_vocab(argv[1], path, sizeof path);
    if (!t) {
        fprintf(stderr, "%s\n", ovtune_last_error());
        return 1;
    }
    // Ample room: the encoder's tests put its limit at 8200 normalised bytes, so at most 8200 ids
    // plus the end id.
    std::vector<int32_t> out(16384);
    std::string line, text;
    while (std::getline(std::cin, line)) {
        if (!unhex(line, &text)) {
            fprintf(stderr, "bad hex line\n");
            ov_unigram_free(t);
            return 2;
        }
        // The length is passed explicitly, so a prompt may contain NUL bytes.
        int32_t n = ov_unigram_encode(t, text.data(), static_cast<int32_t>(text.size()),
                                      out.data(), static_cast<int32_t>(out.size()));
        // A prompt the encoder refuses still gets its output line, keeping output aligned with
        // input; bad hex instead ends the run.
        if (n < 0) {
            std::cout << "-1\n";
            continue;
        }
        for (int32_t i = 0; i < n; i++) std::cout << (i ? " " : "") << out[i];
        std::cout << '\n';
    }
    ov_unigram_free(t);
    return 0;
}
