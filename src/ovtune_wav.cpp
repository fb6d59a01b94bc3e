// The WAV writer: wav_header, then write_wav, which streams the clip into a
// new file beside its name (write_frames, create_beside) and renames it into
// place once complete.

#include "ovtune_wav.h"
#include "ovtune_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

using namespace ov_contract;

namespace {

void put_u16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

void wav_header(unsigned char h[kWavHeaderBytes], uint32_t frames) {
    const uint32_t data_size = frames * kWavBlockAlign;
    memcpy(h, "RIFF", 4);
    put_u32(h + 4, data_size + kWavRiffRestBytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, kWavFmtChunkBytes);
    put_u16(h + 20, WAVE_FORMAT_IEEE_FLOAT);
    put_u16(h + 22, kWavChannels);
    put_u32(h + 24, kSampleRate);
    put_u32(h + 28, kSampleRate * kWavBlockAlign);  // bytes per second
    put_u16(h + 32, kWavBlockAlign);
    put_u16(h + 34, kWavBitsPerSample);
    memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_size);
}

namespace {

// Interleaves the two planar channels in blocks, which cost far fewer and
// larger writes than one per frame, with the same bytes in the file. The
// first blocks go through `spare`, later ones through the part of the left
// channel already written (never read again), so blocks grow with the file
// and no memory beyond the pipeline's own is touched.
int write_frames(FILE *f, float *left, const float *right, int32_t frames, float *spare,
                        int32_t spare_frames) {
    for (int32_t start = 0; start < frames;) {
        float *block = spare;
        int32_t count = spare_frames;
        if (start / 2 > spare_frames) {
            block = left;  // left[0, start) is in the file; 2 * count <= start
            count = start / 2;
        }
        if (count > frames - start) count = frames - start;
        for (int32_t j = 0; j < count; j++) {
            block[2 * j] = left[start + j];
            block[2 * j + 1] = right[start + j];
        }
        if (fwrite(block, kWavBlockAlign, static_cast<size_t>(count), f) != static_cast<size_t>(count))
            return -1;
        start += count;
    }
    return 0;
}

// A new file beside `path` for the clip to grow in: created exclusively and
// never through a link, so nothing planted under its name is written, with
// the permissions a plain create gives. Its name goes to `tmp`. Returns the
// descriptor, or -1 with errno set.
int create_beside(int dir, const char *path, char *tmp, size_t cap) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = static_cast<uint64_t>(ts.tv_sec) * 1000000007u + static_cast<uint64_t>(ts.tv_nsec) +
                 (static_cast<uint64_t>(getpid()) << 40);
    for (int attempt = 0; attempt < 100; attempt++) {
        // splitmix64: one step per attempt, so the names of one call differ too
        uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        char suffix[7];
        for (int i = 0; i < 6; i++, z /= 62) suffix[i] = kDigits[z % 62];
        suffix[6] = '\0';
        if (snprintf(tmp, cap, ".%s.%s", path, suffix) >= static_cast<int>(cap)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

int write_wav(const char *path, int32_t seconds, float *vae_out, float *spare) {
    // The temporary file and the rename resolve against one directory even
    // if the host changes its working directory meanwhile.
    const int dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char tmp[kPathCap];
    const int fd = dir < 0 ? -1 : create_beside(dir, path, tmp, sizeof tmp);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (!f) {
        const int err = errno;
        if (fd >= 0) {
            close(fd);
            unlinkat(dir, tmp, 0);
        }
        if (dir >= 0) close(dir);
        set_err("fopen(%s): %s", path, strerror(err));
        return -1;
    }
    int32_t frames = seconds * kSampleRate;
    if (frames > kSamples) frames = kSamples;
    unsigned char header[kWavHeaderBytes];
    wav_header(header, static_cast<uint32_t>(frames));
    bool written = fwrite(header, 1, sizeof header, f) == sizeof header &&
                   write_frames(f, vae_out, vae_out + kSamples, frames, spare, kLatentValues) == 0 &&
                   fflush(f) == 0;
    int err = errno;
    // Buffered samples reach the file at the latest on close, so its result counts too.
    if (fclose(f) != 0 && written) {
        written = false;
        err = errno;
    }
    const bool renamed = written && renameat(dir, tmp, dir, path) == 0;
    if (written && !renamed) err = errno;
    if (!renamed) unlinkat(dir, tmp, 0);
    close(dir);
    if (!written) set_err("wav write error: %s: %s", path, strerror(err));
    else if (!renamed) set_err("rename(%s): %s", path, strerror(err));
    return renamed ? 0 : -1;
}
