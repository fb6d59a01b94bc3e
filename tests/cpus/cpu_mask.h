// Holds the calling thread to the first n CPUs of its affinity mask until
// destroyed. The library counts the CPUs of the thread that calls
// ovtune_load, and the runtime's pool threads inherit its mask.
#pragma once

#include <sched.h>

struct OnlyCpus {
    cpu_set_t saved;
    bool ok = false;
    explicit OnlyCpus(int n) {
        if (sched_getaffinity(0, sizeof saved, &saved) != 0) return;
        cpu_set_t want;
        CPU_ZERO(&want);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < n; cpu++)
            if (CPU_ISSET(cpu, &saved)) {
                CPU_SET(cpu, &want);
                kept++;
            }
        ok = CPU_COUNT(&want) == n && sched_setaffinity(0, sizeof want, &want) == 0;
    }
    ~OnlyCpus() { sched_setaffinity(0, sizeof saved, &saved); }
    OnlyCpus(const OnlyCpus &) = delete;
    OnlyCpus &operator=(const OnlyCpus &) = delete;
};
