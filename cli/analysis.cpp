#include "analysis.h"

#include <ebur128.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

namespace ovcli {

namespace {

double to_db(double linear) {
    return linear > 0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

struct StateFree {
    void operator()(ebur128_state *s) const { ebur128_destroy(&s); }
};

}  // namespace

bool analyse(const float *samples, size_t frames, int channels, int rate, double gain,
             Analysis *out, std::string *err) {
    if (channels < 1 || rate < 1) {
        *err = "no channels or no sample rate";
        return false;
    }
    const size_t ch = static_cast<size_t>(channels);
    std::vector<double> sum(ch, 0.0);
    double peak = 0, squares = 0;
    const float threshold = static_cast<float>(std::pow(10.0, kSilenceDbfs / 20.0) / gain);
    size_t last_loud = 0;  // one past the last frame with a sample above the threshold
    for (size_t f = 0; f < frames; f++) {
        const float *frame = samples + f * ch;
        for (size_t c = 0; c < ch; c++) {
            const double x = frame[c];
            sum[c] += x;
            squares += x * x;
            const double a = std::fabs(x);
            if (a > peak) peak = a;
            if (a >= threshold) last_loud = f + 1;
        }
    }
    double dc = 0;
    for (double s : sum) {
        const double mean = frames ? s / static_cast<double>(frames) : 0;
        if (std::fabs(mean) > std::fabs(dc)) dc = mean;
    }
    const double n = static_cast<double>(frames * ch);
    out->peak_dbfs = to_db(peak * gain);
    out->rms_dbfs = to_db(n > 0 ? std::sqrt(squares / n) * gain : 0);
    out->dc_offset = dc * gain;
    out->trailing_silence_s = static_cast<double>(frames - last_loud) / rate;

    std::unique_ptr<ebur128_state, StateFree> st(
        ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK));
    if (!st) {
        *err = "cannot set up the loudness meter";
        return false;
    }
    if (ebur128_add_frames_float(st.get(), samples, frames) != EBUR128_SUCCESS) {
        *err = "the loudness meter refused the samples";
        return false;
    }
    double lufs = 0, true_peak = 0;
    if (ebur128_loudness_global(st.get(), &lufs) != EBUR128_SUCCESS) {
        *err = "the loudness meter gave no integrated loudness";
        return false;
    }
    for (unsigned c = 0; c < static_cast<unsigned>(channels); c++) {
        double tp = 0;
        if (ebur128_true_peak(st.get(), c, &tp) != EBUR128_SUCCESS) {
            *err = "the loudness meter gave no true peak";
            return false;
        }
        if (tp > true_peak) true_peak = tp;
    }
    // Loudness and true peak scale with the gain, so the meter runs on the raw samples.
    const double gain_db = to_db(gain);
    out->loudness_lufs = std::isfinite(lufs) ? lufs + gain_db : lufs;
    out->true_peak_dbtp = to_db(true_peak * gain);
    return true;
}

std::string db_text(double db) {
    if (std::isinf(db)) return db < 0 ? "-inf" : "inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", db);
    return buf;
}

}  // namespace ovcli
