/* A program built against the installed tree: it needs the header, the
 * library and, through the library's RUNPATH, the ONNX Runtime. */
#include <ovtune.h>

#include <stdio.h>
#include <string.h>

static int fail(const char *what, const char *got) {
    fprintf(stderr, "consumer: %s (got \"%s\")\n", what, got ? got : "(null)");
    return 1;
}

int main(void) {
    char want[32];
    const char *rec;
    snprintf(want, sizeof want, "%d.%d.%d", OVTUNE_VERSION_MAJOR, OVTUNE_VERSION_MINOR,
             OVTUNE_VERSION_PATCH);
    if (strcmp(ovtune_version(), want) != 0) return fail("version differs from the header", ovtune_version());
    rec = ovtune_generate("rain", 10, 42);
    if (rec) return fail("generate before load succeeded", rec);
    if (strcmp(ovtune_last_error(), "not loaded (call ovtune_load first)") != 0)
        return fail("wrong refusal text", ovtune_last_error());
    if (ovtune_progress() != -1) return fail("progress not idle", "");
    if (ovtune_cancel() != 0) return fail("cancel did not return 0", "");
    printf("ok %s\n", ovtune_version());
    return 0;
}
