// What ovtune itself adds to a generation, measured beside the same model runs
// made directly through the ONNX Runtime C API, plus load times, peak memory
// and the runtime's session settings. bench/run_all drives it and writes
// docs/PERFORMANCE.md; every command prints "key=value" lines.
//
//   ovtune_bench overhead --models DIR [--runs N] [--warmup N] [--seconds S] [--seed S]
//                         [--prompt P] [--pause-before-wav MS]
//                         [--settle MS]
//       Alternates a library generation (ovtune_generate) with the library's
//       own stage functions (ovtune_pipeline.h) called in its order, whose 28
//       model runs go straight to the runtime, each side in a process of its
//       own, MS (200) apart so that neither side's pool threads still spin
//       while the other runs; the stage side times each stage function, and
//       its file must equal the library's byte for byte in every run, or the
//       command fails. The pause, in the stage side only, shows what the
//       runtime's spinning threads cost the write.
//   ovtune_bench load --models DIR [--runs N] [--cold 1]
//       Session creation through the C API, the small weights, the tokenizer,
//       and ovtune_load as a whole; --cold 1 drops the page cache of the
//       model files (posix_fadvise) before each session set and each load.
//   ovtune_bench wav [--runs N]
//       The core's WAV writer and its earlier form against one fwrite of the
//       same bytes, into fresh files and over existing ones.
//   ovtune_bench child-lib --models DIR [--seconds S] [--prompt P] [--count N]
//   ovtune_bench child-ort --models DIR --ids I,J,... [--config C] [--steps K] [--count N]
//       One process each, for peak memory: the library generating N clips, or
//       only the three sessions making the same runs N times. C is library (the
//       library's options: intra-op threads as the library sizes them, inter 1,
//       ORT_PARALLEL, the config entry "session.disable_mem_arena",
//       "session.force_spinning_stop", on the encoder and decoder
//       DisableCpuMemArena and no spinning, and no spinning in a transformer
//       whose file is below the library's size for it; the library's shrinking
//       of the arena after the last step is not made here), before (the
//       options before the last four), plain (the library's without the entry) or sequential
//       (the library's with ORT_SEQUENTIAL), each optionally with "+arena"
//       (the arena left on), "+nospin" ("session.intra_op.allow_spinning" =
//       "0" on every session), "+rtdefault"
//       (intra-op threads 0, the runtime's default, whatever the CPUs) or
//       "+threadsN" (N intra-op threads).
//       child-lib also times 1 ms of host work right after each
//       ovtune_generate returns, and the CPU burned in the 100 ms after.
//   ovtune_bench settings --models DIR --ids I,J,... [--config C] [--steps K]
//       One configuration as a host sees it (under taskset for fewer CPUs):
//       the generation estimate, 1 ms of host work after each transformer
//       step, the CPU burned in the 100 ms after the decoder run.
//   ovtune_bench pair --models DIR --ids I,J,... --configs A,B [--steps K] [--rounds R]
//       Two configurations in one process, alternating run by run.
//   ovtune_bench ids --models DIR --prompt P      token ids of a prompt
//   ovtune_bench prompt --models DIR --count K     a prompt of exactly K piece ids
#include <onnxruntime_c_api.h>
#include <yyjson.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "ovtune.h"
#include "ovtune_contract.h"
#include "ovtune_cpus.h"
#include "ovtune_pipeline.h"
#include "ovtune_unigram.h"
#include "ovtune_util.h"
#include "ovtune_wav.h"
#include "proc_status.h"

#ifndef OVTUNE_LIB_PATH
#error "OVTUNE_LIB_PATH must name libovtune.so"
#endif

using namespace ov_contract;

namespace {

const char kDefaultPrompt[] =
    "A warm cello line rises slowly over a soft bed of strings while rain taps on the window";

// --- Small helpers -----------------------------------------------------------

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void die(const char *fmt, const char *arg = "") {
    fprintf(stderr, "ovtune_bench: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n");
    exit(1);
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void print_memory() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("vmhwm_kib=%ld\nmaxrss_kib=%ld\n", status_kib("VmHWM"), ru.ru_maxrss);
}

double cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// CPU the whole process burns while its caller sleeps 100 ms right after a
// run: the runtime's pool threads spinning for work that does not come.
double cpu_after_run() {
    const double c0 = cpu_seconds();
    usleep(100 * 1000);
    return cpu_seconds() - c0;
}

// 1 ms of a host's own work (calibrated before any session exists), timed
// when a host thread starts it right after a run returns.
struct HostWork {
    long iters = 0;
    static double spin(long n) {
        volatile double x = 1.0;
        for (long i = 0; i < n; i++) x = x * 1.0000001 + 1e-9;
        return x;
    }
    double run() const {
        const double t = now();
        spin(iters);
        return now() - t;
    }
    void calibrate() {
        iters = 100000;
        for (int k = 0; k < 5 && run() < 2e-4; k++) iters *= 4;
        std::vector<double> per;
        for (int k = 0; k < 9; k++) per.push_back(run() / static_cast<double>(iters));
        iters = static_cast<long>(1e-3 / median(per));
    }
};

// Drops the page cache of every file in dir, so that the next read comes
// from the disk (the files must not be in use).
void drop_page_cache(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) die("cannot list %s", dir.c_str());
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = dir + "/" + e->d_name;
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) continue;
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
    closedir(d);
}

struct Args {
    std::map<std::string, std::string> kv;
    std::string get(const char *k, const char *def = nullptr) const {
        auto it = kv.find(k);
        if (it != kv.end()) return it->second;
        if (!def) die("missing --%s", k);
        return def;
    }
    int num(const char *k, int def) const {
        auto it = kv.find(k);
        return it == kv.end() ? def : atoi(it->second.c_str());
    }
};

Args parse_args(int argc, char **argv) {
    Args a;
    for (int i = 2; i < argc; i += 2) {
        if (strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) die("bad argument %s", argv[i]);
        a.kv[argv[i] + 2] = argv[i + 1];
    }
    return a;
}

// --- The runtime -------------------------------------------------------------

const OrtApi *g_api;
OrtEnv *g_env;
OrtMemoryInfo *g_mem;

void check(OrtStatus *st, const char *what) {
    if (!st) return;
    fprintf(stderr, "ovtune_bench: %s: %s\n", what, g_api->GetErrorMessage(st));
    exit(1);
}

void init_runtime() {
    if (g_api) return;
    g_api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    if (!g_api) die("runtime API %s not offered", "");
    check(g_api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "ovtune_bench", &g_env), "CreateEnv");
    check(g_api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &g_mem),
          "CreateCpuMemoryInfo");
}

// The default is what create_session in the core sets.
struct Config {
    bool entry = true;            // "session.disable_mem_arena" = "1"
    bool disable_arena = true;    // DisableCpuMemArena on the encoder and decoder
    bool stop_spin = true;        // "session.force_spinning_stop" = "1"
    bool quiet_ends = true;       // no spinning in the encoder's and decoder's pools, nor in a small transformer's
    bool sequential = false;
    bool no_spin = false;         // "session.intra_op.allow_spinning" = "0" everywhere
    bool runtime_default = false; // intra-op threads 0 even where the library sizes them
    int threads = -1;             // a fixed intra-op thread count
};

int pool_threads(const Config &cfg) {
    if (cfg.threads >= 0) return cfg.threads;
    return cfg.runtime_default ? 0 : ov_intra_op_threads();
}

// A base name, then "+"-joined changes: library+nospin, sequential+rtdefault.
Config parse_config(const std::string &text) {
    Config c;
    size_t start = 0;
    for (bool first = true;; first = false) {
        const size_t plus = text.find('+', start);
        const std::string s = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (first && s == "library") {
        } else if (first && s == "before") {
            c.disable_arena = c.stop_spin = c.quiet_ends = false;
        } else if (!first && s == "arena") {
            c.disable_arena = false;
        } else if (s == "plain") {
            c.entry = false;
        } else if (s == "sequential") {
            c.sequential = true;
        } else if (!first && s == "nospin") {
            c.no_spin = true;
        } else if (!first && s == "rtdefault") {
            c.runtime_default = true;
        } else if (!first && s.rfind("threads", 0) == 0 && s.size() > 7 &&
                   s.find_first_not_of("0123456789", 7) == std::string::npos) {
            c.threads = atoi(s.c_str() + 7);
        } else {
            die("unknown config %s", text.c_str());
        }
        if (plus == std::string::npos) return c;
        start = plus + 1;
    }
}

OrtSession *open_session(const std::string &dir, const char *file, const Config &cfg) {
    const std::string path = dir + "/" + file;
    OrtSessionOptions *opts = nullptr;
    check(g_api->CreateSessionOptions(&opts), "CreateSessionOptions");
    // The library's own sizing, from the library's code.
    check(g_api->SetIntraOpNumThreads(opts, pool_threads(cfg)), "SetIntraOpNumThreads");
    check(g_api->SetInterOpNumThreads(opts, 1), "SetInterOpNumThreads");
    check(g_api->SetSessionExecutionMode(opts, cfg.sequential ? ORT_SEQUENTIAL : ORT_PARALLEL),
          "SetSessionExecutionMode");
    if (cfg.entry)
        check(g_api->AddSessionConfigEntry(opts, "session.disable_mem_arena", "1"),
              "AddSessionConfigEntry");
    const bool end_stage = strcmp(file, kTransformer.file) != 0;
    if (cfg.disable_arena && end_stage) check(g_api->DisableCpuMemArena(opts), "DisableCpuMemArena");
    if (cfg.stop_spin)
        check(g_api->AddSessionConfigEntry(opts, "session.force_spinning_stop", "1"),
              "AddSessionConfigEntry");
    struct stat file_stat;
    const bool small = stat(path.c_str(), &file_stat) != 0 || file_stat.st_size < kOvSpinningModelBytes;
    if (cfg.no_spin || (cfg.quiet_ends && (end_stage || small)))
        check(g_api->AddSessionConfigEntry(opts, "session.intra_op.allow_spinning", "0"),
              "AddSessionConfigEntry");
    OrtSession *s = nullptr;
    check(g_api->CreateSession(g_env, path.c_str(), opts, &s), path.c_str());
    g_api->ReleaseSessionOptions(opts);
    return s;
}

struct Sessions {
    OrtSession *text = nullptr, *flow = nullptr, *vae = nullptr;
    double t_text = 0, t_flow = 0, t_vae = 0;

    void open(const std::string &dir, const Config &cfg) {
        double t = now();
        text = open_session(dir, kTextEncoder.file, cfg);
        t_text = now() - t;
        t = now();
        flow = open_session(dir, kTransformer.file, cfg);
        t_flow = now() - t;
        t = now();
        vae = open_session(dir, kVaeDecoder.file, cfg);
        t_vae = now() - t;
    }
    void close() {
        for (OrtSession *s : {text, flow, vae})
            if (s) g_api->ReleaseSession(s);
        text = flow = vae = nullptr;
    }
};

// Stage timers of one generation on the stage side, in seconds.
enum Stage {
    kTokenize,
    kPoolProject,
    kDuration,
    kCondTensors,
    kNoise,
    kStepCopies,
    kStepMath,
    kTranspose,
    kOutCopies,
    kBinding,
    kWav,
    kRecord,
    kNumStages
};
const char *const kStageKeys[kNumStages] = {
    "tokenize", "pool_project", "duration", "cond_tensors", "noise",     "step_copies",
    "step_math", "transpose",   "out_copies", "binding",    "wav_write", "record"};

struct RunTimes {
    double stage[kNumStages] = {0};
    double ort_text = 0, ort_flow = 0, ort_vae = 0;
    std::vector<double> flow_steps;
    double ort_total() const { return ort_text + ort_flow + ort_vae; }
    double own_total() const {
        double s = 0;
        for (double v : stage) s += v;
        return s;
    }
};

// One model run as a plain user of the C API makes it: tensors over the
// caller's memory, Run, and the runtime's own output buffer. The extras of the
// library's ort_run (work arrays, the output check, the copy into the
// caller's buffer) are replayed between the timed runtime calls and booked to
// the library.
double direct_run(OrtSession *s, const TensorArg *in, uint32_t n_in, const TensorArg &out,
                  RunTimes *rt, bool copy_out) {
    double t = now();
    const char **in_names = static_cast<const char **>(calloc(n_in, sizeof *in_names));
    const char **out_names = static_cast<const char **>(calloc(1, sizeof *out_names));
    OrtValue **values = static_cast<OrtValue **>(calloc(n_in + 1, sizeof *values));
    for (uint32_t i = 0; i < n_in; i++) in_names[i] = in[i].name;
    out_names[0] = out.name;
    double binding = now() - t;

    t = now();
    for (uint32_t i = 0; i < n_in; i++)
        check(g_api->CreateTensorWithDataAsOrtValue(g_mem, in[i].data, byte_length(in[i]), in[i].dims,
                                                    static_cast<size_t>(in[i].ndims),
                                                    element_type(in[i].type), &values[i]),
              "CreateTensorWithDataAsOrtValue");
    check(g_api->Run(s, nullptr, in_names, values, n_in, out_names, 1, &values[n_in]), "Run");
    void *src = nullptr;
    check(g_api->GetTensorMutableData(values[n_in], &src), "GetTensorMutableData");
    double ort = now() - t;

    t = now();
    OrtTensorTypeAndShapeInfo *info = nullptr;
    check(g_api->GetTensorTypeAndShape(values[n_in], &info), "GetTensorTypeAndShape");
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t ndims = 0, count = 0;
    int64_t dims[8] = {0};
    check(g_api->GetTensorElementType(info, &type), "GetTensorElementType");
    check(g_api->GetTensorShapeElementCount(info, &count), "GetTensorShapeElementCount");
    check(g_api->GetDimensionsCount(info, &ndims), "GetDimensionsCount");
    check(g_api->GetDimensions(info, dims, ndims > 8 ? 8 : ndims), "GetDimensions");
    g_api->ReleaseTensorTypeAndShapeInfo(info);
    if (type != element_type(out.type) || count != static_cast<size_t>(element_count(out)))
        die("output %s has another type or size than declared", out.name);
    binding += now() - t;

    t = now();
    if (copy_out) memcpy(out.data, src, byte_length(out));
    const double copy = now() - t;

    t = now();
    for (uint32_t i = 0; i <= n_in; i++)
        if (values[i]) g_api->ReleaseValue(values[i]);
    ort += now() - t;

    t = now();
    free(in_names);
    free(out_names);
    free(values);
    binding += now() - t;
    if (rt) {
        rt->stage[kBinding] += binding;
        rt->stage[kOutCopies] += copy;
    }
    return ort;
}

// --- The library's stages with the runs made directly -----------------------

// The small weights as the loader reads them.
struct Weights : SmallWeights {
    Weights() : SmallWeights{} {}
    void load(const std::string &dir) {
        char path[kPathCap];
        if (load_small_weights(dir.c_str(), path, this) != 0) die("%s", ovtune_last_error());
    }
    void release() { free_small_weights(this); }
};

// The writer the core had before: 4096-frame blocks on the stack.
int write_wav_stack_blocks(const char *path, int32_t seconds, const float *vae_out) {
    FILE *f = fopen(path, "wb");
    if (!f) return -1;
    int32_t frames = seconds * kSampleRate;
    if (frames > kSamples) frames = kSamples;
    unsigned char header[44];
    wav_header(header, static_cast<uint32_t>(frames));
    bool ok = fwrite(header, 1, 44, f) == 44;
    enum { kBlock = 4096 };
    float block[2 * kBlock];
    for (int32_t start = 0; ok && start < frames; start += kBlock) {
        const int32_t count = frames - start < kBlock ? frames - start : kBlock;
        for (int32_t j = 0; j < count; j++) {
            block[2 * j] = vae_out[start + j];
            block[2 * j + 1] = vae_out[kSamples + start + j];
        }
        ok = fwrite(block, 8, static_cast<size_t>(count), f) == static_cast<size_t>(count);
    }
    ok = fflush(f) == 0 && ok;
    ok = (fclose(f) == 0) && ok;
    return ok ? 0 : -1;
}

Buffers g_buf;  // zero at start, like the core's

struct Job {
    std::string prompt;
    int32_t seconds = 30;
    int32_t seed = 42;
    const char *wav_path = "stages.wav";
    int pause_before_wav_ms = 0;  // lets the runtime's pool threads stop spinning first
};

// The library's run_generation, stage by stage: the library's own stage
// functions, with the model runs made straight through the C API so that the
// runtime's share is timed apart from everything else.
void run_stages(const Job &job, const Sessions &ss, const Weights &w, const ov_unigram *tok,
                 RunTimes &rt) {
    Buffers &b = g_buf;
    const double start = now();
    double t = now();
    const int n = tokenize(tok, job.prompt.c_str(), b);
    if (n < 0) die("%s", ovtune_last_error());
    rt.stage[kTokenize] += now() - t;

    TensorArg enc_in[2] = {tensor(kInputIds, b.ids_c, n), tensor(kAttentionMask, b.mask_c, n)};
    TensorArg enc_out = tensor(kLastHiddenState, b.enc_c, n);
    rt.ort_text += direct_run(ss.text, enc_in, 2, enc_out, &rt, true);
    enc_in[0].data = b.ids_u;
    enc_in[1].data = b.mask_u;
    enc_out.data = b.enc_u;
    rt.ort_text += direct_run(ss.text, enc_in, 2, enc_out, &rt, true);

    t = now();
    pool_project(w, n, b);
    rt.stage[kPoolProject] += now() - t;

    t = now();
    duration_embedding(w, job.seconds, b.dur_emb);
    rt.stage[kDuration] += now() - t;

    t = now();
    cond_tensors(n, b);
    rt.stage[kCondTensors] += now() - t;

    t = now();
    fill_noise(job.seed, b.latents);
    double sigmas[kSteps + 1];
    for (int i = 0; i <= kSteps; i++) sigmas[i] = sigma(i);
    rt.stage[kNoise] += now() - t;

    const FlowTensors flow = flow_tensors(n, b);
    for (int i = 0; i < kSteps; i++) {
        t = now();
        step_inputs(sigmas[i], b);
        rt.stage[kStepCopies] += now() - t;
        const double step = direct_run(ss.flow, flow.in, kMaxRunInputs, flow.out, &rt, true);
        rt.ort_flow += step;
        rt.flow_steps.push_back(step);
        t = now();
        euler_step(sigmas[i + 1] - sigmas[i], b);
        rt.stage[kStepMath] += now() - t;
    }

    t = now();
    transpose_latents(b);
    rt.stage[kTranspose] += now() - t;
    const TensorArg vin = tensor(kLatents, b.vae_in);
    const TensorArg vout = tensor(kWaveform, b.vae_out);
    rt.ort_vae += direct_run(ss.vae, &vin, 1, vout, &rt, true);

    if (job.pause_before_wav_ms > 0) usleep(static_cast<useconds_t>(job.pause_before_wav_ms) * 1000);
    t = now();
    if (write_wav(job.wav_path, job.seconds, b.vae_out, b.hs) != 0) die("cannot write %s", job.wav_path);
    rt.stage[kWav] += now() - t;
    t = now();
    char result[2048];
    if (write_record(result, sizeof result, job.wav_path, job.seconds, job.seed, now() - start) != 0)
        die("record failed%s", "");
    rt.stage[kRecord] += now() - t;
}

// --- The library through its shared object -----------------------------------

struct Library {
    void *handle = nullptr;
    int (*load)(const char *) = nullptr;
    void (*unload)(void) = nullptr;
    const char *(*generate)(const char *, int, int) = nullptr;
    const char *(*last_error)(void) = nullptr;

    void open() {
        handle = dlopen(OVTUNE_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle) die("dlopen: %s", dlerror());
        load = reinterpret_cast<int (*)(const char *)>(dlsym(handle, "ovtune_load"));
        unload = reinterpret_cast<void (*)(void)>(dlsym(handle, "ovtune_unload"));
        generate = reinterpret_cast<const char *(*)(const char *, int, int)>(
            dlsym(handle, "ovtune_generate"));
        last_error = reinterpret_cast<const char *(*)(void)>(dlsym(handle, "ovtune_last_error"));
        if (!load || !unload || !generate || !last_error) die("missing symbols in %s", OVTUNE_LIB_PATH);
    }
    void must_load(const std::string &dir) {
        if (load(dir.c_str()) != 0) die("ovtune_load: %s", last_error());
    }
    double must_generate(const Job &job, double *took) {
        const double t = now();
        const char *rec = generate(job.prompt.c_str(), job.seconds, job.seed);
        const double wall = now() - t;
        if (!rec) die("ovtune_generate: %s", last_error());
        const char *p = strstr(rec, "\"took_s\":");
        *took = p ? atof(p + 9) : NAN;
        return wall;
    }
};

void *empty_worker(void *) { return nullptr; }

double thread_round_trip() {
    pthread_t th;
    const double t = now();
    if (pthread_create(&th, nullptr, empty_worker, nullptr) != 0) die("pthread_create%s", "");
    pthread_join(th, nullptr);
    return now() - t;
}

bool same_file(const char *a, const char *b) {
    uint64_t la = 0, lb = 0;
    void *da = read_file(a, &la), *db = read_file(b, &lb);
    const bool same = da && db && la == lb && memcmp(da, db, la) == 0;
    free(da);
    free(db);
    return same;
}

ov_unigram *load_tokenizer(const std::string &dir) {
    char path[2048];
    ov_unigram *t = ov_unigram_load_vocab(dir.c_str(), path, sizeof path);
    if (!t) die("cannot read the vocabulary in %s", dir.c_str());
    return t;
}

// What one side of a pair sends back: the library's wall and took_s, or the
// stage side's runtime and stage times.
struct SideResult {
    double wall, took;
    double stage[kNumStages];
    double ort_text, ort_flow, ort_vae, thread;
    double steps[kSteps];
    int32_t n_steps;
};

void write_all(int fd, const void *p, size_t n) {
    for (const char *c = static_cast<const char *>(p); n > 0;) {
        const ssize_t k = write(fd, c, n);
        if (k <= 0) die("pipe write failed%s", "");
        c += k;
        n -= static_cast<size_t>(k);
    }
}

bool read_all(int fd, void *p, size_t n) {
    for (char *c = static_cast<char *>(p); n > 0;) {
        const ssize_t k = read(fd, c, n);
        if (k <= 0) return false;
        c += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// One side of the pairs in a process of its own, so that neither side's
// runtime pools spin while the other side runs: serve(in, out) answers each
// byte read from in with one SideResult.
struct Side {
    pid_t pid = -1;
    int to = -1, from = -1;
    // A side started earlier is closed in the new child: holding its pipe
    // would keep it from seeing the end of its input.
    template <typename Serve> void start(Serve serve, const Side *earlier = nullptr) {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) die("pipe: %s", strerror(errno));
        fflush(stdout);
        pid = fork();
        if (pid < 0) die("fork: %s", strerror(errno));
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            if (earlier) {
                close(earlier->to);
                close(earlier->from);
            }
            serve(down[0], up[1]);
            fflush(stdout);
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        to = down[1];
        from = up[0];
    }
    SideResult ask() {
        const char go = 'g';
        write_all(to, &go, 1);
        SideResult r;
        if (!read_all(from, &r, sizeof r)) die("a side of the pairs died%s", "");
        return r;
    }
    void stop() {
        close(to);
        close(from);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a side of the pairs failed%s", "");
    }
};

int cmd_overhead(const Args &a) {
    const std::string dir = a.get("models");
    const int runs = a.num("runs", 7);
    Job job;
    job.prompt = a.get("prompt", kDefaultPrompt);
    job.seconds = a.num("seconds", 30);
    job.seed = a.num("seed", 42);
    job.pause_before_wav_ms = a.num("pause-before-wav", 0);
    // Time for the side that just ran to let its pool threads go idle.
    const int settle_ms = a.num("settle", 200);

    // Forked before this process starts any runtime or thread.
    Side lib_side, stage_side;
    lib_side.start([&](int in, int out) {
        Library lib;
        lib.open();
        lib.must_load(dir);
        char c;
        while (read(in, &c, 1) == 1) {
            SideResult r{};
            r.wall = lib.must_generate(job, &r.took);
            write_all(out, &r, sizeof r);
        }
        lib.unload();
    });
    stage_side.start([&](int in, int out) {
        init_runtime();
        Sessions ss;
        ss.open(dir, Config());
        Weights w;
        w.load(dir);
        ov_unigram *tok = load_tokenizer(dir);
        int32_t ids[kMaxTokens];
        printf("ids=%d\n", ov_unigram_encode(tok, job.prompt.c_str(),
                                             static_cast<int32_t>(job.prompt.size()), ids, kMaxTokens));
        fflush(stdout);
        char c;
        while (read(in, &c, 1) == 1) {
            RunTimes rt;
            run_stages(job, ss, w, tok, rt);
            SideResult r{};
            for (int s = 0; s < kNumStages; s++) r.stage[s] = rt.stage[s];
            r.ort_text = rt.ort_text;
            r.ort_flow = rt.ort_flow;
            r.ort_vae = rt.ort_vae;
            r.n_steps = static_cast<int32_t>(std::min<size_t>(rt.flow_steps.size(), kSteps));
            for (int32_t i = 0; i < r.n_steps; i++) r.steps[i] = rt.flow_steps[i];
            r.thread = thread_round_trip();
            write_all(out, &r, sizeof r);
        }
        ov_unigram_free(tok);
        w.release();
        ss.close();
    }, &lib_side);

    // Untimed rounds first, so that first-touch page faults and the runtime's
    // lazy set-up count for neither side.
    const int warmup = a.num("warmup", 1);
    char lib_wav[64];
    snprintf(lib_wav, sizeof lib_wav, "out_%d.wav", job.seed);
    std::vector<double> lib_wall, lib_took, ort, own, own_sum, steps, thread;
    std::vector<double> stages[kNumStages];
    std::vector<double> ort_text, ort_flow, ort_vae;
    for (int r = -warmup; r < runs; r++) {
        SideResult lib, rep;
        // Alternate which side goes first, so that drift favours neither.
        if ((r & 1) == 0) {
            lib = lib_side.ask();
            usleep(static_cast<useconds_t>(settle_ms) * 1000);
            rep = stage_side.ask();
        } else {
            rep = stage_side.ask();
            usleep(static_cast<useconds_t>(settle_ms) * 1000);
            lib = lib_side.ask();
        }
        usleep(static_cast<useconds_t>(settle_ms) * 1000);
        // The stage timers stand for the library's work only while
        // it makes the library's file: every run is checked.
        if (!same_file(lib_wav, job.wav_path))
            die("the stage side's %s differs from the library's file: the stages are called out of order", job.wav_path);
        if (r == -warmup) printf("stages_equal=1\n");
        if (r < 0) continue;
        const double rt_ort = rep.ort_text + rep.ort_flow + rep.ort_vae;
        double rt_own = rep.thread;
        for (int s = 0; s < kNumStages; s++) rt_own += rep.stage[s];
        lib_wall.push_back(lib.wall);
        lib_took.push_back(lib.took);
        ort.push_back(rt_ort);
        own.push_back(lib.wall - rt_ort);
        own_sum.push_back(rt_own);
        thread.push_back(rep.thread);
        ort_text.push_back(rep.ort_text);
        ort_flow.push_back(rep.ort_flow);
        ort_vae.push_back(rep.ort_vae);
        for (int32_t i = 0; i < rep.n_steps; i++) steps.push_back(rep.steps[i]);
        for (int s = 0; s < kNumStages; s++) stages[s].push_back(rep.stage[s]);
    }
    lib_side.stop();
    stage_side.stop();
    printf("runs=%d\nseconds=%d\nsettle_ms=%d\n", runs, job.seconds, settle_ms);
    printf("lib_wall_s=%.6f\nlib_took_s=%.6f\nort_s=%.6f\n", median(lib_wall), median(lib_took),
           median(ort));
    printf("own_s=%.6f\nown_min_s=%.6f\nown_max_s=%.6f\n", median(own),
           *std::min_element(own.begin(), own.end()), *std::max_element(own.begin(), own.end()));
    printf("own_sum_s=%.6f\n", median(own_sum));
    printf("ort_text_s=%.6f\nort_flow_s=%.6f\nort_vae_s=%.6f\nflow_step_s=%.6f\n", median(ort_text),
           median(ort_flow), median(ort_vae), median(steps));
    for (int s = 0; s < kNumStages; s++) printf("stage_%s_s=%.7f\n", kStageKeys[s], median(stages[s]));
    printf("stage_thread_s=%.7f\n", median(thread));
    return 0;
}

int cmd_load(const Args &a) {
    const std::string dir = a.get("models");
    const int runs = a.num("runs", 5);
    const bool cold = a.num("cold", 0) != 0;
    init_runtime();
    Library lib;
    lib.open();
    std::vector<double> text, flow, vae, sessions, weights, vocab, total, rest;
    // Whichever loads first in a run pays for fresh pages, the second reuses
    // what the first released: the order alternates.
    for (int r = 0; r < runs; r++) {
        double t_lib = 0, t_sessions = 0;
        for (int k = 0; k < 2; k++) {
            if (cold) drop_page_cache(dir);
            if ((k == 0) == (r % 2 == 0)) {
                Sessions ss;
                ss.open(dir, Config());
                ss.close();
                text.push_back(ss.t_text);
                flow.push_back(ss.t_flow);
                vae.push_back(ss.t_vae);
                t_sessions = ss.t_text + ss.t_flow + ss.t_vae;
                sessions.push_back(t_sessions);
            } else {
                const double t = now();
                lib.must_load(dir);
                t_lib = now() - t;
                total.push_back(t_lib);
                lib.unload();
            }
        }
        rest.push_back(t_lib - t_sessions);
        double t = now();
        Weights w;
        w.load(dir);
        weights.push_back(now() - t);
        w.release();
        t = now();
        ov_unigram *tok = load_tokenizer(dir);
        vocab.push_back(now() - t);
        ov_unigram_free(tok);
    }
    printf("runs=%d\ncold=%d\n", runs, cold ? 1 : 0);
    printf("session_text_s=%.6f\nsession_flow_s=%.6f\nsession_vae_s=%.6f\nsessions_s=%.6f\n",
           median(text), median(flow), median(vae), median(sessions));
    printf("small_weights_s=%.6f\ntokenizer_s=%.6f\novtune_load_s=%.6f\n", median(weights),
           median(vocab), median(total));
    printf("load_minus_sessions_s=%.6f\n", median(rest));
    return 0;
}

// The core's writer (its own code, from the internal library), the writer it
// had before (32 KB blocks on the stack) and one fwrite of the finished bytes,
// each into a fresh file and over an existing one (whose pages are freed
// first: by the truncation, or by the rename of the core's new file over it),
// in rotating order.
int cmd_wav(const Args &a) {
    const int runs = a.num("runs", 11);
    // Any samples will do; the writers' cost does not depend on them.
    std::vector<float> ref(2 * kSamples);
    for (int i = 0; i < 2 * kSamples; i++) ref[i] = static_cast<float>(i % 977) * 1e-3f;
    std::vector<unsigned char> plain(44 + 8ull * kSamples), want(plain.size());
    wav_header(want.data(), kSamples);
    for (int j = 0; j < kSamples; j++) {
        memcpy(&want[44 + 8ull * j], &ref[j], 4);
        memcpy(&want[48 + 8ull * j], &ref[kSamples + j], 4);
    }
    enum { kCore, kOld, kPlain, kWriters };
    const char *const file[kWriters] = {"bench_wav.wav", "bench_old.wav", "bench_plain.raw"};
    std::vector<double> t[2][kWriters];
    for (int r = -1; r < runs; r++) {
        for (int fresh = 1; fresh >= 0; fresh--) {
            for (int k = 0; k < kWriters; k++) {
                const int w = (k + r + 1) % kWriters;
                // Every writer starts from samples just written, as after the decoder run.
                if (w == kPlain) memcpy(plain.data(), want.data(), plain.size());
                else memcpy(g_buf.vae_out, ref.data(), ref.size() * sizeof(float));
                if (fresh) remove(file[w]);
                const double t0 = now();
                int rc = 0;
                if (w == kCore) {
                    rc = write_wav(file[w], 30, g_buf.vae_out, g_buf.hs);
                } else if (w == kOld) {
                    rc = write_wav_stack_blocks(file[w], 30, g_buf.vae_out);
                } else {
                    FILE *f = fopen(file[w], "wb");
                    rc = f && fwrite(plain.data(), 1, plain.size(), f) == plain.size() ? 0 : -1;
                    if (f) fclose(f);
                }
                const double dt = now() - t0;
                if (rc != 0) die("cannot write %s", file[w]);
                if (r >= 0) t[fresh][w].push_back(dt);
            }
        }
    }
    for (int k = 0; k < 2; k++) {
        uint64_t len = 0;
        unsigned char *got = static_cast<unsigned char *>(read_file(file[k], &len));
        if (!got || len != want.size() || memcmp(got, want.data(), len) != 0)
            die("%s differs from the expected bytes", file[k]);
        free(got);
    }
    printf("runs=%d\nbytes=%zu\n", runs, plain.size());
    for (int fresh = 1; fresh >= 0; fresh--) {
        const char *tag = fresh ? "fresh" : "replace";
        std::vector<double> ratio, ratio_old;
        for (int i = 0; i < runs; i++) {
            ratio.push_back(t[fresh][kCore][i] / t[fresh][kPlain][i]);
            ratio_old.push_back(t[fresh][kOld][i] / t[fresh][kPlain][i]);
        }
        printf("%s_wav_write_s=%.6f\n%s_old_write_s=%.6f\n%s_plain_fwrite_s=%.6f\n", tag,
               median(t[fresh][kCore]), tag, median(t[fresh][kOld]), tag, median(t[fresh][kPlain]));
        printf("%s_ratio=%.3f\n%s_old_ratio=%.3f\n", tag, median(ratio), tag, median(ratio_old));
    }
    for (const char *f : file) remove(f);
    return 0;
}

int cmd_child_lib(const Args &a) {
    Job job;
    job.prompt = a.get("prompt", kDefaultPrompt);
    job.seconds = a.num("seconds", 30);
    job.seed = a.num("seed", 42);
    Library lib;
    lib.open();
    HostWork work;
    work.calibrate();
    double t = now();
    lib.must_load(a.get("models"));
    printf("load_s=%.6f\nrss_loaded_kib=%ld\n", now() - t, status_kib("VmRSS"));
    printf("pool_threads=%d\n", ov_intra_op_threads());
    double took = 0, wall = 0;
    std::vector<double> latency, after_cpu;
    for (int i = a.num("count", 1); i > 0; i--) {
        wall = lib.must_generate(job, &took);
        latency.push_back(work.run());
        after_cpu.push_back(cpu_after_run());
    }
    printf("gen_s=%.6f\nhost_1ms_s=%.6f\ncpu_after_s=%.6f\n", wall, median(latency),
           median(after_cpu));
    print_memory();
    lib.unload();
    return 0;
}

std::vector<int64_t> parse_ids(const std::string &s) {
    std::vector<int64_t> ids;
    const char *p = s.c_str();
    while (*p) {
        char *end = nullptr;
        ids.push_back(strtoll(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p) die("bad id list %s", s.c_str());
    }
    if (ids.empty() || ids.size() > kMaxTokens) die("bad id list %s", s.c_str());
    return ids;
}

// Only the runtime: the three sessions and the 28 runs, with the smallest
// buffers a direct caller needs (outputs are read in place, never copied).
struct OrtChild {
    Sessions ss;
    int64_t n = 0;
    std::vector<int64_t> ids_c, mask_c, ids_u, mask_u, img_ids;
    std::vector<float> enc_cat, txt_ids, latents, hs, pooled, vae_in;
    float timestep = 1.0f;
    double t_text = 0, t_vae = 0, t_all = 0;
    std::vector<double> step_times, text_times, vae_times;
    int steps = kSteps, rounds = 1;
    const HostWork *probe = nullptr;  // the host's view after each run
    std::vector<double> host_latency, after_cpu;

    void init(const std::vector<int64_t> &ids) {
        n = static_cast<int64_t>(ids.size());
        ids_c = ids;
        mask_c.assign(ids.size(), 1);
        ids_u.assign(ids.size(), 0);
        mask_u.assign(ids.size(), 0);
        ids_u[0] = mask_u[0] = 1;
        enc_cat.assign(static_cast<size_t>(2 * (n + 1) * kHidden), 0.0f);
        txt_ids.assign(static_cast<size_t>(2 * (n + 1) * 3), 0.0f);
        img_ids.resize(2 * kFrames * 3);
        for (int b = 0; b < 2; b++)
            for (int p = 0; p < kFrames; p++)
                for (int c = 0; c < 3; c++) img_ids[(b * kFrames + p) * 3 + c] = p;
        latents.resize(kLatentValues);
        hs.resize(2 * kLatentValues);
        pooled.assign(2 * kHidden, 0.5f);
        vae_in.resize(kLatentValues);
        fill_noise(42, latents.data());
    }

    double text_runs() {
        double total = 0;
        for (int branch = 0; branch < 2; branch++) {
            int64_t *idp = branch ? ids_u.data() : ids_c.data();
            int64_t *mp = branch ? mask_u.data() : mask_c.data();
            const TensorArg in[2] = {tensor(kInputIds, idp, n), tensor(kAttentionMask, mp, n)};
            const char *names[2] = {in[0].name, in[1].name};
            const char *out_name = kLastHiddenState.name;
            double t = now();
            OrtValue *vals[3] = {nullptr, nullptr, nullptr};
            for (int i = 0; i < 2; i++)
                check(g_api->CreateTensorWithDataAsOrtValue(g_mem, in[i].data, byte_length(in[i]),
                                                            in[i].dims, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                                            &vals[i]),
                      "CreateTensor");
            check(g_api->Run(ss.text, nullptr, names, vals, 2, &out_name, 1, &vals[2]), "Run");
            float *src = nullptr;
            check(g_api->GetTensorMutableData(vals[2], reinterpret_cast<void **>(&src)), "GetData");
            total += now() - t;
            // The conditioning rows a direct caller assembles for the transformer.
            float *dst = enc_cat.data() + static_cast<size_t>((1 - branch) * (n + 1) * kHidden);
            memcpy(dst, src, static_cast<size_t>(n) * kHidden * sizeof(float));
            t = now();
            for (OrtValue *v : vals) g_api->ReleaseValue(v);
            total += now() - t;
        }
        return total;
    }

    double flow_step(int i) {
        const TensorArg in[6] = {
            tensor(kHiddenStates, hs.data()),
            tensor(kTimestep, &timestep),
            tensor(kPooledProjections, pooled.data()),
            tensor(kEncoderHiddenStates, enc_cat.data(), n),
            tensor(kTxtIds, txt_ids.data(), n),
            tensor(kImgIds, img_ids.data()),
        };
        const char *in_names[6];
        for (int k = 0; k < 6; k++) in_names[k] = in[k].name;
        const char *out_name = kNoisePred.name;
        memcpy(hs.data(), latents.data(), kLatentValues * sizeof(float));
        memcpy(hs.data() + kLatentValues, latents.data(), kLatentValues * sizeof(float));
        timestep = static_cast<float>(sigma(i));
        double t = now();
        OrtValue *vals[7] = {nullptr};
        for (int k = 0; k < 6; k++)
            check(g_api->CreateTensorWithDataAsOrtValue(g_mem, in[k].data, byte_length(in[k]), in[k].dims,
                                                        static_cast<size_t>(in[k].ndims),
                                                        element_type(in[k].type), &vals[k]),
                  "CreateTensor");
        check(g_api->Run(ss.flow, nullptr, in_names, vals, 6, &out_name, 1, &vals[6]), "Run");
        float *np = nullptr;
        check(g_api->GetTensorMutableData(vals[6], reinterpret_cast<void **>(&np)), "GetData");
        double step = now() - t;
        for (int j = 0; j < kLatentValues; j++)
            latents[j] += static_cast<float>(((np[kLatentValues + j] - np[j]) * static_cast<float>(kGuidanceScale) + np[j]) * -0.04f);
        t = now();
        for (OrtValue *v : vals) g_api->ReleaseValue(v);
        return step + now() - t;
    }

    double vae_run() {
        for (int c = 0; c < kChannels; c++)
            for (int f = 0; f < kFrames; f++) vae_in[c * kFrames + f] = latents[f * kChannels + c];
        const TensorArg vin = tensor(kLatents, vae_in.data());
        const char *vname = vin.name;
        const char *oname = kWaveform.name;
        const double t = now();
        OrtValue *vals[2] = {nullptr, nullptr};
        check(g_api->CreateTensorWithDataAsOrtValue(g_mem, vin.data, byte_length(vin), vin.dims, 3,
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &vals[0]),
              "CreateTensor");
        check(g_api->Run(ss.vae, nullptr, &vname, vals, 1, &oname, 1, &vals[1]), "Run");
        float *wave = nullptr;
        check(g_api->GetTensorMutableData(vals[1], reinterpret_cast<void **>(&wave)), "GetData");
        volatile float sink = wave[kSamples - 1];
        (void)sink;
        for (OrtValue *v : vals) g_api->ReleaseValue(v);
        return now() - t;
    }

    // rounds times the 2 + steps + 1 runs of a generation.
    void run() {
        t_all = now();
        for (int r = 0; r < rounds; r++) {
            fill_noise(42, latents.data());
            text_times.push_back(text_runs());
            for (int i = 0; i < steps; i++) {
                step_times.push_back(flow_step(i));
                if (probe) host_latency.push_back(probe->run());
            }
            vae_times.push_back(vae_run());
            if (probe) after_cpu.push_back(cpu_after_run());
        }
        t_all = now() - t_all;
        t_text = median(text_times);
        t_vae = median(vae_times);
    }
    static void *thread_main(void *self) {
        static_cast<OrtChild *>(self)->run();
        return nullptr;
    }
};

// --worker 1 makes the runs on a thread of their own, as the library does;
// --bump N allocates, touches and frees N bytes first, as the loader's
// whole-file reads do; --count N repeats the 28 runs.
int cmd_child_ort(const Args &a) {
    const Config cfg = parse_config(a.get("config", "library"));
    init_runtime();
    OrtChild c;
    c.steps = a.num("steps", kSteps);
    c.rounds = a.num("count", 1);
    c.init(parse_ids(a.get("ids")));
    const double t = now();
    c.ss.open(a.get("models"), cfg);
    printf("load_s=%.6f\nrss_loaded_kib=%ld\n", now() - t, status_kib("VmRSS"));
    if (const int bump = a.num("bump", 0)) {
        char *p = static_cast<char *>(malloc(static_cast<size_t>(bump)));
        memset(p, 1, static_cast<size_t>(bump));
        volatile char sink = p[bump - 1];
        (void)sink;
        free(p);
    }
    if (a.num("worker", 0)) {
        pthread_t th;
        if (pthread_create(&th, nullptr, OrtChild::thread_main, &c) != 0) die("pthread_create%s", "");
        pthread_join(th, nullptr);
    } else {
        c.run();
    }
    printf("runs_s=%.6f\n", c.t_all);
    printf("steps=%d\ntext_s=%.6f\nflow_step_s=%.6f\nflow_step_min_s=%.6f\nvae_s=%.6f\n", c.steps,
           c.t_text, median(c.step_times),
           *std::min_element(c.step_times.begin(), c.step_times.end()), c.t_vae);
    printf("gen_estimate_s=%.6f\n", c.t_text + kSteps * median(c.step_times) + c.t_vae);
    print_memory();
    c.ss.close();
    return 0;
}

// One configuration as a host sees it, in a process of its own (run it under
// taskset for fewer CPUs): the generation estimate, a host thread's time for
// 1 ms of work right after each transformer step, and the CPU the process
// burns in the 100 ms after the decoder run.
int cmd_settings(const Args &a) {
    const Config cfg = parse_config(a.get("config", "library"));
    HostWork work;
    work.calibrate();
    init_runtime();
    OrtChild c;
    c.steps = a.num("steps", 3);
    c.rounds = a.num("rounds", 1);
    c.probe = &work;
    c.init(parse_ids(a.get("ids")));
    c.ss.open(a.get("models"), cfg);
    c.run();
    printf("cpus=%d\npool_threads=%d\n", ov_affinity_cpus(), pool_threads(cfg));
    printf("text_s=%.6f\nflow_step_s=%.6f\nvae_s=%.6f\ngen_estimate_s=%.6f\n", c.t_text,
           median(c.step_times), c.t_vae, c.t_text + kSteps * median(c.step_times) + c.t_vae);
    printf("host_1ms_s=%.6f\nhost_1ms_max_s=%.6f\ncpu_after_s=%.6f\n", median(c.host_latency),
           *std::max_element(c.host_latency.begin(), c.host_latency.end()), median(c.after_cpu));
    c.ss.close();
    return 0;
}

// Two configurations in one process, run by run in alternating order, so
// that whatever else the machine does falls on both alike.
int cmd_pair(const Args &a) {
    const std::string dir = a.get("models");
    const std::string names = a.get("configs");
    const size_t comma = names.find(',');
    if (comma == std::string::npos) die("--configs wants A,B%s", "");
    const std::string name[2] = {names.substr(0, comma), names.substr(comma + 1)};
    const int steps = a.num("steps", 8), rounds = a.num("rounds", 2);
    const std::vector<int64_t> ids = parse_ids(a.get("ids"));
    init_runtime();
    OrtChild c[2];
    for (int k = 0; k < 2; k++) {
        c[k].init(ids);
        c[k].ss.open(dir, parse_config(name[k]));
    }
    std::vector<double> text[2], step[2], vae[2];
    int turn = 0;
    auto both = [&](auto &&fn, std::vector<double> *out) {
        const int first = turn++ & 1;
        for (int k = 0; k < 2; k++) {
            const int w = first ^ k;
            out[w].push_back(fn(c[w]));
        }
    };
    for (int r = 0; r < rounds; r++) {
        for (OrtChild &x : c) fill_noise(42, x.latents.data());
        both([](OrtChild &x) { return x.text_runs(); }, text);
        for (int i = 0; i < steps; i++) both([i](OrtChild &x) { return x.flow_step(i); }, step);
        both([](OrtChild &x) { return x.vae_run(); }, vae);
    }
    auto ratio = [](const std::vector<double> *v) {
        std::vector<double> r;
        for (size_t i = 0; i < v[0].size(); i++) r.push_back(v[1][i] / v[0][i]);
        return median(r);
    };
    double gen[2];
    for (int k = 0; k < 2; k++) {
        gen[k] = median(text[k]) + kSteps * median(step[k]) + median(vae[k]);
        printf("%s_text_s=%.6f\n%s_flow_step_s=%.6f\n%s_vae_s=%.6f\n%s_gen_estimate_s=%.6f\n",
               name[k].c_str(), median(text[k]), name[k].c_str(), median(step[k]), name[k].c_str(),
               median(vae[k]), name[k].c_str(), gen[k]);
    }
    printf("steps=%d\nrounds=%d\nstep_ratio=%.4f\nvae_ratio=%.4f\ngen_ratio=%.4f\n", steps, rounds,
           ratio(step), ratio(vae), gen[1] / gen[0]);
    for (OrtChild &x : c) x.ss.close();
    return 0;
}

int cmd_ids(const Args &a) {
    ov_unigram *tok = load_tokenizer(a.get("models"));
    const std::string p = a.get("prompt", kDefaultPrompt);
    int32_t ids[kMaxTokens];
    const int32_t n = ov_unigram_encode(tok, p.c_str(), static_cast<int32_t>(p.size()), ids, kMaxTokens);
    if (n < 0) die("cannot encode %s", p.c_str());
    for (int i = 0; i < n; i++) printf(i ? ",%d" : "%d", ids[i]);
    printf("\n");
    ov_unigram_free(tok);
    return 0;
}

int32_t count_ids(const ov_unigram *tok, const std::string &s) {
    int32_t ids[kMaxTokens];
    return ov_unigram_encode(tok, s.c_str(), static_cast<int32_t>(s.size()), ids, kMaxTokens);
}

// A prompt of words from the default one that encodes to exactly want piece
// ids before the end id; single letters fill the last gaps.
int cmd_prompt(const Args &a) {
    ov_unigram *tok = load_tokenizer(a.get("models"));
    const int want = a.num("count", 8);
    if (want < 0 || want > kMaxTokens - 1) die("--count must be 0..63%s", "");
    static const char *const kWords[] = {"warm", "cello", "rain", "soft", "strings", "slow",
                                         "piano", "drums", "bass", "quiet", "a", "e", "i", "o"};
    std::string p;
    int guard = 0;
    while (count_ids(tok, p) - 1 < want && guard++ < 10000) {
        bool grew = false;
        for (const char *w : kWords) {
            const std::string next = p.empty() ? w : p + " " + w;
            const int32_t n = count_ids(tok, next);
            if (n > 0 && n - 1 <= want) {
                p = next;
                grew = true;
                break;
            }
        }
        if (!grew) die("cannot build a prompt of %s ids", a.get("count").c_str());
    }
    if (count_ids(tok, p) - 1 != want) die("cannot build a prompt of %s ids", a.get("count").c_str());
    printf("%s\n", p.c_str());
    ov_unigram_free(tok);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s overhead|load|wav|child-lib|child-ort|pair|settings|ids|prompt [--key value]...\n",
                argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string cmd = argv[1];
    const Args a = parse_args(argc, argv);
    if (cmd == "overhead") return cmd_overhead(a);
    if (cmd == "load") return cmd_load(a);
    if (cmd == "wav") return cmd_wav(a);
    if (cmd == "child-lib") return cmd_child_lib(a);
    if (cmd == "child-ort") return cmd_child_ort(a);
    if (cmd == "pair") return cmd_pair(a);
    if (cmd == "settings") return cmd_settings(a);
    if (cmd == "ids") return cmd_ids(a);
    if (cmd == "prompt") return cmd_prompt(a);
    die("unknown command %s", cmd.c_str());
}
