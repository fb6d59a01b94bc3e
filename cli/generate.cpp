#include "commands.h"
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
#include <random>

#include <unistd.h>

#ifndef OVTUNE_DEFAULT_MODELS
#define OVTUNE_DEFAULT_MODELS ""
#endif

namespace ovcli {

namespace {

// The library copies at most this many bytes of a prompt and silently drops the rest.
constexpr size_t kMaxPromptBytes = 1023;

int random_seed(int count) {
    std::random_device rd;
    std::uniform_int_distribution<int> dist(0, INT_MAX - (count - 1));
    return dist(rd);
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

int run_generate(const GenerateOptions &opt) {
    if (opt.prompt_given && !opt.words.empty())
        throw UsageError{"give the prompt either as words or with --prompt, not both"};
    if (!opt.prompt_given && opt.words.empty()) throw UsageError{"no prompt given"};
    const std::string prompt = opt.prompt_given ? opt.prompt : join_words(opt.words);
    if (prompt.size() > kMaxPromptBytes)
        throw UsageError{"the prompt is " + std::to_string(prompt.size()) +
                         " bytes long; at most " + std::to_string(kMaxPromptBytes) +
                         " are allowed"};
    if (opt.seed_given && static_cast<long long>(opt.seed) + opt.count - 1 > INT_MAX)
        throw UsageError{"--seed " + std::to_string(opt.seed) + " with --count " +
                         std::to_string(opt.count) + " runs past the largest seed, " +
                         std::to_string(INT_MAX)};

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

    Watcher::block_interrupts();
    std::unique_ptr<Display> display = make_display(display_mode_for_stderr(opt.quiet), opt.count);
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

    const int first_seed = opt.seed_given ? opt.seed : random_seed(opt.count);
    if (!opt.seed_given && !opt.quiet)
        watcher.note("ovtune: random seed " + std::to_string(first_seed) + " (--seed " +
                     std::to_string(first_seed) + " repeats it)");

    int status = kOk;
    int written = 0;
    for (int k = 0; k < opt.count && !watcher.interrupted(); k++) {
        ClipInfo clip;
        clip.index = k;
        clip.count = opt.count;
        clip.seed = first_seed + k;
        const std::string wav_name = "out_" + std::to_string(clip.seed) + ".wav";
        clip.wav_path = path_join(out_abs, wav_name);

        watcher.clip_begin(clip);
        const char *rec = ovtune_generate(prompt.c_str(), opt.seconds, clip.seed);
        // The error text belongs to this thread and is only valid until the next failure.
        const std::string error = rec ? "" : ovtune_last_error();
        const std::string record = rec ? rec : "";
        if (!rec) {
            bool cancelled = error == ov_host::kCancelledText;
            watcher.clip_end(cancelled ? ClipEnd::Cancelled : ClipEnd::Failed);
            if (!cancelled) {
                watcher.note("ovtune: generation failed (seed " + std::to_string(clip.seed) +
                             "): " + error);
                status = kFailed;
            }
            break;
        }
        watcher.clip_end(ClipEnd::Done);
        written++;

        std::string manifest_abs;
        if (opt.manifest) {
            Manifest m;
            m.prompt = prompt;
            m.seconds = opt.seconds;
            m.seed = clip.seed;
            m.took_s = record_took(record.c_str());
            m.wav = wav_name;
            m.tool_version = tool_version();
            m.library_version = ovtune_version();
            m.runtime_version = runtime_version();
            m.models = hashes;
            std::string path = path_join(out_abs, "out_" + std::to_string(clip.seed) + ".json");
            if (!sha256_file(clip.wav_path, &m.wav_sha256, &why) ||
                !write_text_file(path, manifest_json(m), &why)) {
                watcher.note("ovtune: cannot write the manifest " + path + ": " + why);
                status = kFailed;
                break;
            }
            manifest_abs = path;
        }

        if (opt.json) {
            watcher.note(record_line(record.c_str(), clip.wav_path, manifest_abs), stdout);
        } else {
            char took[32];
            std::snprintf(took, sizeof took, "%.2f", record_took(record.c_str()));
            watcher.note("wrote " + clip.wav_path + " (" + std::to_string(opt.seconds) +
                             " s, seed " + std::to_string(clip.seed) + ", took " + took + " s)",
                         stdout);
            if (!manifest_abs.empty()) watcher.note("wrote " + manifest_abs, stdout);
            watcher.note(record.c_str(), stdout);
        }
        if (!flush_stdout(&why)) {
            // The clip is complete and stays; a batch would only lose more records.
            watcher.note("ovtune: cannot write the record of seed " + std::to_string(clip.seed) +
                         " to standard output: " + why);
            status = kFailed;
            break;
        }
    }
    watcher.finish();
    ovtune_unload();

    // Decoding cannot be stopped, so a Ctrl-C there lets the clip finish. When
    // that was the last one nothing was cancelled: the clips stay, status 0.
    if (watcher.interrupted() && written == opt.count) {
        watcher.note(std::string("ovtune: cancelled too late: the ") +
                     (opt.count == 1 ? "clip was" : "last clip was") + " finished");
        return status;
    }
    if (watcher.interrupted()) {
        watcher.note("ovtune: cancelled; " + std::to_string(written) + " of " +
                     std::to_string(opt.count) + (opt.count == 1 ? " clip" : " clips") +
                     " written");
        return kInterrupted;
    }
    return status;
}

}  // namespace ovcli
