// Private to the library: the model contract. What the three models take and
// give, the small weights' layout, the five files of a model directory and
// the sampling schedule, written once for the core, `ovtune check`, the
// benchmarks and the tests; tools/ovtune_contract.py holds the same table for
// the model-making scripts, and suite contract checks that the two agree.
#ifndef OVTUNE_CONTRACT_H
#define OVTUNE_CONTRACT_H

#include "ovtune.h"

#include <cstddef>
#include <cstdint>

namespace ov_contract {

// Sizes
inline constexpr int kMaxTokens = 64;  // the closing id included
inline constexpr int kHidden = 1024;
inline constexpr int kFrames = 645;
inline constexpr int kChannels = 64;
inline constexpr int kLatentValues = kFrames * kChannels;  // 41,280
inline constexpr int kSamplesPerFrame = 2048;
inline constexpr int kSamples = kFrames * kSamplesPerFrame;  // 1,320,960 per channel
inline constexpr int kSampleRate = 44100;
inline constexpr int kWavChannels = 2;
inline constexpr int kPeFreqs = 128;                  // duration features: sin and cos of each
inline constexpr int kDurFeatures = 1 + 2 * kPeFreqs;  // the seconds, then the sines, the cosines
inline constexpr int kMinSeconds = OVTUNE_MIN_SECONDS;
inline constexpr int kMaxSeconds = OVTUNE_MAX_SECONDS;

// Sampling: kSteps guided Euler steps over the noise levels
// sigma(i) = 1 - i/(kSteps-1) * kSigmaSpan for i < kSteps, then 0.
inline constexpr int kSteps = 25;
inline constexpr double kSigmaSpan = 0.96;
inline constexpr double kGuidanceScale = 4.5;

inline double sigma(int i) {
    return i < kSteps ? 1.0 - (i / static_cast<double>(kSteps - 1)) * kSigmaSpan : 0.0;
}

// Tensors. A dimension is a fixed size, or the prompt's token count n (kN),
// or n + 1 for the text rows with the duration row (kN1).
enum class Elem { F32, I64 };

struct Dim {
    int64_t size;     // >= 0 fixed; kN.size or kN1.size for the two free ones
    const char *sym;  // the free dimension's name, null for a fixed one
};

inline constexpr Dim kN{-1, "n"};
inline constexpr Dim kN1{-2, "n+1"};

struct Tensor {
    const char *name;
    Elem type;
    int rank;
    Dim dims[3];
};

// The size of dimension d for a prompt of n tokens.
inline int64_t dim_size(const Dim &d, int64_t n) {
    return d.size >= 0 ? d.size : d.size == kN.size ? n : n + 1;
}

inline constexpr Tensor kInputIds{"input_ids", Elem::I64, 2, {{1, nullptr}, kN}};
inline constexpr Tensor kAttentionMask{"attention_mask", Elem::I64, 2, {{1, nullptr}, kN}};
inline constexpr Tensor kLastHiddenState{
    "last_hidden_state", Elem::F32, 3, {{1, nullptr}, kN, {kHidden, nullptr}}};

inline constexpr Tensor kHiddenStates{
    "hidden_states", Elem::F32, 3, {{2, nullptr}, {kFrames, nullptr}, {kChannels, nullptr}}};
inline constexpr Tensor kTimestep{"timestep", Elem::F32, 1, {{1, nullptr}}};
inline constexpr Tensor kPooledProjections{
    "pooled_projections", Elem::F32, 2, {{2, nullptr}, {kHidden, nullptr}}};
inline constexpr Tensor kEncoderHiddenStates{
    "encoder_hidden_states", Elem::F32, 3, {{2, nullptr}, kN1, {kHidden, nullptr}}};
inline constexpr Tensor kTxtIds{"txt_ids", Elem::F32, 3, {{2, nullptr}, kN1, {3, nullptr}}};
inline constexpr Tensor kImgIds{
    "img_ids", Elem::I64, 3, {{2, nullptr}, {kFrames, nullptr}, {3, nullptr}}};
inline constexpr Tensor kNoisePred{
    "noise_pred", Elem::F32, 3, {{2, nullptr}, {kFrames, nullptr}, {kChannels, nullptr}}};

inline constexpr Tensor kLatents{
    "latents", Elem::F32, 3, {{1, nullptr}, {kChannels, nullptr}, {kFrames, nullptr}}};
inline constexpr Tensor kWaveform{
    "waveform", Elem::F32, 3, {{1, nullptr}, {kWavChannels, nullptr}, {kSamples, nullptr}}};

// Inputs in the order the library feeds them.
inline constexpr Tensor kTextInputs[] = {kInputIds, kAttentionMask};
inline constexpr Tensor kFlowInputs[] = {kHiddenStates,        kTimestep, kPooledProjections,
                                         kEncoderHiddenStates, kTxtIds,   kImgIds};
// The most inputs a model takes.
inline constexpr int kMaxRunInputs = sizeof kFlowInputs / sizeof kFlowInputs[0];

struct Model {
    const char *file;
    const char *role;
    const Tensor *inputs;
    int n_inputs;
    const Tensor *output;  // each model has one the library reads
};

inline constexpr Model kTextEncoder{"onnx_text_encoder.onnx", "text encoder", kTextInputs, 2,
                                    &kLastHiddenState};
inline constexpr Model kTransformer{"onnx_transformer.onnx", "transformer", kFlowInputs,
                                    kMaxRunInputs, &kNoisePred};
inline constexpr Model kVaeDecoder{"onnx_vae_decode.onnx", "waveform decoder", &kLatents, 1,
                                   &kWaveform};
inline constexpr const Model *kModels[] = {&kTextEncoder, &kTransformer, &kVaeDecoder};

// The small weights: the magic, a header word the library does not read, then
// each block as its element count (a little-endian uint32) and that many
// little-endian float32 values, in this order.
inline constexpr char kSmallWeightsFile[] = "ovtune_small.bin";
inline constexpr char kWeightsMagic[4] = {'O', 'V', 'W', 'B'};
inline constexpr size_t kWeightsHeaderBytes = 8;  // the magic and the header word

struct WeightBlockSpec {
    const char *name;
    uint32_t count;
};

// Indices of the blocks in kWeightBlocks.
inline constexpr int kFcW = 0, kFcB = 1, kPeW = 2, kDurW = 3, kDurB = 4;
inline constexpr int kWeightBlockCount = 5;

inline constexpr WeightBlockSpec kWeightBlocks[kWeightBlockCount] = {
    {"fc_w", kHidden * kHidden}, {"fc_b", kHidden}, {"pe_w", kPeFreqs},
    {"dur_w", kHidden * kDurFeatures}, {"dur_b", kHidden},
};

inline constexpr char kTokenizerFile[] = "tokenizer.json";

// The five files of a model directory, in the public header's order.
inline constexpr const char *kModelFiles[5] = {kTextEncoder.file, kTransformer.file,
                                               kVaeDecoder.file, kSmallWeightsFile, kTokenizerFile};

inline constexpr bool same_text(const char *a, const char *b) {
    return *a == *b && (*a == '\0' || same_text(a + 1, b + 1));
}
inline constexpr bool are_public_files(const char *const *files) {
    constexpr const char *kPublic[] = {OVTUNE_MODEL_FILES};
    static_assert(sizeof kPublic / sizeof kPublic[0] == 5, "OVTUNE_MODEL_FILES names five files");
    for (int i = 0; i < 5; i++)
        if (!same_text(files[i], kPublic[i])) return false;
    return true;
}
static_assert(are_public_files(kModelFiles), "kModelFiles are OVTUNE_MODEL_FILES");

}  // namespace ov_contract

#endif
