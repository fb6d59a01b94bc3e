// The one clip maker (clip.h): the limits, the generation on a thread with a
// working directory of its own, and the finishing.
//
//   limits        prompt_problem, seconds_problem, random_seed, clip_request_problem
//   making        generation_outcome, generate_in, make_clip
//   finishing     clip_manifest, write_manifest, place_clip, finish_clip
#include "clip.h"

#include "json.h"
#include "util.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <thread>

#include <sched.h>
#include <unistd.h>

namespace ovcli {

// --- Limits --------------------------------------------------------------------

std::string prompt_problem(const std::string &prompt) {
    if (prompt.size() <= kMaxPromptBytes) return "";
    return "is " + std::to_string(prompt.size()) + " bytes long; at most " +
           std::to_string(kMaxPromptBytes) + " are allowed";
}

std::string seconds_problem(long long seconds) {
    if (seconds >= kMinSeconds && seconds <= kMaxSeconds) return "";
    return "must be from " + std::to_string(kMinSeconds) + " to " + std::to_string(kMaxSeconds) +
           ", got " + std::to_string(seconds);
}

int random_seed(int count) {
    std::random_device rd;
    return std::uniform_int_distribution<int>(0, INT_MAX - (count - 1))(rd);
}

std::string clip_request_problem(const ClipRequest &r) {
    if (const std::string why = prompt_problem(r.prompt); !why.empty()) return "the prompt " + why;
    if (const std::string why = seconds_problem(r.seconds); !why.empty()) return "seconds " + why;
    if (r.format && r.format->unwritable)
        return std::string("the format ") + r.format->name + " cannot be written: " +
               r.format->unwritable;
    return "";
}

// --- Making --------------------------------------------------------------------

MadeClip generation_outcome(const char *record, const std::string &text,
                            const std::string &scratch) {
    MadeClip made;
    if (!record) {
        made.text = text;
        // The library gives its cancellation no other sign than this text.
        made.outcome = text == OVTUNE_CANCELLED_TEXT ? ClipOutcome::Cancelled : ClipOutcome::Failed;
        return made;
    }
    made.record = record;
    JsonDoc doc(made.record);
    const char *wav = json_str(doc.root(), "wav");
    if (!wav || !*wav || std::strchr(wav, '/')) {
        made.text = "the library's record names no clip in its directory: " + made.record;
        return made;
    }
    made.wav = path_join(scratch, wav);
    made.outcome = ClipOutcome::Done;
    return made;
}

namespace {

// On the calling thread, whose working directory is its own.
MadeClip generate_in(const ClipRequest &r, const std::string &scratch) {
    MadeClip made;
    if (unshare(CLONE_FS) != 0) {
        made.text = std::string("cannot give the generating thread its own working directory "
                                "(unshare CLONE_FS): ") +
                    std::strerror(errno);
        return made;
    }
    if (chdir(scratch.c_str()) != 0) {
        made.text = "cannot change into the scratch directory " + scratch + ": " +
                    std::strerror(errno);
        return made;
    }
    const char *rec = ovtune_generate(r.prompt.c_str(), r.seconds, r.seed);
    // The text is this thread's, and valid only until its next failure.
    return generation_outcome(rec, rec ? "" : ovtune_last_error(), scratch);
}

}  // namespace

MadeClip make_clip(const ClipRequest &r, const std::string &scratch) {
    if (std::string why = clip_request_problem(r); !why.empty()) {
        MadeClip refused;
        refused.outcome = ClipOutcome::Refused;
        refused.text = std::move(why);
        return refused;
    }
    MadeClip made;
    // Its signal mask is the caller's: the tool's signals stay with its watcher.
    std::thread([&] { made = generate_in(r, scratch); }).join();
    return made;
}

// --- Finishing -----------------------------------------------------------------

Manifest clip_manifest(const ClipRequest &r, const ModelHashes &models, bool tags) {
    Manifest m;
    m.prompt = r.prompt;
    m.seconds = r.seconds;
    m.seed = r.seed;
    m.wav = r.file.substr(r.file.find_last_of('/') + 1);
    m.format = r.format ? r.format->name : "wav";
    m.normalize = r.loudness.normalize;
    m.target_lufs = r.loudness.target_lufs;
    m.ceiling_dbtp = r.loudness.ceiling_dbtp;
    m.tags = tags;
    m.tool_version = tool_version();
    m.library_version = ovtune_version();
    m.runtime_version = runtime_version();
    m.models = models;
    return m;
}

namespace {

bool write_manifest(const MadeClip &made, const std::string &clip, const std::string &path,
                    bool durable, Manifest *facts, std::string *json, std::string *why) {
    JsonDoc rd(made.record);
    facts->took_s = milliseconds(yyjson_get_num(yyjson_obj_get(rd.root(), "took_s")));
    if (!sha256_file(clip, &facts->wav_sha256, why)) return false;
    *json = manifest_json(*facts);
    return write_text_file(path, *json, why) && (!durable || sync_file(path, why));
}

Placed place_clip(const std::string &clip, const std::string &dst, const std::string &manifest,
                  const Finishing &how, std::string *why) {
    if (dst == "-") return copy_to_stdout(clip, why) ? Placed::Ok : Placed::Failed;
    for (const auto &move : {std::make_pair(clip, dst), std::make_pair(manifest, how.manifest)}) {
        if (move.first.empty()) continue;
        const Placed placed = place_file(move.first, move.second, how.overwrite, why);
        if (placed == Placed::Exists) *why = move.second;
        if (placed != Placed::Ok) return placed;
    }
    return Placed::Ok;
}

}  // namespace

Placed finish_clip(const ClipRequest &r, const MadeClip &made, const std::string &scratch,
                   Manifest facts, const Finishing &how, FinishedClip *out, std::string *why) {
    static const Format &plain = *find_format("wav");
    const Format &format = r.format ? *r.format : plain;
    Conversion conversion;
    conversion.format = &format;
    conversion.normalize = r.loudness.normalize;
    conversion.target_lufs = r.loudness.target_lufs;
    conversion.ceiling_dbtp = r.loudness.ceiling_dbtp;
    conversion.seed = r.seed;
    conversion.measure = how.measure;
    const Tags tags = clip_tags(facts);
    if (how.tags) conversion.tags = &tags;
    if (!convert_clip(made.wav, path_join(scratch, std::string("clip") + format.ext), conversion,
                      &out->conv, why)) {
        *why = "seed " + std::to_string(r.seed) + ": " + *why;
        return Placed::Failed;
    }
    if (how.durable && !sync_file(out->conv.path, why)) return Placed::Failed;

    std::string manifest;
    if (!how.manifest.empty()) {
        manifest = path_join(scratch, "manifest.json");
        if (!write_manifest(made, out->conv.path, manifest, how.durable, &facts,
                            &out->manifest_json, why)) {
            *why = "cannot write the manifest " + how.manifest + ": " + *why;
            return Placed::Failed;
        }
    }
    if (r.file.empty()) return Placed::Ok;
    const Placed placed = place_clip(out->conv.path, r.file, manifest, how, why);
    if (placed == Placed::Ok && r.file != "-") out->conv.path = r.file;
    return placed;
}

}  // namespace ovcli
