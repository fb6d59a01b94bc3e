/* The README's load_on_cpus (cut from it into load_on_cpus.c) on the first
 * two CPUs this thread may use, then the CPUs of every thread of the process
 * as the kernel reports them:
 *   affinity_check MODEL_DIR
 * prints "pinned A B", "caller <tid>", then "loaded" and "generated", each
 * followed by one "thread <tid> <Cpus_allowed_list>" line per thread. */
#include "load_on_cpus.c"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void threads(const char *when) {
    DIR *d = opendir("/proc/self/task");
    struct dirent *e;
    printf("%s\n", when);
    while (d && (e = readdir(d)) != NULL) {
        char path[300], line[4096];
        FILE *f;
        if (e->d_name[0] == '.') continue;
        snprintf(path, sizeof path, "/proc/self/task/%s/status", e->d_name);
        if (!(f = fopen(path, "r"))) continue;
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "Cpus_allowed_list:", 18) == 0) printf("thread %s %s", e->d_name, line + 18);
        fclose(f);
    }
    if (d) closedir(d);
}

int main(int argc, char **argv) {
    cpu_set_t mine, two;
    int cpu, n = 0;
    if (argc != 2) return 2;
    pthread_getaffinity_np(pthread_self(), sizeof mine, &mine);
    CPU_ZERO(&two);
    printf("pinned");
    for (cpu = 0; cpu < CPU_SETSIZE && n < 2; cpu++)
        if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &two), n++, printf(" %d", cpu);
    printf("\ncaller %ld\n", (long)syscall(SYS_gettid));
    if (load_on_cpus(argv[1], &two) != 0) return fprintf(stderr, "load: %s\n", ovtune_last_error()), 1;
    threads("loaded");
    if (!ovtune_generate("rain on a tin roof", 5, 7)) return fprintf(stderr, "generate: %s\n", ovtune_last_error()), 1;
    threads("generated");
    ovtune_unload();
    return 0;
}
