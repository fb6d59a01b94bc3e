// ovtune's core: the exported interface and generation job, the runtime
// binding, model loading, and the generation pipeline from prompt to WAV file.

#include "ovtune.h"
#include "ovtune_contract.h"
#include "ovtune_cpus.h"
#include "ovtune_host.h"
#include "ovtune_unigram.h"
#include "ovtune_util.h"
#include "ovtune_wav.h"

#include <onnxruntime_c_api.h>
#include <yyjson.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Process-wide state
// ---------------------------------------------------------------------------

static std::atomic<int32_t> g_ready{0};
static std::atomic<int32_t> g_thread_busy{0};
static std::atomic<int32_t> g_cancel{0};
static std::atomic<int32_t> g_progress{-1};
static pthread_t g_thread;
static char g_result[2048];

// The last-error text belongs to the thread whose call failed: a refusal on
// one thread must not replace the text another thread is about to read. A
// worker's text is handed to its caller through the job.
static thread_local char t_err[1024];

// Makes the busy test-and-set indivisible, and keeps a generation from being
// accepted while an unload releases the models. Held only briefly by a load,
// so that a generation asked for meanwhile is refused at once.
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_idle = PTHREAD_COND_INITIALIZER;
// Orders loads and unloads; taken before g_lock.
static pthread_mutex_t g_load_lock = PTHREAD_MUTEX_INITIALIZER;

static OrtEnv *g_env;
static OrtMemoryInfo *g_mem;
static OrtSession *g_sess_text;
static OrtSession *g_sess_flow;
static OrtSession *g_sess_vae;
static float *g_fc_w;
static float *g_fc_b;
static float *g_pe_w;
static float *g_dur_w;
static float *g_dur_b;
static ov_unigram *g_tok;

static const size_t kPathCap = 2048;

using namespace ov_contract;
using namespace ov_host;

struct GenJob {
    char prompt[1024];
    int32_t seconds;
    int32_t seed;
    char wav_path[1024];
    double took_s;
    int32_t rc;
    char err[sizeof t_err];  // the worker's failure text, for the caller
};

// Sets the calling thread's last-error text.
void set_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_err, sizeof t_err, fmt, ap);
    va_end(ap);
}

// A joined path that does not fit is refused, never cut: the cut path may
// name another file. The text shows the path's first bytes, enough to see
// where it starts, ending on a character boundary.
bool join_path(char *buf, size_t cap, const char *dir, const char *file) {
    const int n = snprintf(buf, cap, "%s/%s", dir, file);
    if (n >= 0 && static_cast<size_t>(n) < cap) return true;
    size_t shown = strnlen(buf, 64);
    while (shown > 0 && (static_cast<unsigned char>(buf[shown]) & 0xC0) == 0x80) shown--;
    set_err("path too long: %.*s...", static_cast<int>(shown), buf);
    return false;
}

// A FIFO or a device in place of a model file would block the open (while the
// load holds g_lock) or never end; a directory has no contents to read.
static bool is_regular(const char *path, const struct stat &st) {
    if (S_ISREG(st.st_mode)) return true;
    set_err("%s: not a regular file", path);
    return false;
}

// Opens a file the library reads itself. The open cannot block whatever the
// file is, and its type is judged on the open descriptor, so a file swapped
// in after a check is never read.
static int open_regular(const char *path, off_t *size) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        set_err("cannot read %s", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        set_err("cannot read %s", path);
    } else if (is_regular(path, st)) {
        if (size) *size = st.st_size;
        return fd;
    }
    close(fd);
    return -1;
}

// Up to n bytes, fewer only at the end of the file; -1 on a read error.
static ssize_t read_full(int fd, void *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, static_cast<char *>(buf) + got, n - got);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

void *read_file(const char *path, uint64_t *len) {
    off_t size = 0;
    const int fd = open_regular(path, &size);
    if (fd < 0) return nullptr;
    // Zeros after the bytes: a terminating NUL, and the padding that an
    // in-place JSON parse needs.
    const size_t n = static_cast<size_t>(size);
    char *buf = static_cast<char *>(malloc(n + YYJSON_PADDING_SIZE));
    if (!buf) {
        set_err("%s: out of memory for %zu bytes", path, n);
    } else if (read_full(fd, buf, n) != size) {
        set_err("cannot read %s", path);
        free(buf);
        buf = nullptr;
    }
    close(fd);
    if (!buf) return nullptr;
    memset(buf + n, 0, YYJSON_PADDING_SIZE);
    *len = n;
    return buf;
}

// ---------------------------------------------------------------------------
// Runtime binding
// ---------------------------------------------------------------------------

// A tensor of the contract with its data and the prompt's dimensions.
struct TensorArg {
    const char *name;
    void *data;
    Elem type;
    int64_t dims[8];
    int32_t ndims;
};

static const OrtApi *ort_api() {
    // Two host threads may negotiate at once; both end up with the same table.
    static std::atomic<const OrtApi *> api{nullptr};
    const OrtApi *cached = api.load(std::memory_order_acquire);
    if (cached) return cached;
    // Down to 5, the first table with every function called here: the newest
    // of them, AddSessionConfigEntry, came with version 5. An older table
    // would be called past its end.
    static const uint32_t versions[] = {27, 17, 16, 15, 14, 13, 12, 11, 10, 8, 7, 5};
    for (uint32_t v : versions) {
        const OrtApi *found = OrtGetApiBase()->GetApi(v);
        api.store(found, std::memory_order_release);
        if (found) return found;
    }
    return nullptr;
}

static void ort_fail(const char *what, OrtStatus *status) {
    const OrtApi *api = ort_api();
    const char *msg = api->GetErrorMessage(status);
    set_err("%s: %s", what, msg ? msg : "unknown");
    api->ReleaseStatus(status);
}

// The option setters' results are deliberately not acted on; a failure status
// is still released so that it does not leak.
static void drop_status(OrtStatus *status) {
    if (status) ort_api()->ReleaseStatus(status);
}

static int create_session(const char *dir, const char *file, OrtSession **out) {
    const OrtApi *api = ort_api();
    char path[kPathCap];
    if (!join_path(path, sizeof path, dir, file)) return -1;
    // A missing file is left to the runtime, whose text says so.
    struct stat file_stat;
    if (stat(path, &file_stat) == 0 && !is_regular(path, file_stat)) return -1;
    OrtSessionOptions *opts = nullptr;
    OrtStatus *st = api->CreateSessionOptions(&opts);
    if (st) {
        ort_fail("CreateSessionOptions", st);
        return -1;
    }
    // Sized to the CPUs this process may use where they are fewer than the
    // machine's: the runtime's default counts the machine's cores.
    drop_status(api->SetIntraOpNumThreads(opts, ov_intra_op_threads()));
    drop_status(api->SetInterOpNumThreads(opts, 1));
    drop_status(api->SetSessionExecutionMode(opts, ORT_PARALLEL));
    drop_status(api->AddSessionConfigEntry(opts, "session.disable_mem_arena", "1"));
    st = api->CreateSession(g_env, path, opts, out);
    api->ReleaseSessionOptions(opts);
    if (st) {
        ort_fail("CreateSession", st);
        return -1;
    }
    return 0;
}

static int64_t element_count(const TensorArg &t) {
    int64_t n = 1;
    for (int32_t i = 0; i < t.ndims; i++) n *= t.dims[i];
    return n;
}

static size_t byte_length(const TensorArg &t) {
    return static_cast<size_t>(element_count(t)) * (t.type == Elem::I64 ? 8 : 4);
}

static ONNXTensorElementDataType element_type(Elem type) {
    return type == Elem::I64 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}

static const char *type_name(ONNXTensorElementDataType t) {
    switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    default: return "other";
    }
}

static void format_shape(char *buf, size_t cap, const int64_t *dims, size_t n) {
    size_t used = static_cast<size_t>(snprintf(buf, cap, "["));
    for (size_t i = 0; i < n && used < cap; i++)
        used += static_cast<size_t>(snprintf(buf + used, cap - used, i ? ",%lld" : "%lld",
                                             static_cast<long long>(dims[i])));
    if (used < cap) snprintf(buf + used, cap - used, "]");
}

// The runtime's output must hold what the caller declared, or the copy would
// read past the runtime's buffer.
static int check_output(OrtValue *value, const TensorArg &want) {
    const OrtApi *api = ort_api();
    OrtTensorTypeAndShapeInfo *info = nullptr;
    OrtStatus *st = api->GetTensorTypeAndShape(value, &info);
    if (st) {
        ort_fail("GetTensorTypeAndShape(out)", st);
        return -1;
    }
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t ndims = 0;
    int64_t dims[8] = {0};
    drop_status(api->GetTensorElementType(info, &type));
    drop_status(api->GetDimensionsCount(info, &ndims));
    const size_t kept = ndims < 8 ? ndims : 8;
    drop_status(api->GetDimensions(info, dims, kept));
    api->ReleaseTensorTypeAndShapeInfo(info);
    // The whole shape, not the element count: the same count in another
    // arrangement ([1,1024,n] for [1,n,1024]) would be copied as garbage.
    bool same = type == element_type(want.type) && ndims == static_cast<size_t>(want.ndims);
    for (size_t i = 0; same && i < ndims; i++) same = dims[i] == want.dims[i];
    if (same) return 0;
    char got_shape[160], want_shape[160];
    format_shape(got_shape, sizeof got_shape, dims, kept);
    format_shape(want_shape, sizeof want_shape, want.dims, static_cast<size_t>(want.ndims));
    set_err("output %s: the model produced %s %s, expected %s %s", want.name, type_name(type),
            got_shape, type_name(element_type(want.type)), want_shape);
    return -1;
}

static int ort_run(OrtSession *session, const TensorArg *inputs, uint32_t n_inputs,
                   const TensorArg *output) {
    const OrtApi *api = ort_api();
    const char **in_names = static_cast<const char **>(calloc(n_inputs, sizeof *in_names));
    const char **out_names = static_cast<const char **>(calloc(1, sizeof *out_names));
    OrtValue **values = static_cast<OrtValue **>(calloc(n_inputs + 1, sizeof *values));
    int rc = -1;
    if (!in_names || !out_names || !values) {
        set_err("ort_run: out of memory for %u inputs", n_inputs);
        goto done;
    }
    for (uint32_t i = 0; i < n_inputs; i++) in_names[i] = inputs[i].name;
    out_names[0] = output->name;
    for (uint32_t i = 0; i < n_inputs; i++) {
        const TensorArg &in = inputs[i];
        OrtStatus *st = api->CreateTensorWithDataAsOrtValue(
            g_mem, in.data, byte_length(in), in.dims, static_cast<size_t>(in.ndims),
            element_type(in.type), &values[i]);
        if (st) {
            ort_fail("CreateTensorWithDataAsOrtValue(in)", st);
            goto done;
        }
    }
    {
        OrtStatus *st = api->Run(session, nullptr, in_names, values, n_inputs, out_names, 1,
                                 &values[n_inputs]);
        if (st) {
            ort_fail("OrtRun", st);
            goto done;
        }
        if (check_output(values[n_inputs], *output) != 0) goto done;
        void *src = nullptr;
        st = api->GetTensorMutableData(values[n_inputs], &src);
        if (st) {
            ort_fail("GetTensorMutableData(out)", st);
            goto done;
        }
        memcpy(output->data, src, byte_length(*output));
        rc = 0;
    }
done:
    if (values)
        for (uint32_t i = 0; i <= n_inputs; i++)
            if (values[i]) api->ReleaseValue(values[i]);
    free(in_names);
    free(out_names);
    free(values);
    return rc;
}

// ---------------------------------------------------------------------------
// Loading and unloading
// ---------------------------------------------------------------------------

// Where each block of the small weights goes, in the contract's order.
static float **const kBlockDest[kWeightBlockCount] = {&g_fc_w, &g_fc_b, &g_pe_w, &g_dur_w, &g_dur_b};

// Releases everything a load made, in load order. The caller holds
// g_load_lock, and g_lock too unless g_ready has been 0 all along.
static void release_models(const OrtApi *api) {
    OrtSession **sessions[] = {&g_sess_text, &g_sess_flow, &g_sess_vae};
    for (OrtSession **s : sessions)
        if (*s) {
            api->ReleaseSession(*s);
            *s = nullptr;
        }
    if (g_mem) {
        api->ReleaseMemoryInfo(g_mem);
        g_mem = nullptr;
    }
    if (g_env) {
        api->ReleaseEnv(g_env);
        g_env = nullptr;
    }
    if (g_tok) {
        ov_unigram_free(g_tok);
        g_tok = nullptr;
    }
    for (float **dest : kBlockDest) {
        free(*dest);
        *dest = nullptr;
    }
    g_ready.store(0, std::memory_order_relaxed);
}

// A read of the weights that gave fewer bytes than asked for: the end of the
// file, or a read error.
static int weights_cut(const char *path, ssize_t got) {
    if (got < 0)
        set_err("cannot read %s", path);
    else
        set_err("%s: truncated", path);
    return -1;
}

// The header and each count are read and checked before what they describe,
// and each block goes straight into its array: nothing past the last block
// is read, so a huge file costs no more than a valid one.
static int read_weight_blocks(int fd, const char *path) {
    unsigned char head[kWeightsHeaderBytes];
    const ssize_t got = read_full(fd, head, sizeof head);
    if (got < 0) return weights_cut(path, got);
    if (got != static_cast<ssize_t>(sizeof head) || memcmp(head, kWeightsMagic, sizeof kWeightsMagic) != 0) {
        set_err("%s: bad magic", path);
        return -1;
    }
    for (int i = 0; i < kWeightBlockCount; i++) {
        const WeightBlockSpec &b = kWeightBlocks[i];
        float *&dest = *kBlockDest[i];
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

static int load_small_weights(const char *dir, char *path) {
    if (!join_path(path, kPathCap, dir, kSmallWeightsFile)) return -1;
    const int fd = open_regular(path, nullptr);
    if (fd < 0) return -1;
    const int rc = read_weight_blocks(fd, path);
    close(fd);
    return rc;
}

// Everything up to marking the library loaded; the caller holds g_load_lock
// and releases what was made when this fails.
static int load_models(const OrtApi *api, const char *dir) {
    OrtStatus *st = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "ovtune", &g_env);
    if (st) {
        ort_fail("CreateEnv", st);
        return -1;
    }
    st = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &g_mem);
    if (st) {
        ort_fail("CreateCpuMemoryInfo", st);
        return -1;
    }
    if (create_session(dir, kTextEncoder.file, &g_sess_text) != 0 ||
        create_session(dir, kTransformer.file, &g_sess_flow) != 0 ||
        create_session(dir, kVaeDecoder.file, &g_sess_vae) != 0)
        return -1;
    char path[kPathCap];
    if (load_small_weights(dir, path) != 0) return -1;
    g_tok = ov_unigram_load_vocab(dir, path, sizeof path);
    return g_tok ? 0 : -1;
}

extern "C" int ovtune_load(const char *model_dir) {
    if (!model_dir) {
        set_err("null model directory");
        return -1;
    }
    // g_ready changes only under g_load_lock, so it can be tested here; g_lock
    // is left free while the models are made, for acceptance to refuse at once.
    pthread_mutex_lock(&g_load_lock);
    int rc = -1;
    const OrtApi *api = nullptr;
    if (g_ready.load(std::memory_order_relaxed)) {
        set_err("already loaded");
    } else if (!(api = ort_api())) {
        set_err("ORT API not found");
    } else if (load_models(api, model_dir) != 0) {
        release_models(api);
    } else {
        // Under g_lock, so an accepted generation sees every model made.
        pthread_mutex_lock(&g_lock);
        g_ready.store(1, std::memory_order_relaxed);
        pthread_mutex_unlock(&g_lock);
        rc = 0;
    }
    // A load, done or failed, leaves freed heap behind (the whole-file reads,
    // the parsed vocabulary, the runtime's graph building) that the process
    // would otherwise keep.
    if (api) malloc_trim(0);
    pthread_mutex_unlock(&g_load_lock);
    return rc;
}

extern "C" void ovtune_unload(void) {
    const OrtApi *api = ort_api();
    if (!api) return;
    pthread_mutex_lock(&g_load_lock);
    pthread_mutex_lock(&g_lock);
    while (g_thread_busy.load(std::memory_order_relaxed))
        pthread_cond_wait(&g_idle, &g_lock);
    release_models(api);
    pthread_mutex_unlock(&g_lock);
    pthread_mutex_unlock(&g_load_lock);
}

// ---------------------------------------------------------------------------
// Generation pipeline
// ---------------------------------------------------------------------------

// Working memory of one generation: process-wide because at most one
// generation runs at a time, and large enough for the longest clip.
struct Buffers {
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
    float vae_out[2 * kSamples];
};

static double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The contract's tensor over `data`, for a prompt of n tokens.
static TensorArg tensor(const Tensor &spec, void *data, int64_t n = 0) {
    TensorArg t{spec.name, data, spec.type, {0}, spec.rank};
    for (int i = 0; i < spec.rank; i++) t.dims[i] = dim_size(spec.dims[i], n);
    return t;
}

static void masked_pool(const float *hidden, const int64_t *mask, uint32_t n, float *out) {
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

// out = W in + b, accumulated in double in index order so that every build
// rounds alike.
static void dense(const float *w, const float *b, const float *in, int n_in, float *out) {
    for (int o = 0; o < kHidden; o++) {
        const float *row = w + static_cast<size_t>(o) * n_in;
        double acc = static_cast<double>(b[o]);
        for (int k = 0; k < n_in; k++) acc += static_cast<double>(in[k]) * static_cast<double>(row[k]);
        out[o] = static_cast<float>(acc);
    }
}

static void fc_forward(const float *in, float *out) {
    dense(g_fc_w, g_fc_b, in, kHidden, out);
    for (int o = 0; o < kHidden; o++) out[o] = out[o] > 0.0f ? out[o] : 0.0f;  // NaN gives +0 too
}

static void duration_embedding(int32_t seconds, float *dur_emb) {
    float feat[kDurFeatures];
    const float s = static_cast<float>(seconds);
    feat[0] = s;
    for (int i = 0; i < kPeFreqs; i++) {
        float a = s * g_pe_w[i];
        a = a + a;
        a = a * 3.1415927f;
        sincosf(a, &feat[1 + i], &feat[1 + kPeFreqs + i]);
    }
    dense(g_dur_w, g_dur_b, feat, kDurFeatures, dur_emb);
}

// Encodes the prompt and builds every conditioning tensor of the transformer.
// Returns the token count n, or -1.
static int condition_text(const GenJob *job, Buffers &b) {
    int32_t tok_ids[kMaxTokens];
    int64_t ids_c[kMaxTokens], mask_c[kMaxTokens], ids_u[kMaxTokens], mask_u[kMaxTokens];
    int32_t n = ov_unigram_encode(g_tok, job->prompt, static_cast<int32_t>(strlen(job->prompt)),
                                  tok_ids, kMaxTokens);
    if (static_cast<uint32_t>(n) > kMaxTokens) {
        set_err("tokenize failed or prompt too long (>=%d tokens)", kMaxTokens);
        return -1;
    }
    for (int t = 0; t < n; t++) {
        ids_c[t] = tok_ids[t];
        mask_c[t] = 1;
        ids_u[t] = mask_u[t] = (t == 0);
    }
    g_progress.store(kProgressTokenized, std::memory_order_relaxed);

    TensorArg enc_in[2] = {tensor(kInputIds, ids_c, n), tensor(kAttentionMask, mask_c, n)};
    TensorArg enc_out = tensor(kLastHiddenState, b.enc_c, n);
    if (ort_run(g_sess_text, enc_in, 2, &enc_out) != 0) return -1;
    enc_in[0].data = ids_u;
    enc_in[1].data = mask_u;
    enc_out.data = b.enc_u;
    if (ort_run(g_sess_text, enc_in, 2, &enc_out) != 0) return -1;

    masked_pool(b.enc_c, mask_c, static_cast<uint32_t>(n), b.pooled_c);
    fc_forward(b.pooled_c, b.pooled_proj_c);
    masked_pool(b.enc_u, mask_u, static_cast<uint32_t>(n), b.pooled_u);
    fc_forward(b.pooled_u, b.pooled_proj_u);
    g_progress.store(kProgressConditioned, std::memory_order_relaxed);

    duration_embedding(job->seconds, b.dur_emb);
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
    return n;
}

// The noise generator: PCG's 64-bit linear congruential step, with the output
// word formed by PCG's RXS-M-XS permutation of the current state. The
// permutation is a bijection of the state, so the output is exactly uniform
// over the full period. A seed's noise is part of the compatibility promise:
// never change this.
struct Rng {
    uint64_t state;
    uint64_t inc;
};

static Rng rng_seed(int32_t seed) {
    const uint64_t s = static_cast<uint64_t>(static_cast<int64_t>(seed));
    return Rng{seed == 0 ? 0x9e3779b97f4a7c15ull : s, s | 1u};
}

static double rng_uniform(Rng &r) {
    const uint64_t st = r.state;
    uint64_t word = ((st >> ((st >> 59u) + 5u)) ^ st) * 12605985483714917081ull;
    const uint64_t w = (word >> 43u) ^ word;
    r.state = st * 0x5851f42d4c957f2dull + r.inc;
    return static_cast<double>(w >> 11) * 1.1102230246251565e-16;  // 2^-53
}

static void fill_noise(int32_t seed, float *latents) {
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

static bool cancelled() {
    if (!g_cancel.load(std::memory_order_relaxed)) return false;
    set_err("%s", kCancelledText);
    return true;
}

// 25 guided Euler steps from noise level 1 to 0. Returns 0, -1 or -2.
static int sample_flow(const GenJob *job, int n, Buffers &b) {
    fill_noise(job->seed, b.latents);
    double sigmas[kSteps + 1];
    for (int i = 0; i <= kSteps; i++) sigmas[i] = sigma(i);

    const TensorArg in[6] = {
        tensor(kHiddenStates, b.hs),
        tensor(kTimestep, b.timestep),
        tensor(kPooledProjections, b.pooled_cat),
        tensor(kEncoderHiddenStates, b.enc_cat, n),
        tensor(kTxtIds, b.txt_ids, n),
        tensor(kImgIds, b.img_ids),
    };
    const TensorArg out = tensor(kNoisePred, b.noise_pred);
    for (int i = 0; i < kSteps; i++) {
        if (cancelled()) return -2;
        memcpy(b.pooled_cat, b.pooled_proj_u, sizeof b.pooled_proj_u);
        memcpy(b.pooled_cat + kHidden, b.pooled_proj_c, sizeof b.pooled_proj_c);
        memcpy(b.hs, b.latents, sizeof b.latents);
        memcpy(b.hs + kLatentValues, b.latents, sizeof b.latents);
        b.timestep[0] = static_cast<float>(sigmas[i]);
        if (ort_run(g_sess_flow, in, 6, &out) != 0) return -1;
        const double dt = sigmas[i + 1] - sigmas[i];
        const float *pu = b.noise_pred, *pc = b.noise_pred + kLatentValues;
        for (int j = 0; j < kLatentValues; j++) {
            const double u = pu[j], c = pc[j];
            const double v = (c - u) * kGuidanceScale + u;
            b.latents[j] = static_cast<float>(v * dt + static_cast<double>(b.latents[j]));
        }
        g_progress.store(progress_after_step(i), std::memory_order_relaxed);
    }
    g_progress.store(kProgressSampled, std::memory_order_relaxed);
    return cancelled() ? -2 : 0;
}

static void put_u16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

static void put_u32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void wav_header(unsigned char h[kWavHeaderBytes], uint32_t frames) {
    const uint32_t data_size = frames * kWavBlockAlign;
    memcpy(h, "RIFF", 4);
    put_u32(h + 4, data_size + kWavRiffRestBytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, kWavFmtChunkBytes);
    put_u16(h + 20, WAVE_FORMAT_IEEE_FLOAT);
    put_u16(h + 22, kWavChannels);
    put_u32(h + 24, kSampleRate);
    put_u32(h + 28, kSampleRate * kWavBlockAlign);  // bytes per second
    put_u16(h + 32, kWavBlockAlign);
    put_u16(h + 34, kWavBitsPerSample);
    memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_size);
}

// Interleaves the two planar channels in blocks, which cost far fewer and
// larger writes than one per frame, with the same bytes in the file. The
// first blocks go through `spare`, later ones through the part of the left
// channel already written (never read again), so blocks grow with the file
// and no memory beyond the pipeline's own is touched.
static int write_frames(FILE *f, float *left, const float *right, int32_t frames, float *spare,
                        int32_t spare_frames) {
    for (int32_t start = 0; start < frames;) {
        float *block = spare;
        int32_t count = spare_frames;
        if (start / 2 > spare_frames) {
            block = left;  // left[0, start) is in the file; 2 * count <= start
            count = start / 2;
        }
        if (count > frames - start) count = frames - start;
        for (int32_t j = 0; j < count; j++) {
            block[2 * j] = left[start + j];
            block[2 * j + 1] = right[start + j];
        }
        if (fwrite(block, kWavBlockAlign, static_cast<size_t>(count), f) != static_cast<size_t>(count)) return -1;
        start += count;
    }
    return 0;
}

// A new file beside `path` for the clip to grow in: created exclusively and
// never through a link, so nothing planted under its name is written, with
// the permissions a plain create gives. Its name goes to `tmp`. Returns the
// descriptor, or -1 with errno set.
static int create_beside(int dir, const char *path, char *tmp, size_t cap) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = static_cast<uint64_t>(ts.tv_sec) * 1000000007u + static_cast<uint64_t>(ts.tv_nsec) +
                 (static_cast<uint64_t>(getpid()) << 40);
    for (int attempt = 0; attempt < 100; attempt++) {
        // splitmix64: one step per attempt, so the names of one call differ too
        uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        char suffix[7];
        for (int i = 0; i < 6; i++, z /= 62) suffix[i] = kDigits[z % 62];
        suffix[6] = '\0';
        if (snprintf(tmp, cap, ".%s.%s", path, suffix) >= static_cast<int>(cap)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

int write_wav(const char *path, int32_t seconds, float *vae_out, float *spare) {
    // The temporary file and the rename resolve against one directory even
    // if the host changes its working directory meanwhile.
    const int dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char tmp[kPathCap];
    const int fd = dir < 0 ? -1 : create_beside(dir, path, tmp, sizeof tmp);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (!f) {
        const int err = errno;
        if (fd >= 0) {
            close(fd);
            unlinkat(dir, tmp, 0);
        }
        if (dir >= 0) close(dir);
        set_err("fopen(%s): %s", path, strerror(err));
        return -1;
    }
    int32_t frames = seconds * kSampleRate;
    if (frames > kSamples) frames = kSamples;
    unsigned char header[kWavHeaderBytes];
    wav_header(header, static_cast<uint32_t>(frames));
    bool written = fwrite(header, 1, sizeof header, f) == sizeof header &&
                   write_frames(f, vae_out, vae_out + kSamples, frames, spare, kLatentValues) == 0 &&
                   fflush(f) == 0;
    int err = errno;
    // Buffered samples reach the file at the latest on close, so its result counts too.
    if (fclose(f) != 0 && written) {
        written = false;
        err = errno;
    }
    const bool renamed = written && renameat(dir, tmp, dir, path) == 0;
    if (written && !renamed) err = errno;
    if (!renamed) unlinkat(dir, tmp, 0);
    close(dir);
    if (!written) set_err("wav write error: %s: %s", path, strerror(err));
    else if (!renamed) set_err("rename(%s): %s", path, strerror(err));
    return renamed ? 0 : -1;
}

static int write_record(const GenJob *job) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_strcpy(doc, root, "wav", job->wav_path);
    yyjson_mut_obj_add_int(doc, root, "seconds", job->seconds);
    yyjson_mut_obj_add_int(doc, root, "seed", job->seed);
    yyjson_mut_obj_add_real(doc, root, "took_s", job->took_s);
    char *text = yyjson_mut_write_opts(doc, 0, nullptr, nullptr, nullptr);
    if (!text) {
        set_err("yyjson_mut_write failed");
        yyjson_mut_doc_free(doc);
        g_progress.store(-1, std::memory_order_relaxed);
        return -1;
    }
    snprintf(g_result, sizeof g_result, "%s", text);
    free(text);
    yyjson_mut_doc_free(doc);
    g_progress.store(kProgressDone, std::memory_order_relaxed);
    return 0;
}

static int decode_and_write(GenJob *job, double start, Buffers &b) {
    for (int c = 0; c < kChannels; c++)
        for (int t = 0; t < kFrames; t++) b.vae_in[c * kFrames + t] = b.latents[t * kChannels + c];
    const TensorArg in = tensor(kLatents, b.vae_in);
    const TensorArg out = tensor(kWaveform, b.vae_out);
    if (ort_run(g_sess_vae, &in, 1, &out) != 0) return -1;
    snprintf(job->wav_path, sizeof job->wav_path, "out_%d.wav", job->seed);
    // hs is free once sampling is done: it holds the first blocks of the file.
    if (write_wav(job->wav_path, job->seconds, b.vae_out, b.hs) != 0) return -1;
    job->took_s = now_seconds() - start;
    return write_record(job);
}

static int run_generation(GenJob *job) {
    static Buffers buffers;
    const double start = now_seconds();
    const int n = condition_text(job, buffers);
    if (n < 0) return -1;
    const int rc = sample_flow(job, n, buffers);
    if (rc != 0) return rc;
    return decode_and_write(job, start, buffers);
}

// ---------------------------------------------------------------------------
// Public interface and generation job
// ---------------------------------------------------------------------------

static void *worker_main(void *arg) {
    GenJob *job = static_cast<GenJob *>(arg);
    job->rc = run_generation(job);
    if (job->rc != 0) memcpy(job->err, t_err, sizeof job->err);
    return nullptr;
}

// The refusals, in their fixed order; on acceptance marks the library busy.
// The caller holds g_lock, which makes the busy test and mark one step.
static bool accept_job(const char *prompt, int seconds) {
    if (!g_ready.load(std::memory_order_relaxed)) {
        set_err("%s", kNotLoadedText);
        return false;
    }
    if (!prompt) {
        set_err("null prompt");
        return false;
    }
    if (seconds < kMinSeconds || seconds > kMaxSeconds) {
        set_err("seconds must be %d..%d", kMinSeconds, kMaxSeconds);
        return false;
    }
    if (g_thread_busy.load(std::memory_order_relaxed)) {
        set_err("%s", kBusyText);
        return false;
    }
    g_cancel.store(0, std::memory_order_relaxed);
    g_thread_busy.store(1, std::memory_order_relaxed);
    g_progress.store(kProgressAccepted, std::memory_order_relaxed);
    return true;
}

static void finish_job() {
    pthread_mutex_lock(&g_lock);
    g_thread_busy.store(0, std::memory_order_relaxed);
    g_progress.store(-1, std::memory_order_relaxed);
    pthread_cond_broadcast(&g_idle);
    pthread_mutex_unlock(&g_lock);
}

extern "C" const char *ovtune_generate(const char *prompt, int seconds, int seed) {
    pthread_mutex_lock(&g_lock);
    const bool accepted = accept_job(prompt, seconds);
    pthread_mutex_unlock(&g_lock);
    if (!accepted) return nullptr;

    GenJob job;
    memset(&job, 0, sizeof job);
    snprintf(job.prompt, sizeof job.prompt, "%s", prompt);
    job.seconds = seconds;
    job.seed = seed;
    snprintf(job.wav_path, sizeof job.wav_path, "out_%d.wav", seed);
    if (pthread_create(&g_thread, nullptr, worker_main, &job) != 0) {
        set_err("pthread_create failed");
        finish_job();
        return nullptr;
    }
    pthread_join(g_thread, nullptr);
    const int32_t rc = job.rc;
    if (rc != 0) memcpy(t_err, job.err, sizeof t_err);
    finish_job();
    return rc == 0 ? g_result : nullptr;
}

extern "C" int ovtune_progress(void) { return g_progress.load(std::memory_order_relaxed); }

extern "C" int ovtune_cancel(void) {
    g_cancel.store(1, std::memory_order_relaxed);
    return 0;
}

extern "C" const char *ovtune_version(void) { return "1.0.0"; }

extern "C" const char *ovtune_last_error(void) { return t_err; }
