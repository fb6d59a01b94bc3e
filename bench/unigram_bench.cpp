// Encoding throughput of the Unigram tokenizer beside sentencepiece's C++
// library on the same vocabulary and texts, and the time to read and build
// a tokenizer from tokenizer.json.
//
// Usage: unigram_bench --vocab_dir=DIR [benchmark flags]
// DIR holds unigram.model and tokenizer.json (bench/make_unigram_vocab.py);
// bench/run_unigram.sh does everything.
#include <benchmark/benchmark.h>
#include <sentencepiece_processor.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ovtune_unigram_impl.h"

namespace {

// Times two encoders on identical text windows, and the loading of a tokenizer from disk for each
// library. The globals are filled once in main before any benchmark runs: the encode benchmarks
// share the two loaded tokenizers, while the load benchmarks take only the directory and build
// their own instances. An id comparison stands between loading and timing, so a mismatch ends the
// program before any figure is printed.
std::string g_dir;
ov_unigram *g_tok;
sentencepiece::SentencePieceProcessor g_sp;

// Prompt-like English; the texts are windows of it, the same bytes for both
// encoders.
const char kProse[] =
    "A warm cello line rises slowly over a soft bed of strings while rain taps on the "
    "window, and somewhere far away a church bell rings twice. The drummer keeps a steady "
    "groove at 96 BPM, the bass walks up and down the scale, and a bright acoustic guitar "
    "strums open chords in a small wooden room. Deep analog synth pads swell and fade like "
    "waves on a quiet beach; a lonely harmonica answers with a slow blues phrase. Thunder "
    "rolls in the distance as the storm moves closer, and the crowd cheers when the brass "
    "section hits the final chord. Birds chirp at dawn, a gentle breeze moves through tall "
    "grass, and an upright piano plays a simple waltz in three four time. Heavy electric "
    "guitars with distortion meet a pounding double kick drum, then everything drops away "
    "to a single violin that sings a high, sweet note and falls back to a whisper. A "
    "marimba and a kalimba trade short patterns over hand claps, ocean waves crash against "
    "the rocks, and the foam hisses on the sand. ";

std::vector<std::string> texts(size_t len) {
    // Eight different windows of the prose per length, so that one lucky
    // text does not decide the figure.
    std::string prose = std::string(kProse) + kProse;
    // One copy of the prose would be too short for the longest windows: the last starts at 7 * 97
    // = 679 and, for 1000 bytes, ends at 1679, which runs into the second copy. All eight offsets
    // stay below 700, so they are distinct.
    std::vector<std::string> out;
    for (size_t k = 0; k < 8; k++) out.push_back(prose.substr(k * 97 % 700, len));
    return out;
}

// The windows and the output buffer are made before the timed loop, so only encoding and small
// bookkeeping are measured. The argument given at registration is the text length in bytes.
void BM_ovtune_encode(benchmark::State &state) {
    std::vector<std::string> in = texts(static_cast<size_t>(state.range(0)));
    std::vector<int32_t> out(4096);
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        // The mask cycles through the texts, 0 to 7 and back to 0, and relies on texts() returning
        // exactly eight.
        const std::string &s = in[i++ & 7];
        int32_t n = ov_unigram_encode(g_tok, s.data(), static_cast<int32_t>(s.size()), out.data(),
                                      static_cast<int32_t>(out.size()));
        // Keeps the compiler from treating the result as unused and dropping work from the loop.
        benchmark::DoNotOptimize(n);
        bytes += s.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_sentencepiece_encode(benchmark::State &state) {
    std::vector<std::string> in = texts(static_cast<size_t>(state.range(0)));
    std::vector<int> ids;
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::string &s = in[i++ & 7];
        g_sp.Encode(s, &ids).IgnoreError();
        benchmark::DoNotOptimize(ids.data());
        bytes += s.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The free is inside the loop, so each iteration's time covers a full build and teardown.
void BM_ovtune_load_vocab(benchmark::State &state) {
    char path[2048];
    for (auto _ : state) {
        ov_unigram *t = ov_unigram_load_vocab(g_dir.c_str(), path, sizeof path);
        if (!t) state.SkipWithError("cannot load tokenizer.json");
        ov_unigram_free(t);
    }
}

void BM_sentencepiece_load_model(benchmark::State &state) {
    std::string model = g_dir + "/unigram.model";
    for (auto _ : state) {
        // Constructed afresh per iteration, so its destruction is timed as well, matching the free
        // in the other load benchmark.
        sentencepiece::SentencePieceProcessor sp;
        if (!sp.Load(model).ok()) state.SkipWithError("cannot load unigram.model");
    }
}

// Both encoders must give the same ids on the benchmark's texts, else the
// comparison means nothing.
bool same_ids() {
    std::vector<int32_t> out(4096);
    std::vector<int> ids;
    for (size_t len : {10, 100, 1000}) {
        for (const std::string &s : texts(len)) {
            int32_t n = ov_unigram_encode(g_tok, s.data(), static_cast<int32_t>(s.size()),
                                          out.data(), static_cast<int32_t>(out.size()));
            g_sp.Encode(s, &ids).IgnoreError();
            // The other encoder's output is expected to end with id 1, which this Encode call does
            // not add, so it is appended before comparing.
            ids.push_back(1);
            // The sign test must come first, since a negative count would make an invalid range.
            if (n < 0 || std::vector<int>(out.begin(), out.begin() + n) != ids) {
                fprintf(stderr, "ids differ on %zu-byte text: %s\n", len, s.c_str());
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Registration happens before main, but the functions run only from RunSpecifiedBenchmarks, when
// the tokenizers are loaded.
BENCHMARK(BM_ovtune_encode)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_sentencepiece_encode)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ovtune_load_vocab)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sentencepiece_load_model)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    std::vector<char *> rest;
    for (int i = 0; i < argc; i++) {
        // The prefix is 12 characters long, so the directory starts at argv[i] + 12. Other
        // arguments, including the program name in argv[0], go on to the benchmark library, which
        // expects that name first.
        if (std::strncmp(argv[i], "--vocab_dir=", 12) == 0)
            g_dir = argv[i] + 12;
        else
            rest.push_back(argv[i]);
    }
    if (g_dir.empty()) {
        fprintf(stderr, "usage: %s --vocab_dir=DIR [benchmark flags]\n", argv[0]);
        return 2;
    }
    char path[2048];
    g_tok = ov_unigram_load_vocab(g_dir.c_str(), path, sizeof path);
    if (!g_tok || !g_sp.Load(g_dir + "/unigram.model").ok()) {
        fprintf(stderr, "cannot load the vocabulary in %s\n", g_dir.c_str());
        return 1;
    }
    fprintf(stderr, "vocabulary: %d pieces\n", g_tok->n_pieces);
    if (!same_ids()) return 1;
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Must follow the benchmark run, since the encode benchmark uses this tokenizer throughout.
    ov_unigram_free(g_tok);
    return 0;
}
