// The library's cost while it waits and its memory, timed on the real shared
// object; bench/pools_matrix drives it under taskset, once per configuration
// and CPU setting, and writes section 7 of docs/PERFORMANCE.md.
//
//   pools_bench clips --models DIR [--lib PATH] [--count N] [--seconds S] [--seed S]
//                     [--prompt P]
//       Loads PATH (this build's libovtune by default) and makes N clips back
//       to back in the current directory, seeds S, S+1, ... Then, right after
//       the last ovtune_generate returns, times 1 ms of host work (a busy loop
//       calibrated before the library is loaded) and measures the CPU that
//       every thread but the caller's burns in the 100 ms from the return.
//       Prints key=value lines: load_s, batch_s (the N calls), batch_cpu_s
//       (the whole process during them), clip1_s, clip2_s, rss1_kib and
//       rss2_kib (VmRSS after the first and second clip), vmhwm_kib,
//       after_cpu_ms, host_ms, pool_threads (what the library sizes a pool
//       to here) and clips_fnv (FNV-1a of every clip file, in order).
//
// The settings of the sessions are the library's own, or those that
// bench/pools_shim.cpp, preloaded, puts in their place (OVTUNE_POOLS).
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "ovtune_cpus.h"
#include "proc_status.h"

#ifndef OVTUNE_LIB_PATH
#error "OVTUNE_LIB_PATH must name libovtune.so"
#endif

namespace {

[[noreturn]] void die(const char *what, const char *arg) {
    fprintf(stderr, "pools_bench: %s%s\n", what, arg);
    exit(1);
}

double clock_s(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double now() { return clock_s(CLOCK_MONOTONIC); }

// A host's own work of about 1 ms, calibrated while no runtime thread exists.
struct HostWork {
    long iters = 100000;
    static void spin(long n) {
        volatile double x = 1.0;
        for (long i = 0; i < n; i++) x = x * 1.0000001 + 1e-9;
    }
    double run() const {
        const double t = now();
        spin(iters);
        return now() - t;
    }
    void calibrate() {
        for (int k = 0; k < 6 && run() < 2e-4; k++) iters *= 4;
        std::vector<double> per;
        for (int k = 0; k < 9; k++) per.push_back(run() / static_cast<double>(iters));
        std::sort(per.begin(), per.end());
        iters = static_cast<long>(1e-3 / per[4]);
    }
};

uint64_t fnv_file(const std::string &path, uint64_t h) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) die("cannot read ", path.c_str());
    unsigned char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        for (size_t i = 0; i < n; i++) h = (h ^ buf[i]) * 1099511628211ull;
    fclose(f);
    return h;
}

template <typename F> F symbol(void *lib, const char *name) {
    void *p = dlsym(lib, name);
    if (!p) die("missing symbol ", name);
    return reinterpret_cast<F>(p);
}

int clips(const std::map<std::string, std::string> &a) {
    auto get = [&](const char *k, const char *def) {
        auto it = a.find(k);
        if (it != a.end()) return it->second;
        if (!def) die("missing --", k);
        return std::string(def);
    };
    const std::string models = get("models", nullptr), lib_path = get("lib", OVTUNE_LIB_PATH);
    const std::string prompt = get("prompt", "a warm cello over soft rain");
    const int count = atoi(get("count", "1").c_str()), seconds = atoi(get("seconds", "30").c_str());
    const int seed = atoi(get("seed", "1").c_str());
    if (count < 1) die("--count must be at least 1", "");

    HostWork work;
    work.calibrate();
    void *lib = dlopen(lib_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) die("dlopen: ", dlerror());
    auto load = symbol<int (*)(const char *)>(lib, "ovtune_load");
    auto generate = symbol<const char *(*)(const char *, int, int)>(lib, "ovtune_generate");
    auto last_error = symbol<const char *(*)(void)>(lib, "ovtune_last_error");
    auto unload = symbol<void (*)(void)>(lib, "ovtune_unload");

    const double t_load = now();
    if (load(models.c_str()) != 0) die("ovtune_load: ", last_error());
    const double load_s = now() - t_load;

    std::vector<double> walls;
    long rss[2] = {-1, -1};
    const double cpu0 = clock_s(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < count; i++) {
        const double t = now();
        if (!generate(prompt.c_str(), seconds, seed + i)) die("ovtune_generate: ", last_error());
        walls.push_back(now() - t);
        if (i < 2) rss[i] = status_kib("VmRSS");
    }
    const double t_ret = now();
    const double cpu_ret = clock_s(CLOCK_PROCESS_CPUTIME_ID);
    const double mine_ret = clock_s(CLOCK_THREAD_CPUTIME_ID);
    const double host_s = work.run();
    const double left = 0.1 - (now() - t_ret);
    if (left > 0) usleep(static_cast<useconds_t>(left * 1e6));
    const double others_s = (clock_s(CLOCK_PROCESS_CPUTIME_ID) - cpu_ret) -
                            (clock_s(CLOCK_THREAD_CPUTIME_ID) - mine_ret);
    double batch = 0;
    for (double w : walls) batch += w;

    uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < count; i++) h = fnv_file("out_" + std::to_string(seed + i) + ".wav", h);
    printf("load_s=%.6f\nclips=%d\nbatch_s=%.6f\nbatch_cpu_s=%.6f\nclip1_s=%.6f\nclip2_s=%.6f\n",
           load_s, count, batch, cpu_ret - cpu0, walls[0], count > 1 ? walls[1] : walls[0]);
    printf("rss1_kib=%ld\nrss2_kib=%ld\nvmhwm_kib=%ld\n", rss[0], count > 1 ? rss[1] : rss[0],
           status_kib("VmHWM"));
    printf("after_cpu_ms=%.3f\nhost_ms=%.4f\npool_threads=%d\nclips_fnv=%016" PRIx64 "\n",
           others_s * 1e3, host_s * 1e3, ov_intra_op_threads(), h);
    unload();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "clips") != 0) {
        fprintf(stderr, "usage: pools_bench clips --models DIR [--lib PATH] [--count N] "
                        "[--seconds S] [--seed S] [--prompt P]\n");
        return 2;
    }
    std::map<std::string, std::string> a;
    for (int i = 2; i < argc; i += 2) {
        if (strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) die("bad argument ", argv[i]);
        a[argv[i] + 2] = argv[i + 1];
    }
    return clips(a);
}
