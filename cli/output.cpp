#include "output.h"

#include "util.h"
#include "wav.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace ovcli {

namespace {

// Changes ASCII letters only, independent of the locale, so the bytes of UTF-8 characters pass
// through unchanged and the length stays the same.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The result is lower-case and includes the dot: "a/X.FLAC" gives ".flac", while "a.b/x" gives ""
// because its last dot belongs to a directory.
std::string extension_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    // A leading dot names a hidden file, not an extension.
    if (dot == (slash == std::string::npos ? 0 : slash + 1)) return "";
    return lower(path.substr(dot));
}

// splitmix64: small, fast, and the same numbers on every machine.
struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // The top 53 bits fill a double's mantissa exactly, and scaling by 2^-53 puts the result in
    // [0, 1), with 1 itself never reached.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Lets unique_ptr close the file on early returns. It drops sf_close's result, which is why
// write_clip closes by hand when it succeeds.
struct SndClose {
    void operator()(SNDFILE *f) const { sf_close(f); }
};

// The Ogg CRC: polynomial 0x04c11db7, not reflected, initial value 0.
uint32_t ogg_crc(const unsigned char *p, size_t n) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        // Entry i is the remainder left by the single byte i after its eight bits are shifted out,
        // so the loop below can take a byte at a time.
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; k++) r = (r & 0x80000000U) ? (r << 1) ^ 0x04c11db7U : r << 1;
            table[i] = r;
        }
        ready = true;
    }
    uint32_t crc = 0;
    // The top byte of the running value meets the next input byte, because this CRC works from the
    // high bit down.
    for (size_t i = 0; i < n; i++) crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xff];
    return crc;
}

// libsndfile names each Ogg stream with a number from the clock; give it one
// from the seed instead (and mend each page's checksum), so that the same
// clip gives the same bytes, as verify needs.
bool fix_ogg_serial(const std::string &path, uint32_t serial, std::string *err) {
    // The whole file is held in memory, patched in place page by page and written back only when
    // the pages cover it exactly.
    std::string bytes;
    if (!read_text_file(path, &bytes, err)) return false;
    auto *p = reinterpret_cast<unsigned char *>(&bytes[0]);
    size_t pos = 0;
    // An Ogg page starts with 27 fixed bytes, the last of which counts the entries of the segment
    // table that follows.
    while (pos + 27 <= bytes.size()) {
        if (std::memcmp(p + pos, "OggS", 4) != 0) {
            *err = "libsndfile wrote an Ogg file with no page at byte " + std::to_string(pos);
            return false;
        }
        const size_t segments = p[pos + 26];
        // Both breaks leave pos short of the end, so a page that runs past the file is reported
        // after the loop instead of being read out of bounds.
        if (pos + 27 + segments > bytes.size()) break;
        size_t body = 0;
        // The table's entries add up to the body's length: two entries of 255 and 45 give a body
        // of 300 and a page of 27 + 2 + 300 = 329 bytes.
        for (size_t s = 0; s < segments; s++) body += p[pos + 27 + s];
        const size_t len = 27 + segments + body;
        if (pos + len > bytes.size()) break;
        // The serial number sits at bytes 14 to 17, low byte first, so serial 7 is stored as 07 00
        // 00 00.
        for (int k = 0; k < 4; k++) p[pos + 14 + k] = static_cast<unsigned char>(serial >> (8 * k));
        // The checksum is defined over the page with its own field zeroed, so this must come after
        // the new serial and before ogg_crc.
        std::memset(p + pos + 22, 0, 4);
        const uint32_t crc = ogg_crc(p + pos, len);
        for (int k = 0; k < 4; k++) p[pos + 22 + k] = static_cast<unsigned char>(crc >> (8 * k));
        pos += len;
    }
    if (pos != bytes.size()) {
        *err = "libsndfile wrote an Ogg file cut inside a page at byte " + std::to_string(pos);
        return false;
    }
    return write_text_file(path, bytes, err);
}

// libsndfile gives a float WAV the 16-byte fmt chunk of integer PCM; readers
// such as sox warn that the extension size field is missing. It is added
// (cbSize 0), which makes the 18-byte fmt chunk of WAVE_FORMAT_IEEE_FLOAT.
bool add_fmt_extension_size(const std::string &path, std::string *err) {
    std::string bytes;
    if (!read_text_file(path, &bytes, err)) return false;
    auto le32 = [&](size_t at) {
        uint32_t v = 0;
        for (int k = 3; k >= 0; k--) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
        return v;
    };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; k++) bytes[at + k] = static_cast<char>(v >> (8 * k));
    };
    if (bytes.size() < 36 || bytes.compare(0, 4, "RIFF") != 0 ||
        bytes.compare(12, 4, "fmt ") != 0 || le32(16) != 16) {
        *err = "libsndfile wrote " + path + " without the 16-byte fmt chunk it was expected to";
        return false;
    }
    put32(4, le32(4) + 2);
    put32(16, 18);
    bytes.insert(36, 2, '\0');
    return write_text_file(path, bytes, err);
}

}  // namespace

bool write_clip(const std::string &dst, const Wav &wav, const Conversion &conversion, double gain,
                std::string *err) {
    SF_INFO info{};
    info.samplerate = wav.rate;
    info.channels = wav.channels;
    info.format = conversion.format->sf_format;
    std::unique_ptr<SNDFILE, SndClose> f(sf_open(dst.c_str(), SFM_WRITE, &info));
    if (!f) {
        *err = std::string("libsndfile cannot write ") + dst + " as " + conversion.format->name + ": " +
               sf_strerror(nullptr);
        return false;
    }
    const bool float_wav = conversion.format->sf_format == (SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // Its PEAK chunk holds the time of writing: the same clip would not give the same bytes.
    if (float_wav) sf_command(f.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (const Tags *t = conversion.tags) {
        for (const auto &tag : {std::make_pair(SF_STR_TITLE, &t->title),
                                std::make_pair(SF_STR_COMMENT, &t->comment),
                                std::make_pair(SF_STR_SOFTWARE, &t->software)}) {
            if (tag.second->empty()) continue;
            if (sf_set_string(f.get(), tag.first, tag.second->c_str()) != 0) {
                *err = "libsndfile cannot tag " + dst + ": " + sf_strerror(f.get());
                return false;
            }
        }
    }
    constexpr size_t kChunk = 16384;  // frames
    const size_t ch = static_cast<size_t>(wav.channels);
    const size_t frames = wav.frames();
    const float *in = wav.samples.data();
    if (conversion.format->bits > 0) {
        // TPDF dither of +-1 LSB, no noise shaping; libsndfile keeps the top bits of an int.
        const double scale = std::ldexp(1.0, conversion.format->bits - 1);
        const int shift = 32 - conversion.format->bits;
        Rng rng{static_cast<uint64_t>(static_cast<uint32_t>(conversion.seed)) ^ 0x6f7674756e65ULL};
        std::vector<int> buf(kChunk * ch);
        for (size_t f0 = 0; f0 < frames; f0 += kChunk) {
            const size_t n = std::min(kChunk, frames - f0);
            for (size_t i = 0; i < n * ch; i++) {
                const double d = rng.uniform() - rng.uniform();
                double q = std::floor(in[f0 * ch + i] * gain * scale + d + 0.5);
                q = std::min(std::max(q, -scale), scale - 1);
                buf[i] = static_cast<int>(q) * (1 << shift);
            }
            if (sf_writef_int(f.get(), buf.data(), static_cast<sf_count_t>(n)) !=
                static_cast<sf_count_t>(n)) {
                *err = "libsndfile cannot write " + dst + ": " + sf_strerror(f.get());
                return false;
            }
        }
    } else {
        std::vector<float> buf(kChunk * ch);
        for (size_t f0 = 0; f0 < frames; f0 += kChunk) {
            const size_t n = std::min(kChunk, frames - f0);
            // Unscaled, the samples go as they are, NaN payloads and all.
            const float *out = in + f0 * ch;
            if (gain != 1.0) {
                for (size_t i = 0; i < n * ch; i++)
                    buf[i] = static_cast<float>(in[f0 * ch + i] * gain);
                out = buf.data();
            }
            if (sf_writef_float(f.get(), out, static_cast<sf_count_t>(n)) !=
                static_cast<sf_count_t>(n)) {
                *err = "libsndfile cannot write " + dst + ": " + sf_strerror(f.get());
                return false;
            }
        }
    }
    if (sf_close(f.release()) != 0) {
        *err = "libsndfile cannot finish " + dst;
        return false;
    }
    if ((conversion.format->sf_format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG)
        return fix_ogg_serial(dst, static_cast<uint32_t>(conversion.seed), err);
    if (float_wav) return add_fmt_extension_size(dst, err);
    return true;
}

const std::vector<Format> &formats() {
    static const std::vector<Format> all = {
        {"wav", ".wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0,
         "32-bit float WAV, the library's samples byte for byte", nullptr},
        {"wav16", ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16, "16-bit PCM WAV, TPDF dither",
         nullptr},
        {"wav24", ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, "24-bit PCM WAV, TPDF dither",
         nullptr},
        {"flac", ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24, "FLAC, 24-bit, TPDF dither",
         nullptr},
        {"ogg", ".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0, "Ogg Vorbis", nullptr},
        {"mp3", ".mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0, "MP3 (MPEG layer III)",
         nullptr},
        {"opus", ".opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 0, "Ogg Opus",
         "libsndfile writes Opus only at 8, 12, 16, 24 or 48 kHz and the clips are 44.1 kHz"},
    };
    return all;
}

bool keeps_samples(const Format &f) { return std::strcmp(f.name, "wav") == 0; }

std::string format_names() {
    std::string s;
    for (const Format &f : formats())
        if (!f.unwritable) s += (s.empty() ? "" : ", ") + std::string(f.name);
    return s;
}

// The comparison is exact and the names are lower-case, so choose_format lowers the user's text
// first.
const Format *find_format(const std::string &name) {
    for (const Format &f : formats())
        if (name == f.name) return &f;
    return nullptr;
}

const Format *format_for_file(const std::string &path) {
    const std::string ext = extension_of(path);
    // The first format with the extension: plain .wav is the library's float WAV.
    for (const Format &f : formats())
        if (ext == f.ext) return &f;
    return nullptr;
}

const Format &choose_format(const std::string &given, const std::string &file) {
    const Format *by_name = find_format(lower(given));
    if (!given.empty() && !by_name)
        throw UsageError{"unknown --format '" + given + "'; the formats are " + format_names()};
    const Format *by_ext = file.empty() || file == "-" ? nullptr : format_for_file(file);
    const Format *f = by_name ? by_name : by_ext ? by_ext : nullptr;
    if (!f && !file.empty() && file != "-" && !extension_of(file).empty())
        throw UsageError{"cannot tell the format from '" + extension_of(file) + "' in -o " + file +
                         "; use --format, one of " + format_names()};
    if (!f) f = find_format("wav");
    if (f->unwritable)
        throw UsageError{std::string("cannot write ") + f->name + ": " + f->unwritable +
                         "; the formats are " + format_names()};
    if (by_name && by_ext && std::strcmp(by_name->ext, by_ext->ext) != 0)
        throw UsageError{std::string("--format ") + by_name->name + " writes " + by_name->ext +
                         " files, but -o " + file + " ends in " + by_ext->ext};
    return *f;
}

std::string slug(const std::string &prompt) {
    std::string s;
    bool gap = false;
    for (unsigned char c : prompt) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            // The dash is held back until another kept character arrives, so none is written at
            // either end and a run gives just one: "Lo-Fi  Beats!" becomes "lo-fi-beats".
            if (gap && !s.empty()) s += '-';
            s += static_cast<char>(c);
            gap = false;
        } else {
            gap = true;
        }
    }
    if (s.size() > kSlugBytes) {
        // Between words when it can be: a cut word reads as another word.
        const bool mid_word = s[kSlugBytes] != '-';
        s.resize(kSlugBytes);
        const size_t dash = s.find_last_of('-');
        // If the limit falls inside a word, that word is dropped back to the last dash; with no
        // dash the single long word is cut at kSlugBytes.
        if (mid_word && dash != std::string::npos) s.resize(dash);
        while (!s.empty() && s.back() == '-') s.pop_back();
    }
    return s.empty() ? "prompt" : s;
}

bool has_placeholder(const std::string &tmpl) {
    for (const char *p : {"{seed}", "{n}", "{prompt}"})
        if (tmpl.find(p) != std::string::npos) return true;
    return false;
}

std::string expand_name(const std::string &tmpl, int seed, size_t n, size_t count,
                        const std::string &prompt) {
    std::string out;
    for (size_t i = 0; i < tmpl.size(); i++) {
        const char c = tmpl[i];
        if ((c == '{' || c == '}') && i + 1 < tmpl.size() && tmpl[i + 1] == c) {
            out += c;
            i++;
            continue;
        }
        if (c == '}')
            throw UsageError{"-o " + tmpl + ": a lone '}' (write '}}' for a brace)"};
        if (c != '{') {
            out += c;
            continue;
        }
        const size_t close = tmpl.find('}', i);
        const std::string name = close == std::string::npos ? "" : tmpl.substr(i + 1, close - i - 1);
        if (name == "seed") {
            out += std::to_string(seed);
        } else if (name == "n") {
            std::string num = std::to_string(n);
            const size_t width = std::to_string(count).size();
            out += std::string(width > num.size() ? width - num.size() : 0, '0') + num;
        } else if (name == "prompt") {
            out += slug(prompt);
        } else {
            throw UsageError{"-o " + tmpl + ": unknown placeholder '" +
                             tmpl.substr(i, close == std::string::npos ? std::string::npos
                                                                       : close - i + 1) +
                             "'; the placeholders are {seed}, {n} and {prompt} ('{{' for a brace)"};
        }
        i = close;
    }
    return out;
}

std::string manifest_path_for(const std::string &clip) {
    const std::string ext = extension_of(clip);
    // Just the length of ext is used, so its lowered case does no harm; "out_7.FLAC" gives
    // "out_7.json" and a name without an extension simply gains one.
    return clip.substr(0, clip.size() - ext.size()) + ".json";
}

bool convert_clip(const std::string &src, const std::string &dst, const Conversion &conversion,
                  Converted *out, std::string *err) {
    const bool measure = conversion.measure || conversion.normalize;
    out->gain_db = 0;
    out->measured = false;
    Wav wav;
    if (!read_float_wav(src, &wav, err)) {
        *err = "cannot read the library's clip " + src + ": " + *err;
        return false;
    }
    Analysis raw;
    if (measure) {
        if (!analyse(wav.samples.data(), wav.frames(), wav.channels, wav.rate, 1.0, &raw, err))
            return false;
        out->analysis = raw;
        out->measured = true;
    }
    double gain = 1.0;
    if (conversion.normalize) {
        if (!std::isfinite(raw.loudness_lufs)) {
            *err = "cannot normalize a clip with no measurable loudness (it is silent)";
            return false;
        }
        double g = conversion.target_lufs - raw.loudness_lufs;
        if (std::isfinite(raw.true_peak_dbtp) && raw.true_peak_dbtp + g > conversion.ceiling_dbtp)
            g = conversion.ceiling_dbtp - raw.true_peak_dbtp;
        out->gain_db = g;
        gain = std::pow(10.0, g / 20.0);
        out->analysis =
            with_gain(raw, g, wav.samples.data(), wav.frames(), wav.channels, wav.rate);
    }
    out->path = dst;
    return write_clip(dst, wav, conversion, gain, err);
}

namespace {

// A fresh private directory in dir; "" with err on failure.
std::string make_scratch(const std::string &dir, std::string *err) {
    // Making it inside dir keeps it on the same file system as dir, which the later rename or hard
    // link into dir depends on.
    std::string tmpl = path_join(dir, ".ovtune-XXXXXX");
    // mkdtemp overwrites the X's in place, so it needs a writable, zero-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        *err = "cannot make a scratch directory in " + dir + ": " + std::strerror(errno);
        return "";
    }
    return buf.data();
}

// Keeps dir itself for reuse. If it cannot be opened the iterator is already at its end and
// nothing happens.
void empty_dir(const std::string &dir) {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        std::filesystem::remove_all(entry.path(), ec);
}

}  // namespace

// Looks for an idle directory and marks it busy under one lock, so two threads cannot get the same
// one.
std::string ScratchDirs::take(const std::string &parent, std::string *err) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = idle_.find(parent);
        if (it != idle_.end()) {
            std::string dir = it->second;
            idle_.erase(it);
            busy_.insert(dir);
            return dir;
        }
    }
    // Made with the lock released, so that a slow file system does not hold up other threads.
    std::string dir = make_scratch(parent, err);
    if (dir.empty()) return dir;
    std::lock_guard<std::mutex> lock(mu_);
    busy_.insert(dir);
    return dir;
}

void ScratchDirs::give_back(const std::string &parent, const std::string &dir) {
    // Emptying comes before the directory is listed as idle, or another thread could take it with
    // old files inside. Until then it stays in busy_, where remove_all can find it.
    empty_dir(dir);
    std::lock_guard<std::mutex> lock(mu_);
    busy_.erase(dir);
    idle_.emplace(parent, dir);
}

void ScratchDirs::remove(const std::string &dir) {
    // Deleting and forgetting dir under one lock keeps a concurrent remove_all from working on the
    // same tree.
    std::lock_guard<std::mutex> lock(mu_);
    remove_tree(dir);
    busy_.erase(dir);
}

// Takes the directories in use as well, so callers must be done with them. Clearing both lists
// makes a second call, such as the destructor's, do nothing.
void ScratchDirs::remove_all() {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string &d : busy_) remove_tree(d);
    for (const auto &idle : idle_) remove_tree(idle.second);
    busy_.clear();
    idle_.clear();
}

void remove_tree(const std::string &dir) {
    // take returns "" on failure, and a caller may pass that on here.
    if (dir.empty()) return;
    // After a clip is placed its scratch directory is usually empty.
    if (rmdir(dir.c_str()) == 0 || errno == ENOENT) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

Placed place_file(const std::string &src, const std::string &dst, bool overwrite,
                  std::string *err) {
    if (overwrite) {
        // rename replaces an existing dst in one step, so a reader sees either the old file or the
        // new one.
        if (rename(src.c_str(), dst.c_str()) == 0) return Placed::Ok;
        *err = "cannot move the clip to " + dst + ": " + std::strerror(errno);
        return Placed::Failed;
    }
    // link fails with EEXIST when dst exists, making the check and the creation a single step.
    // Once it succeeds the clip is in place, so unlink's result does not change the answer.
    if (link(src.c_str(), dst.c_str()) == 0) {
        unlink(src.c_str());
        return Placed::Ok;
    }
    int e = errno;
    // A file system without hard links still has an exclusive rename.
    if (e == EPERM || e == EOPNOTSUPP || e == EMLINK) {
        if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0)
            return Placed::Ok;
        e = errno;
    }
    // Reached from either attempt. Exists leaves err unset, because the caller may choose to treat
    // it as something other than a failure.
    if (e == EEXIST) return Placed::Exists;
    *err = "cannot move the clip to " + dst + ": " + std::strerror(e);
    return Placed::Failed;
}

bool read_audio(const std::string &path, Wav *out, std::string *err) {
    // Must start zeroed: for reading, libsndfile expects the format field to be 0 and fills in the
    // rest.
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndClose> f(sf_open(path.c_str(), SFM_READ, &info));
    if (!f) {
        *err = sf_strerror(nullptr);
        return false;
    }
    out->channels = info.channels;
    out->rate = info.samplerate;
    out->samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_float(f.get(), out->samples.data(), info.frames);
    // The frame count from the header may exceed what could be decoded, so the buffer is cut to
    // the frames that were read.
    out->samples.resize(static_cast<size_t>(got) * static_cast<size_t>(info.channels));
    return true;
}

bool copy_to_stdout(const std::string &path, std::string *err) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // The copy below bypasses stdio, so text already buffered for stdout has to go out first or it
    // would land after the clip.
    std::fflush(stdout);
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        // A signal can interrupt read before any data arrives; that is retried and not reported as
        // an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = "cannot read " + path + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        // A pipe or terminal may accept fewer bytes than offered, so the rest is sent again from
        // done until the block is out.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(STDOUT_FILENO, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                *err = std::string("cannot write the clip to standard output: ") +
                       std::strerror(errno);
                close(fd);
                return false;
            }
            done += w;
        }
    }
    close(fd);
    return ok;
}

}  // namespace ovcli
