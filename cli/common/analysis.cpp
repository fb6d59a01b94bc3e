// The figures of a clip (analysis.h): libebur128's loudness and true peak,
// and the tool's own peak, RMS, DC offset, trailing silence and clipping.
//
//   levels        to_db, db_text, make_meter
//   counts        count_clipped, trailing_silence, count_non_finite
//   analyse
#include "analysis.h"

#include <ebur128.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace ovcli {

namespace {

constexpr size_t kPeakThreads = 8;
// More than the meter's interpolation filter holds.
constexpr size_t kWarmFrames = 256;

// The CPUs this thread may run on: more threads than that only queue.
size_t affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

double to_db(double linear) {
    return linear > 0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

struct StateFree {
    void operator()(ebur128_state *s) const { ebur128_destroy(&s); }
};

using Meter = std::unique_ptr<ebur128_state, StateFree>;

Meter make_meter(int channels, int rate, int mode) {
    return Meter(ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate), mode));
}

size_t count_clipped(const float *samples, size_t n, double gain) {
    const double limit = 1.0 / gain;
    size_t clipped = 0;
    for (size_t i = 0; i < n; i++) clipped += std::fabs(samples[i]) > limit;
    return clipped;
}

double trailing_silence(const float *samples, size_t frames, size_t ch, int rate, double gain) {
    const double threshold = std::pow(10.0, kSilenceDbfs / 20.0) / gain;
    size_t f = frames;
    for (; f > 0; f--) {
        const float *frame = samples + (f - 1) * ch;
        bool loud = false;
        for (size_t c = 0; c < ch; c++) loud = loud || std::fabs(frame[c]) >= threshold;
        if (loud) break;
    }
    return static_cast<double>(frames - f) / rate;
}

}  // namespace

size_t count_non_finite(const float *samples, size_t n) {
    size_t bad = 0;
    for (size_t i = 0; i < n; i++) bad += !std::isfinite(samples[i]);
    return bad;
}

bool analyse(const float *samples, size_t frames, int channels, int rate, double gain,
             Analysis *out, std::string *err) {
    if (channels < 1 || rate < 1 || !(gain > 0)) {
        *err = "no channels, no sample rate or no gain";
        return false;
    }
    const size_t ch = static_cast<size_t>(channels);

    // The true peak's 4x oversampling costs three times the loudness, so it
    // runs on time segments in threads of its own. Each segment's meter first
    // takes the frames just before it, uncounted, so that its filter starts
    // from the signal as one meter over the whole clip would.
    const size_t segments = std::min<size_t>(
        {kPeakThreads, affinity_cpus(), std::max<size_t>(1, frames / static_cast<size_t>(rate))});
    std::vector<double> seg_peak(segments, 0.0);
    std::vector<char> seg_ok(segments, 0);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < segments; k++) {
        threads.emplace_back([&, k] {
            const size_t begin = frames * k / segments, end = frames * (k + 1) / segments;
            const size_t warm = std::min(begin, kWarmFrames);
            Meter tp = make_meter(channels, rate, EBUR128_MODE_TRUE_PEAK);
            if (!tp) return;
            if (warm && ebur128_add_frames_float(tp.get(), samples + (begin - warm) * ch, warm) !=
                            EBUR128_SUCCESS)
                return;
            if (ebur128_add_frames_float(tp.get(), samples + begin * ch, end - begin) !=
                EBUR128_SUCCESS)
                return;
            for (unsigned c = 0; c < static_cast<unsigned>(channels); c++) {
                double v = 0;
                if (ebur128_prev_true_peak(tp.get(), c, &v) != EBUR128_SUCCESS) return;
                seg_peak[k] = std::max(seg_peak[k], v);
            }
            seg_ok[k] = 1;
        });
    }

    std::vector<double> sum(ch, 0.0);
    double peak = 0, squares = 0;
    size_t clipped = 0;
    threads.emplace_back([&] {
        const double limit = 1.0 / gain;
        for (size_t f = 0; f < frames; f++) {
            const float *frame = samples + f * ch;
            for (size_t c = 0; c < ch; c++) {
                const double x = frame[c];
                sum[c] += x;
                squares += x * x;
                peak = std::max(peak, std::fabs(x));
                clipped += std::fabs(x) > limit;
            }
        }
    });
    // The gated loudness in two halves as well. A meter makes a 400 ms block
    // every 100 ms from its own start, so the second one starts 300 ms before
    // the first one's end, on the 100 ms grid: together they make exactly the
    // blocks of one meter over the whole clip (only the second one's filter
    // starts cold, a few ms of one block).
    const size_t step = static_cast<size_t>(rate) / 10;
    const size_t half = frames >= 40 * step ? frames / 2 / step * step : frames;
    Meter first = make_meter(channels, rate, EBUR128_MODE_I);
    Meter second = half < frames ? make_meter(channels, rate, EBUR128_MODE_I) : nullptr;
    bool second_ok = true;
    if (second) {
        threads.emplace_back([&] {
            const size_t from = half - 3 * step;
            second_ok = ebur128_add_frames_float(second.get(), samples + from * ch,
                                                 frames - from) == EBUR128_SUCCESS;
        });
    }
    bool loud_ok = first && (half == frames || second) &&
                   ebur128_add_frames_float(first.get(), samples, half) == EBUR128_SUCCESS;
    for (std::thread &t : threads) t.join();
    double lufs = 0;
    ebur128_state *meters[2] = {first.get(), second.get()};
    loud_ok = loud_ok && second_ok &&
              ebur128_loudness_global_multiple(meters, second ? 2 : 1, &lufs) == EBUR128_SUCCESS;
    if (!loud_ok) {
        *err = "the loudness meter gave no integrated loudness";
        return false;
    }
    double true_peak = 0;
    for (size_t k = 0; k < segments; k++) {
        if (!seg_ok[k]) {
            *err = "the loudness meter gave no true peak";
            return false;
        }
        true_peak = std::max(true_peak, seg_peak[k]);
    }

    double dc = 0;
    for (double s : sum) {
        const double mean = frames ? s / static_cast<double>(frames) : 0;
        if (std::fabs(mean) > std::fabs(dc)) dc = mean;
    }
    const double n = static_cast<double>(frames * ch);
    // Every figure but the gated loudness scales with the gain exactly; the
    // gate's absolute -70 LUFS threshold is far below any clip worth scaling.
    const double gain_db = to_db(gain);
    out->peak_dbfs = to_db(peak * gain);
    out->rms_dbfs = to_db(n > 0 ? std::sqrt(squares / n) * gain : 0);
    out->dc_offset = dc * gain;
    out->trailing_silence_s = trailing_silence(samples, frames, ch, rate, gain);
    out->loudness_lufs = std::isfinite(lufs) ? lufs + gain_db : lufs;
    out->true_peak_dbtp = to_db(true_peak * gain);
    out->clipped = clipped;
    return true;
}

Analysis with_gain(const Analysis &a, double gain_db, const float *samples, size_t frames,
                   int channels, int rate) {
    Analysis out = a;
    out.peak_dbfs += gain_db;
    out.true_peak_dbtp += gain_db;
    out.loudness_lufs += gain_db;
    out.rms_dbfs += gain_db;
    const double gain = std::pow(10.0, gain_db / 20.0);
    out.dc_offset *= gain;
    out.trailing_silence_s =
        trailing_silence(samples, frames, static_cast<size_t>(channels), rate, gain);
    out.clipped = count_clipped(samples, frames * static_cast<size_t>(channels), gain);
    return out;
}

std::string db_text(double db) {
    if (std::isinf(db)) return db < 0 ? "-inf" : "inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", db);
    return buf;
}

}  // namespace ovcli
