// Private to the library: the WAV writer, declared here so that the
// benchmarks time the library's own code. Nothing here is exported.
#ifndef OVTUNE_WAV_H
#define OVTUNE_WAV_H

#include "ovtune_contract.h"

#include <cstdint>

// The canonical header of a stereo 32-bit float clip, with libsndfile's
// names for its codes.
inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;  // read by the tool, never written
inline constexpr int kWavHeaderBytes = 44;
inline constexpr uint32_t kWavFmtChunkBytes = 16;  // the fmt chunk of a non-extensible format
inline constexpr uint32_t kWavRiffRestBytes = kWavHeaderBytes - 8;  // RIFF size minus the data's
inline constexpr uint16_t kWavBitsPerSample = 32;
// Bytes per frame.
inline constexpr uint16_t kWavBlockAlign = ov_contract::kWavChannels * kWavBitsPerSample / 8;

// The header of a clip of `frames` frames.
void wav_header(unsigned char h[kWavHeaderBytes], uint32_t frames);

// Writes the clip of `seconds` from the decoder's planar output (kSamples
// left samples, then as many right ones) to `path`, a name in the current
// directory, replacing a file of that name only once the clip is complete.
// Overwrites the left channel and `spare` (kLatentValues floats). Returns 0,
// or -1 with the last-error text set and any earlier file of that name
// untouched.
int write_wav(const char *path, int32_t seconds, float *vae_out, float *spare);

#endif
