// Private to the library: the arithmetic of one generation between the model
// runs (ovtune_pipeline.cpp), declared here so that the benchmarks time the
// library's own stages. Nothing here is exported.
#ifndef OVTUNE_PIPELINE_H
#define OVTUNE_PIPELINE_H

#include "ovtune_contract.h"
#include "ovtune_ort.h"
#include "ovtune_unigram.h"
#include "ovtune_weights.h"

#include <cstddef>
#include <cstdint>

// Working memory of one generation, large enough for the longest prompt and clip.
struct Buffers {
    static constexpr int kMaxTokens = ov_contract::kMaxTokens;
    static constexpr int kHidden = ov_contract::kHidden;
    static constexpr int kFrames = ov_contract::kFrames;
    static constexpr int kLatentValues = ov_contract::kLatentValues;
    int64_t ids_c[kMaxTokens], mask_c[kMaxTokens];  // the prompt
    int64_t ids_u[kMaxTokens], mask_u[kMaxTokens];  // the unconditioned branch
    float enc_c[kMaxTokens * kHidden];
    float enc_u[kMaxTokens * kHidden];
    float pooled_c[kHidden], pooled_u[kHidden];
    float pooled_proj_c[kHidden], pooled_proj_u[kHidden];
    float dur_emb[kHidden];
    float enc_cat[2 * (kMaxTokens + 1) * kHidden];
    float txt_ids[2 * (kMaxTokens + 1) * 3];
    int64_t img_ids[2 * kFrames * 3];
    float latents[kLatentValues];
    float hs[2 * kLatentValues];
    float pooled_cat[2 * kHidden];
    float timestep[1];
    float noise_pred[2 * kLatentValues];
    float vae_in[kLatentValues];
    float vae_out[2 * ov_contract::kSamples];
};

// The contract's tensor over `data`, for a prompt of n tokens.
TensorArg tensor(const ov_contract::Tensor &decl, void *data, int64_t n = 0);

// The transformer's inputs, in the contract's order, and its output, over b
// for a prompt of n tokens.
struct FlowTensors {
    TensorArg in[ov_contract::kMaxRunInputs];
    TensorArg out;
};
FlowTensors flow_tensors(int n, Buffers &b);

// The stages' own work, in the order a generation does it.

// The prompt's ids and mask and those of the unconditioned branch; the token
// count, or -1 with the error set.
int tokenize(const ov_unigram *tok, const char *prompt, Buffers &b);
// Mean of the hidden rows whose mask is set, in double.
void masked_pool(const float *hidden, const int64_t *mask, uint32_t n, float *out);
// out = W in + b over kHidden outputs, accumulated in double in index order.
void dense(const float *w, const float *bias, const float *in, int n_in, float *out);
// The pooled projection: relu(fc_w in + fc_b).
void fc_forward(const SmallWeights &w, const float *in, float *out);
// Both branches' pooled projections from their encoder states.
void pool_project(const SmallWeights &w, int n, Buffers &b);
// The duration row from the clip's length in seconds.
void duration_embedding(const SmallWeights &w, int32_t seconds, float *dur_emb);
// enc_cat, txt_ids and img_ids for the transformer.
void cond_tensors(int n, Buffers &b);
// The seed's starting latents: a seed's noise is part of the compatibility promise.
void fill_noise(int32_t seed, float *latents);
// The transformer's batch inputs for one step at noise level sigma.
void step_inputs(double sigma, Buffers &b);
// The guided Euler update of the latents by dt from the step's predictions.
void euler_step(double dt, Buffers &b);
// The latents frame-major to channel-major, as the decoder takes them.
void transpose_latents(Buffers &b);
// The result record {"wav","seconds","seed","took_s"} into buf of cap bytes;
// 0, or -1 with the error set.
int write_record(char *buf, size_t cap, const char *wav, int32_t seconds, int32_t seed, double took_s);

#endif
