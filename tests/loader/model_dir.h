// Scratch copies of the demo model directory, for tests that break one file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

inline std::vector<unsigned char> read_bytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path &p, const std::vector<unsigned char> &b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void write_text(const fs::path &p, const std::string &s) {
    write_bytes(p, std::vector<unsigned char>(s.begin(), s.end()));
}

// A fresh temporary directory, removed with the object.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/ovtune_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A copy of the demo model directory that a test may damage.
struct ModelCopy : TempDir {
    ModelCopy() {
        for (const auto &e : fs::directory_iterator(OVTUNE_DEMO_MODELS))
            fs::copy_file(e.path(), path / e.path().filename());
    }
    fs::path file(const char *name) const { return path / name; }
};

// The small-weights blocks in file order.
inline const char *const kBlockNames[5] = {"fc_w", "fc_b", "pe_w", "dur_w", "dur_b"};
inline const size_t kBlockCounts[5] = {1048576, 1024, 128, 263168, 1024};

// Offsets of the five blocks' count words in a well-formed small-weights file.
inline std::vector<size_t> block_offsets() {
    std::vector<size_t> offs;
    size_t pos = 8;
    for (size_t c : kBlockCounts) {
        offs.push_back(pos);
        pos += 4 + 4 * c;
    }
    return offs;
}

inline void put_u32(std::vector<unsigned char> &b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
