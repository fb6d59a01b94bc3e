// The arithmetic of a generation between the model runs, in the order a
// generation does it: tensor, flow_tensors, tokenize, masked_pool, dense, fc_forward,
// pool_project, duration_embedding, cond_tensors, the noise (Rng,
// fill_noise), step_inputs, euler_step, transpose_latents, write_record.
// Every sum runs in double in index order, and the build has no contraction
// (-ffp-contract=off), so that every build rounds alike.

#include "ovtune_pipeline.h"
#include "ovtune_util.h"

#include <yyjson.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace ov_contract;

TensorArg tensor(const Tensor &decl, void *data, int64_t n) {
    TensorArg t{decl.name, data, decl.type, {0}, decl.rank};
    for (int i = 0; i < decl.rank; i++) t.dims[i] = dim_size(decl.dims[i], n);
    return t;
}

FlowTensors flow_tensors(int n, Buffers &b) {
    return FlowTensors{{tensor(kHiddenStates, b.hs), tensor(kTimestep, b.timestep),
                        tensor(kPooledProjections, b.pooled_cat), tensor(kEncoderHiddenStates, b.enc_cat, n),
                        tensor(kTxtIds, b.txt_ids, n), tensor(kImgIds, b.img_ids)},
                       tensor(kNoisePred, b.noise_pred)};
}

int tokenize(const ov_unigram *tok, const char *prompt, Buffers &b) {
    int32_t tok_ids[kMaxTokens];
    const int32_t n =
        ov_unigram_encode(tok, prompt, static_cast<int32_t>(strlen(prompt)), tok_ids, kMaxTokens);
    if (static_cast<uint32_t>(n) > kMaxTokens) {
        set_err("tokenize failed or prompt too long (>=%d tokens)", kMaxTokens);
        return -1;
    }
    for (int t = 0; t < n; t++) {
        b.ids_c[t] = tok_ids[t];
        b.mask_c[t] = 1;
        b.ids_u[t] = b.mask_u[t] = (t == 0);
    }
    return n;
}

void masked_pool(const float *hidden, const int64_t *mask, uint32_t n, float *out) {
    for (int d = 0; d < kHidden; d++) {
        double sum = 0.0;
        int32_t count = 0;
        for (uint32_t t = 0; t < n; t++)
            if (mask[t]) {
                count++;
                sum += static_cast<double>(hidden[t * kHidden + d]);
            }
        out[d] = count > 0 ? static_cast<float>(sum / count) : 0.0f;
    }
}

void dense(const float *w, const float *bias, const float *in, int n_in, float *out) {
    for (int o = 0; o < kHidden; o++) {
        const float *row = w + static_cast<size_t>(o) * n_in;
        double acc = static_cast<double>(bias[o]);
        for (int k = 0; k < n_in; k++) acc += static_cast<double>(in[k]) * static_cast<double>(row[k]);
        out[o] = static_cast<float>(acc);
    }
}

void fc_forward(const SmallWeights &w, const float *in, float *out) {
    dense(w.block[kFcW], w.block[kFcB], in, kHidden, out);
    for (int o = 0; o < kHidden; o++) out[o] = out[o] > 0.0f ? out[o] : 0.0f;  // NaN gives +0 too
}

void pool_project(const SmallWeights &w, int n, Buffers &b) {
    masked_pool(b.enc_c, b.mask_c, static_cast<uint32_t>(n), b.pooled_c);
    fc_forward(w, b.pooled_c, b.pooled_proj_c);
    masked_pool(b.enc_u, b.mask_u, static_cast<uint32_t>(n), b.pooled_u);
    fc_forward(w, b.pooled_u, b.pooled_proj_u);
}

// The features are the seconds, then sin and cos of 2 pi s f for each of the
// kPeFreqs frequencies f, in float, each operation rounded on its own.
void duration_embedding(const SmallWeights &w, int32_t seconds, float *dur_emb) {
    float feat[kDurFeatures];
    const float s = static_cast<float>(seconds);
    feat[0] = s;
    for (int i = 0; i < kPeFreqs; i++) {
        float a = s * w.block[kPeW][i];
        a = a + a;
        a = a * 3.1415927f;
        sincosf(a, &feat[1 + i], &feat[1 + kPeFreqs + i]);
    }
    dense(w.block[kDurW], w.block[kDurB], feat, kDurFeatures, dur_emb);
}

// Batch 0 is the unconditioned branch, batch 1 the prompt; each ends in the
// duration row.
void cond_tensors(int n, Buffers &b) {
    const size_t row = kHidden * sizeof(float);
    float *batch0 = b.enc_cat, *batch1 = b.enc_cat + static_cast<size_t>(n + 1) * kHidden;
    memcpy(batch0, b.enc_u, n * row);
    memcpy(batch0 + static_cast<size_t>(n) * kHidden, b.dur_emb, row);
    memcpy(batch1, b.enc_c, n * row);
    memcpy(batch1 + static_cast<size_t>(n) * kHidden, b.dur_emb, row);
    memset(b.txt_ids, 0, sizeof b.txt_ids);
    for (int batch = 0; batch < 2; batch++)
        for (int p = 0; p < kFrames; p++)
            for (int c = 0; c < 3; c++) b.img_ids[(batch * kFrames + p) * 3 + c] = p;
}

namespace {

// The noise generator: PCG's 64-bit linear congruential step, with the output
// word formed by PCG's RXS-M-XS permutation of the current state. The
// permutation is a bijection of the state, so the output is exactly uniform
// over the full period. A seed's noise is part of the compatibility promise:
// never change this.
struct Rng {
    uint64_t state;
    uint64_t inc;
};

Rng rng_seed(int32_t seed) {
    const uint64_t s = static_cast<uint64_t>(static_cast<int64_t>(seed));
    return Rng{seed == 0 ? 0x9e3779b97f4a7c15ull : s, s | 1u};
}

double rng_uniform(Rng &r) {
    const uint64_t st = r.state;
    uint64_t word = ((st >> ((st >> 59u) + 5u)) ^ st) * 12605985483714917081ull;
    const uint64_t w = (word >> 43u) ^ word;
    r.state = st * 0x5851f42d4c957f2dull + r.inc;
    return static_cast<double>(w >> 11) * 1.1102230246251565e-16;  // 2^-53
}

}  // namespace

// Box-Muller pairs.
void fill_noise(int32_t seed, float *latents) {
    Rng rng = rng_seed(seed);
    for (int k = 0; k < kLatentValues / 2; k++) {
        double u1 = rng_uniform(rng);
        while (u1 <= 1e-300) u1 = rng_uniform(rng);
        const double u2 = rng_uniform(rng);
        const double r = std::sqrt(std::log(u1) * -2.0);
        double sn, cs;
        sincos(6.283185307179586 * u2, &sn, &cs);
        latents[2 * k] = static_cast<float>(r * cs);
        latents[2 * k + 1] = static_cast<float>(r * sn);
    }
}

void step_inputs(double sigma, Buffers &b) {
    memcpy(b.pooled_cat, b.pooled_proj_u, sizeof b.pooled_proj_u);
    memcpy(b.pooled_cat + kHidden, b.pooled_proj_c, sizeof b.pooled_proj_c);
    memcpy(b.hs, b.latents, sizeof b.latents);
    memcpy(b.hs + kLatentValues, b.latents, sizeof b.latents);
    b.timestep[0] = static_cast<float>(sigma);
}

void euler_step(double dt, Buffers &b) {
    const float *pu = b.noise_pred, *pc = b.noise_pred + kLatentValues;
    for (int j = 0; j < kLatentValues; j++) {
        const double u = pu[j], c = pc[j];
        const double v = (c - u) * kGuidanceScale + u;
        b.latents[j] = static_cast<float>(v * dt + static_cast<double>(b.latents[j]));
    }
}

void transpose_latents(Buffers &b) {
    for (int c = 0; c < kChannels; c++)
        for (int t = 0; t < kFrames; t++) b.vae_in[c * kFrames + t] = b.latents[t * kChannels + c];
}

int write_record(char *buf, size_t cap, const char *wav, int32_t seconds, int32_t seed, double took_s) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_strcpy(doc, root, "wav", wav);
    yyjson_mut_obj_add_int(doc, root, "seconds", seconds);
    yyjson_mut_obj_add_int(doc, root, "seed", seed);
    yyjson_mut_obj_add_real(doc, root, "took_s", took_s);
    char *text = yyjson_mut_write_opts(doc, 0, nullptr, nullptr, nullptr);
    yyjson_mut_doc_free(doc);
    if (!text) {
        set_err("yyjson_mut_write failed");
        return -1;
    }
    snprintf(buf, cap, "%s", text);
    free(text);
    return 0;
}
