// Private to the library: the helpers the core defines and the tokenizer's
// vocabulary step uses, so that the tokenizer needs nothing else of the core.
#ifndef OVTUNE_UTIL_H
#define OVTUNE_UTIL_H

#include <cstddef>
#include <cstdint>

// The size of the library's path buffers; a longer path is refused.
inline constexpr size_t kPathCap = 2048;

// Sets the calling thread's last-error text.
void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Joins "dir/file" into buf; false, with the last-error text set, when it
// does not fit in cap bytes.
bool join_path(char *buf, size_t cap, const char *dir, const char *file);

// A regular file's bytes, followed by YYJSON_PADDING_SIZE zero bytes; null,
// with the last-error text set, for anything else or on failure.
void *read_file(const char *path, uint64_t *len);

#endif
