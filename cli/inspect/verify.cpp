// ovtune verify: each manifest's clip made again by the clip maker, then
// judged against the manifest and the file beside it.
//
//   judging     channel_name, sample_difference, judge, verdict_record
//   reading     request_of, read_manifest, models_refusal
//   the run     Verifier, run_verify
#include "clip.h"
#include "commands.h"
#include "json.h"
#include "manifest.h"
#include "output.h"
#include "progress.h"
#include "util.h"

#include "wav.h"

#include <ovtune.h>

#include <cmath>
#include <csignal>
#include <cstdio>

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

namespace {

// What a manifest asks to be made again; "" when it can be, else why not.
std::string read_manifest(const std::string &path, Manifest *m, const Format **format) {
    std::string text, why;
    if (!read_text_file(path, &text, &why)) return "cannot read it: " + why;
    if (!parse_manifest(text, m, &why)) return "not a manifest: " + why;
    *format = find_format(m->format);
    if (!*format || (*format)->unwritable)
        return "refused: this tool cannot write the manifest's format '" + m->format +
               "' (it writes " + format_names() + ")";
    return "";
}

// Why dir is not the model directory the clip was made with, or "".
std::string models_refusal(const Manifest &m, const std::string &dir) {
    std::string refusal, why;
    for (const auto &f : m.models.files) {
        std::string hex;
        if (!sha256_file(path_join(dir, f.first), &hex, &why))
            refusal += (refusal.empty() ? "" : "; ") + f.first + " cannot be read (" + why + ")";
        else if (hex != f.second)
            refusal += (refusal.empty() ? "" : "; ") + f.first + " differs from the manifest";
    }
    return refusal.empty() ? "" : "refused: the model directory " + dir +
                                      " is not the one the clip was made with: " + refusal;
}

// The manifests of one run, regenerated one after the other by the clip maker.
class Verifier {
  public:
    Verifier(const VerifyOptions &opt, Watcher &watcher, ScratchDirs &dirs)
        : opt_(opt), watcher_(watcher), dirs_(dirs), scratch_parent_(absolute_path(temp_dir())) {}
    ~Verifier() { ovtune_unload(); }

    // Manifest i judged, or refused with the reason; false once cancelled.
    bool check(int i);
    int identical = 0, same_samples = 0;

  private:
    void say(int i, const std::string &what, Verdict v = Verdict::Refused) {
        watcher_.note(opt_.json ? verdict_record(opt_.manifests[i], v, what)
                                : opt_.manifests[i] + ": " + what,
                      stdout);
    }
    void note_versions(int i, const Manifest &m);
    bool regenerate(int i, const std::string &path, const Manifest &m, const Format *format);

    const VerifyOptions &opt_;
    Watcher &watcher_;
    ScratchDirs &dirs_;
    const std::string scratch_parent_;
    std::string loaded_;  // the model directory the library has loaded
};

bool Verifier::check(int i) {
    const std::string path = absolute_path(opt_.manifests[i]);
    Manifest m;
    const Format *format = nullptr;
    // Anything but a verdict on the clip is a refusal.
    if (const std::string why = read_manifest(path, &m, &format); !why.empty()) {
        say(i, why);
        return true;
    }
    const std::string dir = opt_.models.empty() ? m.models.dir : absolute_path(opt_.models);
    if (const std::string refusal = models_refusal(m, dir); !refusal.empty()) {
        say(i, refusal);
        return true;
    }
    note_versions(i, m);
    if (loaded_ != dir) {
        ovtune_unload();
        loaded_.clear();
        if (ovtune_load(dir.c_str()) != 0) {
            say(i, "cannot load the models in " + dir + ": " + ovtune_last_error());
            return true;
        }
        loaded_ = dir;
    }
    return regenerate(i, path, m, format);
}

void Verifier::note_versions(int i, const Manifest &m) {
    if (m.library_version == ovtune_version() && m.runtime_version == runtime_version()) return;
    const std::string note = "note: made with libovtune " + m.library_version +
                             " and ONNX Runtime " + m.runtime_version + "; this is libovtune " +
                             ovtune_version() + " and ONNX Runtime " + runtime_version();
    if (opt_.json)
        watcher_.note("ovtune: " + opt_.manifests[i] + ": " + note);
    else
        watcher_.note(opt_.manifests[i] + ": " + note, stdout);
}

bool Verifier::regenerate(int i, const std::string &path, const Manifest &m,
                          const Format *format) {
    std::string why;
    const std::string scratch = dirs_.take(scratch_parent_, &why);
    if (scratch.empty()) {
        say(i, "cannot make a scratch directory: " + why);
        return true;
    }
    ClipInfo clip;
    clip.index = i;
    clip.count = static_cast<int>(opt_.manifests.size());
    clip.seed = m.seed;
    watcher_.clip_begin(clip);
    const ClipRequest request = request_of(m, format);
    const MadeClip made = make_clip(request, scratch);
    if (made.outcome != ClipOutcome::Done) {
        const bool cancelled = made.outcome == ClipOutcome::Cancelled;
        watcher_.clip_end(cancelled ? ClipEnd::Cancelled : ClipEnd::Failed);
        dirs_.give_back(scratch_parent_, scratch);
        if (!cancelled) say(i, "cannot regenerate it: " + made.text);
        return !cancelled;
    }
    watcher_.clip_end(ClipEnd::Done);

    // Finished as generate finished it: the dither and the Ogg stream follow the seed.
    Finishing how;
    how.tags = m.tags;  // only the bytes are compared: nothing is measured
    FinishedClip finished;
    if (finish_clip(request, made, scratch, m, how, &finished, &why) != Placed::Ok) {
        say(i, "cannot convert the regenerated clip to " + m.format + ": " + why);
    } else {
        std::string text;
        const Verdict v = judge(m, path, finished.conv.path, &text);
        say(i, text, v);
        if (v == Verdict::Identical) identical++;
        if (v == Verdict::SameSamples) same_samples++;
    }
    dirs_.give_back(scratch_parent_, scratch);
    return true;
}

}  // namespace

int run_verify(const VerifyOptions &opt) {
    Watcher::block_interrupts();
    std::unique_ptr<Display> display =
        make_display(display_mode_for_stderr(opt.quiet), static_cast<int>(opt.manifests.size()));
    // The scratch directories outlive the watcher, whose forced exit removes them.
    ScratchDirs dirs;
    Watcher watcher(display.get());
    watcher.on_force_exit([&dirs] { dirs.remove_all(); });

    const int total = static_cast<int>(opt.manifests.size());
    int identical = 0, same_samples = 0;
    {
        Verifier verifier(opt, watcher, dirs);
        for (int i = 0; i < total && !watcher.interrupted(); i++)
            if (!verifier.check(i)) break;
        identical = verifier.identical;
        same_samples = verifier.same_samples;
    }
    watcher.finish();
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
