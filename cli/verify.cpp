/*
 * Regenerates the clip each manifest describes and reports whether the result is the same byte for
 * byte. run_verify takes the manifests in order: it parses one, checks its format and the hashes
 * of its model files, loads the models, generates into a scratch directory, converts the result
 * and hands it to judge. judge decides by SHA-256 and uses sample_difference only to describe a
 * mismatch. A refused or failed manifest is reported and skipped, while a cancelled generation or
 * a lost working directory ends the loop. The loaded model set and the process's working directory
 * are state carried from one manifest to the next.
 */
#include "commands.h"
#include "manifest.h"
#include "output.h"
#include "progress.h"
#include "util.h"

#include "ovtune_host.h"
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


// mkdtemp replaces the X's in place, so the template is copied into a writable buffer with its own
// terminating NUL. An empty TMPDIR counts as unset. An empty result means failure, which the
// caller reports from errno.
std::string make_scratch_dir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = path_join(tmp && *tmp ? tmp : "/tmp", "ovtune-verify-XXXXXX");
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

std::string channel_name(int c, int channels) {
    if (channels == 2) return c == 0 ? "left" : "right";
    return "channel " + std::to_string(c);
}

// Words a mismatch that judge has already found, so an unreadable file or a differing layout
// becomes part of the sentence instead of an error.
std::string sample_difference(const std::string &regen, const std::string &original,
                              const Format &format) {
    // The library's own format is read by the tool's reader, which needs nothing of libsndfile.
    auto read = format.sf_format == 0 ? read_float_wav : read_audio;
    Wav a, b;
    std::string why;
    if (!read(original, &b, &why)) return original + " cannot be read (" + why + ")";
    if (!read(regen, &a, &why)) return "the regenerated clip cannot be read: " + why;
    WavDiff d = compare_wavs(a, b);
    if (!d.same_layout) return "the clips differ in layout: " + d.layout;
    char num[64];
    std::snprintf(num, sizeof num, "%.6g", d.largest);
    std::string s = std::string("largest sample difference ") + num;
    // A position is given only for a nonzero difference; files that differ just in their headers
    // have a largest difference of 0 and no frame to name.
    if (d.largest > 0 || std::isinf(d.largest))
        s += " (frame " + std::to_string(d.frame) + ", " + channel_name(d.channel, a.channels) + ")";
    return s + " against " + original;
}

// The manifest's wav_sha256 is what the clip must be; the WAV file beside the
// manifest, when it is still there, must be it too, and it is what the
// samples are compared with.
std::string judge(const Manifest &m, const std::string &manifest_path, const std::string &regen,
                  const Format &format, bool *identical) {
    *identical = false;
    std::string regen_sha, orig_sha, why;
    if (!sha256_file(regen, &regen_sha, &why)) return "cannot hash the regenerated clip: " + why;
    const std::string original = path_join(dir_name(manifest_path), m.wav);
    bool have_orig = sha256_file(original, &orig_sha, &why);
    // Example: the manifest says H and the new clip hashes to H. With no original, or an original
    // that is also H, the verdict is identical; with an original of K it is not, although the
    // regeneration itself matched.
    if (regen_sha == m.wav_sha256) {
        if (!have_orig) {
            *identical = true;
            return "identical (by the manifest's SHA-256; " + original + " is not there)";
        }
        if (orig_sha == m.wav_sha256) {
            *identical = true;
            return "identical";
        }
        return "not identical: " + original + " is not the clip the manifest describes; " +
               sample_difference(regen, original, format);
    }
    if (!have_orig)
        return "not identical: the regenerated clip's SHA-256 differs from the manifest's, and " +
               original + " is not there to compare samples with";
    // Equal hashes already show that the two files agree, so no samples are read here; only the
    // manifest stands apart.
    if (orig_sha == regen_sha)
        return "not identical: the manifest's wav_sha256 matches neither the regenerated clip nor " +
               original + ", which are the same byte for byte (largest sample difference 0)";
    return "not identical: " + sample_difference(regen, original, format);
}

}  // namespace

int run_verify(const VerifyOptions &opt) {
    Watcher::block_interrupts();
    std::unique_ptr<Display> display =
        make_display(display_mode_for_stderr(opt.quiet), static_cast<int>(opt.manifests.size()));
    Watcher watcher(display.get());

    const std::string scratch = make_scratch_dir();
    if (scratch.empty()) {
        std::fprintf(stderr, "ovtune: cannot make a scratch directory: %s\n", std::strerror(errno));
        return kFailed;
    }
    // The callback holds its own copy of the path, and the error_code overload reports a failed
    // removal without throwing.
    watcher.on_force_exit([scratch] {
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    });
    // A descriptor leads back to this directory through fchdir even if its path is renamed during
    // a long run.
    int home = open(".", O_RDONLY | O_DIRECTORY);
    if (home < 0) {
        std::fprintf(stderr, "ovtune: cannot open the current directory: %s\n", std::strerror(errno));
        return kFailed;
    }

    // The directory whose models are in the library, empty when none are. Manifests from
    // directories A, A, B cost two loads; A, B, A cost three.
    std::string loaded;
    int identical = 0;
    const int total = static_cast<int>(opt.manifests.size());
    for (int i = 0; i < total && !watcher.interrupted(); i++) {
        const std::string path = absolute_path(opt.manifests[i]);
        auto say = [&](const std::string &what) { watcher.note(opt.manifests[i] + ": " + what, stdout); };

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
        // Checked before the model files are hashed and a clip is generated, so an unusable format
        // costs no such work.
        const Format *format = find_format(m.format);
        if (!format || format->unwritable) {
            say("refused: this tool cannot write the manifest's format '" + m.format +
                "' (it writes " + format_names() + ")");
            continue;
        }
        // A directory given in the options replaces the manifest's, but its files must still match
        // the manifest's hashes.
        const std::string dir = opt.models.empty() ? m.models.dir : absolute_path(opt.models);

        // Gathers the complaints about all the model files into one message instead of stopping at
        // the first.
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
        // Differing versions are only noted: the bytes may still agree, and judge decides that.
        if (m.library_version != ovtune_version() || m.runtime_version != runtime_version())
            say("note: made with libovtune " + m.library_version + " and ONNX Runtime " +
                m.runtime_version + "; this is libovtune " + ovtune_version() +
                " and ONNX Runtime " + runtime_version());

        // The unload comes first because the library refuses a second load with "already loaded".
        // Clearing the name before the attempt makes the next manifest load again after a failure.
        if (loaded != dir) {
            ovtune_unload();
            loaded.clear();
            if (ovtune_load(dir.c_str()) != 0) {
                say("cannot load the models in " + dir + ": " + ovtune_last_error());
                continue;
            }
            loaded = dir;
        }

        ClipInfo clip;
        clip.index = i;
        clip.count = total;
        clip.seed = m.seed;
        // This must be the name the library itself chooses, out_<seed>.wav in the current
        // directory; hence the chdir to scratch before generating.
        clip.wav_path = path_join(scratch, "out_" + std::to_string(m.seed) + ".wav");
        if (chdir(scratch.c_str()) != 0) {
            say(std::string("cannot change into the scratch directory: ") + std::strerror(errno));
            continue;
        }
        watcher.clip_begin(clip);
        const char *rec = ovtune_generate(m.prompt.c_str(), m.seconds, m.seed);
        // Copied at once, because the library's text lasts only until this thread's next failing
        // call.
        const std::string error = rec ? "" : ovtune_last_error();
        // Without the way back, relative manifest paths still to come would resolve inside the
        // scratch directory, so the loop ends.
        if (fchdir(home) != 0) {
            watcher.clip_end(ClipEnd::Failed);
            say(std::string("cannot change back: ") + std::strerror(errno));
            break;
        }
        if (!rec) {
            // The library reports a cancel as an ordinary failure, recognisable only by its text.
            // It stops the whole run, where another error skips one manifest.
            bool cancelled = error == ov_host::kCancelledText;
            watcher.clip_end(cancelled ? ClipEnd::Cancelled : ClipEnd::Failed);
            unlink(clip.wav_path.c_str());
            if (cancelled) break;
            say("cannot regenerate it: " + error);
            continue;
        }
        watcher.clip_end(ClipEnd::Done);

        // Converted as generate converted it: the dither and the Ogg stream follow the seed.
        Conversion conversion;
        conversion.format = format;
        conversion.normalize = m.normalize;
        conversion.target_lufs = m.target_lufs;
        conversion.ceiling_dbtp = m.ceiling_dbtp;
        conversion.seed = m.seed;
        conversion.measure = false;  // only the bytes are compared
        Converted conv;
        const std::string converted = path_join(scratch, "clip" + std::string(format->ext));
        if (!convert_clip(clip.wav_path, converted, conversion, &conv, &why)) {
            say("cannot convert the regenerated clip to " + m.format + ": " + why);
        } else {
            bool same = false;
            // Judges the path the conversion reports, not the name it was asked for.
            say(judge(m, path, conv.path, *format, &same));
            if (same) identical++;
        }
        unlink(clip.wav_path.c_str());
        unlink(converted.c_str());
    }
    watcher.finish();
    ovtune_unload();
    close(home);
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);

    if (watcher.interrupted()) {
        watcher.note("ovtune: cancelled after " + std::to_string(identical) + " of " +
                     std::to_string(total) + " identical");
        // Shifts the status for SIGINT to the signal received: 130 - 2 + 15 gives 143 for SIGTERM.
        return kInterrupted - SIGINT + watcher.signal_number();
    }
    if (total > 1)
        watcher.note(std::to_string(identical) + " of " + std::to_string(total) + " identical",
                     stdout);
    // Skipped manifests count against the result: with two identical and one refused, the total is
    // 3 and the status is kFailed.
    return identical == total ? kOk : kFailed;
}

}  // namespace ovcli
