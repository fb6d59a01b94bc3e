// ovtune generate: the clips of a planned run, each made and finished by the
// clip maker (clip.h); this file keeps the planning, the display and the records.
//
//   records       record_line, failure_record, analysis_line
//   models        models_dir, default_models_dir
//   targets       Target, plan_target, plan_targets, check_stdout_target
//   jobs          clip_request, job_manifest, Scratch, Finisher, make_job, hand_job,
//                 await_job, finish_job
//   the run       refused_prompts, check_target_dirs, load_models, GenerateRun, run_generate
#include "batch.h"
#include "batch_jobs.h"
#include "clip.h"
#include "commands.h"
#include "jobs.h"
#include "json.h"
#include "manifest.h"
#include "output.h"
#include "progress.h"
#include "serve_workers.h"
#include "tokens.h"
#include "util.h"

#include <ovtune.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
        yyjson_mut_obj_add_uint(d, an, "clipped_samples", a.clipped);
    }
    if (normalized) yyjson_mut_obj_add_real(d, root, "gain_db", conv.gain_db);
    if (!manifest_abs.empty()) yyjson_mut_obj_add_strcpy(d, root, "manifest", manifest_abs.c_str());
    return out.write(root, false);
}

// A failed job's record, so that a script reading the records sees which one failed.
// job is null for an input line that holds no job: its line is in the text.
std::string failure_record(const Job *job, const std::string &why) {
    MutDoc out;
    yyjson_mut_doc *d = out.get();
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_obj_add_strncpy(d, root, "error", why.data(), why.size());
    if (job && job->line)
        yyjson_mut_obj_add_uint(d, root, "line", job->line);
    else
        yyjson_mut_obj_add_null(d, root, "line");
    if (job)
        yyjson_mut_obj_add_int(d, root, "seed", job->seed);
    else
        yyjson_mut_obj_add_null(d, root, "seed");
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
    // Beyond full scale: the float file holds them, an integer format clips them.
    if (a.clipped > 0) s += ", " + std::to_string(a.clipped) + " samples clipped";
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

// The source tree's trained demo directory, or, for an installed tool whose
// sources are gone, the copy installed beside it.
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

// A job's target. Throws UsageError for a name that cannot be used or that
// an earlier job (in taken, by path) already has; adds what exists at it to
// *existing unless -y or -n says what to do. count: the run's jobs, 0 when
// not known.
Target plan_target(const GenerateOptions &opt, const Job &job, size_t k, size_t count,
                   const std::string &out_abs, std::map<std::string, size_t> *taken,
                   std::vector<std::string> *existing) {
    Target t;
    if (job.file == "-") {
        t.path = "-";
        t.format = &choose_format(opt.format, "");
        check_normalize(opt, *t.format);
        return t;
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
    // Before the clip is made, which a name the file system refuses would lose.
    std::string why;
    const std::string scratch_clip =
        path_join(dir_name(t.path), ".ovtune-XXXXXX/out_-2147483648.wav");
    const std::string where =
        job.line ? input_name(opt.input) + ", line " + std::to_string(job.line) + ": " : "";
    for (const std::string &p : {t.path, t.manifest, scratch_clip})
        if (!p.empty() && !name_fits(p, &why)) throw UsageError{where + why};
    for (const std::string &p : {t.path, t.manifest}) {
        if (p.empty()) continue;
        auto seen = taken->emplace(p, k);
        if (seen.second) continue;
        if (!job.file.empty() && !has_placeholder(job.file))
            throw UsageError{"-o " + job.file + " names one file for " +
                             (count ? std::to_string(count) + " clips" : std::string("every job")) +
                             ": put {seed} or {n} in it, e.g. -o '" +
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
            existing->push_back(p);
    }
    check_normalize(opt, *t.format);
    return t;
}

std::string exists_text(const std::vector<std::string> &existing) {
    return existing[0] + " exists" +
           (existing.size() > 1 ? " (and " + std::to_string(existing.size() - 1) + " more)"
                                : std::string()) +
           "; -y overwrites, -n skips the clips whose files exist";
}

std::vector<Target> plan_targets(const GenerateOptions &opt, const std::vector<Job> &jobs,
                                 const std::string &out_abs) {
    std::vector<Target> targets;
    std::map<std::string, size_t> taken;  // path -> job index
    std::vector<std::string> existing;
    for (size_t k = 0; k < jobs.size(); k++)
        targets.push_back(plan_target(opt, jobs[k], k, jobs.size(), out_abs, &taken, &existing));
    if (!existing.empty()) throw UsageError{exists_text(existing)};
    return targets;
}

// What the clip maker is asked for a job.
ClipRequest clip_request(const GenerateOptions &opt, const Job &job, const Target &target) {
    ClipRequest r;
    r.prompt = job.prompt;
    r.seconds = job.seconds;
    r.seed = job.seed;
    r.format = target.format;
    r.loudness = {opt.normalize, opt.target_lufs, opt.ceiling_dbtp};
    r.file = target.path;
    return r;
}

// The manifest of a job's clip, but for the time taken and the clip's hash.
Manifest job_manifest(const GenerateOptions &opt, const Job &job, const Target &target,
                      const ModelHashes &hashes) {
    return clip_manifest(clip_request(opt, job, target), hashes, opt.tags);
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
    // Returns once fewer than n tasks wait, so that a stream of quick failures
    // queues no more than that.
    void wait_below(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        idle_.wait(lock, [&] { return queue_.size() < n; });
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
    int count;  // kUnknownCount for a stream
    FILE *human;  // where the "wrote" lines go: stderr when stdout carries the clip
    ScratchDirs &dirs;
};

std::string scratch_parent(const Target &t) {
    if (t.path != "-") return dir_name(t.path);
    return temp_dir();
}

// A clip the library has made, waiting for the finisher.
struct Made {
    std::unique_ptr<Scratch> scratch;
    MadeClip clip;
};

JobEnd failed_job(const std::string &why, std::string *note, std::string *failure) {
    *note = "ovtune: " + why;
    *failure = why;
    return JobEnd::Failed;
}

// A job's scratch directory beside its destination, where its clip is made;
// null with why.
std::unique_ptr<Scratch> take_scratch(const RunContext &ctx, const Target &target,
                                      std::string *why) {
    const std::string parent = absolute_path(scratch_parent(target));
    std::error_code made_dirs;
    if (!is_directory(parent) && !std::filesystem::create_directories(parent, made_dirs) &&
        made_dirs) {
        *why = "cannot make the directory " + parent + ": " + made_dirs.message();
        return nullptr;
    }
    const std::string dir = ctx.dirs.take(parent, why);
    if (dir.empty()) return nullptr;
    return std::make_unique<Scratch>(ctx.dirs, parent, dir);
}

ClipInfo clip_info(const RunContext &ctx, const Job &job, size_t index) {
    ClipInfo clip;
    clip.index = static_cast<int>(index);
    clip.count = ctx.count;
    clip.seed = job.seed;
    return clip;
}

// What made->clip came to, the display's clip ending with it: Made (made
// keeps the scratch directory), Failed (with the note to show and the
// failure for the summary) or Cancelled.
JobEnd made_end(const RunContext &ctx, const Job &job, std::unique_ptr<Scratch> scratch,
                Made *made, std::string *note, std::string *failure) {
    switch (made->clip.outcome) {
    case ClipOutcome::Done:
        ctx.watcher.clip_end(ClipEnd::Done);
        made->scratch = std::move(scratch);
        return JobEnd::Made;
    case ClipOutcome::Cancelled:
        ctx.watcher.clip_end(ClipEnd::Cancelled);
        return JobEnd::Cancelled;
    case ClipOutcome::Refused:
    case ClipOutcome::Failed: break;
    }
    ctx.watcher.clip_end(ClipEnd::Failed);
    const std::string &error = made->clip.text;
    *note = "ovtune: generation failed (seed " + std::to_string(job.seed) + "): " + error;
    *failure = "generation failed: " + error;
    return JobEnd::Failed;
}

// The main thread's part of a job: the library makes the clip in a scratch
// directory beside the destination. Made, Failed or Cancelled.
JobEnd make_job(const RunContext &ctx, const Job &job, const Target &target, size_t index,
                Made *made, std::string *note, std::string *failure) {
    std::string why;
    std::unique_ptr<Scratch> scratch = take_scratch(ctx, target, &why);
    if (!scratch) return failed_job(why, note, failure);
    ctx.watcher.clip_begin(clip_info(ctx, job, index));
    made->clip = make_clip(clip_request(ctx.opt, job, target), scratch->dir());
    return made_end(ctx, job, std::move(scratch), made, note, failure);
}

// A job handed to a worker (--jobs), whose clip is made there while this
// process hands out the next ones.
struct Handed {
    std::unique_ptr<Scratch> scratch;
    ClipInfo clip;
    std::string id;
    std::shared_future<MadeClip> result;
};

// The main thread's part of a job with --jobs: Made once a worker has it
// (handed then holds it), or Failed.
JobEnd hand_job(const RunContext &ctx, ClipWorkers &workers, const Job &job,
                const Target &target, size_t index, Handed *handed, std::string *note,
                std::string *failure) {
    std::string why;
    handed->scratch = take_scratch(ctx, target, &why);
    if (!handed->scratch) return failed_job(why, note, failure);
    handed->clip = clip_info(ctx, job, index);
    handed->clip.at_once = static_cast<int>(workers.size());
    handed->id = job_label(job);
    ClipWorkers::Clip clip;
    clip.id = handed->id;
    clip.prompt = job.prompt;
    clip.seconds = job.seconds;
    clip.seed = job.seed;
    clip.dir = handed->scratch->dir();
    handed->result = workers.make(std::move(clip));
    // A worker has it now: its time runs from here, shown or not.
    handed->clip.began = std::chrono::steady_clock::now();
    return JobEnd::Made;
}

// The finisher's wait, in job order, for a handed clip, the display
// following it: then as make_job ends.
JobEnd await_job(const RunContext &ctx, ClipWorkers &workers, const Job &job, Handed &handed,
                 Made *made, std::string *note, std::string *failure) {
    workers.show(handed.id);
    ctx.watcher.clip_begin(handed.clip);
    made->clip = handed.result.get();
    return made_end(ctx, job, std::move(handed.scratch), made, note, failure);
}

// The finisher's part: the clip maker converts in the scratch directory,
// writes the manifest there and moves both into place; then the record or
// the human lines.
JobEnd finish_job(const RunContext &ctx, const Job &job, const Target &target, Made &made,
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
    const std::string &record = made.clip.record;
    std::string why;

    Finishing how;
    how.measure = opt.analysis;
    how.tags = opt.tags;
    how.manifest = target.manifest;
    how.overwrite = opt.overwrite;
    FinishedClip finished;
    const Placed placed =
        finish_clip(clip_request(opt, job, target), made.clip, scratch.dir(),
                    job_manifest(opt, job, target, ctx.hashes), how, &finished, &why);
    if (placed == Placed::Exists && opt.no_clobber) {
        watcher.note("ovtune: skipped seed " + std::to_string(job.seed) + ": " + why +
                     " appeared while the clip was made (-n)");
        return JobEnd::Skipped;
    }
    if (placed == Placed::Exists)
        return fail(why + " appeared while the clip was made; it is left alone and the new "
                          "clip is not kept");
    if (placed == Placed::Failed) return fail(why);
    const Converted &conv = finished.conv;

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

namespace {

// The prompts the models cannot take, by job ("" for one they can), checked
// before the seconds of loading, after which the library would only say that
// it failed. A vocabulary that cannot be read is for the load to report. In a
// batch such a job fails on its own; a prompt of the command line is refused.
std::vector<std::string> refused_prompts(const GenerateOptions &opt, const std::vector<Job> &jobs,
                                         const PromptTokens *tokens) {
    std::vector<std::string> refused(jobs.size());
    if (!tokens) return refused;
    for (size_t k = 0; k < jobs.size(); k++) {
        refused[k] = tokens->too_long(jobs[k].prompt);
        if (!refused[k].empty() && opt.input.empty()) throw UsageError{refused[k]};
    }
    return refused;
}

// Every directory the clips go to can be written, made or not; *checked
// gets them. Directories are only made when a clip is about to be written:
// a refused command leaves nothing behind.
void check_target_dirs(const std::vector<Target> &targets, const std::string &out_abs,
                       std::set<std::string> *checked) {
    std::string why;
    for (const Target &t : targets) {
        if (t.skip || t.path == "-") continue;
        const std::string dir = dir_name(t.path);
        if (!checked->insert(dir).second) continue;
        if (!dir_writable_ahead(dir, &why))
            throw UsageError{(dir == out_abs ? "cannot write to the output directory " + dir
                                             : "cannot write to the directory " + dir + " of " +
                                                   t.path) +
                             ": " + why};
    }
}

// Loads the models, or says why not and what lists every problem.
bool load_models(const std::string &models_abs) {
    const std::string missing = missing_model_file(models_abs);
    if (missing.empty() && ovtune_load(models_abs.c_str()) == 0) return true;
    err_line("cannot load the models in " + models_abs + ": " +
             (missing.empty() ? std::string(ovtune_last_error()) : missing));
    err_line("'ovtune check " + models_abs + "' lists every problem of the directory");
    return false;
}

// One run of generate once it is planned and checked: the jobs that end
// before they are made, the making and finishing of the others, the counts.
class GenerateRun {
  public:
    GenerateRun(const GenerateOptions &opt, const Plan &plan, std::vector<Target> targets,
                std::vector<std::string> refused, const PromptTokens *tokens,
                std::string out_abs, std::set<std::string> checked, int processes)
        : opt_(opt), plan_(plan), stream_(plan.stream.get()), jobs_(plan.jobs),
          targets_(std::move(targets)), refused_(std::move(refused)), tokens_(tokens),
          out_abs_(std::move(out_abs)), checked_(std::move(checked)), processes_(processes) {
        for (size_t k = 0; k < jobs_.size(); k++) to_run_ += unrun(k) ? 0 : 1;
    }

    // The exit status; models_abs is loaded on the way when a job needs it.
    // hash_error: why hashes is empty, when it is.
    int run(const std::string &models_abs, const ModelHashes &hashes, bool hashed,
            const std::string &hash_error);

  private:
    // A job of the run, with what its finisher needs.
    struct Item {
        Job job;
        Target target;
    };
    using PushEnd = std::function<void(JobEnd, const Job *, const std::string &, const std::string &)>;

    bool unrun(size_t k) const { return targets_[k].skip || !refused_[k].empty(); }
    // Why a job whose files exist is not redone, or "" when it is proven done.
    std::string resume_check(const Job &job, const Target &t) const {
        return opt_.manifest ? resume_mismatch(job_manifest(opt_, job, t, *hashes_), t.path, t.manifest)
                             : "";
    }
    std::string skipped_note(const Job &job, const Target &t) const {
        return "ovtune: skipped seed " + std::to_string(job.seed) + ": " + t.path +
               (opt_.manifest ? " matches its manifest (-n)" : " or its manifest exists (-n)");
    }
    static std::string kept_note(const Target &t, const std::string &mismatch) {
        return "ovtune: kept " + t.path + " (-n), but " + mismatch + "; -y makes it again";
    }
    void fail_early(const Job &job, const std::string &why, const std::string &note);
    void report_unrun();
    void summary() {
        const bool batch = plan_.total > 1 || !opt_.input.empty();
        if (batch && (!opt_.quiet || counts_.failed > 0)) watcher_->note("ovtune: " + summary_text(counts_));
    }
    void settle(const Job *job, JobEnd end, const std::string &failure);
    bool next_from_stream(Item *item, const PushEnd &push_end);
    bool start_making(const std::string &models_abs);
    void stop_workers();
    void make_all();
    int end_status();

    const GenerateOptions &opt_;
    const Plan &plan_;
    JobStream *const stream_;
    const std::vector<Job> &jobs_;
    const std::vector<Target> targets_;
    const std::vector<std::string> refused_;
    const PromptTokens *const tokens_;
    const std::string out_abs_;
    std::set<std::string> checked_;  // the directories known to be writable
    const int processes_;            // --jobs: 1 is this process, 0 auto
    size_t to_run_ = 0;
    // With --jobs, the worker processes that make the clips; outlives the
    // run's watcher, which follows their clips.
    std::unique_ptr<ClipWorkers> workers_;

    const ModelHashes *hashes_ = nullptr;
    Watcher *watcher_ = nullptr;
    ScratchDirs *dirs_ = nullptr;
    int status_ = kOk;
    BatchCounts counts_;
    // Every count here changes on the finisher's thread until it is drained.
    size_t written_ = 0, done_ = 0, k_ = 0;
    // Set by the finisher when the records can no longer be written: no job
    // starts after that, and one being made meanwhile is not kept.
    std::atomic<bool> stop_{false};
    std::map<std::string, size_t> taken_;  // the stream's paths so far, by job index
    bool stream_error_ = false;
};

void GenerateRun::fail_early(const Job &job, const std::string &why, const std::string &note) {
    status_ = kFailed;
    counts_.add_failure(job_label(job) + ": " + why);
    watcher_->note(note);
    if (opt_.json) watcher_->note(failure_record(&job, why), stdout);
}

// The jobs of a planned list that end before anything is made.
void GenerateRun::report_unrun() {
    for (size_t k = 0; k < jobs_.size(); k++) {
        if (!refused_[k].empty()) {
            fail_early(jobs_[k], refused_[k], "ovtune: " + job_label(jobs_[k]) + ": " + refused_[k]);
            continue;
        }
        if (!targets_[k].skip) continue;
        const std::string mismatch = resume_check(jobs_[k], targets_[k]);
        if (mismatch.empty()) {
            counts_.skipped++;
            if (!opt_.quiet) watcher_->note(skipped_note(jobs_[k], targets_[k]));
            continue;
        }
        fail_early(jobs_[k], mismatch, kept_note(targets_[k], mismatch));
    }
}

int GenerateRun::run(const std::string &models_abs, const ModelHashes &hashes, bool hashed,
                     const std::string &hash_error) {
    hashes_ = &hashes;
    Watcher::block_interrupts();
    // A reader that goes away must not end the tool before it cleans up;
    // every write to stdout is checked instead.
    signal(SIGPIPE, SIG_IGN);
    const int shown_count = stream_ ? kUnknownCount : static_cast<int>(jobs_.size());
    std::unique_ptr<Display> display =
        make_display(display_mode_for_stderr(opt_.quiet), shown_count);
    ScratchDirs dirs;
    Watcher watcher(display.get());
    watcher.on_force_exit([&dirs] { dirs.remove_all(); });
    watcher_ = &watcher;
    dirs_ = &dirs;

    report_unrun();
    if (to_run_ == 0 && !stream_) {
        summary();
        return status_;
    }
    if (!start_making(models_abs)) return kFailed;
    // A directory that cannot be hashed rarely loads; when it does, the tags
    // cannot name it.
    if (opt_.tags && !hashed) {
        ovtune_unload();
        err_line("cannot hash the model directory for the tags (--no-tags leaves them out): " +
                 hash_error);
        return kFailed;
    }
    if (plan_.random_seed && !opt_.quiet)
        watcher.note("ovtune: random seed " + std::to_string(plan_.first_seed) + " (--seed " +
                     std::to_string(plan_.first_seed) + " repeats it)");
    make_all();
    stop_workers();
    dirs.remove_all();
    for (; k_ < jobs_.size(); k_++) counts_.not_run += unrun(k_) ? 0 : 1;
    counts_.unread = stream_ && !stream_->ended() && !stream_error_;
    watcher.finish();
    ovtune_unload();
    summary();
    return end_status();
}

void GenerateRun::settle(const Job *job, JobEnd end, const std::string &failure) {
    if (end == JobEnd::Written) written_++;
    if (end == JobEnd::Written) counts_.done++;
    if (end == JobEnd::Skipped) counts_.skipped++;
    if (end != JobEnd::Failed) {
        done_++;
        return;
    }
    status_ = kFailed;
    counts_.add_failure(job ? job_label(*job) + ": " + failure : failure);
    if (opt_.json) watcher_->note(failure_record(job, failure), stdout);
    // A failed job does not stop the others, unless the records can no longer be written.
    std::string unwritten;
    if (flush_stdout(&unwritten)) return;
    stop_ = true;
    // The clips the workers are making would not be kept either.
    if (workers_) workers_->cancel();
}

// The workers of --jobs, started and followed by the watcher, or the models
// loaded into this process; false once said why not.
bool GenerateRun::start_making(const std::string &models_abs) {
    // auto starts no more workers than a whole input has jobs to make; one
    // is this process.
    const size_t most = stream_ ? 0 : to_run_;
    const std::string missing = missing_model_file(models_abs);
    if (!missing.empty() || processes_ == 1 || (processes_ == 0 && most == 1))
        return load_models(models_abs);
    std::string why, note;
    Watcher &watcher = *watcher_;
    workers_ = ClipWorkers::start(
        models_abs, static_cast<size_t>(processes_), most,
        [&watcher](const std::string &text) { watcher.note("ovtune: " + text); }, &why, &note);
    if (!workers_) {
        err_line("cannot start the workers: " + why);
        err_line("'ovtune check " + models_abs + "' lists every problem of the directory");
        return false;
    }
    if (!note.empty() && !opt_.quiet) watcher.note("ovtune: " + note);
    ClipWorkers *w = workers_.get();
    ScratchDirs *dirs = dirs_;
    watcher.follow([w] { return w->progress(); }, [w] { w->cancel(); });
    watcher.on_force_exit([dirs, w] {
        w->kill_all();
        dirs->remove_all();
    });
    return true;
}

void GenerateRun::stop_workers() {
    if (!workers_) return;
    ScratchDirs *dirs = dirs_;
    watcher_->follow(nullptr, nullptr);
    watcher_->on_force_exit([dirs] { dirs->remove_all(); });
    workers_.reset();
}

// A stream's next job to make, with its target: the checks a whole input
// has before loading, here one job at a time, each failure or skip handed
// to push_end. False at the end of the input.
bool GenerateRun::next_from_stream(Item *item, const PushEnd &push_end) {
    for (;;) {
        if (watcher_->interrupted() || stop_) return false;
        std::string why;
        const JobStream::Next next = stream_->next(&item->job, &why);
        const Job &job = item->job;
        if (next == JobStream::Next::End) {
            if (!why.empty()) {
                stream_error_ = true;
                push_end(JobEnd::Failed, nullptr, why, "ovtune: " + why);
            }
            return false;
        }
        if (next == JobStream::Next::Failed) {
            push_end(JobEnd::Failed, nullptr, why, "ovtune: " + why);
            continue;
        }
        const std::string label = job_label(job);
        const std::string too_long = tokens_ ? tokens_->too_long(job.prompt) : "";
        if (!too_long.empty()) {
            push_end(JobEnd::Failed, &job, too_long, "ovtune: " + label + ": " + too_long);
            continue;
        }
        std::vector<std::string> existing;
        try {
            item->target = plan_target(opt_, job, job.index, 0, out_abs_, &taken_, &existing);
        } catch (const UsageError &u) {
            push_end(JobEnd::Failed, &job, u.message, "ovtune: " + label + ": " + u.message);
            continue;
        }
        const Target &t = item->target;
        if (!existing.empty()) {
            const std::string e = exists_text(existing);
            push_end(JobEnd::Failed, &job, e, "ovtune: " + label + ": " + e);
            continue;
        }
        if (t.skip) {
            const std::string mismatch = resume_check(job, t);
            if (mismatch.empty())
                push_end(JobEnd::Skipped, &job, "", opt_.quiet ? "" : skipped_note(job, t));
            else
                push_end(JobEnd::Failed, &job, mismatch, kept_note(t, mismatch));
            continue;
        }
        const std::string dir = dir_name(t.path);
        if (checked_.insert(dir).second && !ensure_writable_dir(dir, &why)) {
            checked_.erase(dir);
            const std::string e = "cannot write to the directory " + dir + " of " + t.path + ": " + why;
            push_end(JobEnd::Failed, &job, e, "ovtune: " + label + ": " + e);
            continue;
        }
        return true;
    }
}

// The main thread makes each clip while the finisher finishes the one before.
void GenerateRun::make_all() {
    FILE *const human = opt_.file == "-" ? stderr : stdout;
    const int shown_count = stream_ ? kUnknownCount : static_cast<int>(jobs_.size());
    const RunContext ctx{opt_, *watcher_, *hashes_, shown_count, human, *dirs_};
    if (stream_) stream_->set_cancelled([this] { return watcher_->interrupted() || stop_; });
    Finisher finisher;
    // A job that ends before it is made: counted and reported in job order.
    auto push_end = [&](JobEnd end, const Job *job, const std::string &failure,
                        const std::string &note) {
        to_run_++;
        finisher.wait_below(64);
        std::shared_ptr<const Job> kept = job ? std::make_shared<const Job>(*job) : nullptr;
        finisher.push([this, end, kept, failure, note] {
            if (!note.empty()) watcher_->note(note);
            settle(kept.get(), end, failure);
        });
    };
    size_t made_count = 0;
    for (;; k_++) {
        if (watcher_->interrupted() || stop_) break;
        auto item = std::make_shared<Item>();
        if (stream_) {
            if (!next_from_stream(item.get(), push_end)) break;
            to_run_++;
        } else {
            if (k_ >= jobs_.size()) break;
            if (unrun(k_)) continue;
            item->job = jobs_[k_];
            item->target = targets_[k_];
        }
        auto made = std::make_shared<Made>();
        std::shared_ptr<Handed> handed;
        std::string note, failure;
        JobEnd end = JobEnd::Failed;
        if (workers_) {
            // Clips made but not yet finished in order hold their scratch directories.
            finisher.wait_below(64);
            handed = std::make_shared<Handed>();
            end = hand_job(ctx, *workers_, item->job, item->target, made_count++, handed.get(),
                           &note, &failure);
            if (end != JobEnd::Made) handed.reset();
        } else {
            end = make_job(ctx, item->job, item->target, made_count++, made.get(), &note, &failure);
        }
        if (end == JobEnd::Cancelled) break;
        finisher.push([this, &ctx, item, end, made, note, failure, handed]() mutable {
            // Waited for however the run goes on: its worker writes in its scratch directory.
            if (handed)
                end = await_job(ctx, *workers_, item->job, *handed, made.get(), &note, &failure);
            if (end == JobEnd::Cancelled) {
                counts_.not_run++;
                return;
            }
            if (stop_) {
                counts_.not_run++;
                return;
            }
            if (end != JobEnd::Made) {
                watcher_->note(note);
                settle(&item->job, end, failure);
                return;
            }
            const JobEnd finished = finish_job(ctx, item->job, item->target, *made, &failure);
            settle(&item->job, finished, failure);
        });
    }
    finisher.drain();
}

int GenerateRun::end_status() {
    Watcher &watcher = *watcher_;
    const int signalled = kInterrupted - SIGINT + watcher.signal_number();
    const bool all_read = !stream_ || stream_->ended();
    // Decoding cannot be stopped, so a signal there lets the clip finish. When
    // that was the last one nothing was cancelled: the clips stay, status 0.
    if (watcher.interrupted() && done_ == to_run_ && all_read) {
        watcher.note(std::string("ovtune: cancelled too late: the ") +
                     (to_run_ == 1 ? "clip was" : "last clip was") + " finished");
        return status_;
    }
    if (watcher.interrupted()) {
        watcher.note("ovtune: cancelled; " + std::to_string(written_) +
                     (stream_ ? "" : " of " + std::to_string(to_run_)) +
                     ((stream_ ? written_ : to_run_) == 1 ? " clip" : " clips") + " written");
        return signalled;
    }
    return status_;
}

}  // namespace

int run_generate(const GenerateOptions &opt) {
    if (opt.overwrite && opt.no_clobber)
        throw UsageError{"-y (overwrite) and -n (no clobber) contradict each other"};
    const Plan plan = plan_batch(opt);
    if (plan.stream && opt.file == "-")
        throw UsageError{"-o - writes one clip to standard output, but an input that is not a "
                         "regular file may hold any number of jobs; use a name with {seed} or {n}"};
    check_stdout_target(opt, plan.jobs.size());
    const int processes =
        serve::workers_for_cpus("--jobs", opt.jobs, serve::usable_cpus().size(), "this run");
    if (plan.stream) plan.stream->wait_first_job();

    const std::string models_abs = models_dir(opt.models);
    std::string why;
    const std::unique_ptr<PromptTokens> tokens = PromptTokens::load(models_abs, &why);
    std::vector<std::string> refused = refused_prompts(opt, plan.jobs, tokens.get());
    const std::string out_abs = normal_path(absolute_path(opt.out_dir.empty() ? "." : opt.out_dir));
    std::vector<Target> targets = plan_targets(opt, plan.jobs, out_abs);
    std::set<std::string> checked;
    check_target_dirs(targets, out_abs, &checked);

    if (plan.jobs.empty() && !plan.stream) {
        if (!opt.quiet)
            err_line("shard " + std::to_string(opt.shard_k) + "/" + std::to_string(opt.shard_n) +
                     " of " + std::to_string(plan.total) + " jobs holds none");
        return kOk;
    }
    // Before loading: with -n, a job is only done when its manifest proves it.
    ModelHashes hashes;
    const bool hashed = (opt.manifest || opt.tags) && hash_model_dir(models_abs, &hashes, &why);
    if (opt.manifest && !hashed) {
        err_line("cannot hash the model directory for the manifest: " + why);
        return kFailed;
    }
    GenerateRun run(opt, plan, std::move(targets), std::move(refused), tokens.get(), out_abs,
                    std::move(checked), processes);
    return run.run(models_abs, hashes, hashed, why);
}

}  // namespace ovcli
