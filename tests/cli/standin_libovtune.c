/* A stand-in libovtune.so.1 whose version is $OVTUNE_STANDIN_VERSION: the
 * seven functions, each refusing, so that the tool's check of the library
 * it runs on can meet another version. */
#include <ovtune.h>

#include <stdio.h>
#include <stdlib.h>

/* In the stand-in's own storage, as a library's version text is. */
static char version[64];

const char *ovtune_version(void) {
    const char *v = getenv("OVTUNE_STANDIN_VERSION");
    snprintf(version, sizeof version, "%s", v ? v : OVTUNE_VERSION_STRING);
    return version;
}
const char *ovtune_last_error(void) { return "the stand-in loads nothing"; }
int ovtune_load(const char *model_dir) {
    (void)model_dir;
    return -1;
}
void ovtune_unload(void) {}
const char *ovtune_generate(const char *prompt, int seconds, int seed) {
    (void)prompt;
    (void)seconds;
    (void)seed;
    return NULL;
}
int ovtune_progress(void) { return -1; }
int ovtune_cancel(void) { return 0; }
