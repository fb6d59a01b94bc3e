// Where a clip goes and in what form (output.h): the format table, the
// conversion through libsndfile with its tags, the library's float WAV kept
// byte for byte, -o's names, the scratch directories and the placing.
//
//   formats       formats (the table), format_names, format_extensions, find_format,
//                 format_for_file, choose_format
//   conversion    set_tags, fix_ogg_serial, library_header, convert_clip, write_clip
//   names         slug, expand_name, has_placeholder, manifest_path_for
//   scratch       ScratchDirs, remove_tree
//   placing       place_file, read_audio, copy_to_stdout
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

#include <cctype>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovcli {

namespace {

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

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
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

struct SndClose {
    void operator()(SNDFILE *f) const { sf_close(f); }
};

// The Ogg CRC: polynomial 0x04c11db7, not reflected, initial value 0.
uint32_t ogg_crc(const unsigned char *p, size_t n) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; k++) r = (r & 0x80000000U) ? (r << 1) ^ 0x04c11db7U : r << 1;
            table[i] = r;
        }
        ready = true;
    }
    uint32_t crc = 0;
    for (size_t i = 0; i < n; i++) crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xff];
    return crc;
}

// libsndfile names each Ogg stream with a number from the clock; give it one
// from the seed instead (and mend each page's checksum), so that the same
// clip gives the same bytes, as verify needs.
bool fix_ogg_serial(const std::string &path, uint32_t serial, std::string *err) {
    std::string bytes;
    if (!read_text_file(path, &bytes, err)) return false;
    auto *p = reinterpret_cast<unsigned char *>(&bytes[0]);
    size_t pos = 0;
    while (pos + 27 <= bytes.size()) {
        if (std::memcmp(p + pos, "OggS", 4) != 0) {
            *err = "libsndfile wrote an Ogg file with no page at byte " + std::to_string(pos);
            return false;
        }
        const size_t segments = p[pos + 26];
        if (pos + 27 + segments > bytes.size()) break;
        size_t body = 0;
        for (size_t s = 0; s < segments; s++) body += p[pos + 27 + s];
        const size_t len = 27 + segments + body;
        if (pos + len > bytes.size()) break;
        for (int k = 0; k < 4; k++) p[pos + 14 + k] = static_cast<unsigned char>(serial >> (8 * k));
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

bool set_tags(SNDFILE *f, const Tags *t, const std::string &dst, std::string *err) {
    if (!t) return true;
    for (const auto &tag : {std::make_pair(SF_STR_TITLE, &t->title),
                            std::make_pair(SF_STR_COMMENT, &t->comment),
                            std::make_pair(SF_STR_SOFTWARE, &t->software)}) {
        if (tag.second->empty()) continue;
        if (sf_set_string(f, tag.first, tag.second->c_str()) != 0) {
            *err = "libsndfile cannot tag " + dst + ": " + sf_strerror(f);
            return false;
        }
    }
    return true;
}

uint32_t le32(const std::string &b, size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; k--) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
    return v;
}

void put32(std::string &b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; k++) b[at + k] = static_cast<char>(v >> (8 * k));
}

// Plain wav is a header block of kWavBlock bytes and then the library's own
// file, unchanged: its 44-byte header ends inside the block's last chunk
// (padding), its data chunk follows. So on a file system that can insert a
// block into a file (ext4, XFS) the clip is the library's file with the
// block put in front, its samples never copied; elsewhere the same bytes are
// written by a copy.
constexpr size_t kWavBlock = 4096;
constexpr size_t kLibraryDataChunk = kWavHeaderBytes - 8;  // where the library's "data" is

// A file in memory for libsndfile's virtual I/O.
struct MemFile {
    std::string bytes;
    sf_count_t pos = 0;

    static MemFile &of(void *p) { return *static_cast<MemFile *>(p); }
    static sf_count_t length(void *p) { return static_cast<sf_count_t>(of(p).bytes.size()); }
    static sf_count_t tell(void *p) { return of(p).pos; }
    static sf_count_t seek(sf_count_t offset, int whence, void *p) {
        MemFile &m = of(p);
        const sf_count_t base = whence == SEEK_CUR ? m.pos : whence == SEEK_END ? length(p) : 0;
        if (base + offset < 0) return -1;
        return m.pos = base + offset;
    }
    static sf_count_t read(void *ptr, sf_count_t count, void *p) {
        MemFile &m = of(p);
        const sf_count_t n = std::max<sf_count_t>(0, std::min(count, length(p) - m.pos));
        std::memcpy(ptr, m.bytes.data() + m.pos, static_cast<size_t>(n));
        m.pos += n;
        return n;
    }
    static sf_count_t write(const void *ptr, sf_count_t count, void *p) {
        MemFile &m = of(p);
        const size_t end = static_cast<size_t>(m.pos + count);
        if (m.bytes.size() < end) m.bytes.resize(end, '\0');
        std::memcpy(&m.bytes[static_cast<size_t>(m.pos)], ptr, static_cast<size_t>(count));
        m.pos += count;
        return count;
    }
};

// The block: libsndfile writes a float WAV's header, its tags included, as
// that of a file of no frames, in memory. It gives the fmt chunk integer PCM's 16
// bytes, which readers such as sox warn about, so the extension size field
// is added (cbSize 0: the 18-byte fmt chunk of WAVE_FORMAT_IEEE_FLOAT); the
// fact chunk counts the frames, and a PAD chunk, as libsndfile's own, runs
// up to the library's data chunk.
bool float_wav_block(const std::string &dst, int rate, int channels, const Tags *tags,
                     uint32_t data_bytes, std::string *block, std::string *err) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    MemFile mem;
    SF_VIRTUAL_IO io = {MemFile::length, MemFile::seek, MemFile::read, MemFile::write,
                        MemFile::tell};
    SNDFILE *f = sf_open_virtual(&io, SFM_WRITE, &info, &mem);
    if (!f) {
        *err = "libsndfile cannot write " + dst + " as wav: " + sf_strerror(nullptr);
        return false;
    }
    // Its PEAK chunk holds the time of writing: the same clip would not give the same bytes.
    sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    const bool tagged = set_tags(f, tags, dst, err);
    if (sf_close(f) != 0 && tagged) {
        *err = "libsndfile cannot finish " + dst;
        return false;
    }
    if (!tagged) return false;
    const std::string &h = mem.bytes;
    if (h.size() < 44 || h.compare(0, 4, "RIFF") != 0 || h.compare(12, 4, "fmt ") != 0 ||
        le32(h, 16) != 16 || h.compare(36, 4, "fact") != 0) {
        *err = "libsndfile wrote the header of " + dst + " in a layout this tool does not know";
        return false;
    }
    // fmt and fact as libsndfile wrote them, then its LIST of tags if any,
    // leaving out its own padding and data chunk.
    std::string out = h.substr(0, 48);
    for (size_t pos = 48; pos + 8 <= h.size();) {
        const uint32_t size = le32(h, pos + 4);
        if (h.compare(pos, 4, "LIST") == 0) out += h.substr(pos, 8 + size + (size & 1));
        pos += 8 + size + (size & 1);
    }
    put32(out, 44, data_bytes / (4 * static_cast<uint32_t>(channels)));  // the fact chunk's frames
    out.insert(36, 2, '\0');
    put32(out, 16, 18);
    const size_t pad_to = kWavBlock + kLibraryDataChunk;
    if (out.size() + 8 > pad_to) {
        *err = "the tags of " + dst + " do not fit the WAV header's " + std::to_string(kWavBlock) +
               " bytes";
        return false;
    }
    out += "PAD ";
    out += std::string(4, '\0');
    put32(out, out.size() - 4, static_cast<uint32_t>(pad_to - out.size()));
    out.resize(kWavBlock, '\0');
    put32(out, 4, static_cast<uint32_t>(pad_to + 8 + data_bytes - 8));
    *block = out;
    return true;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The block, then the library's file from `from`: copied by the kernel, or by hand.
bool write_block_and_copy(const std::string &dst, const std::string &block, int from,
                          size_t bytes, std::string *err) {
    const int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = "cannot open " + dst + ": " + std::strerror(errno);
        return false;
    }
    bool ok = write_all(fd, block.data(), block.size());
    off_t offset = 0;
    for (size_t left = bytes; ok && left > 0;) {
        const ssize_t c = copy_file_range(from, &offset, fd, nullptr, left, 0);
        if (c > 0) {
            left -= static_cast<size_t>(c);
            continue;
        }
        if (c < 0 && errno == EINTR) continue;
        std::vector<char> buf(std::min<size_t>(left, 1 << 20));
        const ssize_t r = pread(from, buf.data(), buf.size(), offset);
        ok = r > 0 && write_all(fd, buf.data(), static_cast<size_t>(r));
        if (ok) {
            offset += r;
            left -= static_cast<size_t>(r);
        }
    }
    if (!ok) *err = "cannot write " + dst + ": " + std::strerror(errno ? errno : EIO);
    if (close(fd) != 0 && ok) {
        *err = "cannot finish " + dst + ": " + std::strerror(errno);
        ok = false;
    }
    return ok;
}

// Plain wav from the library's file src, moved to dst: the block put in
// front of it in place where the file system can, else a copy.
bool wav_from_library_file(const std::string &src, const std::string &dst, const Tags *tags,
                           std::string *err) {
    const int fd = open(src.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot open the library's clip " + src + ": " + std::strerror(errno);
        return false;
    }
    std::string h(kWavHeaderBytes, '\0');
    struct stat st;
    bool ok = pread(fd, &h[0], h.size(), 0) == static_cast<ssize_t>(h.size()) &&
              fstat(fd, &st) == 0 && h.compare(0, 4, "RIFF") == 0 &&
              h.compare(12, 4, "fmt ") == 0 && h.compare(kLibraryDataChunk, 4, "data") == 0 &&
              static_cast<uint64_t>(st.st_size) == kWavHeaderBytes + le32(h, 40);
    if (!ok) *err = "the library's clip " + src + " is not the file its 44-byte header describes";
    std::string block;
    ok = ok && float_wav_block(dst, static_cast<int>(le32(h, 24)),
                               static_cast<unsigned char>(h[22]), tags, le32(h, 40), &block, err);
    if (ok && fallocate(fd, FALLOC_FL_INSERT_RANGE, 0, static_cast<off_t>(kWavBlock)) == 0) {
        ok = pwrite(fd, block.data(), block.size(), 0) == static_cast<ssize_t>(block.size());
        if (!ok) *err = "cannot write " + src + ": " + std::strerror(errno);
        if (close(fd) != 0 && ok) {
            *err = "cannot finish " + src + ": " + std::strerror(errno);
            ok = false;
        }
        if (ok && rename(src.c_str(), dst.c_str()) != 0) {
            *err = "cannot rename " + src + " to " + dst + ": " + std::strerror(errno);
            ok = false;
        }
        return ok;
    }
    ok = ok && write_block_and_copy(dst, block, fd, static_cast<size_t>(st.st_size), err);
    close(fd);
    return ok;
}

// The library's 44-byte header for samples in memory, as its writer makes it.
std::string library_header(int rate, int channels, uint32_t data_bytes) {
    std::string h = std::string("RIFF....WAVEfmt ") + std::string(20, '\0') + "data....";
    put32(h, 4, static_cast<uint32_t>(kWavRiffRestBytes) + data_bytes);
    put32(h, 16, kWavFmtChunkBytes);
    h[20] = static_cast<char>(WAVE_FORMAT_IEEE_FLOAT);
    h[22] = static_cast<char>(channels);
    put32(h, 24, static_cast<uint32_t>(rate));
    put32(h, 28, static_cast<uint32_t>(rate * channels * 4));
    h[32] = static_cast<char>(channels * 4);
    h[34] = static_cast<char>(kWavBitsPerSample);
    put32(h, 40, data_bytes);
    return h;
}

bool is_float_wav(const Format &f) { return f.sf_format == (SF_FORMAT_WAV | SF_FORMAT_FLOAT); }

}  // namespace

bool write_clip(const std::string &dst, const Wav &wav, const Conversion &conversion, double gain,
                std::string *err) {
    if (is_float_wav(*conversion.format)) {
        std::vector<float> scaled(wav.samples);
        if (gain != 1.0)
            for (float &x : scaled) x = static_cast<float>(x * gain);
        const uint32_t bytes = static_cast<uint32_t>(scaled.size() * sizeof(float));
        std::string block;
        if (!float_wav_block(dst, wav.rate, wav.channels, conversion.tags, bytes, &block, err))
            return false;
        const int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::string head = block + library_header(wav.rate, wav.channels, bytes);
        bool ok = fd >= 0 && write_all(fd, head.data(), head.size()) &&
                  write_all(fd, reinterpret_cast<const char *>(scaled.data()), bytes);
        if (!ok) *err = "cannot write " + dst + ": " + std::strerror(errno);
        if (fd >= 0 && close(fd) != 0 && ok) {
            *err = "cannot finish " + dst + ": " + std::strerror(errno);
            ok = false;
        }
        return ok;
    }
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
    if (!set_tags(f.get(), conversion.tags, dst, err)) return false;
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
                // NaN, which no int holds, as silence: convert_clip refuses such clips first.
                q = std::isnan(q) ? 0 : std::min(std::max(q, -scale), scale - 1);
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
            for (size_t i = 0; i < n * ch; i++)
                buf[i] = static_cast<float>(in[f0 * ch + i] * gain);
            if (sf_writef_float(f.get(), buf.data(), static_cast<sf_count_t>(n)) !=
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
    return true;
}

const std::vector<Format> &formats() {
    static const std::vector<Format> all = {
        {"wav", ".wav", "audio/wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0,
         "32-bit float WAV, the library's samples byte for byte", nullptr},
        {"wav16", ".wav", "audio/wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16,
         "16-bit PCM WAV, TPDF dither", nullptr},
        {"wav24", ".wav", "audio/wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24,
         "24-bit PCM WAV, TPDF dither", nullptr},
        {"flac", ".flac", "audio/flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24,
         "FLAC, 24-bit, TPDF dither", nullptr},
        {"ogg", ".ogg", "audio/ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0, "Ogg Vorbis", nullptr},
        {"mp3", ".mp3", "audio/mpeg", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0,
         "MP3 (MPEG layer III)", nullptr},
        {"opus", ".opus", "audio/ogg", SF_FORMAT_OGG | SF_FORMAT_OPUS, 0, "Ogg Opus",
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

std::string format_extensions() {
    std::string s;
    for (const Format &f : formats())
        if (!f.unwritable && (" " + s + " ").find(std::string(" ") + f.ext + " ") == std::string::npos)
            s += (s.empty() ? "" : " ") + std::string(f.ext);
    return s;
}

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
    return clip.substr(0, clip.size() - ext.size()) + ".json";
}

bool convert_clip(const std::string &src, const std::string &dst, const Conversion &conversion,
                  Converted *out, std::string *err) {
    const bool measure = conversion.measure || conversion.normalize;
    out->gain_db = 0;
    out->measured = false;
    out->path = dst;
    const bool as_made = keeps_samples(*conversion.format);
    if (as_made && !measure) return wav_from_library_file(src, dst, conversion.tags, err);
    Wav wav;
    if (!read_float_wav(src, &wav, err)) {
        *err = "cannot read the library's clip " + src + ": " + *err;
        return false;
    }
    // No figure of such a clip means anything, and no integer stands for NaN.
    if (const size_t bad = count_non_finite(wav.samples.data(), wav.samples.size())) {
        *err = std::to_string(bad) + " of " + std::to_string(wav.samples.size()) +
               " samples are NaN or infinite; the clip is not kept";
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
    if (as_made) return wav_from_library_file(src, dst, conversion.tags, err);
    return write_clip(dst, wav, conversion, gain, err);
}

namespace {

constexpr char kScratchPrefix[] = ".ovtune-";

// A fresh private directory in dir, its lock taken (*lock_fd); "" with err on failure.
std::string make_scratch(const std::string &dir, int *lock_fd, std::string *err) {
    std::string tmpl = path_join(dir, std::string(kScratchPrefix) + "XXXXXX");
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        *err = "cannot make a scratch directory in " + dir + ": " + std::strerror(errno);
        return "";
    }
    const std::string made = buf.data();
    // Locked under another name and then renamed, so that the lock file is
    // never seen unlocked while this process lives.
    const std::string pending = path_join(made, ".ovtune-lock-new");
    const int fd =
        open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        rename(pending.c_str(), path_join(made, kScratchLock).c_str()) != 0) {
        *err = "cannot lock the scratch directory " + made + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        remove_tree(made);
        return "";
    }
    // For a person who finds it: whose it was.
    const std::string owner =
        "ovtune " + tool_version() + ", process " + std::to_string(getpid()) + "\n";
    ssize_t ignored = write(fd, owner.data(), owner.size());
    (void)ignored;
    *lock_fd = fd;
    return made;
}

void empty_dir(const std::string &dir) {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().filename() != kScratchLock) std::filesystem::remove_all(entry.path(), ec);
}

// ".ovtune-" and the six characters mkdtemp fills in.
bool scratch_name(const std::string &name) {
    const size_t n = sizeof kScratchPrefix - 1;
    if (name.size() != n + 6 || name.compare(0, n, kScratchPrefix) != 0) return false;
    for (size_t i = n; i < name.size(); i++)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

}  // namespace

size_t ScratchDirs::remove_stale(const std::string &parent) {
    size_t removed = 0;
    DIR *d = opendir(parent.c_str());
    if (!d) return 0;
    std::vector<std::string> names;
    while (const struct dirent *e = readdir(d))
        if (scratch_name(e->d_name)) names.push_back(e->d_name);
    closedir(d);
    for (const std::string &name : names) {
        const std::string dir = path_join(parent, name);
        struct stat st;
        // A link named like one is not followed: only a directory made here.
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            continue;
        const int fd = open(path_join(dir, kScratchLock).c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;  // not proven to be this tool's
        struct stat lock;
        // Held: its process lives. Free: the process that made it is gone.
        if (fstat(fd, &lock) == 0 && S_ISREG(lock.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            remove_tree(dir);
            removed++;
        }
        close(fd);
    }
    return removed;
}

std::string ScratchDirs::take(const std::string &parent, std::string *err) {
    bool sweep = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = idle_.find(parent);
        if (it != idle_.end()) {
            std::string dir = it->second;
            idle_.erase(it);
            busy_.insert(dir);
            return dir;
        }
        sweep = swept_.insert(parent).second;
    }
    if (sweep) remove_stale(parent);
    int fd = -1;
    std::string dir = make_scratch(parent, &fd, err);
    if (dir.empty()) return dir;
    std::lock_guard<std::mutex> lock(mu_);
    busy_.insert(dir);
    locks_[dir] = fd;
    return dir;
}

void ScratchDirs::give_back(const std::string &parent, const std::string &dir) {
    empty_dir(dir);
    std::lock_guard<std::mutex> lock(mu_);
    busy_.erase(dir);
    idle_.emplace(parent, dir);
}

void ScratchDirs::forget(const std::string &dir) {
    auto it = locks_.find(dir);
    if (it == locks_.end()) return;
    close(it->second);
    locks_.erase(it);
}

void ScratchDirs::remove(const std::string &dir) {
    std::lock_guard<std::mutex> lock(mu_);
    remove_tree(dir);
    forget(dir);
    busy_.erase(dir);
}

void ScratchDirs::remove_all() {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string &d : busy_) remove_tree(d);
    for (const auto &idle : idle_) remove_tree(idle.second);
    for (const auto &held : locks_) close(held.second);
    busy_.clear();
    idle_.clear();
    locks_.clear();
}

void remove_tree(const std::string &dir) {
    if (dir.empty()) return;
    // After a clip is placed its scratch directory is usually empty.
    if (rmdir(dir.c_str()) == 0 || errno == ENOENT) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

Placed place_file(const std::string &src, const std::string &dst, bool overwrite,
                  std::string *err) {
    if (overwrite) {
        if (rename(src.c_str(), dst.c_str()) == 0) return Placed::Ok;
        *err = "cannot move the clip to " + dst + ": " + std::strerror(errno);
        return Placed::Failed;
    }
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
    if (e == EEXIST) return Placed::Exists;
    *err = "cannot move the clip to " + dst + ": " + std::strerror(e);
    return Placed::Failed;
}

bool read_audio(const std::string &path, Wav *out, std::string *err) {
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
    out->samples.resize(static_cast<size_t>(got) * static_cast<size_t>(info.channels));
    return true;
}

bool copy_to_stdout(const std::string &path, std::string *err) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fflush(stdout);
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = "cannot read " + path + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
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
