/* Private to the library: the WAV writer, declared here so that the
 * benchmarks time the library's own code. Nothing here is exported. */
#ifndef OVTUNE_WAV_H
#define OVTUNE_WAV_H

#include <stdint.h>

/* The 44-byte header of a stereo 32-bit float clip of `frames` frames. */
void wav_header(unsigned char h[44], uint32_t frames);

/* Writes the clip of `seconds` from the decoder's planar output (1,320,960
 * left samples, then as many right ones) to `path`, a name in the current
 * directory, replacing a file of that name only once the clip is complete.
 * Overwrites the left channel and `spare` (330,240 bytes). Returns 0, or -1
 * with the last-error text set and any earlier file of that name untouched. */
int write_wav(const char *path, int32_t seconds, float *vae_out, float *spare);

#endif
