// The benches' reading of /proc/self/status.
#ifndef OVTUNE_BENCH_PROC_STATUS_H
#define OVTUNE_BENCH_PROC_STATUS_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The value of one "Key:   N kB" line of /proc/self/status, in KiB; -1 when absent.
inline long status_kib(const char *key) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    const size_t klen = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, klen) == 0 && line[klen] == ':') v = atol(line + klen + 1);
    fclose(f);
    return v;
}

#endif
