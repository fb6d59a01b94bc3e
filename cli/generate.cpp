#include "batch.h"
#include "commands.h"
#include "jobs.h"
#include "json.h"
#include "manifest.h"
#include "progress.h"
#include "util.h"

#include "ovtune_host.h"

#include <ovtune.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#ifndef OVTUNE_DEFAULT_MODELS
#define OVTUNE_DEFAULT_MODELS ""
#endif

namespace ovcli {

namespace {

struct ModelsChoice {
    std::string dir;
    std::string origin;
};

ModelsChoice choose_models(const std::string &given) {
    if (!given.empty()) return {given, "--models"};
    const char *env = std::getenv("OVTUNE_MODELS");
    if (env && *env) return {env, "OVTUNE_MODELS"};
    return {default_models_dir(), "the built-in default"};
}

void err_line(const std::string &text) { std::fprintf(stderr, "ovtune: %s\n", text.c_str()); }

// The library's record, with "wav" made absolute (the tool may have changed
// directory) and the manifest's path added when one was written.
std::string record_line(const char *record, const std::string &wav_abs,
                        const std::string &manifest_abs) {
    JsonDoc in{std::string(record)};
    MutDoc out;
    yyjson_mut_val *root = yyjson_val_mut_copy(out.get(), in.root());
    if (!yyjson_mut_is_obj(root)) return record;
    yyjson_mut_obj_put(root, yyjson_mut_str(out.get(), "wav"),
                       yyjson_mut_strcpy(out.get(), wav_abs.c_str()));
    if (!manifest_abs.empty())
        yyjson_mut_obj_add_strcpy(out.get(), root, "manifest", manifest_abs.c_str());
    return out.write(root, false);
}

double record_took(const char *record) {
    JsonDoc doc{std::string(record)};
    return yyjson_get_num(yyjson_obj_get(doc.root(), "took_s"));
}

}  // namespace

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

// What every job of a run shares.
struct RunContext {
    const GenerateOptions &opt;
    Watcher &watcher;
    const ModelHashes &hashes;
    std::string out_abs;
    size_t count;
};

enum class JobEnd { Written, Failed, Cancelled };

// One clip: generate, then its manifest and its record. On Failed the reason
// has been reported and is left in *failure.
JobEnd run_job(const RunContext &ctx, const Job &job, size_t index, std::string *failure) {
    Watcher &watcher = ctx.watcher;
    ClipInfo clip;
    clip.index = static_cast<int>(index);
    clip.count = static_cast<int>(ctx.count);
    clip.seed = job.seed;
    const std::string wav_name = "out_" + std::to_string(job.seed) + ".wav";
    clip.wav_path = path_join(ctx.out_abs, wav_name);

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
        *failure = error;
        return JobEnd::Failed;
    }
    watcher.clip_end(ClipEnd::Done);

    std::string why;
    std::string manifest_abs;
    if (ctx.opt.manifest) {
        Manifest m;
        m.prompt = job.prompt;
        m.seconds = job.seconds;
        m.seed = job.seed;
        m.took_s = record_took(record.c_str());
        m.wav = wav_name;
        m.tool_version = tool_version();
        m.library_version = ovtune_version();
        m.runtime_version = runtime_version();
        m.models = ctx.hashes;
        std::string path = path_join(ctx.out_abs, "out_" + std::to_string(job.seed) + ".json");
        if (!sha256_file(clip.wav_path, &m.wav_sha256, &why) ||
            !write_text_file(path, manifest_json(m), &why)) {
            *failure = "cannot write the manifest " + path + ": " + why;
            watcher.note("ovtune: " + *failure);
            return JobEnd::Failed;
        }
        manifest_abs = path;
    }

    if (ctx.opt.json) {
        watcher.note(record_line(record.c_str(), clip.wav_path, manifest_abs), stdout);
    } else {
        char took[32];
        std::snprintf(took, sizeof took, "%.2f", record_took(record.c_str()));
        watcher.note("wrote " + clip.wav_path + " (" + std::to_string(job.seconds) + " s, seed " +
                         std::to_string(job.seed) + ", took " + took + " s)",
                     stdout);
        if (!manifest_abs.empty()) watcher.note("wrote " + manifest_abs, stdout);
        watcher.note(record.c_str(), stdout);
    }
    if (!flush_stdout(&why)) {
        // The clip is complete and stays; a batch would only lose more records.
        *failure = "cannot write its record to standard output: " + why;
        watcher.note("ovtune: cannot write the record of seed " + std::to_string(job.seed) +
                     " to standard output: " + why);
        return JobEnd::Failed;
    }
    return JobEnd::Written;
}

}  // namespace

int run_generate(const GenerateOptions &opt) {
    const Plan plan = plan_batch(opt);
    const std::vector<Job> &jobs = plan.jobs;
    // One summary for anything beyond a single clip of the command line.
    const bool batch = plan.total > 1 || !opt.input.empty();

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

    const size_t count = jobs.size();
    if (count == 0) {
        if (!opt.quiet)
            err_line("shard " + std::to_string(opt.shard_k) + "/" + std::to_string(opt.shard_n) +
                     " of " + std::to_string(plan.total) + " jobs holds none");
        return kOk;
    }
    Watcher::block_interrupts();
    std::unique_ptr<Display> display =
        make_display(display_mode_for_stderr(opt.quiet), static_cast<int>(count));
    Watcher watcher(display.get());

    if (ovtune_load(models_abs.c_str()) != 0) {
        err_line("cannot load the models in " + models_abs + ": " + ovtune_last_error());
        err_line("'ovtune check " + models_abs + "' lists every problem of the directory");
        return kFailed;
    }
    if (chdir(out_abs.c_str()) != 0) {
        err_line("cannot change into " + out_abs + ": " + std::strerror(errno));
        ovtune_unload();
        return kFailed;
    }
    ModelHashes hashes;
    if (opt.manifest && !watcher.interrupted() && !hash_model_dir(models_abs, &hashes, &why)) {
        err_line("cannot hash the model directory for the manifest: " + why);
        ovtune_unload();
        return kFailed;
    }

    if (plan.random_seed && !opt.quiet)
        watcher.note("ovtune: random seed " + std::to_string(plan.first_seed) + " (--seed " +
                     std::to_string(plan.first_seed) + " repeats it)");

    const RunContext ctx{opt, watcher, hashes, out_abs, count};
    int status = kOk;
    size_t written = 0;
    BatchCounts counts;
    size_t k = 0;
    for (; k < count && !watcher.interrupted(); k++) {
        std::string failure;
        JobEnd end = run_job(ctx, jobs[k], k, &failure);
        if (end == JobEnd::Cancelled) break;
        if (end == JobEnd::Written) {
            written++;
            counts.done++;
            continue;
        }
        status = kFailed;
        counts.failed++;
        const Job &j = jobs[k];
        counts.failures.push_back((j.line ? "line " + std::to_string(j.line) + " (seed " +
                                                std::to_string(j.seed) + ")"
                                          : "seed " + std::to_string(j.seed)) +
                                  ": " + failure);
        // A failed job does not stop the others, unless the records can no longer be written.
        if (!flush_stdout(&why)) {
            k++;
            break;
        }
    }
    counts.not_run = static_cast<int>(count - k);
    watcher.finish();
    ovtune_unload();
    if (batch && (!opt.quiet || counts.failed > 0))
        watcher.note("ovtune: " + summary_text(counts));

    // Decoding cannot be stopped, so a Ctrl-C there lets the clip finish. When
    // that was the last one nothing was cancelled: the clips stay, status 0.
    if (watcher.interrupted() && written == count) {
        watcher.note(std::string("ovtune: cancelled too late: the ") +
                     (count == 1 ? "clip was" : "last clip was") + " finished");
        return status;
    }
    if (watcher.interrupted()) {
        watcher.note("ovtune: cancelled; " + std::to_string(written) + " of " +
                     std::to_string(count) + (count == 1 ? " clip" : " clips") + " written");
        return kInterrupted;
    }
    return status;
}

}  // namespace ovcli
