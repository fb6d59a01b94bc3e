#include "commands.h"
#include "jobs.h"
#include "json.h"
#include "manifest.h"
#include "output.h"
#include "progress.h"
#include "util.h"

#include "ovtune_host.h"

#include <ovtune.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#ifndef OVTUNE_DEFAULT_MODELS
#define OVTUNE_DEFAULT_MODELS ""
#endif

namespace ovcli {

namespace {

void err_line(const std::string &text) { std::fprintf(stderr, "ovtune: %s\n", text.c_str()); }

// The library's record, with "wav" naming the file the tool wrote (absolute,
// or "-" for standard output), and the tool's own facts added.
std::string record_line(const char *record, const std::string &file, const Format &format,
                        const Converted &conv, bool normalized, const std::string &manifest_abs) {
    JsonDoc in{std::string(record)};
    MutDoc out;
    yyjson_mut_doc *d = out.get();
    yyjson_mut_val *root = yyjson_val_mut_copy(d, in.root());
    if (!yyjson_mut_is_obj(root)) return record;
    yyjson_mut_obj_put(root, yyjson_mut_str(d, "wav"), yyjson_mut_strcpy(d, file.c_str()));
    yyjson_mut_obj_add_str(d, root, "format", format.name);
    yyjson_mut_val *an = yyjson_mut_obj_add_obj(d, root, "analysis");
    // JSON has no infinity: a silent clip's levels are null.
    auto level = [&](const char *key, double v) {
        if (std::isfinite(v))
            yyjson_mut_obj_add_real(d, an, key, v);
        else
            yyjson_mut_obj_add_null(d, an, key);
    };
    const Analysis &a = conv.analysis;
    level("peak_dbfs", a.peak_dbfs);
    level("true_peak_dbtp", a.true_peak_dbtp);
    level("loudness_lufs", a.loudness_lufs);
    level("rms_dbfs", a.rms_dbfs);
    yyjson_mut_obj_add_real(d, an, "dc_offset", a.dc_offset);
    yyjson_mut_obj_add_real(d, an, "trailing_silence_s", a.trailing_silence_s);
    if (normalized) yyjson_mut_obj_add_real(d, root, "gain_db", conv.gain_db);
    if (!manifest_abs.empty()) yyjson_mut_obj_add_strcpy(d, root, "manifest", manifest_abs.c_str());
    return out.write(root, false);
}

std::string analysis_line(const Format &format, const Converted &conv, bool normalized) {
    const Analysis &a = conv.analysis;
    char tail[160];
    std::snprintf(tail, sizeof tail, "DC %.2g, trailing silence %.2f s", a.dc_offset,
                  a.trailing_silence_s);
    std::string s = std::string("  ") + format.name + ": peak " + db_text(a.peak_dbfs) +
                    " dBFS, true peak " + db_text(a.true_peak_dbtp) + " dBTP, " +
                    db_text(a.loudness_lufs) + " LUFS, RMS " + db_text(a.rms_dbfs) + " dBFS, " +
                    tail;
    if (normalized) {
        char g[32];
        std::snprintf(g, sizeof g, "%+.1f", conv.gain_db);
        s += std::string(", gain ") + g + " dB";
    }
    return s;
}

double record_took(const char *record) {
    JsonDoc doc{std::string(record)};
    return yyjson_get_num(yyjson_obj_get(doc.root(), "took_s"));
}

}  // namespace

ModelsChoice choose_models(const std::string &given) {
    if (!given.empty()) return {given, "--models"};
    const char *env = std::getenv("OVTUNE_MODELS");
    if (env && *env) return {env, "OVTUNE_MODELS"};
    return {default_models_dir(), "the built-in default"};
}

// The build's demo directory, or, for an installed tool whose build tree is
// gone, the copy installed beside it.
std::string default_models_dir() {
    if (is_directory(OVTUNE_DEFAULT_MODELS)) return OVTUNE_DEFAULT_MODELS;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return OVTUNE_DEFAULT_MODELS;
    exe[n] = '\0';
    std::string dir(exe);
    dir.erase(dir.find_last_of('/') + 1);
    const std::string installed = dir + "../share/ovtune/models/demo";
    return is_directory(installed) ? absolute_path(installed) : OVTUNE_DEFAULT_MODELS;
}


namespace {

// Where a job's clip goes, decided before anything is loaded.
struct Target {
    std::string path;      // absolute; "-" for standard output
    std::string manifest;  // absolute, or "" without --manifest
    const Format *format = nullptr;
    bool skip = false;     // -n and something is already there
};

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<Target> plan_targets(const GenerateOptions &opt, const std::vector<Job> &jobs,
                                 const std::string &out_abs) {
    std::vector<Target> targets;
    std::map<std::string, size_t> taken;  // path -> job index
    std::vector<std::string> existing;
    for (size_t k = 0; k < jobs.size(); k++) {
        const Job &job = jobs[k];
        Target t;
        if (job.file == "-") {
            t.path = "-";
            t.format = &choose_format(opt.format, "");
            targets.push_back(t);
            continue;
        }
        std::string name;
        if (job.file.empty()) {
            t.format = &choose_format(opt.format, "");
            name = "out_" + std::to_string(job.seed) + t.format->ext;
        } else {
            name = expand_name(job.file, job.seed, k + 1, jobs.size(), job.prompt);
            t.format = &choose_format(opt.format, name);
        }
        if (name.empty() || name.back() == '/')
            throw UsageError{"-f " + job.file + " names a directory, not a file"};
        t.path = name[0] == '/' ? name : path_join(out_abs, name);
        if (opt.manifest) t.manifest = manifest_path_for(t.path);
        for (const std::string &p : {t.path, t.manifest}) {
            if (p.empty()) continue;
            auto seen = taken.emplace(p, k);
            if (seen.second) continue;
            if (!job.file.empty() && !has_placeholder(job.file))
                throw UsageError{"-f " + job.file + " names one file for " +
                                 std::to_string(jobs.size()) +
                                 " clips: put {seed} or {n} in it, e.g. -f '" +
                                 manifest_path_for(job.file).substr(
                                     0, manifest_path_for(job.file).size() - 5) +
                                 "_{seed}" + t.format->ext + "'"};
            throw UsageError{"clips " + std::to_string(seen.first->second + 1) + " and " +
                             std::to_string(k + 1) + " would both write " + p};
        }
        for (const std::string &p : {t.path, t.manifest}) {
            if (p.empty() || !exists(p)) continue;
            if (opt.no_clobber)
                t.skip = true;
            else if (!opt.overwrite)
                existing.push_back(p);
        }
        if (opt.normalize && t.format->sf_format == 0)
            throw UsageError{"--normalize needs a converted format: plain wav stays the library's "
                             "file byte for byte (use --format wav24, flac, ...)"};
        targets.push_back(t);
    }
    if (!existing.empty())
        throw UsageError{existing[0] + " exists" +
                         (existing.size() > 1
                              ? " (and " + std::to_string(existing.size() - 1) + " more)"
                              : std::string()) +
                         "; -y overwrites, -n skips the clips whose files exist"};
    return targets;
}

// What every job of a run shares.
struct RunContext {
    const GenerateOptions &opt;
    Watcher &watcher;
    const ModelHashes &hashes;
    size_t count;
    FILE *human;  // where the "wrote" lines go: stderr when stdout carries the clip
};

enum class JobEnd { Written, Skipped, Failed, Cancelled };

// Removes the job's scratch directory however run_job ends, and keeps the
// watcher's forced exit from leaving it behind.
class Scratch {
  public:
    Scratch(Watcher &w, std::string dir) : watcher_(w), dir_(std::move(dir)) {
        const std::string d = dir_;
        watcher_.on_force_exit([d] { remove_tree(d); });
    }
    ~Scratch() {
        watcher_.on_force_exit(nullptr);
        remove_tree(dir_);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    std::string operator/(const std::string &name) const { return path_join(dir_, name); }
    const std::string &dir() const { return dir_; }

  private:
    Watcher &watcher_;
    std::string dir_;
};

std::string scratch_parent(const Target &t) {
    if (t.path != "-") return dir_name(t.path);
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// One clip: generate in a scratch directory beside the destination, convert
// there, write the manifest there, then move both into place.
JobEnd run_job(const RunContext &ctx, const Job &job, const Target &target, size_t index) {
    Watcher &watcher = ctx.watcher;
    const GenerateOptions &opt = ctx.opt;
    std::string why;
    const std::string dir = make_scratch(scratch_parent(target), &why);
    if (dir.empty()) {
        watcher.note("ovtune: " + why);
        return JobEnd::Failed;
    }
    Scratch scratch(watcher, dir);
    if (chdir(dir.c_str()) != 0) {
        watcher.note("ovtune: cannot change into " + dir + ": " + std::strerror(errno));
        return JobEnd::Failed;
    }

    ClipInfo clip;
    clip.index = static_cast<int>(index);
    clip.count = static_cast<int>(ctx.count);
    clip.seed = job.seed;
    clip.wav_path = scratch / ("out_" + std::to_string(job.seed) + ".wav");

    watcher.clip_begin(clip);
    const char *rec = ovtune_generate(job.prompt.c_str(), job.seconds, job.seed);
    // The error text belongs to this thread and is only valid until the next failure.
    const std::string error = rec ? "" : ovtune_last_error();
    const std::string record = rec ? rec : "";
    if (!rec) {
        bool cancelled = error == ov_host::kCancelledText;
        watcher.clip_end(cancelled ? ClipEnd::Cancelled : ClipEnd::Failed);
        if (cancelled) return JobEnd::Cancelled;
        watcher.note("ovtune: generation failed (seed " + std::to_string(job.seed) + "): " + error);
        return JobEnd::Failed;
    }
    watcher.clip_end(ClipEnd::Done);

    ConvertSpec spec;
    spec.format = target.format;
    spec.normalize = opt.normalize;
    spec.target_lufs = opt.target_lufs;
    spec.ceiling_dbtp = opt.ceiling_dbtp;
    spec.seed = job.seed;
    Converted conv;
    if (!convert_clip(clip.wav_path, scratch / ("clip" + std::string(target.format->ext)), spec,
                      &conv, &why)) {
        watcher.note("ovtune: seed " + std::to_string(job.seed) + ": " + why);
        return JobEnd::Failed;
    }

    std::string manifest_tmp;
    if (!target.manifest.empty()) {
        Manifest m;
        m.prompt = job.prompt;
        m.seconds = job.seconds;
        m.seed = job.seed;
        m.took_s = record_took(record.c_str());
        m.wav = target.path.substr(target.path.find_last_of('/') + 1);
        m.format = target.format->name;
        m.normalize = opt.normalize;
        m.target_lufs = opt.target_lufs;
        m.ceiling_dbtp = opt.ceiling_dbtp;
        m.tool_version = tool_version();
        m.library_version = ovtune_version();
        m.runtime_version = runtime_version();
        m.models = ctx.hashes;
        manifest_tmp = scratch / "manifest.json";
        if (!sha256_file(conv.path, &m.wav_sha256, &why) ||
            !write_text_file(manifest_tmp, manifest_json(m), &why)) {
            watcher.note("ovtune: cannot write the manifest " + target.manifest + ": " + why);
            return JobEnd::Failed;
        }
    }

    if (target.path == "-") {
        if (!copy_to_stdout(conv.path, &why)) {
            watcher.note("ovtune: " + why);
            return JobEnd::Failed;
        }
    } else {
        for (const auto &move : {std::make_pair(conv.path, target.path),
                                 std::make_pair(manifest_tmp, target.manifest)}) {
            if (move.first.empty()) continue;
            const Placed placed = place_file(move.first, move.second, opt.overwrite, &why);
            if (placed == Placed::Exists && opt.no_clobber) {
                watcher.note("ovtune: skipped seed " + std::to_string(job.seed) + ": " +
                             move.second + " appeared while the clip was made (-n)");
                return JobEnd::Skipped;
            }
            if (placed == Placed::Exists) {
                watcher.note("ovtune: " + move.second +
                             " appeared while the clip was made; it is left alone and the new "
                             "clip is not kept");
                return JobEnd::Failed;
            }
            if (placed == Placed::Failed) {
                watcher.note("ovtune: " + why);
                return JobEnd::Failed;
            }
        }
    }

    const std::string shown = target.path == "-" ? "standard output" : target.path;
    if (opt.json) {
        watcher.note(record_line(record.c_str(), target.path, *target.format, conv, opt.normalize,
                                 target.manifest),
                     stdout);
    } else if (!(target.path == "-" && opt.quiet)) {
        char took[32];
        std::snprintf(took, sizeof took, "%.2f", record_took(record.c_str()));
        watcher.note("wrote " + shown + " (" + std::to_string(job.seconds) + " s, seed " +
                         std::to_string(job.seed) + ", took " + took + " s)",
                     ctx.human);
        if (!target.manifest.empty()) watcher.note("wrote " + target.manifest, ctx.human);
        watcher.note(analysis_line(*target.format, conv, opt.normalize), ctx.human);
    }
    if (ctx.human == stdout && !flush_stdout(&why)) {
        // The clip is complete and stays; a batch would only lose more records.
        watcher.note("ovtune: cannot write the record of seed " + std::to_string(job.seed) +
                     " to standard output: " + why);
        return JobEnd::Failed;
    }
    return JobEnd::Written;
}

void check_stdout_target(const GenerateOptions &opt, size_t count) {
    if (opt.file != "-") return;
    if (count > 1)
        throw UsageError{"-f - writes one clip to standard output, but there are " +
                         std::to_string(count) + "; use a name with {seed} or {n}"};
    if (opt.json) throw UsageError{"-f - puts the clip on standard output: --json cannot share it"};
    if (opt.manifest) throw UsageError{"-f - writes no file for --manifest to describe"};
    if (isatty(STDOUT_FILENO))
        throw UsageError{"-f - would write binary audio to the terminal; pipe or redirect it "
                         "(ovtune -f - rain | play -)"};
}

}  // namespace

int run_generate(const GenerateOptions &opt) {
    if (opt.overwrite && opt.no_clobber)
        throw UsageError{"-y (overwrite) and -n (no clobber) contradict each other"};
    const std::vector<Job> jobs = plan_jobs(opt);
    check_stdout_target(opt, jobs.size());

    const ModelsChoice models = choose_models(opt.models);
    if (models.dir.empty())
        throw UsageError{"no model directory: use --models DIR or set OVTUNE_MODELS"};
    if (!is_directory(models.dir))
        throw UsageError{"model directory not found: " + models.dir + " (from " + models.origin +
                         ")"};
    const std::string models_abs = absolute_path(models.dir);

    const std::string out_abs = absolute_path(opt.out_dir.empty() ? "." : opt.out_dir);
    std::string why;
    if (!ensure_writable_dir(out_abs, &why))
        throw UsageError{"cannot write to the output directory " + out_abs + ": " + why};
    const std::vector<Target> targets = plan_targets(opt, jobs, out_abs);
    for (const Target &t : targets) {
        if (t.skip || t.path == "-") continue;
        const std::string dir = dir_name(t.path);
        if (!ensure_writable_dir(dir, &why))
            throw UsageError{"cannot write to the directory " + dir + " of " + t.path + ": " + why};
    }

    const size_t count = jobs.size();
    size_t to_run = 0;
    for (const Target &t : targets) to_run += t.skip ? 0 : 1;

    Watcher::block_interrupts();
    // A reader that goes away must not end the tool before it cleans up.
    if (opt.file == "-") signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<Display> display =
        make_display(display_mode_for_stderr(opt.quiet), static_cast<int>(count));
    Watcher watcher(display.get());

    for (size_t k = 0; k < count; k++)
        if (targets[k].skip && !opt.quiet)
            watcher.note("ovtune: skipped seed " + std::to_string(jobs[k].seed) + ": " +
                         targets[k].path + " or its manifest exists (-n)");
    if (to_run == 0) return kOk;

    if (ovtune_load(models_abs.c_str()) != 0) {
        err_line("cannot load the models in " + models_abs + ": " + ovtune_last_error());
        err_line("'ovtune check " + models_abs + "' lists every problem of the directory");
        return kFailed;
    }
    ModelHashes hashes;
    if (opt.manifest && !watcher.interrupted() && !hash_model_dir(models_abs, &hashes, &why)) {
        err_line("cannot hash the model directory for the manifest: " + why);
        ovtune_unload();
        return kFailed;
    }

    if (!opt.seed_given && !opt.quiet && !jobs.empty())
        watcher.note("ovtune: random seed " + std::to_string(jobs[0].seed) + " (--seed " +
                     std::to_string(jobs[0].seed) + " repeats it)");

    const RunContext ctx{opt, watcher, hashes, count, opt.file == "-" ? stderr : stdout};
    int status = kOk;
    size_t written = 0, done = 0;
    for (size_t k = 0; k < count && !watcher.interrupted(); k++) {
        if (targets[k].skip) continue;
        const JobEnd end = run_job(ctx, jobs[k], targets[k], k);
        if (end == JobEnd::Written) written++;
        if (end == JobEnd::Written || end == JobEnd::Skipped) done++;
        if (end == JobEnd::Failed) status = kFailed;
        if (end == JobEnd::Failed || end == JobEnd::Cancelled) break;
    }
    watcher.finish();
    ovtune_unload();

    const int signalled = kInterrupted - SIGINT + watcher.signal_number();
    // Decoding cannot be stopped, so a signal there lets the clip finish. When
    // that was the last one nothing was cancelled: the clips stay, status 0.
    if (watcher.interrupted() && done == to_run) {
        watcher.note(std::string("ovtune: cancelled too late: the ") +
                     (to_run == 1 ? "clip was" : "last clip was") + " finished");
        return status;
    }
    if (watcher.interrupted()) {
        watcher.note("ovtune: cancelled; " + std::to_string(written) + " of " +
                     std::to_string(to_run) + (to_run == 1 ? " clip" : " clips") + " written");
        return signalled;
    }
    return status;
}

}  // namespace ovcli
