/* A host program, built the ways another project takes ovtune in: through
 * the installed CMake package or pkg-config, with add_subdirectory, with
 * FetchContent. It needs the header, the library and, through the library's
 * RUNPATH, the ONNX Runtime.
 *   consumer [MODEL_DIR]
 * Without a directory: the version and the refusals before any load. With
 * one: also a 5-second clip of seed 7, out_7.wav in the current directory,
 * read back as the WAV file it must be. */
#include <ovtune.h>

#include <stdio.h>
#include <string.h>

static int fail(const char *what, const char *got) {
    fprintf(stderr, "consumer: %s (got \"%s\")\n", what, got ? got : "(null)");
    return 1;
}

static unsigned le(const unsigned char *p, int n) {
    unsigned v = 0;
    while (n-- > 0) v = v << 8 | p[n];
    return v;
}

/* 44-byte header of a stereo 44.1 kHz 32-bit float file whose sizes agree
 * with its length. */
static int check_wav(const char *path) {
    unsigned char h[44];
    long size;
    FILE *f = fopen(path, "rb");
    if (!f) return fail("no clip written", path);
    if (fread(h, 1, sizeof h, f) != sizeof h) {
        fclose(f);
        return fail("clip shorter than its header", path);
    }
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fclose(f);
    if (memcmp(h, "RIFF", 4) || memcmp(h + 8, "WAVEfmt ", 8) || memcmp(h + 36, "data", 4))
        return fail("not a RIFF/WAVE file with fmt and data", path);
    if (le(h + 4, 4) != (unsigned long)size - 8 || le(h + 40, 4) != (unsigned long)size - 44)
        return fail("chunk sizes disagree with the file's length", path);
    if (le(h + 16, 4) != 16 || le(h + 20, 2) != 3 || le(h + 22, 2) != 2 || le(h + 24, 4) != 44100 ||
        le(h + 28, 4) != 44100 * 8 || le(h + 32, 2) != 8 || le(h + 34, 2) != 32)
        return fail("not stereo 44.1 kHz 32-bit float", path);
    if (size - 44 < 8 * 44100 * 4 || (size - 44) % 8 != 0)
        return fail("fewer than 4 seconds of whole frames", path);
    return 0;
}

int main(int argc, char **argv) {
    char want[32];
    const char *rec;
    snprintf(want, sizeof want, "%d.%d.%d", OVTUNE_VERSION_MAJOR, OVTUNE_VERSION_MINOR,
             OVTUNE_VERSION_PATCH);
    if (strcmp(ovtune_version(), want) != 0) return fail("version differs from the header", ovtune_version());
    if (strcmp(OVTUNE_VERSION_STRING, want) != 0) return fail("version text differs from its numbers", OVTUNE_VERSION_STRING);
    rec = ovtune_generate("rain", 10, 42);
    if (rec) return fail("generate before load succeeded", rec);
    if (strcmp(ovtune_last_error(), "not loaded (call ovtune_load first)") != 0)
        return fail("wrong refusal text", ovtune_last_error());
    if (ovtune_progress() != -1) return fail("progress not idle", "");
    if (ovtune_cancel() != 0) return fail("cancel did not return 0", "");
    if (argc > 1) {
        if (ovtune_load(argv[1]) != 0) return fail("load failed", ovtune_last_error());
        rec = ovtune_generate("rain on a tin roof", 5, 7);
        if (!rec) return fail("generate failed", ovtune_last_error());
        if (!strstr(rec, "\"wav\":\"out_7.wav\",\"seconds\":5,\"seed\":7,"))
            return fail("record names another clip", rec);
        ovtune_unload();
        if (check_wav("out_7.wav")) return 1;
    }
    printf("ok %s\n", ovtune_version());
    return 0;
}
