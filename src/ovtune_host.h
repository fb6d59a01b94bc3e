// Private to the library: what hosts act on and the tool shares with the
// core, named once. The error texts a host may compare, and the marks
// ovtune_progress() passes through on the way to 100.
#ifndef OVTUNE_HOST_H
#define OVTUNE_HOST_H

#include "ovtune_contract.h"

namespace ov_host {

inline constexpr char kCancelledText[] = "cancelled by ovtune_cancel()";
inline constexpr char kNotLoadedText[] = "not loaded (call ovtune_load first)";
inline constexpr char kBusyText[] = "a generation is already running";

inline constexpr int kProgressAccepted = 1;
inline constexpr int kProgressTokenized = 5;
inline constexpr int kProgressConditioned = 20;  // sampling starts
inline constexpr int kProgressSamplingSpan = 70;
inline constexpr int kProgressSampled = 92;
inline constexpr int kProgressDone = 100;

// The mark after sampling step i (0-based) of ov_contract::kSteps.
inline int progress_after_step(int i) {
    return kProgressConditioned +
           static_cast<int>((i + 1) * static_cast<double>(kProgressSamplingSpan) / ov_contract::kSteps);
}

}  // namespace ov_host

#endif
