// ovtune's core: the process-wide state, the sessions, loading, the three
// stages of a generation and the exported interface. The runtime binding is
// in ovtune_ort.cpp, the small weights' reader in ovtune_weights.cpp, the
// arithmetic between the model runs in ovtune_pipeline.cpp, the WAV writer
// in ovtune_wav.cpp, the tokenizer in ovtune_unigram.cpp, the last-error
// text and the file reading in ovtune_files.cpp.
//
//   state         the g_ globals, GenJob
//   sessions      create_session
//   loading       release_models, make_flow_last_run, load_models, ovtune_load,
//                 ovtune_unload
//   generation    condition_text, sample_flow, decode_and_write, run_generation
//   interface     worker_main, accept_job, finish_job, ovtune_generate,
//                 ovtune_progress, ovtune_cancel, ovtune_version, ovtune_last_error

#include "ovtune.h"
#include "ovtune_contract.h"
#include "ovtune_cpus.h"
#include "ovtune_host.h"
#include "ovtune_ort.h"
#include "ovtune_pipeline.h"
#include "ovtune_unigram.h"
#include "ovtune_util.h"
#include "ovtune_wav.h"

#include <onnxruntime_c_api.h>
#include <yyjson.h>

#include <atomic>
#include <memory>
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

using namespace ov_contract;
using namespace ov_host;

// ---------------------------------------------------------------------------
// Process-wide state
// ---------------------------------------------------------------------------

namespace {

std::atomic<int32_t> g_ready{0};
std::atomic<int32_t> g_thread_busy{0};
std::atomic<int32_t> g_cancel{0};
std::atomic<int32_t> g_progress{-1};
pthread_t g_thread;
char g_result[2048];

// Makes the busy test-and-set indivisible, and keeps a generation from being
// accepted while an unload releases the models. Held only briefly by a load,
// so that a generation asked for meanwhile is refused at once.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_idle = PTHREAD_COND_INITIALIZER;
// Orders loads and unloads; taken before g_lock.
pthread_mutex_t g_load_lock = PTHREAD_MUTEX_INITIALIZER;

OrtEnv *g_env;
OrtMemoryInfo *g_mem;
OrtSession *g_sess_text;
OrtSession *g_sess_flow;
OrtSession *g_sess_vae;
OrtRunOptions *g_flow_last_run;  // the transformer's last step: its arena shrinks after it
SmallWeights g_weights;
ov_unigram *g_tok;

struct GenJob {
    char prompt[OVTUNE_MAX_PROMPT_BYTES + 1];
    int32_t seconds;
    int32_t seed;
    char wav_path[1024];
    double took_s;
    int32_t rc;
    char err[kErrCap];  // the worker's failure text, for the caller
};

}  // namespace

// ---------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------

namespace {

// How a session's runtime waits and keeps memory. Idle pool threads spin
// before they sleep: three pools that spin after their runs take the CPUs
// from the run that follows and, once a generation has returned, from the
// host; so every pool stops spinning when its run ends
// ("session.force_spinning_stop"). Within a run spinning pays only where one
// run is long and parallel: the transformer's steps on models of realistic
// size, which are slower without it. A step's work grows with the
// transformer's weights, which its file holds, so the file's size decides:
// below kOvSpinningModelBytes (the demo models' steps take a millisecond or
// two) the spinning between operators burns more CPU than the steps, about
// twice a one-CPU batch's on five CPUs. The size is read once at load and
// spinning never changes what a thread computes, so every clip stays the
// same. The encoder's and decoder's pools never spin within a run either.
//
// The arena: the decoder's intermediates of a 30-second clip are the largest
// tensors of a generation, and an arena keeps them after the run (over a GiB
// with realistic models); without one they are freed when the run ends, for
// the few percent of a generation that faulting them in again costs. The
// transformer keeps its arena: without it each of its 25 runs would allocate
// and fault its tensors in afresh, about a tenth more time per realistic
// generation on five CPUs. Its last step gives back what the arena holds
// free (g_flow_last_run), so between generations the process keeps the
// weights and not the step's tensors; the next generation's first step
// faults them in once. Figures: docs/PERFORMANCE.md, section 7.
struct StageRuntime {
    bool may_spin_within_runs;
    bool keeps_arena;
};
constexpr StageRuntime kEndStage{false, false};  // the text encoder and the decoder
constexpr StageRuntime kTransformerStage{true, true};

int create_session(const char *dir, const char *file, StageRuntime stage, OrtSession **out) {
    const OrtApi *api = ort_api();
    char path[kPathCap];
    if (!join_path(path, sizeof path, dir, file)) return -1;
    // A missing file is left to the runtime, whose text says so.
    struct stat file_stat;
    const bool found = stat(path, &file_stat) == 0;
    if (found && !is_regular(path, file_stat)) return -1;
    const bool spins = stage.may_spin_within_runs && found && file_stat.st_size >= kOvSpinningModelBytes;
    OrtSessionOptions *made = nullptr;
    if (!ort_ok(api->CreateSessionOptions(&made), "CreateSessionOptions")) return -1;
    const std::unique_ptr<OrtSessionOptions, OptionsRelease> opts(made);
    // Sized to the CPUs this process may use where they are fewer than the
    // machine's: the runtime's default counts the machine's cores.
    drop_status(api->SetIntraOpNumThreads(opts.get(), ov_intra_op_threads()));
    drop_status(api->SetInterOpNumThreads(opts.get(), 1));
    drop_status(api->SetSessionExecutionMode(opts.get(), ORT_PARALLEL));
    // The entry is no key of the runtime, which accepts any key silently; it
    // stays for whoever looks for it, and DisableCpuMemArena does what it means.
    drop_status(api->AddSessionConfigEntry(opts.get(), "session.disable_mem_arena", "1"));
    if (!stage.keeps_arena) drop_status(api->DisableCpuMemArena(opts.get()));
    drop_status(api->AddSessionConfigEntry(opts.get(), "session.force_spinning_stop", "1"));
    if (!spins)
        drop_status(api->AddSessionConfigEntry(opts.get(), "session.intra_op.allow_spinning", "0"));
    return ort_ok(api->CreateSession(g_env, path, opts.get(), out), "CreateSession") ? 0 : -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading and unloading
// ---------------------------------------------------------------------------

namespace {

// Releases everything a load made, in load order. The caller holds
// g_load_lock, and g_lock too unless g_ready has been 0 all along.
void release_models(const OrtApi *api) {
    OrtSession **sessions[] = {&g_sess_text, &g_sess_flow, &g_sess_vae};
    for (OrtSession **s : sessions)
        if (*s) {
            api->ReleaseSession(*s);
            *s = nullptr;
        }
    if (g_flow_last_run) {
        api->ReleaseRunOptions(g_flow_last_run);
        g_flow_last_run = nullptr;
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
    free_small_weights(&g_weights);
    g_ready.store(0, std::memory_order_relaxed);
}

// The run options of the transformer's last step. Best effort, as the
// sessions' options: without them (AddRunConfigEntry came with version 8 of
// the table) the arena keeps what it holds. The runtime accepts unknown keys
// silently; this one is among its library's strings.
void make_flow_last_run(const OrtApi *api) {
    if (ort_api_version() < 8) return;
    OrtRunOptions *made = nullptr;
    if (OrtStatus *failed = api->CreateRunOptions(&made)) return drop_status(failed);
    if (OrtStatus *failed = api->AddRunConfigEntry(made, "memory.enable_memory_arena_shrinkage", "cpu:0")) {
        api->ReleaseRunOptions(made);
        return drop_status(failed);
    }
    g_flow_last_run = made;
}

// Everything up to marking the library loaded; the caller holds g_load_lock
// and releases what was made when this fails.
int load_models(const OrtApi *api, const char *dir) {
    if (!ort_ok(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "ovtune", &g_env), "CreateEnv") ||
        !ort_ok(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &g_mem),
                "CreateCpuMemoryInfo"))
        return -1;
    if (create_session(dir, kTextEncoder.file, kEndStage, &g_sess_text) != 0 ||
        create_session(dir, kTransformer.file, kTransformerStage, &g_sess_flow) != 0 ||
        create_session(dir, kVaeDecoder.file, kEndStage, &g_sess_vae) != 0)
        return -1;
    make_flow_last_run(api);
    char path[kPathCap];
    if (load_small_weights(dir, path, &g_weights) != 0) return -1;
    g_tok = ov_unigram_load_vocab(dir, path, sizeof path);
    return g_tok ? 0 : -1;
}

}  // namespace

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
// The stages of a generation
// ---------------------------------------------------------------------------

namespace {

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Encodes the prompt and builds every conditioning tensor of the transformer.
// Returns the token count n, or -1.
int condition_text(const GenJob *job, Buffers &b) {
    const int n = tokenize(g_tok, job->prompt, b);
    if (n < 0) return -1;
    g_progress.store(kProgressTokenized, std::memory_order_relaxed);

    TensorArg enc_in[2] = {tensor(kInputIds, b.ids_c, n), tensor(kAttentionMask, b.mask_c, n)};
    TensorArg enc_out = tensor(kLastHiddenState, b.enc_c, n);
    if (ort_run(g_mem, g_sess_text, enc_in, 2, &enc_out) != 0) return -1;
    enc_in[0].data = b.ids_u;
    enc_in[1].data = b.mask_u;
    enc_out.data = b.enc_u;
    if (ort_run(g_mem, g_sess_text, enc_in, 2, &enc_out) != 0) return -1;

    pool_project(g_weights, n, b);
    g_progress.store(kProgressConditioned, std::memory_order_relaxed);
    duration_embedding(g_weights, job->seconds, b.dur_emb);
    cond_tensors(n, b);
    return n;
}

bool cancelled() {
    if (!g_cancel.load(std::memory_order_relaxed)) return false;
    set_err("%s", kCancelledText);
    return true;
}

// kSteps guided Euler steps from noise level 1 to 0. Returns 0, -1 or -2.
int sample_flow(const GenJob *job, int n, Buffers &b) {
    fill_noise(job->seed, b.latents);
    double sigmas[kSteps + 1];
    for (int i = 0; i <= kSteps; i++) sigmas[i] = sigma(i);

    const FlowTensors flow = flow_tensors(n, b);
    for (int i = 0; i < kSteps; i++) {
        if (cancelled()) return -2;
        step_inputs(sigmas[i], b);
        const OrtRunOptions *run = i == kSteps - 1 ? g_flow_last_run : nullptr;
        if (ort_run(g_mem, g_sess_flow, flow.in, kMaxRunInputs, &flow.out, run) != 0) return -1;
        euler_step(sigmas[i + 1] - sigmas[i], b);
        g_progress.store(progress_after_step(i), std::memory_order_relaxed);
    }
    g_progress.store(kProgressSampled, std::memory_order_relaxed);
    return cancelled() ? -2 : 0;
}

int decode_and_write(GenJob *job, double start, Buffers &b) {
    transpose_latents(b);
    const TensorArg in = tensor(kLatents, b.vae_in);
    const TensorArg out = tensor(kWaveform, b.vae_out);
    if (ort_run(g_mem, g_sess_vae, &in, 1, &out) != 0) return -1;
    snprintf(job->wav_path, sizeof job->wav_path, "out_%d.wav", job->seed);
    // hs is free once sampling is done: it holds the first blocks of the file.
    if (write_wav(job->wav_path, job->seconds, b.vae_out, b.hs) != 0) return -1;
    job->took_s = now_seconds() - start;
    if (write_record(g_result, sizeof g_result, job->wav_path, job->seconds, job->seed,
                     job->took_s) != 0) {
        g_progress.store(-1, std::memory_order_relaxed);
        return -1;
    }
    g_progress.store(kProgressDone, std::memory_order_relaxed);
    return 0;
}

// Working memory: process-wide because at most one generation runs at a time.
int run_generation(GenJob *job) {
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

void *worker_main(void *arg) {
    GenJob *job = static_cast<GenJob *>(arg);
    job->rc = run_generation(job);
    if (job->rc != 0) memcpy(job->err, err_text(), sizeof job->err);
    return nullptr;
}

// The refusals, in their fixed order; on acceptance marks the library busy.
// The caller holds g_lock, which makes the busy test and mark one step.
bool accept_job(const char *prompt, int seconds) {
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

void finish_job() {
    pthread_mutex_lock(&g_lock);
    g_thread_busy.store(0, std::memory_order_relaxed);
    g_progress.store(-1, std::memory_order_relaxed);
    pthread_cond_broadcast(&g_idle);
    pthread_mutex_unlock(&g_lock);
}

}  // namespace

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
    if (rc != 0) memcpy(err_text(), job.err, kErrCap);
    finish_job();
    return rc == 0 ? g_result : nullptr;
}

extern "C" int ovtune_progress(void) { return g_progress.load(std::memory_order_relaxed); }

extern "C" int ovtune_cancel(void) {
    g_cancel.store(1, std::memory_order_relaxed);
    return 0;
}

extern "C" const char *ovtune_version(void) { return OVTUNE_VERSION_STRING; }

extern "C" const char *ovtune_last_error(void) { return err_text(); }
