// A batch through the ovtune tool against the same clips made by back-to-back
// library calls in one process; figures in docs/PERFORMANCE.md.
//
//   batch_bench --tool PATH --models DIR [--jobs 100] [--seconds 5] [--rounds 3] [--seed 1]
//       Each round runs both sides, in alternating order, each as a process
//       of its own timed from fork to exit (start-up and model loading
//       included on both): the library side loads once and calls
//       ovtune_generate for the jobs one after the other; the tool side is
//       `ovtune -q -i JOBS --seed S -s SECONDS --output-dir DIR` over the same prompts
//       and seeds, once as it is and once with --no-analysis. Every clip of
//       the tool must hold the library's samples byte for byte, or the
//       command fails. Prints key=value lines, one a line; times are medians.
#include <ovtune.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string prompt_of(int i) { return "batch clip " + std::to_string(i) + " of rain and wind"; }

// The library side, in the child: the clips land in the current directory.
int library_side(const std::string &models, int jobs, int seconds, int seed) {
    if (ovtune_load(models.c_str()) != 0) {
        std::fprintf(stderr, "batch_bench: cannot load %s: %s\n", models.c_str(), ovtune_last_error());
        return 1;
    }
    for (int i = 0; i < jobs; i++) {
        if (!ovtune_generate(prompt_of(i).c_str(), seconds, seed + i)) {
            std::fprintf(stderr, "batch_bench: job %d failed: %s\n", i, ovtune_last_error());
            return 1;
        }
    }
    ovtune_unload();
    return 0;
}

double run_timed(const std::vector<std::string> &argv, const std::string &cwd) {
    std::vector<char *> args;
    std::vector<std::string> copy = argv;
    for (std::string &a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    // The last side's clips are written back now, not by the kernel's
    // threads in the middle of this one.
    sync();
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        // The tool's "wrote" lines and analysis are its results; the terminal is not measured.
        if (!freopen("/dev/null", "w", stdout)) _exit(127);
        execv(args[0], args.data());
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
        std::fprintf(stderr, "batch_bench: %s failed (status %d)\n", argv[0].c_str(), ws);
        return -1;
    }
    return s;
}

std::string slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The sample bytes of a RIFF/WAVE file: the tool's header is not the library's.
std::string samples_of(const std::string &wav) {
    for (size_t pos = 12; pos + 8 <= wav.size();) {
        uint32_t size = 0;
        for (int k = 3; k >= 0; k--) size = (size << 8) | static_cast<unsigned char>(wav[pos + 4 + k]);
        if (wav.compare(pos, 4, "data") == 0) return wav.substr(pos + 8, size);
        pos += 8 + static_cast<size_t>(size) + (size & 1);
    }
    return "";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::map<std::string, std::string> a = {
        {"--jobs", "100"}, {"--seconds", "5"}, {"--rounds", "3"}, {"--seed", "1"}};
    bool child = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--library-side") == 0) {
            child = true;
        } else if (i + 1 < argc && argv[i][0] == '-') {
            a[argv[i]] = argv[i + 1];
            i++;
        } else {
            std::fprintf(stderr, "batch_bench: unexpected argument %s\n", argv[i]);
            return 2;
        }
    }
    const int jobs = std::atoi(a["--jobs"].c_str()), seconds = std::atoi(a["--seconds"].c_str());
    const int rounds = std::atoi(a["--rounds"].c_str()), seed = std::atoi(a["--seed"].c_str());
    if (a["--models"].empty() || (!child && a["--tool"].empty())) {
        std::fprintf(stderr, "usage: batch_bench --tool PATH --models DIR [--jobs N] [--seconds S] "
                             "[--rounds R] [--seed S]\n");
        return 2;
    }
    const std::string models = fs::absolute(a["--models"]).string();
    if (child) return library_side(models, jobs, seconds, seed);

    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    char tmpl[] = "/tmp/batch-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    {
        std::ofstream in(root / "jobs.txt");
        for (int i = 0; i < jobs; i++) in << prompt_of(i) << "\n";
    }

    // The library, the tool as it runs by default (the analysis of every
    // clip in its line), and the tool with --no-analysis, which does what
    // the library calls do: make the clips and put them in place.
    const char *names[3] = {"library", "tool", "tool_no_analysis"};
    std::vector<double> times[3], ratio[2];
    for (int r = 0; r < rounds; r++) {
        const fs::path dirs[3] = {root / "lib", root / "tool", root / "tool-na"};
        for (const fs::path &d : dirs) {
            fs::remove_all(d);
            fs::create_directories(d);
        }
        std::vector<std::string> argv[3];
        argv[0] = {self, "--library-side", "--models", models, "--jobs", std::to_string(jobs),
                   "--seconds", std::to_string(seconds), "--seed", std::to_string(seed)};
        for (int t = 1; t <= 2; t++) {
            argv[t] = {fs::absolute(a["--tool"]).string(), "-q", "-m", models, "-i",
                       (root / "jobs.txt").string(), "--seed", std::to_string(seed), "-s",
                       std::to_string(seconds), "--output-dir", dirs[t].string()};
            if (t == 2) argv[t].push_back("--no-analysis");
        }
        // Each side goes first, second and third in turn, so that a machine
        // getting slower or faster over a round favours none of them.
        double took[3];
        bool same = true;
        for (int k = 0; k < 3; k++) {
            const int side = (r + k) % 3;
            took[side] = run_timed(argv[side], side == 0 ? dirs[0].string() : root.string());
            same = same && took[side] >= 0;
        }
        for (int t = 1; same && t <= 2; t++) {
            for (int i = 0; same && i < jobs; i++) {
                const std::string name = "out_" + std::to_string(seed + i) + ".wav";
                const std::string lib = samples_of(slurp(dirs[0] / name));
                same = !lib.empty() && lib == samples_of(slurp(dirs[t] / name));
                if (!same)
                    std::fprintf(stderr, "batch_bench: %s differs between the library and %s\n",
                                 name.c_str(), names[t]);
            }
        }
        if (!same) {
            fs::remove_all(root);
            return 1;
        }
        for (int side = 0; side < 3; side++) times[side].push_back(took[side]);
        for (int t = 1; t <= 2; t++) ratio[t - 1].push_back(took[t] / took[0]);
        std::fprintf(stderr, "batch_bench: round %d: library %.3f s, tool %.3f s, --no-analysis %.3f s\n",
                     r, took[0], took[1], took[2]);
    }
    fs::remove_all(root);
    std::printf("jobs=%d\nseconds=%d\nrounds=%d\n", jobs, seconds, rounds);
    const double l = median(times[0]);
    std::printf("library_s=%.3f\n", l);
    // How far the same side spread between rounds: the precision of a ratio.
    std::printf("library_min_s=%.3f\nlibrary_max_s=%.3f\n",
                *std::min_element(times[0].begin(), times[0].end()),
                *std::max_element(times[0].begin(), times[0].end()));
    for (int t = 1; t <= 2; t++) {
        const double m = median(times[t]);
        // The median of each round's own ratio is steadier than the ratio of
        // medians where the machine's speed drifts between rounds.
        std::printf("%s_s=%.3f\n%s_over_library=%.4f\n%s_round_ratio=%.4f\n%s_per_clip_ms=%.2f\n",
                    names[t], m, names[t], m / l, names[t], median(ratio[t - 1]), names[t],
                    (m - l) * 1000.0 / jobs);
    }
    return 0;
}
