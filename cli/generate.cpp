#include "batch.h"
#include "commands.h"
#include "jobs.h"
#include "json.h"
#include "manifest.h"
#include "output.h"
#include "progress.h"
#include "tokens.h"
#include "util.h"

#include "ovtune_host.h"

#include <ovtune.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#ifndef OVTUNE_DEFAULT_MODELS
#define OVTUNE_DEFAULT_MODELS ""
#endif

namespace ovcli {

namespace {

void err_line(const std::string &text) { std::fprintf(stderr, "ovtune: %s\n", text.c_str()); }

// Times in the records: to the millisecond, which is all a clock of runs means.
double milliseconds(double seconds) { return std::round(seconds * 1000) / 1000; }

// The library's record, with "wav" naming the file the tool wrote (absolute,
// or "-" for standard output), and the tool's own facts added.
std::string record_line(const char *record, const std::string &file, const Format &format,
                        const Converted &conv, bool normalized, const std::string &manifest_abs) {
    JsonDoc in{std::string(record)};
    MutDoc out;
    yyjson_mut_doc *d = out.get();
    yyjson_mut_val *root = yyjson_val_mut_copy(d, in.root());
    if (!yyjson_mut_is_obj(root)) return record;
    // "wav" is the library's key, kept for the scripts that read it; "file" says
    // the same for any format.
    yyjson_mut_obj_put(root, yyjson_mut_str(d, "wav"), yyjson_mut_strcpy(d, file.c_str()));
    yyjson_mut_obj_put(root, yyjson_mut_str(d, "file"), yyjson_mut_strcpy(d, file.c_str()));
    if (yyjson_mut_val *took = yyjson_mut_obj_get(root, "took_s"))
        yyjson_mut_set_real(took, milliseconds(yyjson_mut_get_num(took)));
    yyjson_mut_obj_add_str(d, root, "format", format.name);
    if (conv.measured) {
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
        yyjson_mut_obj_add_real(d, an, "trailing_silence_s", milliseconds(a.trailing_silence_s));
    }
    if (normalized) yyjson_mut_obj_add_real(d, root, "gain_db", conv.gain_db);
    if (!manifest_abs.empty()) yyjson_mut_obj_add_strcpy(d, root, "manifest", manifest_abs.c_str());
    return out.write(root, false);
}

// A failed job's record, so that a script reading the records sees which one failed.
std::string failure_record(const Job &job, const std::string &why) {
    MutDoc out;
    yyjson_mut_doc *d = out.get();
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_obj_add_strncpy(d, root, "error", why.data(), why.size());
    if (job.line)
        yyjson_mut_obj_add_uint(d, root, "line", job.line);
    else
        yyjson_mut_obj_add_null(d, root, "line");
    yyjson_mut_obj_add_int(d, root, "seed", job.seed);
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

std::string models_dir(const std::string &given) {
    const char *env = std::getenv("OVTUNE_MODELS");
    const bool from_env = given.empty() && env && *env;
    const std::string dir = !given.empty() ? given : from_env ? env : default_models_dir();
    const char *origin = !given.empty() ? "--models"
                         : from_env       ? "OVTUNE_MODELS"
                                          : "the built-in default";
    if (dir.empty()) throw UsageError{"no model directory: use --models DIR or set OVTUNE_MODELS"};
    if (!is_directory(dir))
        throw UsageError{"model directory not found: " + dir + " (from " + origin + ")"};
    return absolute_path(dir);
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

void check_normalize(const GenerateOptions &opt, const Format &format) {
    if (opt.normalize && keeps_samples(format))
        throw UsageError{"--normalize needs a converted format: plain wav keeps the library's "
                         "samples byte for byte (use --format wav24, flac, ...)"};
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
            check_normalize(opt, *t.format);
            targets.push_back(t);
            continue;
        }
        std::string name;
        if (job.file.empty()) {
            t.format = &choose_format(opt.format, "");
            name = "out_" + std::to_string(job.seed) + t.format->ext;
        } else {
            // Numbered in the whole list, so that every shard names a job alike.
            name = expand_name(job.file, job.seed, job.index + 1, job.total, job.prompt);
            t.format = &choose_format(opt.format, name);
        }
        t.path = normal_path(name[0] == '/' ? name : path_join(out_abs, name));
        // -o named the directory in the last release.
        if (name.empty() || name.back() == '/' || is_directory(t.path))
            throw UsageError{"-o " + job.file + " names a directory, but -o names the clip's file; "
                             "--output-dir " + job.file + " puts the clips in it"};
        if (opt.manifest) t.manifest = manifest_path_for(t.path);
        for (const std::string &p : {t.path, t.manifest}) {
            if (p.empty()) continue;
            auto seen = taken.emplace(p, k);
            if (seen.second) continue;
            if (!job.file.empty() && !has_placeholder(job.file))
                throw UsageError{"-o " + job.file + " names one file for " +
                                 std::to_string(jobs.size()) +
                                 " clips: put {seed} or {n} in it, e.g. -o '" +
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
        check_normalize(opt, *t.format);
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

// The manifest of a job's clip, but for the time taken and the clip's hash.
Manifest job_manifest(const GenerateOptions &opt, const Job &job, const Target &target,
                      const ModelHashes &hashes) {
    Manifest m;
    m.prompt = job.prompt;
    m.seconds = job.seconds;
    m.seed = job.seed;
    m.wav = target.path.substr(target.path.find_last_of('/') + 1);
    m.format = target.format->name;
    m.normalize = opt.normalize;
    m.target_lufs = opt.target_lufs;
    m.ceiling_dbtp = opt.ceiling_dbtp;
    m.tags = opt.tags;
    m.tool_version = tool_version();
    m.library_version = ovtune_version();
    m.runtime_version = runtime_version();
    m.models = hashes;
    return m;
}

std::string job_label(const Job &j) {
    return j.line ? "line " + std::to_string(j.line) + " (seed " + std::to_string(j.seed) + ")"
                  : "seed " + std::to_string(j.seed);
}

// Made: the library has made the clip; the rest is the finisher's.
enum class JobEnd { Made, Written, Skipped, Failed, Cancelled };

// A job's scratch directory, given back however the job ends, on whichever
// thread holds it last.
class Scratch {
  public:
    Scratch(ScratchDirs &dirs, std::string parent, std::string dir)
        : dirs_(dirs), parent_(std::move(parent)), dir_(std::move(dir)) {}
    ~Scratch() { release(); }
    void release() {
        if (dir_.empty()) return;
        dirs_.give_back(parent_, dir_);
        dir_.clear();
    }
    // Gone now rather than kept for a next clip.
    void discard() {
        if (dir_.empty()) return;
        dirs_.remove(dir_);
        dir_.clear();
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    std::string operator/(const std::string &name) const { return path_join(dir_, name); }
    const std::string &dir() const { return dir_; }

  private:
    ScratchDirs &dirs_;
    std::string parent_, dir_;
};

// Runs the clips' finishing work (reading, analysis, conversion, placing,
// records) in job order on a thread of its own, while the main thread has
// the library make the next clip: on short clips that work is a large share
// of a batch's time.
class Finisher {
  public:
    Finisher() : thread_([this] { loop(); }) {}
    ~Finisher() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Finisher(const Finisher &) = delete;
    Finisher &operator=(const Finisher &) = delete;

    void push(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            queue_.push_back(std::move(task));
        }
        wake_.notify_all();
    }
    // Returns once every task pushed so far has run and been destroyed
    // (with the scratch directories they held); rethrows what one threw.
    void drain() {
        std::unique_lock<std::mutex> lock(mu_);
        idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

  private:
    void loop() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            std::exception_ptr error;
            try {
                task();
            } catch (...) {
                error = std::current_exception();
            }
            task = nullptr;
            lock.lock();
            if (error && !error_) error_ = error;
            busy_ = false;
            idle_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false, quit_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

// What every job of a run shares.
struct RunContext {
    const GenerateOptions &opt;
    Watcher &watcher;
    const ModelHashes &hashes;
    size_t count;
    FILE *human;  // where the "wrote" lines go: stderr when stdout carries the clip
    ScratchDirs &dirs;
};

std::string scratch_parent(const Target &t) {
    if (t.path != "-") return dir_name(t.path);
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// A clip the library has made, waiting for the finisher.
struct Made {
    std::unique_ptr<Scratch> scratch;
    std::string wav;  // absolute: the main thread is in the next job's directory by then
    std::string record;
};

// The main thread's part of a job: the library makes the clip in a scratch
// directory beside the destination. Made, Failed (with the note to show and
// the failure for the summary) or Cancelled.
JobEnd make_clip(const RunContext &ctx, const Job &job, const Target &target, size_t index,
                 Made *made, std::string *note, std::string *failure) {
    Watcher &watcher = ctx.watcher;
    auto fail = [&](const std::string &why) {
        *note = "ovtune: " + why;
        *failure = why;
        return JobEnd::Failed;
    };
    std::string why;
    const std::string parent = absolute_path(scratch_parent(target));
    std::error_code made_dirs;
    if (!is_directory(parent) && !std::filesystem::create_directories(parent, made_dirs) &&
        made_dirs)
        return fail("cannot make the directory " + parent + ": " + made_dirs.message());
    const std::string dir = ctx.dirs.take(parent, &why);
    if (dir.empty()) return fail(why);
    auto scratch = std::make_unique<Scratch>(ctx.dirs, parent, dir);
    // The library writes its clip into the current directory.
    if (chdir(dir.c_str()) != 0)
        return fail("cannot change into " + dir + ": " + std::strerror(errno));

    ClipInfo clip;
    clip.index = static_cast<int>(index);
    clip.count = static_cast<int>(ctx.count);
    clip.seed = job.seed;
    clip.wav_path = *scratch / ("out_" + std::to_string(job.seed) + ".wav");

    watcher.clip_begin(clip);
    const char *rec = ovtune_generate(job.prompt.c_str(), job.seconds, job.seed);
    // The error text belongs to this thread and is only valid until the next failure.
    const std::string error = rec ? "" : ovtune_last_error();
    if (!rec) {
        bool cancelled = error == ov_host::kCancelledText;
        watcher.clip_end(cancelled ? ClipEnd::Cancelled : ClipEnd::Failed);
        if (cancelled) return JobEnd::Cancelled;
        *note = "ovtune: generation failed (seed " + std::to_string(job.seed) + "): " + error;
        *failure = "generation failed: " + error;
        return JobEnd::Failed;
    }
    watcher.clip_end(ClipEnd::Done);
    made->record = rec;
    made->wav = clip.wav_path;
    made->scratch = std::move(scratch);
    return JobEnd::Made;
}

// The finisher's part: convert in the scratch directory, write the manifest
// there, move both into place, then the record or the human lines.
JobEnd finish_clip(const RunContext &ctx, const Job &job, const Target &target, Made &made,
                   std::string *failure) {
    Watcher &watcher = ctx.watcher;
    // Reported now, and kept for the batch's summary.
    auto fail = [&](const std::string &why) {
        watcher.note("ovtune: " + why);
        *failure = why;
        return JobEnd::Failed;
    };
    const GenerateOptions &opt = ctx.opt;
    Scratch &scratch = *made.scratch;
    const std::string &record = made.record;
    std::string why;

    Conversion conversion;
    conversion.format = target.format;
    conversion.normalize = opt.normalize;
    conversion.target_lufs = opt.target_lufs;
    conversion.ceiling_dbtp = opt.ceiling_dbtp;
    conversion.seed = job.seed;
    conversion.measure = opt.analysis;
    const Tags tags = clip_tags(job_manifest(opt, job, target, ctx.hashes));
    if (opt.tags) conversion.tags = &tags;
    Converted conv;
    if (!convert_clip(made.wav, scratch / ("clip" + std::string(target.format->ext)), conversion,
                      &conv, &why)) {
        return fail("seed " + std::to_string(job.seed) + ": " + why);
    }

    std::string manifest_tmp;
    if (!target.manifest.empty()) {
        Manifest m = job_manifest(opt, job, target, ctx.hashes);
        m.took_s = milliseconds(record_took(record.c_str()));
        manifest_tmp = scratch / "manifest.json";
        if (!sha256_file(conv.path, &m.wav_sha256, &why) ||
            !write_text_file(manifest_tmp, manifest_json(m), &why)) {
            return fail("cannot write the manifest " + target.manifest + ": " + why);
        }
    }

    if (target.path == "-") {
        if (!copy_to_stdout(conv.path, &why)) return fail(why);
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
            if (placed == Placed::Exists)
                return fail(move.second +
                            " appeared while the clip was made; it is left alone and the new "
                            "clip is not kept");
            if (placed == Placed::Failed) return fail(why);
        }
    }

    // Gone before the first write to stdout, which may be the last thing the
    // tool does; a clip on stdout is the only one.
    if (target.path == "-")
        scratch.discard();
    else
        scratch.release();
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
        if (conv.measured) watcher.note(analysis_line(*target.format, conv, opt.normalize), ctx.human);
    }
    if (ctx.human == stdout && !flush_stdout(&why)) {
        // The clip is complete and stays; a batch would only lose more records.
        return fail("cannot write the record of seed " + std::to_string(job.seed) +
                    " to standard output: " + why);
    }
    return JobEnd::Written;
}

void check_stdout_target(const GenerateOptions &opt, size_t count) {
    if (opt.file != "-") return;
    if (count > 1)
        throw UsageError{"-o - writes one clip to standard output, but there are " +
                         std::to_string(count) + "; use a name with {seed} or {n}"};
    if (opt.json) throw UsageError{"-o - puts the clip on standard output: --json cannot share it"};
    if (opt.manifest) throw UsageError{"-o - writes no file for --manifest to describe"};
    if (isatty(STDOUT_FILENO))
        throw UsageError{"-o - would write binary audio to the terminal; pipe or redirect it "
                         "(ovtune -o - rain | play -)"};
}

}  // namespace

int run_generate(const GenerateOptions &opt) {
    if (opt.overwrite && opt.no_clobber)
        throw UsageError{"-y (overwrite) and -n (no clobber) contradict each other"};
    const Plan plan = plan_batch(opt);
    const std::vector<Job> &jobs = plan.jobs;
    check_stdout_target(opt, jobs.size());
    // One summary for anything beyond a single clip of the command line.
    const bool batch = plan.total > 1 || !opt.input.empty();

    const std::string models_abs = models_dir(opt.models);
    // Before the seconds of loading, after which the library would only say
    // that it failed. A vocabulary that cannot be read is for the load to report.
    // In a batch such a job fails on its own, as it would have at generation.
    std::string why;
    std::vector<std::string> refused(jobs.size());
    if (const std::unique_ptr<PromptTokens> tokens = PromptTokens::load(models_abs, &why)) {
        for (size_t k = 0; k < jobs.size(); k++) {
            refused[k] = tokens->too_long(jobs[k].prompt);
            if (!refused[k].empty() && opt.input.empty()) throw UsageError{refused[k]};
        }
    }

    // Directories are only made when a clip is about to be written: a
    // refused command leaves nothing behind.
    const std::string out_abs = normal_path(absolute_path(opt.out_dir.empty() ? "." : opt.out_dir));
    const std::vector<Target> targets = plan_targets(opt, jobs, out_abs);
    std::set<std::string> checked;
    for (const Target &t : targets) {
        if (t.skip || t.path == "-") continue;
        const std::string dir = dir_name(t.path);
        if (!checked.insert(dir).second) continue;
        if (!dir_writable_ahead(dir, &why))
            throw UsageError{(dir == out_abs ? "cannot write to the output directory " + dir
                                             : "cannot write to the directory " + dir + " of " +
                                                   t.path) +
                             ": " + why};
    }

    const size_t count = jobs.size();
    if (count == 0) {
        if (!opt.quiet)
            err_line("shard " + std::to_string(opt.shard_k) + "/" + std::to_string(opt.shard_n) +
                     " of " + std::to_string(plan.total) + " jobs holds none");
        return kOk;
    }
    size_t to_run = 0;
    for (size_t k = 0; k < count; k++) to_run += targets[k].skip || !refused[k].empty() ? 0 : 1;

    // Before loading: with -n, a job is only done when its manifest proves it.
    ModelHashes hashes;
    const bool hashed = (opt.manifest || opt.tags) && hash_model_dir(models_abs, &hashes, &why);
    if (opt.manifest && !hashed) {
        err_line("cannot hash the model directory for the manifest: " + why);
        return kFailed;
    }
    int status = kOk;
    BatchCounts counts;

    Watcher::block_interrupts();
    // A reader that goes away must not end the tool before it cleans up;
    // every write to stdout is checked instead.
    signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<Display> display =
        make_display(display_mode_for_stderr(opt.quiet), static_cast<int>(count));
    ScratchDirs dirs;
    Watcher watcher(display.get());
    watcher.on_force_exit([&dirs] { dirs.remove_all(); });

    for (size_t k = 0; k < count; k++) {
        if (!refused[k].empty()) {
            status = kFailed;
            counts.failed++;
            counts.failures.push_back(job_label(jobs[k]) + ": " + refused[k]);
            watcher.note("ovtune: " + job_label(jobs[k]) + ": " + refused[k]);
            if (opt.json) watcher.note(failure_record(jobs[k], refused[k]), stdout);
            continue;
        }
        if (!targets[k].skip) continue;
        const std::string mismatch =
            opt.manifest ? resume_mismatch(job_manifest(opt, jobs[k], targets[k], hashes),
                                           targets[k].path, targets[k].manifest)
                         : "";
        if (mismatch.empty()) {
            counts.skipped++;
            if (!opt.quiet)
                watcher.note("ovtune: skipped seed " + std::to_string(jobs[k].seed) + ": " +
                             targets[k].path +
                             (opt.manifest ? " matches its manifest (-n)"
                                           : " or its manifest exists (-n)"));
            continue;
        }
        status = kFailed;
        counts.failed++;
        counts.failures.push_back(job_label(jobs[k]) + ": " + mismatch);
        watcher.note("ovtune: kept " + targets[k].path + " (-n), but " + mismatch +
                     "; -y makes it again");
        if (opt.json) watcher.note(failure_record(jobs[k], mismatch), stdout);
    }
    auto summary = [&] {
        if (batch && (!opt.quiet || counts.failed > 0))
            watcher.note("ovtune: " + summary_text(counts));
    };
    if (to_run == 0) {
        summary();
        return status;
    }

    if (ovtune_load(models_abs.c_str()) != 0) {
        err_line("cannot load the models in " + models_abs + ": " + ovtune_last_error());
        err_line("'ovtune check " + models_abs + "' lists every problem of the directory");
        return kFailed;
    }
    // A directory that cannot be hashed rarely loads; when it does, the tags
    // cannot name it.
    if (opt.tags && !hashed) {
        ovtune_unload();
        err_line("cannot hash the model directory for the tags (--no-tags leaves them out): " +
                 why);
        return kFailed;
    }
    if (plan.random_seed && !opt.quiet)
        watcher.note("ovtune: random seed " + std::to_string(plan.first_seed) + " (--seed " +
                     std::to_string(plan.first_seed) + " repeats it)");

    const RunContext ctx{opt, watcher, hashes, count, opt.file == "-" ? stderr : stdout, dirs};
    size_t written = 0, done = 0, k = 0;
    // Set by the finisher when the records can no longer be written: no job
    // starts after that, and one being made meanwhile is not kept.
    std::atomic<bool> stop{false};
    // Every count above changes on the finisher's thread until it is drained.
    auto settle = [&](size_t j, JobEnd end, const std::string &failure) {
        if (end == JobEnd::Written) written++;
        if (end == JobEnd::Written) counts.done++;
        if (end == JobEnd::Skipped) counts.skipped++;
        if (end != JobEnd::Failed) {
            done++;
            return;
        }
        status = kFailed;
        counts.failed++;
        counts.failures.push_back(job_label(jobs[j]) + ": " + failure);
        if (opt.json) watcher.note(failure_record(jobs[j], failure), stdout);
        // A failed job does not stop the others, unless the records can no longer be written.
        std::string unwritten;
        if (!flush_stdout(&unwritten)) stop = true;
    };
    {
        Finisher finisher;
        for (; k < count && !watcher.interrupted() && !stop; k++) {
            if (targets[k].skip || !refused[k].empty()) continue;
            auto made = std::make_shared<Made>();
            std::string note, failure;
            const JobEnd end = make_clip(ctx, jobs[k], targets[k], k, made.get(), &note, &failure);
            if (end == JobEnd::Cancelled) break;
            finisher.push([&, k, end, made, note, failure]() mutable {
                if (stop) {
                    counts.not_run++;
                    return;
                }
                if (end != JobEnd::Made) {
                    watcher.note(note);
                    settle(k, end, failure);
                    return;
                }
                const JobEnd finished = finish_clip(ctx, jobs[k], targets[k], *made, &failure);
                settle(k, finished, failure);
            });
        }
        finisher.drain();
    }
    dirs.remove_all();
    for (; k < count; k++) counts.not_run += targets[k].skip || !refused[k].empty() ? 0 : 1;
    watcher.finish();
    ovtune_unload();
    summary();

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
