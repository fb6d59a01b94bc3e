#include "clip.h"
#include "commands.h"
#include "json.h"
#include "manifest.h"
#include "output.h"
#include "progress.h"
#include "util.h"

#include "wav.h"

#include <ovtune.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace ovcli {

namespace {

// The clip a manifest describes, asked for again.
ClipRequest request_of(const Manifest &m, const Format *format) {
    ClipRequest r;
    r.prompt = m.prompt;
    r.seconds = m.seconds;
    r.seed = m.seed;
    r.format = format;
    r.loudness = {m.normalize, m.target_lufs, m.ceiling_dbtp};
    return r;
}

std::string channel_name(int c, int channels) {
    if (channels == 2) return c == 0 ? "left" : "right";
    return "channel " + std::to_string(c);
}

struct SampleDiff {
    bool same = false;  // the same layout and every sample's bits
    std::string text;   // what differs, or why it could not be told
};

SampleDiff sample_difference(const std::string &regen, const std::string &original) {
    Wav a, b;
    std::string why;
    if (!read_audio(original, &b, &why)) return {false, original + " cannot be read (" + why + ")"};
    if (!read_audio(regen, &a, &why)) return {false, "the regenerated clip cannot be read: " + why};
    WavDiff d = compare_wavs(a, b);
    if (!d.same_layout) return {false, "the clips differ in layout: " + d.layout};
    char num[64];
    std::snprintf(num, sizeof num, "%.6g", d.largest);
    std::string s = std::string("largest sample difference ") + num;
    if (d.largest > 0 || std::isinf(d.largest))
        s += " (frame " + std::to_string(d.frame) + ", " + channel_name(d.channel, a.channels) + ")";
    return {d.largest == 0 && !d.any_differ, s + " against " + original};
}

enum class Verdict { Identical, SameSamples, Different, Refused };

const char *verdict_name(Verdict v) {
    switch (v) {
    case Verdict::Identical: return "identical";
    case Verdict::SameSamples: return "same_samples";
    case Verdict::Different: return "different";
    case Verdict::Refused: break;
    }
    return "refused";
}

// The manifest's wav_sha256 is what the clip must be; the file beside the
// manifest, when it is still there, must be it too, and it is what the
// samples are compared with. A file whose samples are the regenerated
// clip's in other bytes (re-encoded, re-tagged, another container) is
// "same samples, different file".
Verdict judge(const Manifest &m, const std::string &manifest_path, const std::string &regen,
              std::string *text) {
    std::string regen_sha, orig_sha, why;
    if (!sha256_file(regen, &regen_sha, &why)) {
        *text = "cannot hash the regenerated clip: " + why;
        return Verdict::Refused;
    }
    const std::string original = path_join(dir_name(manifest_path), m.wav);
    const bool have_orig = sha256_file(original, &orig_sha, &why);
    if (have_orig && orig_sha == regen_sha && regen_sha != m.wav_sha256) {
        *text = "not identical: the manifest's wav_sha256 matches neither the regenerated clip "
                "nor " + original + ", which are the same byte for byte (largest sample difference 0)";
        return Verdict::Different;
    }
    if (regen_sha == m.wav_sha256 && (!have_orig || orig_sha == m.wav_sha256)) {
        *text = have_orig ? "identical"
                          : "identical (by the manifest's SHA-256; " + original + " is not there)";
        return Verdict::Identical;
    }
    if (!have_orig) {
        *text = "not identical: the regenerated clip's SHA-256 differs from the manifest's, and " +
                original + " is not there to compare samples with";
        return Verdict::Different;
    }
    const SampleDiff diff = sample_difference(regen, original);
    const std::string whose = regen_sha == m.wav_sha256
                                  ? original + " is not the file the manifest describes"
                                  : "the regenerated file is not the one the manifest describes";
    if (diff.same) {
        *text = "same samples, different file: " + whose + ", but its samples are the clip's (" +
                diff.text + ")";
        return Verdict::SameSamples;
    }
    *text = "not identical: " + (regen_sha == m.wav_sha256 ? whose + "; " : std::string()) +
            diff.text;
    return Verdict::Different;
}

std::string verdict_record(const std::string &manifest, Verdict v, const std::string &text) {
    MutDoc out;
    yyjson_mut_doc *d = out.get();
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_obj_add_strcpy(d, root, "manifest", manifest.c_str());
    yyjson_mut_obj_add_str(d, root, "verdict", verdict_name(v));
    yyjson_mut_obj_add_strncpy(d, root, "message", text.data(), text.size());
    return out.write(root, false);
}

}  // namespace

int run_verify(const VerifyOptions &opt) {
    Watcher::block_interrupts();
    std::unique_ptr<Display> display =
        make_display(display_mode_for_stderr(opt.quiet), static_cast<int>(opt.manifests.size()));
    // The scratch directories outlive the watcher, whose forced exit removes them.
    const std::string scratch_parent = absolute_path(temp_dir());
    ScratchDirs dirs;
    Watcher watcher(display.get());
    watcher.on_force_exit([&dirs] { dirs.remove_all(); });

    std::string loaded;
    int identical = 0, same_samples = 0;
    const int total = static_cast<int>(opt.manifests.size());
    for (int i = 0; i < total && !watcher.interrupted(); i++) {
        const std::string path = absolute_path(opt.manifests[i]);
        // Anything but a verdict on the clip is a refusal.
        auto say = [&](const std::string &what, Verdict v = Verdict::Refused) {
            watcher.note(opt.json ? verdict_record(opt.manifests[i], v, what)
                                  : opt.manifests[i] + ": " + what,
                         stdout);
        };

        Manifest m;
        std::string text, why;
        if (!read_text_file(path, &text, &why)) {
            say("cannot read it: " + why);
            continue;
        }
        if (!parse_manifest(text, &m, &why)) {
            say("not a manifest: " + why);
            continue;
        }
        const Format *format = find_format(m.format);
        if (!format || format->unwritable) {
            say("refused: this tool cannot write the manifest's format '" + m.format +
                "' (it writes " + format_names() + ")");
            continue;
        }
        const std::string dir = opt.models.empty() ? m.models.dir : absolute_path(opt.models);

        std::string refusal;
        for (const auto &f : m.models.files) {
            std::string hex;
            if (!sha256_file(path_join(dir, f.first), &hex, &why))
                refusal += (refusal.empty() ? "" : "; ") + f.first + " cannot be read (" + why + ")";
            else if (hex != f.second)
                refusal += (refusal.empty() ? "" : "; ") + f.first + " differs from the manifest";
        }
        if (!refusal.empty()) {
            say("refused: the model directory " + dir + " is not the one the clip was made with: " +
                refusal);
            continue;
        }
        if (m.library_version != ovtune_version() || m.runtime_version != runtime_version()) {
            const std::string note = "note: made with libovtune " + m.library_version +
                                     " and ONNX Runtime " + m.runtime_version +
                                     "; this is libovtune " + ovtune_version() +
                                     " and ONNX Runtime " + runtime_version();
            if (opt.json)
                watcher.note("ovtune: " + opt.manifests[i] + ": " + note);
            else
                watcher.note(opt.manifests[i] + ": " + note, stdout);
        }

        if (loaded != dir) {
            ovtune_unload();
            loaded.clear();
            if (ovtune_load(dir.c_str()) != 0) {
                say("cannot load the models in " + dir + ": " + ovtune_last_error());
                continue;
            }
            loaded = dir;
        }

        std::string scratch = dirs.take(scratch_parent, &why);
        if (scratch.empty()) {
            say("cannot make a scratch directory: " + why);
            continue;
        }
        ClipInfo clip;
        clip.index = i;
        clip.count = total;
        clip.seed = m.seed;
        watcher.clip_begin(clip);
        const ClipRequest request = request_of(m, format);
        const MadeClip made = make_clip(request, scratch);
        if (made.outcome != ClipOutcome::Done) {
            const bool cancelled = made.outcome == ClipOutcome::Cancelled;
            watcher.clip_end(cancelled ? ClipEnd::Cancelled : ClipEnd::Failed);
            dirs.give_back(scratch_parent, scratch);
            if (cancelled) break;
            say("cannot regenerate it: " + made.text);
            continue;
        }
        watcher.clip_end(ClipEnd::Done);

        // Finished as generate finished it: the dither and the Ogg stream follow the seed.
        Finishing how;
        how.tags = m.tags;  // only the bytes are compared: nothing is measured
        FinishedClip finished;
        if (finish_clip(request, made, scratch, m, how, &finished, &why) != Placed::Ok) {
            say("cannot convert the regenerated clip to " + m.format + ": " + why);
        } else {
            std::string text;
            const Verdict v = judge(m, path, finished.conv.path, &text);
            say(text, v);
            if (v == Verdict::Identical) identical++;
            if (v == Verdict::SameSamples) same_samples++;
        }
        dirs.give_back(scratch_parent, scratch);
    }
    watcher.finish();
    ovtune_unload();
    dirs.remove_all();

    if (watcher.interrupted()) {
        watcher.note("ovtune: cancelled after " + std::to_string(identical) + " of " +
                     std::to_string(total) + " identical");
        return kInterrupted - SIGINT + watcher.signal_number();
    }
    if (total > 1 && !opt.json)
        watcher.note(std::to_string(identical) + " of " + std::to_string(total) + " identical" +
                         (same_samples ? ", " + std::to_string(same_samples) +
                                             " more the same samples in a different file"
                                       : ""),
                     stdout);
    // The clips are reproduced when their samples are, whatever became of the files.
    return identical + same_samples == total ? kOk : kFailed;
}

}  // namespace ovcli
