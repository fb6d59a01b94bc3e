// Private to the library: the helpers of ovtune_files.cpp, which the core and
// the tokenizer's vocabulary step use, so that the tokenizer needs nothing of
// the core.
#ifndef OVTUNE_UTIL_H
#define OVTUNE_UTIL_H

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

// The size of the library's path buffers; a longer path is refused.
inline constexpr size_t kPathCap = 2048;

// The size of the last-error text, its NUL included.
inline constexpr size_t kErrCap = 1024;

// The calling thread's last-error text, kErrCap bytes.
char *err_text();

// Sets the calling thread's last-error text.
void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Joins "dir/file" into buf; false, with the last-error text set, when it
// does not fit in cap bytes.
bool join_path(char *buf, size_t cap, const char *dir, const char *file);

// True for a regular file; else false, with the last-error text set.
bool is_regular(const char *path, const struct stat &st);

// Opens a file for reading without blocking, whatever it is; -1, with the
// last-error text set, unless it is a regular file. size gets its size.
int open_regular(const char *path, off_t *size);

// Up to n bytes, fewer only at the end of the file; -1 on a read error.
ssize_t read_full(int fd, void *buf, size_t n);

// A regular file's bytes, followed by YYJSON_PADDING_SIZE zero bytes; null,
// with the last-error text set, for anything else or on failure.
void *read_file(const char *path, uint64_t *len);

#endif
