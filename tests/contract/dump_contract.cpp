// Prints src/ovtune_contract.h's table as JSON, for contract_test.py to hold
// against tools/ovtune_contract.py.
#include "ovtune_contract.h"

#include <cstdio>

using namespace ov_contract;

namespace {

// Prints one tensor as a JSON object with no newline, so the caller can place it in a list or
// after a key. Strings are printed without escaping, so names in the table must not contain quotes
// or backslashes.
void tensor(const Tensor &t) {
    std::printf("{\"name\": \"%s\", \"elem\": \"%s\", \"dims\": [", t.name,
                t.type == Elem::I64 ? "int64" : "float");
    for (int d = 0; d < t.rank; d++) {
        if (d) std::printf(", ");
        // A symbolic dimension becomes a JSON string and a fixed one a number, which keeps the two
        // kinds apart for the reader.
        if (t.dims[d].sym)
            std::printf("\"%s\"", t.dims[d].sym);
        else
            std::printf("%lld", static_cast<long long>(t.dims[d].size));
    }
    std::printf("]}");
}

}  // namespace

int main() {
    std::printf("{\"MAX_TOKENS\": %d, \"HIDDEN\": %d, \"FRAMES\": %d, \"CHANNELS\": %d,\n", kMaxTokens,
                kHidden, kFrames, kChannels);
    std::printf(" \"SAMPLES_PER_FRAME\": %d, \"SAMPLES\": %d, \"SAMPLE_RATE\": %d, \"WAV_CHANNELS\": %d,\n",
                kSamplesPerFrame, kSamples, kSampleRate, kWavChannels);
    std::printf(" \"PE_FREQS\": %d, \"DUR_FEATURES\": %d, \"MIN_SECONDS\": %d, \"MAX_SECONDS\": %d,\n",
                kPeFreqs, kDurFeatures, kMinSeconds, kMaxSeconds);
    // 17 significant digits let a double be read back to exactly the same value, so the two tables
    // can be compared without a tolerance.
    std::printf(" \"STEPS\": %d, \"GUIDANCE_SCALE\": %.17g,\n \"sigmas\": [", kSteps, kGuidanceScale);
    // The bound is inclusive: n steps have n + 1 sigmas, one at each end of a step.
    for (int i = 0; i <= kSteps; i++) std::printf(i ? ", %.17g" : "%.17g", sigma(i));
    std::printf("],\n \"MODELS\": [");
    for (const Model *m : kModels) {
        std::printf(m == kModels[0] ? "\n  " : ",\n  ");
        std::printf("{\"file\": \"%s\", \"role\": \"%s\", \"inputs\": [", m->file, m->role);
        for (int i = 0; i < m->n_inputs; i++) {
            if (i) std::printf(", ");
            tensor(m->inputs[i]);
        }
        std::printf("], \"output\": ");
        tensor(*m->output);
        std::printf("}");
    }
    // The precision in %.4s stops printing after four characters, so the magic needs no
    // terminating NUL.
    std::printf("],\n \"WEIGHTS_MAGIC\": \"%.4s\", \"WEIGHTS_HEADER_BYTES\": %zu, \"WEIGHT_BLOCKS\": [",
                kWeightsMagic, kWeightsHeaderBytes);
    for (int i = 0; i < kWeightBlockCount; i++)
        std::printf(i ? ", [\"%s\", %u]" : "[\"%s\", %u]", kWeightBlocks[i].name, kWeightBlocks[i].count);
    std::printf("],\n \"MODEL_FILES\": [");
    for (int i = 0; i < 5; i++) std::printf(i ? ", \"%s\"" : "\"%s\"", kModelFiles[i]);
    std::printf("]}\n");
    return 0;
}
