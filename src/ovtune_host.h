// Private to the library: what hosts act on and the tool shares with the
// core. The values are the public header's; this gives them C++ types, and
// adds the step marks of sampling, which only the core and the tool's
// progress estimate compute.
#ifndef OVTUNE_HOST_H
#define OVTUNE_HOST_H

#include "ovtune.h"
#include "ovtune_contract.h"

namespace ov_host {

inline constexpr char kCancelledText[] = OVTUNE_CANCELLED_TEXT;
inline constexpr char kNotLoadedText[] = OVTUNE_NOT_LOADED_TEXT;
inline constexpr char kBusyText[] = OVTUNE_BUSY_TEXT;

inline constexpr int kProgressAccepted = OVTUNE_PROGRESS_ACCEPTED;
inline constexpr int kProgressTokenized = OVTUNE_PROGRESS_TOKENIZED;
inline constexpr int kProgressConditioned = OVTUNE_PROGRESS_CONDITIONED;  // sampling starts
inline constexpr int kProgressSamplingSpan = 70;
inline constexpr int kProgressSampled = OVTUNE_PROGRESS_SAMPLED;
inline constexpr int kProgressDone = OVTUNE_PROGRESS_DONE;

// The mark after sampling step i (0-based) of ov_contract::kSteps.
inline int progress_after_step(int i) {
    return kProgressConditioned +
           static_cast<int>((i + 1) * static_cast<double>(kProgressSamplingSpan) / ov_contract::kSteps);
}

static_assert(kProgressConditioned + kProgressSamplingSpan < kProgressSampled,
              "the last sampling step's mark comes before the sampled mark");

}  // namespace ov_host

#endif
