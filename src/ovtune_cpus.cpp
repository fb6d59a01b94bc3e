// How many CPUs this process may use: the calling thread's affinity mask and
// the CPU quotas of its cgroups (v2 "cpu.max", v1 "cpu.cfs_quota_us").
//
//   reading       read_text, positive, only_blanks, whole_cpus, read_v2, read_v1
//   the cgroups   walk_up, lists_cpu, line_quota
//   entry points  ov_quota_cpus_v2, ov_quota_cpus_v1, ov_cgroup_quota_cpus,
//                 ov_affinity_cpus, ov_pool_threads, ov_intra_op_threads
#include "ovtune_cpus.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sched.h>
#include <unistd.h>

namespace {

constexpr size_t kPathCap = 4096;

// Reads a whole small file as text; false when it cannot be opened.
bool read_text(const char *path, char *buf, size_t cap) {
    FILE *f = fopen(path, "r");
    if (!f) return false;
    size_t n = fread(buf, 1, cap - 1, f);
    fclose(f);
    buf[n] = '\0';
    return true;
}

// A positive decimal integer at *p, blanks around it; advances *p past it.
bool positive(const char **p, int64_t *out) {
    const char *s = *p;
    while (*s == ' ' || *s == '\t' || *s == '\n') s++;
    if (*s < '0' || *s > '9') return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    if (errno == ERANGE || v <= 0) return false;
    *out = v;
    *p = end;
    return true;
}

bool only_blanks(const char *s) {
    while (*s == ' ' || *s == '\t' || *s == '\n') s++;
    return *s == '\0';
}

int32_t whole_cpus(int64_t quota, int64_t period) {
    int64_t cpus = quota / period + (quota % period != 0);
    return cpus > INT32_MAX ? INT32_MAX : static_cast<int32_t>(cpus);
}

// Reads the quota of one cgroup directory; 0 for none.
typedef int32_t (*QuotaReader)(const char *dir);

int32_t read_v2(const char *dir) {
    char path[kPathCap], text[256];
    if (snprintf(path, sizeof path, "%s/cpu.max", dir) >= static_cast<int>(sizeof path)) return 0;
    return read_text(path, text, sizeof text) ? ov_quota_cpus_v2(text) : 0;
}

int32_t read_v1(const char *dir) {
    char path[kPathCap], quota[64], period[64];
    if (snprintf(path, sizeof path, "%s/cpu.cfs_quota_us", dir) >= static_cast<int>(sizeof path) ||
        !read_text(path, quota, sizeof quota))
        return 0;
    snprintf(path, sizeof path, "%s/cpu.cfs_period_us", dir);
    return read_text(path, period, sizeof period) ? ov_quota_cpus_v1(quota, period) : 0;
}

int32_t tighter(int32_t a, int32_t b) { return a == 0 || (b != 0 && b < a) ? b : a; }

// The tightest quota of mount + cgroup and each of its ancestors up to the
// mount itself. An ancestor's quota binds its children too; and where the
// mount shows only the process's own cgroup (a container without its own
// cgroup namespace), the walk ends on it.
int32_t walk_up(const char *mount, const char *cgroup, QuotaReader read) {
    char dir[kPathCap];
    const size_t base = strlen(mount);
    if (snprintf(dir, sizeof dir, "%s%s", mount, cgroup) >= static_cast<int>(sizeof dir)) return 0;
    int32_t best = 0;
    for (size_t len = strlen(dir);;) {
        while (len > base && dir[len - 1] == '/') dir[--len] = '\0';
        best = tighter(best, read(dir));
        if (len <= base) return best;
        while (len > base && dir[len - 1] != '/') len--;
        dir[len] = '\0';
    }
}

bool lists_cpu(const char *controllers) {
    for (const char *s = controllers; *s;) {
        const char *comma = strchr(s, ',');
        size_t n = comma ? static_cast<size_t>(comma - s) : strlen(s);
        if (n == 3 && memcmp(s, "cpu", 3) == 0) return true;
        if (!comma) break;
        s = comma + 1;
    }
    return false;
}

// One line of /proc/self/cgroup: "id:controllers:path".
int32_t line_quota(const char *root, char *line) {
    line[strcspn(line, "\n")] = '\0';
    char *c1 = strchr(line, ':');
    char *c2 = c1 ? strchr(c1 + 1, ':') : nullptr;
    if (!c2 || c2[1] != '/') return 0;
    *c1 = *c2 = '\0';
    const char *id = line, *controllers = c1 + 1, *cgroup = c2 + 1;
    char mount[kPathCap];
    int32_t best = 0;
    if (strcmp(id, "0") == 0 && *controllers == '\0') {
        // v2 alone, or beside v1 in the hybrid layout.
        static const char *const kMounts[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
        for (const char *at : kMounts)
            if (snprintf(mount, sizeof mount, "%s%s", root, at) < static_cast<int>(sizeof mount))
                best = tighter(best, walk_up(mount, cgroup, read_v2));
    } else if (lists_cpu(controllers)) {
        // "cpu,cpuacct" is mounted under that name, usually with a "cpu" link.
        const char *const names[] = {controllers, "cpu"};
        for (const char *name : names) {
            if (name != controllers && strcmp(name, controllers) == 0) continue;
            if (snprintf(mount, sizeof mount, "%s/sys/fs/cgroup/%s", root, name) <
                static_cast<int>(sizeof mount))
                best = tighter(best, walk_up(mount, cgroup, read_v1));
        }
    }
    return best;
}

}  // namespace

int32_t ov_quota_cpus_v2(const char *cpu_max) {
    const char *p = cpu_max;
    int64_t quota = 0, period = 0;
    if (!positive(&p, &quota) || !positive(&p, &period) || !only_blanks(p)) return 0;
    return whole_cpus(quota, period);
}

int32_t ov_quota_cpus_v1(const char *quota_text, const char *period_text) {
    const char *q = quota_text, *p = period_text;
    int64_t quota = 0, period = 0;
    if (!positive(&q, &quota) || !only_blanks(q) || !positive(&p, &period) || !only_blanks(p))
        return 0;
    return whole_cpus(quota, period);
}

int32_t ov_cgroup_quota_cpus(const char *root) {
    char path[kPathCap];
    if (snprintf(path, sizeof path, "%s/proc/self/cgroup", root) >= static_cast<int>(sizeof path))
        return 0;
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    char line[kPathCap];
    int32_t best = 0;
    while (fgets(line, sizeof line, f)) best = tighter(best, line_quota(root, line));
    fclose(f);
    return best;
}

int32_t ov_affinity_cpus(void) {
    // The set must be as wide as the kernel's; it says EINVAL until it is.
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        cpu_set_t *set = CPU_ALLOC(n);
        if (!set) return 0;
        const size_t size = CPU_ALLOC_SIZE(n);
        if (sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count;
        }
        CPU_FREE(set);
        if (errno != EINVAL) return 0;
    }
    return 0;
}

int32_t ov_pool_threads(int32_t affinity, int32_t quota, int32_t online) {
    if (online <= 0) return 0;
    int32_t cpus = affinity > 0 ? affinity : online;
    if (quota > 0 && quota < cpus) cpus = quota;
    return cpus < online ? cpus : 0;
}

int32_t ov_intra_op_threads(void) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return ov_pool_threads(ov_affinity_cpus(), ov_cgroup_quota_cpus(""),
                           online > INT32_MAX ? INT32_MAX : static_cast<int32_t>(online));
}
