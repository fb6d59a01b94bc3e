// One generation on the stand-in runtime, with every model run's inputs and
// output written out for exact_test.py to hold against the reference.
//
//   record_runs MODEL_DIR OUT_DIR SECONDS SEED PROMPT
//
// The stand-in answers with its seeded pattern, so that the two encoder runs,
// the two batches of every transformer run and the 25 steps all differ. In
// OUT_DIR, which is also the working directory of the generation: the clip
// out_<SEED>.wav; run<r>.in<i>.<name>.npy for input i of run r and
// run<r>.out.<name>.npy for its output; runs.txt with a line "<r> <model file>"
// per run. Exits 1 with the reason on stderr if anything fails.
#include "fake_ort.h"

#include <onnxruntime_c_api.h>
#include <ovtune.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const uint64_t kPatternSeed = 0x6f7674756e65ull;

int fail(const std::string &what) {
    std::fprintf(stderr, "record_runs: %s\n", what.c_str());
    return 1;
}

// numpy's .npy format, version 1.0: a header that numpy.load reads, padded
// so that the data starts on a 64-byte boundary.
bool write_npy(const std::string &path, int element_type, const int64_t *dims, size_t ndims,
               const void *data, size_t byte_len) {
    const char *descr = element_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT   ? "<f4"
                        : element_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ? "<i8"
                                                                              : nullptr;
    if (!descr) return false;
    std::string shape;
    for (size_t i = 0; i < ndims; i++) shape += std::to_string(dims[i]) + ",";
    std::string header = "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': (" + shape + "), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const unsigned char magic[8] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
    const unsigned char len[2] = {static_cast<unsigned char>(header.size()),
                                  static_cast<unsigned char>(header.size() >> 8)};
    bool ok = std::fwrite(magic, 1, 8, f) == 8 && std::fwrite(len, 1, 2, f) == 2 &&
              std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
              std::fwrite(data, 1, byte_len, f) == byte_len;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) return fail("usage: record_runs MODEL_DIR OUT_DIR SECONDS SEED PROMPT");
    const std::string out = argv[2];
    const int seconds = std::atoi(argv[3]), seed = std::atoi(argv[4]);

    fake_ort_reset();
    fake_ort_set_output_pattern(kPatternSeed);
    fake_ort_keep_all_bytes(1);
    if (ovtune_load(argv[1]) != 0) return fail(std::string("ovtune_load: ") + ovtune_last_error());
    if (chdir(out.c_str()) != 0) return fail("cannot enter " + out);
    if (!ovtune_generate(argv[5], seconds, seed)) return fail(std::string("ovtune_generate: ") + ovtune_last_error());
    ovtune_unload();
    if (fake_ort_misuse_count() != 0) return fail(std::string("misuse: ") + fake_ort_first_misuse());

    std::string index;
    for (int r = 0; r < fake_ort_run_count(); r++) {
        const std::string stem = "run" + std::to_string(r);
        index += std::to_string(r) + " " + fake_ort_run_model(r) + "\n";
        for (int i = 0; i < fake_ort_run_input_count(r); i++) {
            fake_ort_input in{};
            if (fake_ort_run_input(r, i, &in) != 0 || !in.data ||
                !write_npy(stem + ".in" + std::to_string(i) + "." + in.name + ".npy", in.element_type, in.dims,
                           in.ndims, in.data, in.byte_len))
                return fail("cannot write input " + std::to_string(i) + " of run " + std::to_string(r));
        }
        // Every output the library asks for is a float tensor of the stand-in's
        // default shape.
        size_t len = 0;
        const void *data = fake_ort_run_output(r, &len);
        const std::string name = fake_ort_run_output_name(r);
        const int64_t flat = static_cast<int64_t>(len / 4);
        if (!data || !write_npy(stem + ".out." + name + ".npy", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &flat, 1,
                                data, len))
            return fail("cannot write the output of run " + std::to_string(r));
    }
    FILE *f = std::fopen("runs.txt", "w");
    if (!f || std::fputs(index.c_str(), f) < 0 || std::fclose(f) != 0) return fail("cannot write runs.txt");
    return 0;
}
