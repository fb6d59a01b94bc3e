// Reading back the library's 32-bit float WAV files and comparing two clips (wav.h).
//
//   read_float_wav, compare_wavs
#include "wav.h"

#include "util.h"


#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace ovcli {

namespace {

uint32_t le32(const unsigned char *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

bool read_float_wav(const std::string &path, Wav *out, std::string *err) {
    std::string bytes;
    if (!read_text_file(path, &bytes, err)) return false;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t n = bytes.size();
    if (n < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) {
        *err = "not a RIFF/WAVE file";
        return false;
    }
    bool have_fmt = false;
    size_t pos = 12;
    while (pos + 8 <= n) {
        uint32_t size = le32(p + pos + 4);
        const unsigned char *body = p + pos + 8;
        size_t avail = n - (pos + 8);
        if (std::memcmp(p + pos, "fmt ", 4) == 0) {
            if (size < kWavFmtChunkBytes || avail < kWavFmtChunkBytes) break;
            uint16_t tag = le16(body);
            out->channels = le16(body + 2);
            out->rate = static_cast<int>(le32(body + 4));
            uint16_t bits = le16(body + 14);
            // The extensible header also carries float samples.
            if ((tag != WAVE_FORMAT_IEEE_FLOAT && tag != WAVE_FORMAT_EXTENSIBLE) ||
                bits != kWavBitsPerSample || out->channels < 1) {
                *err = "not a 32-bit float WAV file";
                return false;
            }
            have_fmt = true;
        } else if (std::memcmp(p + pos, "data", 4) == 0) {
            if (!have_fmt) break;
            size_t len = size < avail ? size : avail;
            len -= len % (4 * static_cast<size_t>(out->channels));
            out->samples.resize(len / 4);
            std::memcpy(out->samples.data(), body, len);
            return true;
        }
        pos += 8 + static_cast<size_t>(size) + (size & 1);
    }
    *err = "no sample data";
    return false;
}

WavDiff compare_wavs(const Wav &a, const Wav &b) {
    WavDiff d;
    if (a.channels != b.channels || a.rate != b.rate || a.frames() != b.frames()) {
        d.layout = std::to_string(a.channels) + " channels, " + std::to_string(a.rate) + " Hz, " +
                   std::to_string(a.frames()) + " frames against " +
                   std::to_string(b.channels) + " channels, " + std::to_string(b.rate) +
                   " Hz, " + std::to_string(b.frames()) + " frames";
        return d;
    }
    d.same_layout = true;
    for (size_t i = 0; i < a.samples.size(); i++) {
        float x = a.samples[i], y = b.samples[i];
        if (std::memcmp(&x, &y, sizeof x) == 0) continue;
        d.any_differ = true;
        double diff = std::fabs(static_cast<double>(x) - static_cast<double>(y));
        if (std::isnan(diff)) diff = std::numeric_limits<double>::infinity();
        if (diff > d.largest || (d.largest == 0 && diff == 0)) {
            d.largest = diff;
            d.frame = i / a.channels;
            d.channel = static_cast<int>(i % a.channels);
        }
    }
    return d;
}

}  // namespace ovcli
