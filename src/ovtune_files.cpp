// The library's last-error text and the reading of the files it loads; with
// the tokenizer, the part of the library the tool also links on its own, to
// check a prompt before the models load.
#include "ovtune_util.h"

#include <yyjson.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The last-error text belongs to the thread whose call failed: a refusal on
// one thread must not replace the text another thread is about to read. A
// worker's text is handed to its caller through the job.
thread_local char t_err[kErrCap];

}  // namespace

char *err_text() { return t_err; }

void set_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_err, sizeof t_err, fmt, ap);
    va_end(ap);
}

// A joined path that does not fit is refused, never cut: the cut path may
// name another file. The text shows the path's first bytes, enough to see
// where it starts, ending on a character boundary.
bool join_path(char *buf, size_t cap, const char *dir, const char *file) {
    const int n = snprintf(buf, cap, "%s/%s", dir, file);
    if (n >= 0 && static_cast<size_t>(n) < cap) return true;
    size_t shown = strnlen(buf, 64);
    while (shown > 0 && (static_cast<unsigned char>(buf[shown]) & 0xC0) == 0x80) shown--;
    set_err("path too long: %.*s...", static_cast<int>(shown), buf);
    return false;
}

// A FIFO or a device in place of a model file would block the open (while the
// load holds g_lock) or never end; a directory has no contents to read.
bool is_regular(const char *path, const struct stat &st) {
    if (S_ISREG(st.st_mode)) return true;
    set_err("%s: not a regular file", path);
    return false;
}

// Opens a file the library reads itself. The open cannot block whatever the
// file is, and its type is judged on the open descriptor, so a file swapped
// in after a check is never read.
int open_regular(const char *path, off_t *size) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        set_err("cannot read %s", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        set_err("cannot read %s", path);
    } else if (is_regular(path, st)) {
        if (size) *size = st.st_size;
        return fd;
    }
    close(fd);
    return -1;
}

ssize_t read_full(int fd, void *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, static_cast<char *>(buf) + got, n - got);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

void *read_file(const char *path, uint64_t *len) {
    off_t size = 0;
    const int fd = open_regular(path, &size);
    if (fd < 0) return nullptr;
    // Zeros after the bytes: a terminating NUL, and the padding that an
    // in-place JSON parse needs.
    const size_t n = static_cast<size_t>(size);
    char *buf = static_cast<char *>(malloc(n + YYJSON_PADDING_SIZE));
    if (!buf) {
        set_err("%s: out of memory for %zu bytes", path, n);
    } else if (read_full(fd, buf, n) != size) {
        set_err("cannot read %s", path);
        free(buf);
        buf = nullptr;
    }
    close(fd);
    if (!buf) return nullptr;
    memset(buf + n, 0, YYJSON_PADDING_SIZE);
    *len = n;
    return buf;
}
