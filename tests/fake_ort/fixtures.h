// Small model directories and scratch directories for tests, with no tie to
// any runtime: usable against the stand-in runtime, the real one, or in a
// fuzzer.
//
//   ovt::TempDir tmp;                  // a fresh dir under $TMPDIR until destroyed
//   ovt::ModelDir dir;                 // temp dir: 3 empty .onnx files, a valid
//                                      // "ovtune_small.bin", a tiny "tokenizer.json"
//   ovt::ScratchCwd cwd;               // chdir into a fresh temp dir until destroyed
//   ovt::small_weights_bytes(fn)       // a valid small-weights file, floats from fn
//   ovt::tokenizer_json(vocab, unk)    // a "tokenizer.json" text
//   ovt::read_wav(path)                // header fields and samples of a WAV file
//   ovt::Fifo fifo(path);              // a FIFO where a model file should be
#pragma once

#include "ovtune_contract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ovt {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

inline Bytes read_bytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path &p, const Bytes &b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void write_text(const fs::path &p, const std::string &s) { write_bytes(p, Bytes(s.begin(), s.end())); }

inline void put_u32(Bytes &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ovtune_test_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            std::fprintf(stderr, "mkdtemp(%s): %s\n", tmpl.c_str(), std::strerror(errno));
            std::abort();
        }
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    fs::path file(const std::string &name) const { return path / name; }
};

// Generations write out_<seed>.wav into the current directory: give each
// test one of its own.
struct ScratchCwd : TempDir {
    fs::path previous;
    ScratchCwd() : previous(fs::current_path()) { fs::current_path(path); }
    ~ScratchCwd() {
        std::error_code ec;
        fs::current_path(previous, ec);
    }
};

// A FIFO at path with a writer waiting on it: a reader that opens it gets an
// empty file at once, so a load that wrongly opens it fails instead of
// blocking the test for ever.
struct Fifo {
    fs::path path;
    std::thread writer;
    explicit Fifo(fs::path p) : path(std::move(p)) {
        if (mkfifo(path.c_str(), 0600) != 0) std::abort();
        writer = std::thread([this] {
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) close(fd);
        });
    }
    ~Fifo() {
        // A reader of our own lets the writer go if nobody else opened it.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer.join();
        if (fd >= 0) close(fd);
    }
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;
};

// --- "ovtune_small.bin" ---------------------------------------------------

using ov_contract::kWeightBlocks;

// Offsets of the five count words in a well-formed file.
inline std::vector<size_t> weight_block_offsets() {
    std::vector<size_t> offs;
    size_t pos = ov_contract::kWeightsHeaderBytes;
    for (const auto &block : kWeightBlocks) {
        offs.push_back(pos);
        pos += 4 + 4 * static_cast<size_t>(block.count);
    }
    return offs;
}

// A complete small-weights file: "OVWB", header word 2, then the five blocks
// with their fixed counts; value(block, index) gives each float (all 0 when
// value is empty).
inline Bytes small_weights_bytes(const std::function<float(int, size_t)> &value = {}, uint32_t word2 = 0) {
    const std::vector<size_t> offs = weight_block_offsets();
    Bytes b(offs.back() + 4 + 4 * static_cast<size_t>(kWeightBlocks[4].count), 0);
    std::memcpy(b.data(), ov_contract::kWeightsMagic, 4);
    put_u32(b, 4, word2);
    for (int k = 0; k < ov_contract::kWeightBlockCount; k++) {
        put_u32(b, offs[k], kWeightBlocks[k].count);
        if (!value) continue;
        for (size_t i = 0; i < kWeightBlocks[k].count; i++) {
            const float f = value(k, i);
            std::memcpy(b.data() + offs[k] + 4 + 4 * i, &f, 4);
        }
    }
    return b;
}

// --- "tokenizer.json" -----------------------------------------------------

using Vocab = std::vector<std::pair<std::string, double>>;

// Ids 0 <pad>, 1 </s>, 2 <unk>, 3 the word mark U+2581, 4 "a". The prompt
// "aaa" encodes to 3 4 4 4 1: a prompt of k letters a gives k + 2 tokens.
inline Vocab test_vocab() {
    return {{"<pad>", 0}, {"</s>", 0}, {"<unk>", 0}, {"\xE2\x96\x81", -1}, {"a", -2}};
}

inline std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

inline std::string tokenizer_json(const Vocab &vocab, int unk_id = 2) {
    std::string s = "{\"model\":{\"vocab\":[";
    for (size_t i = 0; i < vocab.size(); i++) {
        if (i) s += ',';
        s += "[" + json_string(vocab[i].first) + "," + std::to_string(vocab[i].second) + "]";
    }
    return s + "],\"unk_id\":" + std::to_string(unk_id) + "}}";
}

// --- A model directory ----------------------------------------------------

// The three model files, in the order the library makes their sessions.
inline const char *const kModelFiles[3] = {ov_contract::kTextEncoder.file, ov_contract::kTransformer.file,
                                           ov_contract::kVaeDecoder.file};

// Zero weights, cached: the file is about 5 MB.
inline const Bytes &zero_weights() {
    static const Bytes b = small_weights_bytes();
    return b;
}

// The files a load reads, in a fresh directory: empty placeholders for the
// three models (a runtime stand-in does not open them; write real graphs over
// them for the real runtime), the small weights and the vocabulary.
struct ModelDir : TempDir {
    explicit ModelDir(const Vocab &vocab = test_vocab(), const Bytes &weights = zero_weights()) {
        for (const char *f : kModelFiles) write_text(file(f), "");
        write_bytes(file(ov_contract::kSmallWeightsFile), weights);
        write_text(file(ov_contract::kTokenizerFile), tokenizer_json(vocab));
    }
    std::string str() const { return path.string(); }
};

// --- Output files -----------------------------------------------------------

struct Wav {
    bool ok = false;          // a 44-byte header of the layout the library writes
    uint16_t format = 0;      // 3: IEEE float
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint32_t data_bytes = 0;  // the header's data size
    std::vector<float> samples;  // interleaved, as many as the file holds
};

inline Wav read_wav(const fs::path &p) {
    Wav w;
    const Bytes b = read_bytes(p);
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVEfmt ", 8) != 0 ||
        std::memcmp(b.data() + 36, "data", 4) != 0)
        return w;
    std::memcpy(&w.format, b.data() + 20, 2);
    std::memcpy(&w.channels, b.data() + 22, 2);
    std::memcpy(&w.rate, b.data() + 24, 4);
    std::memcpy(&w.data_bytes, b.data() + 40, 4);
    w.samples.resize((b.size() - 44) / 4);
    std::memcpy(w.samples.data(), b.data() + 44, w.samples.size() * 4);
    w.ok = true;
    return w;
}

}  // namespace ovt
