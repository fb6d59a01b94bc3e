// The tool's own work on a clip, beside the library's time for it: reading
// the library's file, the analysis, the conversion to each format and the
// scratch-and-rename step and the manifest's hash, each timed on the real code (cli/common/output.h,
// cli/common/analysis.h). Prints "key=value" lines, times in milliseconds
// (median and fastest of the runs).
//
//   output_bench --models DIR [--seconds S] [--runs N] [--dir DIR]
//
// DIR (default: the current directory) is where the clips are written, so
// that the file system is the one the tool would use.
#include "analysis.h"
#include "output.h"
#include "util.h"
#include "wav.h"

#include <ovtune.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
    double median = 0, fastest = 0;
};

Timing time_runs(int runs, const std::function<void()> &fn) {
    std::vector<double> ms;
    for (int i = 0; i < runs; i++) {
        const auto t0 = Clock::now();
        fn();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.front()};
}

void report(const std::string &key, const Timing &t) {
    std::printf("%s_ms=%.3f\n%s_fastest_ms=%.3f\n", key.c_str(), t.median, key.c_str(), t.fastest);
}

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "output_bench: %s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    std::string models, dir = ".";
    int seconds = 30, runs = 15;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--models") models = v;
        else if (k == "--seconds") seconds = std::atoi(v.c_str());
        else if (k == "--runs") runs = std::atoi(v.c_str());
        else if (k == "--dir") dir = v;
        else die("unknown option " + k);
    }
    if (models.empty()) die("--models DIR is required");
    if (chdir(dir.c_str()) != 0) die("cannot change into " + dir);
    if (ovtune_load(models.c_str()) != 0) die(std::string("load: ") + ovtune_last_error());

    // The library's own time, and the clip every later step works on.
    const std::string lib_file = "out_1.wav";
    report("library_generate", time_runs(std::max(3, runs / 5), [&] {
               if (!ovtune_generate("rain on a tin roof", seconds, 1))
                   die(std::string("generate: ") + ovtune_last_error());
           }));
    ovtune_unload();

    std::string err;
    ovcli::Wav wav;
    report("read_float_wav", time_runs(runs, [&] {
               if (!ovcli::read_float_wav(lib_file, &wav, &err)) die(err);
           }));
    std::printf("frames=%zu\nchannels=%d\n", wav.frames(), wav.channels);
    ovcli::Analysis a;
    report("analysis", time_runs(runs, [&] {
               if (!ovcli::analyse(wav.samples.data(), wav.frames(), wav.channels, wav.rate, 1.0,
                                   &a, &err))
                   die(err);
           }));

    for (const ovcli::Format &f : ovcli::formats()) {
        if (f.unwritable) continue;
        ovcli::Conversion conversion;
        conversion.format = &f;
        conversion.seed = 1;
        const std::string dst = std::string("bench") + f.ext;
        report(std::string("encode_") + f.name, time_runs(runs, [&] {
                   if (!ovcli::write_clip(dst, wav, conversion, 1.0, &err)) die(err);
               }));
        unlink(dst.c_str());
    }

    // What placing a clip costs beyond its encoding: a scratch directory for the
    // library to write into, taken from the pool the tool keeps, the link
    // into place and the directory given back emptied. The clip is copied
    // into it outside the timed part, as the library would have written it.
    std::string bytes;
    if (!ovcli::read_text_file(lib_file, &bytes, &err)) die(err);
    ovcli::ScratchDirs dirs;
    std::vector<double> ms;
    for (int i = 0; i < runs; i++) {
        const auto t0 = Clock::now();
        const std::string scratch = dirs.take(".", &err);
        if (scratch.empty()) die(err);
        const auto t1 = Clock::now();
        const std::string clip = ovcli::path_join(scratch, "out_1.wav");
        if (!ovcli::write_text_file(clip, bytes, &err)) die(err);
        const auto t2 = Clock::now();
        const std::string dst = "placed.wav";
        if (ovcli::place_file(clip, dst, false, &err) != ovcli::Placed::Ok) die(err);
        dirs.give_back(".", scratch);
        const auto t3 = Clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>((t1 - t0) + (t3 - t2)).count());
        unlink(dst.c_str());
    }
    dirs.remove_all();
    std::sort(ms.begin(), ms.end());
    report("scratch_and_rename", {ms[ms.size() / 2], ms.front()});

    // The clip's hash for a manifest (the tool's --manifest, every clip of the service).
    std::string hex;
    report("sha256", time_runs(runs, [&] {
               if (!ovcli::sha256_file(lib_file, &hex, &err)) die(err);
           }));
    unlink(lib_file.c_str());
    return 0;
}
