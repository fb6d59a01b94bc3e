// The runtime binding through the public interface, on the stand-in runtime:
// every runtime failure and its text, what is released on each path, the
// session options and model paths, the output check, and the tensors each
// model is run with.
#include "cpu_mask.h"
#include "fake_test.h"

#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace ovt;

namespace {

// Drives load, generate and unload through the public interface while the fake runtime injects
// failures, counts calls and objects, and records session options, paths and tensors. A typical
// case resets the fake, arranges one fault, makes one library call, and then compares the error
// text and the counts. The reset has to come before the fault, so that call numbers and totals
// belong to that case alone. Sessions loaded before a reset stay usable, which lets the run tests
// load once and generate many times. After a failure the tests often repeat the call without the
// fault, to show that no state was spoiled.
struct RuntimeTest : FakeOrtTest {};

int collect_runtime(struct dl_phdr_info *info, size_t, void *out) {
    if (std::strstr(info->dlpi_name, "libonnxruntime"))
        static_cast<std::vector<std::string> *>(out)->push_back(info->dlpi_name);
    // Zero keeps dl_iterate_phdr going; any other value would end the walk at the first match and
    // hide a second runtime.
    return 0;
}

TEST(StandIn, IsTheOnlyRuntimeInTheProcess) {
    std::vector<std::string> loaded;
    dl_iterate_phdr(collect_runtime, &loaded);
    // Must be an assertion that stops the test, since the next line reads the first element.
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(fs::path(loaded[0]).parent_path(), fs::path(FAKE_ORT_DIR));
}

// --- Loading ------------------------------------------------------------------

struct LoadFailure {
    const char *name;
    fake_ort_op op;  // FAKE_ORT_OP_COUNT: fail by file name instead
    // Counts calls of op from 1 since the reset; unused when the failure goes by file name.
    int nth;
    const char *file;
    // Null makes a status without text, which the library reports as "unknown".
    const char *message;
    const char *expected;
    int sessions_made;  // before the failure, all released again
};

// The cases follow the order of a load: environment, memory info, then options and session for one
// model after another. That is why a failure of the third options leaves two sessions already
// made, and a failure on the transformer's file leaves one.
const LoadFailure kLoadFailures[] = {
    {"env", FAKE_ORT_CREATE_ENV, 1, nullptr, "no env", "CreateEnv: no env", 0},
    {"env_without_text", FAKE_ORT_CREATE_ENV, 1, nullptr, nullptr, "CreateEnv: unknown", 0},
    {"memory_info", FAKE_ORT_CREATE_CPU_MEMORY_INFO, 1, nullptr, "no memory", "CreateCpuMemoryInfo: no memory", 0},
    {"first_session_options", FAKE_ORT_CREATE_SESSION_OPTIONS, 1, nullptr, "opts", "CreateSessionOptions: opts", 0},
    {"third_session_options", FAKE_ORT_CREATE_SESSION_OPTIONS, 3, nullptr, "opts 3", "CreateSessionOptions: opts 3", 2},
    {"first_session", FAKE_ORT_CREATE_SESSION, 1, nullptr, "bad model", "CreateSession: bad model", 0},
    {"transformer_file", FAKE_ORT_OP_COUNT, 0, "onnx_transformer.onnx", "no such file", "CreateSession: no such file", 1},
    {"decoder_file_without_text", FAKE_ORT_OP_COUNT, 0, "onnx_vae_decode.onnx", nullptr, "CreateSession: unknown", 2},
};

TEST_F(RuntimeTest, EveryLoadFailureIsReportedAndReleasesEverything) {
    for (const LoadFailure &c : kLoadFailures) {
        SCOPED_TRACE(c.name);
        fake_ort_reset();
        // A file name picks the session to fail whatever its place in the load order, so these
        // cases also pin which model is opened when.
        if (c.file)
            fake_ort_fail_session_file(c.file, c.message);
        else
            fake_ort_fail(c.op, c.nth, c.message);
        EXPECT_EQ(ovtune_load(models.str().c_str()), -1);
        EXPECT_STREQ(ovtune_last_error(), c.expected);
        expect_nothing_live();
        // One status in total means that the load stopped at its first failure and asked the
        // runtime for nothing more that could fail.
        EXPECT_EQ(fake_ort_created(FAKE_ORT_STATUS), 1);
        EXPECT_EQ(fake_ort_created(FAKE_ORT_SESSION), c.sessions_made);
        // How many options were made depends on where the load stopped, so the two totals are
        // compared with each other instead of with a number.
        EXPECT_EQ(fake_ort_created(FAKE_ORT_SESSION_OPTIONS), fake_ort_released(FAKE_ORT_SESSION_OPTIONS));
        // The environment comes first: when it fails, memory info is never asked for; in the other
        // cases it was made and then has to be released.
        if (c.op == FAKE_ORT_CREATE_ENV) {
            EXPECT_EQ(fake_ort_calls(FAKE_ORT_CREATE_CPU_MEMORY_INFO), 0);
        } else {
            EXPECT_EQ(fake_ort_created(FAKE_ORT_ENV), 1);  // and released, as checked above
        }
        // Nothing is left behind that would stop the next load.
        fake_ort_clear_failures();
        EXPECT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error();
        ovtune_unload();
        expect_nothing_live();
    }
}

// The intra-op option a load on this thread sets: the runtime's default (0)
// when the thread may use every online CPU, else their count; so the tests of
// the other options pass under taskset too.
static std::string intra_here() {
    cpu_set_t mine;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // A failed affinity query gives 0, which ends as the runtime's default below.
    const int count = sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 0;
    // With 8 CPUs online, a thread held to 4 gives "intra=4", and one that may use all 8 gives
    // "intra=0".
    return "intra=" + std::to_string(count > 0 && count < online ? count : 0);
}

// What the setters leave on session i (0 encoder, 1 transformer, 2 decoder)
// when every call of `failing` fails (FAKE_ORT_OP_COUNT: none), with `intra`
// as the intra-op option; *failed counts the failing calls. The transformer's
// pool spins within its runs only when `spins` (its file is large).
std::string options_of(int session, const std::string &intra, fake_ort_op failing = FAKE_ORT_OP_COUNT,
                       int *failed = nullptr, bool spins = false) {
    const std::pair<fake_ort_op, const char *> all[] = {
        {FAKE_ORT_SET_INTRA_OP_NUM_THREADS, intra.c_str()},
        {FAKE_ORT_SET_INTER_OP_NUM_THREADS, "inter=1"},
        {FAKE_ORT_SET_SESSION_EXECUTION_MODE, "mode=parallel"},
        {FAKE_ORT_ADD_SESSION_CONFIG_ENTRY, "session.disable_mem_arena=1"},
        // Only the transformer keeps its arena, and only its pool may spin within a run.
        {session == 1 ? FAKE_ORT_OP_COUNT : FAKE_ORT_DISABLE_CPU_MEM_ARENA, "cpu_arena=off"},
        {FAKE_ORT_ADD_SESSION_CONFIG_ENTRY, "session.force_spinning_stop=1"},
        {session == 1 && spins ? FAKE_ORT_OP_COUNT : FAKE_ORT_ADD_SESSION_CONFIG_ENTRY,
         "session.intra_op.allow_spinning=0"},
    };
    std::string out;
    for (const auto &[op, text] : all) {
        if (op == FAKE_ORT_OP_COUNT) continue;
        if (op == failing) {
            if (failed) ++*failed;
            continue;
        }
        out += (out.empty() ? "" : " ") + std::string(text);
    }
    return out;
}

TEST_F(RuntimeTest, SessionsGetTheFixedOptionsAndJoinedPaths) {
    load();
    EXPECT_EQ(fake_ort_env_log_level(), ORT_LOGGING_LEVEL_ERROR);
    EXPECT_STREQ(fake_ort_env_log_id(), "ovtune");
    EXPECT_EQ(fake_ort_memory_allocator(), OrtArenaAllocator);
    EXPECT_EQ(fake_ort_memory_type(), OrtMemTypeDefault);
    ASSERT_EQ(fake_ort_session_count(), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(fake_ort_session_path(i), models.str() + "/" + kModelFiles[i]);
        EXPECT_EQ(fake_ort_session_options(i), options_of(i, intra_here()));
    }
    // Loaded: one of each long-lived object; the options are already gone.
    EXPECT_EQ(fake_ort_live(FAKE_ORT_ENV), 1);
    EXPECT_EQ(fake_ort_live(FAKE_ORT_MEMORY_INFO), 1);
    EXPECT_EQ(fake_ort_live(FAKE_ORT_SESSION), 3);
    EXPECT_EQ(fake_ort_created(FAKE_ORT_SESSION_OPTIONS), 3);
    EXPECT_EQ(fake_ort_live(FAKE_ORT_SESSION_OPTIONS), 0);
    ovtune_unload();
    EXPECT_EQ(fake_ort_calls(FAKE_ORT_RELEASE_SESSION), 3);
    expect_nothing_live();
}

// The intra-op count follows the CPUs of the thread that loads: the runtime's
// default (0) on the whole machine, the CPUs themselves when fewer.
TEST_F(RuntimeTest, IntraOpThreadsFollowTheLoadingThreadsCpus) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    if (online < 2 || CPU_COUNT(&mine) < online) GTEST_SKIP() << "needs every CPU of a machine with several";
    const struct {
        int cpus;  // 0: every one this process may use
        const char *intra;
    } cases[] = {
        {0, "intra=0"},
        {1, "intra=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cpus << " CPUs");
        OnlyCpus only(c.cpus ? c.cpus : CPU_COUNT(&mine));
        ASSERT_TRUE(only.ok);
        fake_ort_reset();
        load();
        ASSERT_EQ(fake_ort_session_count(), 3);
        for (int i = 0; i < 3; i++) EXPECT_EQ(fake_ort_session_options(i), options_of(i, c.intra));
        ovtune_unload();
    }
}

TEST_F(RuntimeTest, AFailingOptionSetterStopsNothingAndItsStatusIsReleased) {
    for (fake_ort_op op : {FAKE_ORT_SET_INTRA_OP_NUM_THREADS, FAKE_ORT_SET_INTER_OP_NUM_THREADS,
                           FAKE_ORT_SET_SESSION_EXECUTION_MODE, FAKE_ORT_ADD_SESSION_CONFIG_ENTRY,
                           FAKE_ORT_DISABLE_CPU_MEM_ARENA}) {
        for (const char *message : {"refused", static_cast<const char *>(nullptr)}) {
            SCOPED_TRACE(testing::Message() << "op " << op << (message ? " with text" : " without text"));
            fake_ort_reset();
            fake_ort_fail(op, 0, message);
            ASSERT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error();
            ASSERT_EQ(fake_ort_session_count(), 3);
            int failed = 0;
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(fake_ort_session_options(i), options_of(i, intra_here(), op, &failed));
            EXPECT_EQ(fake_ort_created(FAKE_ORT_STATUS), failed);
            EXPECT_EQ(fake_ort_live(FAKE_ORT_STATUS), 0);
            ovtune_unload();
            expect_nothing_live();
        }
    }
}

// A directory whose path is exactly `length` characters long, made of real
// nested directories so that a load can read its files.
fs::path deep_dir(const fs::path &base, size_t length) {
    // The base has to be at least two characters shorter than the length, or already exactly that
    // long: a longer base is returned as it is, and a gap of one leaves room for a slash but no
    // name.
    std::string p = base.string();
    while (p.size() < length) {
        const size_t left = length - p.size();  // at least 2: a slash and a name
        // Names are at most 200 characters, well below the usual limit of 255 for one component. A
        // full step takes 201 with its slash. With 202 left, a full step would leave 1, too little
        // for a slash and a name; 199 takes 200 and leaves 2, which the last round fills with a
        // slash and one character.
        const size_t part = left <= 201 ? left - 1 : (left == 202 ? 199 : 200);
        p += "/" + std::string(part, 'd');
    }
    // Accepts directories that already exist, so a second call with another length can share the
    // leading ones.
    fs::create_directories(p);
    return p;
}

TEST_F(RuntimeTest, ModelPathsAreJoinedWithASlashAndRefusedPast2047Characters) {
    // 2024 + "/" + "onnx_text_encoder.onnx", the longest name, is exactly
    // 2047 characters: the longest directory that loads.
    TempDir base;
    const fs::path dir = deep_dir(base.path, 2024);
    ASSERT_EQ(dir.string().size(), 2024u);
    // Empty files will do for the models, because the fake runtime does not parse them; the other
    // two are read by the library and need real content.
    for (const char *f : kModelFiles) write_text(dir / f, "");
    fs::copy_file(models.file("ovtune_small.bin"), dir / "ovtune_small.bin");
    fs::copy_file(models.file("tokenizer.json"), dir / "tokenizer.json");
    ASSERT_EQ(ovtune_load(dir.c_str()), 0) << ovtune_last_error();
    ASSERT_EQ(fake_ort_session_count(), 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(fake_ort_session_path(i), dir.string() + "/" + kModelFiles[i]);
    ovtune_unload();

    // One more character, or far more: refused before the runtime is asked
    // to open anything, the text showing the first 64 bytes, or fewer where
    // that would split a character.
    const std::string e_acute = "\xC3\xA9";
    // After the 19 bytes, 22 two-byte characters reach byte 63, and the next one would straddle
    // the cut at 64. So 63 bytes are shown.
    std::string wide = "/nonexistent-ovtune";  // 19 bytes: byte 64 is inside an e-acute
    while (wide.size() < 3000) wide += e_acute;
    const struct {
        const char *name;
        std::string dir;
        // Bytes of the directory that the message keeps before its dots.
        size_t shown;
    } cases[] = {
        {"one_over", deep_dir(base.path, 2025).string(), 64},
        {"far_over", "/nonexistent-ovtune" + std::string(2981, 'x'), 64},
        {"cut_inside_a_character", wide, 63},
    };
    // The directory one character over really exists, so only its length can be the reason for the
    // refusal: 2025 + 1 + 22 is 2048. The other two do not exist, and the message still has to
    // name the length.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_ort_reset();
        EXPECT_EQ(ovtune_load(c.dir.c_str()), -1);
        EXPECT_EQ(ovtune_last_error(), "path too long: " + c.dir.substr(0, c.shown) + "...");
        // The text encoder has the longest name and is opened first, so even one character too
        // many stops the load before any session is made.
        EXPECT_EQ(fake_ort_session_count(), 0);
        expect_nothing_live();
    }
}

// A FIFO, a directory or a device in place of any of the five files is
// refused before it is opened or handed to the runtime; a FIFO would block
// the load for ever.
TEST_F(RuntimeTest, AFileThatIsNotARegularFileIsRefusedUnopened) {
    // Listed in the order the load reaches them; the session count expected below relies on the
    // index.
    const char *const files[5] = {kModelFiles[0], kModelFiles[1], kModelFiles[2], "ovtune_small.bin",
                                  "tokenizer.json"};
    const char *const kinds[3] = {"fifo", "directory", "device"};
    for (int i = 0; i < 5; i++) {
        const fs::path p = models.file(files[i]);
        // Kept so that the file can be put back: later rounds need every earlier file to load
        // again.
        const Bytes original = read_bytes(p);
        for (const char *kind : kinds) {
            SCOPED_TRACE(std::string(files[i]) + " as a " + kind);
            fake_ort_reset();
            fs::remove(p);
            std::unique_ptr<Fifo> fifo;
            // Comparing pointers is enough here, since kind is itself taken from the kinds array.
            if (kind == kinds[0])
                fifo = std::make_unique<Fifo>(p);
            else if (kind == kinds[1])
                fs::create_directory(p);
            else
                fs::create_symlink("/dev/null", p);
            EXPECT_EQ(ovtune_load(models.str().c_str()), -1);
            EXPECT_EQ(ovtune_last_error(), p.string() + ": not a regular file");
            // The count still includes sessions released since the reset: 0, 1 and 2 for the three
            // models, then 3 for both ovtune_small.bin and tokenizer.json, which are read after
            // them.
            EXPECT_EQ(fake_ort_session_count(), std::min(i, 3));  // the models before it only
            expect_nothing_live();
            fifo.reset();
            // Removing a path that is already gone is no error, so this serves all three kinds.
            fs::remove(p);
        }
        write_bytes(p, original);
    }
    // Symbolic links to regular files are read through.
    ModelDir links;
    for (const char *f : files) {
        fs::remove(links.file(f));
        fs::create_symlink(models.file(f), links.file(f));
    }
    fake_ort_reset();
    ASSERT_EQ(ovtune_load(links.str().c_str()), 0) << ovtune_last_error();
    // The runtime is handed the path of the link, not the resolved target.
    EXPECT_EQ(fake_ort_session_path(0), links.str() + "/" + kModelFiles[0]);
}

// --- Runs -----------------------------------------------------------------------

// The runs of one generation, in order: the text encoder twice (2 inputs and
// 1 output each), the transformer 25 times (6 + 1), the decoder once (1 + 1).
constexpr int kRuns = 28;

struct RunFailure {
    const char *name;
    fake_ort_op op;
    // Counts calls of op from 1 within one generation, across all of its models: tensor 10 is the
    // transformer's sixth input, after two inputs for each of the two encoder runs.
    int nth;
    const char *message;
    const char *expected;
    // A run that fails is counted too.
    int runs;    // Run calls made
    // A tensor whose creation failed is not counted.
    int values;  // tensors made, inputs and outputs
};

// The totals are written as sums by run: 3 for an encoder run (two inputs, one output), 7 for a
// transformer run, 2 for the decoder. A failing run makes no output, so encoder_run has 2 and
// decoder_run has 3 + 3 + 175 + 1 = 182. A failure in reading the output comes after the run has
// made it, so output_data has the full 3.
const RunFailure kRunFailures[] = {
    {"input_1", FAKE_ORT_CREATE_TENSOR, 1, "no tensor", "CreateTensorWithDataAsOrtValue(in): no tensor", 0, 0},
    {"input_2", FAKE_ORT_CREATE_TENSOR, 2, "no tensor", "CreateTensorWithDataAsOrtValue(in): no tensor", 0, 1},
    {"transformer_input_6", FAKE_ORT_CREATE_TENSOR, 10, "sixth", "CreateTensorWithDataAsOrtValue(in): sixth", 2,
     3 + 3 + 5},
    {"input_without_text", FAKE_ORT_CREATE_TENSOR, 1, nullptr, "CreateTensorWithDataAsOrtValue(in): unknown", 0, 0},
    {"encoder_run", FAKE_ORT_RUN, 1, "bad run", "OrtRun: bad run", 1, 2},
    {"first_transformer_run", FAKE_ORT_RUN, 3, "bad step", "OrtRun: bad step", 3, 3 + 3 + 6},
    {"decoder_run", FAKE_ORT_RUN, kRuns, "bad decode", "OrtRun: bad decode", kRuns, 3 + 3 + 25 * 7 + 1},
    {"run_without_text", FAKE_ORT_RUN, 2, nullptr, "OrtRun: unknown", 2, 3 + 2},
    {"output_data", FAKE_ORT_GET_TENSOR_MUTABLE_DATA, 1, "no data", "GetTensorMutableData(out): no data", 1, 3},
    {"decoder_output_data", FAKE_ORT_GET_TENSOR_MUTABLE_DATA, kRuns, "no data",
     "GetTensorMutableData(out): no data", kRuns, 3 + 3 + 25 * 7 + 2},
    {"output_data_without_text", FAKE_ORT_GET_TENSOR_MUTABLE_DATA, 3, nullptr, "GetTensorMutableData(out): unknown",
     3, 3 + 3 + 7},
    {"output_type_and_shape", FAKE_ORT_GET_TENSOR_TYPE_AND_SHAPE, 1, "no info", "GetTensorTypeAndShape(out): no info",
     1, 3},
};

TEST_F(RuntimeTest, EveryRunFailureIsReportedAndReleasesItsTensors) {
    // One load serves every case: a failed generation must leave the sessions fit for the next.
    load();
    for (const RunFailure &c : kRunFailures) {
        SCOPED_TRACE(c.name);
        fake_ort_reset();
        fake_ort_fail(c.op, c.nth, c.message);
        EXPECT_EQ(ovtune_generate("a", 5, 7), nullptr);
        EXPECT_STREQ(ovtune_last_error(), c.expected);
        EXPECT_EQ(ovtune_progress(), -1);
        EXPECT_FALSE(wav_exists(7));
        EXPECT_EQ(fake_ort_run_count(), c.runs);
        EXPECT_EQ(fake_ort_created(FAKE_ORT_VALUE), c.values);
        EXPECT_EQ(fake_ort_created(FAKE_ORT_STATUS), 1);
        expect_per_call_objects_released();
        // The sessions are unchanged and usable again.
        fake_ort_clear_failures();
        EXPECT_NE(ovtune_generate("a", 5, 7), nullptr) << ovtune_last_error();
        EXPECT_TRUE(wav_exists(7));
        // Without this, the clip of this round would make the next case's check for a missing file
        // fail.
        fs::remove("out_7.wav");
        expect_per_call_objects_released();
    }
}

// Replaces the type and shape that the runtime reports for one output, leaving the rest of the
// generation as it is.
struct OutputFault {
    const char *name;
    const char *output;
    // Counts from 1 the times this output is produced: the 25th noise_pred comes in run 27, after
    // the two encoder runs.
    int nth;
    int type;
    std::vector<int64_t> dims;
    const char *expected;  // null: accepted
    // Run calls made, including the one whose output is refused: the check follows each run, so no
    // later run starts.
    int runs;
};

TEST_F(RuntimeTest, AnOutputOfAnotherTypeOrShapeIsRefusedBeforeTheCopy) {
    const OutputFault cases[] = {
        {"int64_noise", "noise_pred", 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {2, 645, 64},
         "output noise_pred: the model produced int64 [2,645,64], expected float [2,645,64]", 3},
        {"smaller_noise", "noise_pred", 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {2, 645, 63},
         "output noise_pred: the model produced float [2,645,63], expected float [2,645,64]", 3},
        {"larger_noise_at_step_25", "noise_pred", 25, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {2, 645, 65},
         "output noise_pred: the model produced float [2,645,65], expected float [2,645,64]", 27},
        {"double_states", "last_hidden_state", 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, {1, 3, 1024},
         "output last_hidden_state: the model produced double [1,3,1024], expected float [1,3,1024]", 2},
        {"fewer_states", "last_hidden_state", 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, 2, 1024},
         "output last_hidden_state: the model produced float [1,2,1024], expected float [1,3,1024]", 1},
        {"short_waveform", "waveform", 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, 2, 1000},
         "output waveform: the model produced float [1,2,1000], expected float [1,2,1320960]", kRuns},
        {"half_waveform", "waveform", 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, {1, 2, 1320960},
         "output waveform: the model produced float16 [1,2,1320960], expected float [1,2,1320960]", kRuns},
        // The same element count in another arrangement would be copied as
        // garbage: every dimension counts.
        {"transposed_states", "last_hidden_state", 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, 1024, 3},
         "output last_hidden_state: the model produced float [1,1024,3], expected float [1,3,1024]", 1},
        {"flat_waveform", "waveform", 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {2641920},
         "output waveform: the model produced float [2641920], expected float [1,2,1320960]", kRuns},
        {"noise_with_a_unit_dimension", "noise_pred", 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {2, 645, 64, 1},
         "output noise_pred: the model produced float [2,645,64,1], expected float [2,645,64]", 3},
        {"exact_waveform", "waveform", 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, 2, 1320960}, nullptr, kRuns},
    };
    load();
    for (const OutputFault &c : cases) {
        SCOPED_TRACE(c.name);
        fake_ort_reset();
        fake_ort_override_output(c.output, c.nth, c.type, c.dims.data(), c.dims.size());
        const char *record = ovtune_generate("a", 5, 11);
        EXPECT_EQ(fake_ort_run_count(), c.runs);
        // The last case overrides the output with exactly what is expected, which shows that the
        // refusals come from the values and not from overriding as such.
        if (!c.expected) {
            EXPECT_NE(record, nullptr) << ovtune_last_error();
            EXPECT_TRUE(wav_exists(11));
            fs::remove("out_11.wav");
            continue;
        }
        EXPECT_EQ(record, nullptr);
        EXPECT_STREQ(ovtune_last_error(), c.expected);
        EXPECT_FALSE(wav_exists(11));
        EXPECT_EQ(ovtune_progress(), -1);
        expect_per_call_objects_released();
    }
}

TEST_F(RuntimeTest, TheOutputReachesTheCallersBuffer) {
    load();
    fake_ort_set_output_value(0.25f);
    ASSERT_NE(ovtune_generate("a", 5, 1), nullptr) << ovtune_last_error();
    const Wav w = read_wav("out_1.wav");
    ASSERT_TRUE(w.ok);
    // The decoder yields 1320960 values per channel, but a clip of 5 seconds keeps only the first
    // 220500.
    ASSERT_EQ(w.samples.size(), 2u * 5 * 44100);
    size_t other = 0;
    // 0.25 is exact in binary and is stored unscaled, so the comparison needs no tolerance.
    for (float s : w.samples) other += s != 0.25f;
    EXPECT_EQ(other, 0u);
    expect_per_call_objects_released();
    // Every tensor of the run was released, each exactly once.
    EXPECT_EQ(fake_ort_created(FAKE_ORT_VALUE), 3 + 3 + 25 * 7 + 2);
    // Along with nothing being left live, equal totals rule out a second release of the same
    // tensor.
    EXPECT_EQ(fake_ort_calls(FAKE_ORT_RELEASE_VALUE), fake_ort_created(FAKE_ORT_VALUE));
    EXPECT_EQ(fake_ort_created(FAKE_ORT_STATUS), 0);
}

// Run and input count from 0. The trace names both, because callers loop over runs and the line of
// a failure alone would not tell which one it was.
void expect_input(int run, int i, const char *name, int type, std::vector<int64_t> dims) {
    SCOPED_TRACE(testing::Message() << "run " << run << " input " << i);
    const fake_ort_input in = run_input(run, i);
    EXPECT_STREQ(in.name, name);
    EXPECT_EQ(in.element_type, type);
    EXPECT_EQ(dims_of(in), dims);
}

TEST_F(RuntimeTest, EachModelIsRunWithItsNamedTensors) {
    const int F = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, I = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    load();
    ASSERT_NE(ovtune_generate("aaa", 5, 3), nullptr) << ovtune_last_error();
    ASSERT_EQ(fake_ort_run_count(), kRuns);
    const int64_t n = 5;  // the mark, three letters and the end id

    for (int run = 0; run < 2; run++) {
        EXPECT_STREQ(fake_ort_run_model(run), "onnx_text_encoder.onnx");
        EXPECT_STREQ(fake_ort_run_output_name(run), "last_hidden_state");
        ASSERT_EQ(fake_ort_run_input_count(run), 2);
        expect_input(run, 0, "input_ids", I, {1, n});
        expect_input(run, 1, "attention_mask", I, {1, n});
    }
    // The prompt, then the empty prompt of the same length.
    EXPECT_EQ(int64_data(run_input(0, 0)), (std::vector<int64_t>{3, 4, 4, 4, 1}));
    // The mask is 1 for all five ids, the mark and the end id included.
    EXPECT_EQ(int64_data(run_input(0, 1)), (std::vector<int64_t>{1, 1, 1, 1, 1}));
    // The empty prompt is the end id alone, filled up with zeros to the length of the real prompt;
    // its mask covers that one id.
    EXPECT_EQ(int64_data(run_input(1, 0)), (std::vector<int64_t>{1, 0, 0, 0, 0}));
    EXPECT_EQ(int64_data(run_input(1, 1)), (std::vector<int64_t>{1, 0, 0, 0, 0}));

    // Runs 2 to 26 are the 25 transformer steps; names and shapes must hold at each of them, not
    // only at the first.
    for (int run = 2; run < 27; run++) {
        EXPECT_STREQ(fake_ort_run_model(run), "onnx_transformer.onnx");
        EXPECT_STREQ(fake_ort_run_output_name(run), "noise_pred");
        ASSERT_EQ(fake_ort_run_input_count(run), 6);
        expect_input(run, 0, "hidden_states", F, {2, 645, 64});
        expect_input(run, 1, "timestep", F, {1});
        expect_input(run, 2, "pooled_projections", F, {2, 1024});
        // One position more than there are ids: 6 for the five ids here. The txt_ids input has to
        // agree with it.
        expect_input(run, 3, "encoder_hidden_states", F, {2, n + 1, 1024});
        expect_input(run, 4, "txt_ids", F, {2, n + 1, 3});
        expect_input(run, 5, "img_ids", I, {2, 645, 3});
    }
    const std::vector<int64_t> img_ids = int64_data(run_input(2, 5));
    ASSERT_EQ(img_ids.size(), 2u * 645 * 3);
    // Each position fills its three entries with its own index, and the second half of the batch
    // starts again at 0: k = 1934 gives 644, k = 1935 gives 645 % 645 = 0.
    for (size_t k = 0; k < img_ids.size(); k++) ASSERT_EQ(img_ids[k], static_cast<int64_t>(k / 3 % 645)) << k;

    EXPECT_STREQ(fake_ort_run_model(27), "onnx_vae_decode.onnx");
    EXPECT_STREQ(fake_ort_run_output_name(27), "waveform");
    ASSERT_EQ(fake_ort_run_input_count(27), 1);
    // A batch of one with the last two dimensions the other way round from hidden_states, so the
    // latents cannot be passed on in the transformer's layout.
    expect_input(27, 0, "latents", F, {1, 64, 645});
    expect_per_call_objects_released();
}

// The transformer's pool spins within its runs from a file of 64 MiB on (the
// stand-in reads no file, so a sparse one of that size will do); the other
// two never, whatever their size.
TEST_F(RuntimeTest, OnlyALargeTransformerSpinsWithinItsRuns) {
    const off_t big = off_t{64} << 20;
    const struct {
        const char *name;
        off_t transformer, others;
        bool spins;
    } cases[] = {
        {"small", 310, 310, false},
        {"one_byte_short", big - 1, big, false},
        {"at_the_size", big, 0, true},
        {"larger", 4 * big, 4 * big, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (int i = 0; i < 3; i++) {
            write_text(dir.path / kModelFiles[i], "");
            fs::resize_file(dir.path / kModelFiles[i], static_cast<uintmax_t>(i == 1 ? c.transformer : c.others));
        }
        fs::copy_file(models.file("ovtune_small.bin"), dir.path / "ovtune_small.bin");
        fs::copy_file(models.file("tokenizer.json"), dir.path / "tokenizer.json");
        fake_ort_reset();
        ASSERT_EQ(ovtune_load(dir.path.c_str()), 0) << ovtune_last_error();
        ASSERT_EQ(fake_ort_session_count(), 3);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(fake_ort_session_options(i), options_of(i, intra_here(), FAKE_ORT_OP_COUNT, nullptr, c.spins));
        ovtune_unload();
        expect_nothing_live();
    }
}

// The transformer's last step, and only it, asks the runtime to give back
// what the CPU arena holds free. Making those run options is best effort: a
// failure leaves every step without them and stops nothing.
TEST_F(RuntimeTest, TheLastTransformerStepShrinksTheArena) {
    const char *const kShrink = "memory.enable_memory_arena_shrinkage=cpu:0";
    const struct {
        const char *name;
        fake_ort_op failing;  // FAKE_ORT_OP_COUNT: none
        const char *last_step;
    } cases[] = {
        {"made", FAKE_ORT_OP_COUNT, kShrink},
        {"create_fails", FAKE_ORT_CREATE_RUN_OPTIONS, ""},
        {"entry_fails", FAKE_ORT_ADD_RUN_CONFIG_ENTRY, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_ort_reset();
        if (c.failing != FAKE_ORT_OP_COUNT) fake_ort_fail(c.failing, 0, "refused");
        ASSERT_EQ(ovtune_load(models.str().c_str()), 0) << ovtune_last_error();
        EXPECT_EQ(fake_ort_live(FAKE_ORT_RUN_OPTIONS), c.failing == FAKE_ORT_OP_COUNT ? 1 : 0);
        EXPECT_EQ(fake_ort_live(FAKE_ORT_STATUS), 0);
        for (int clip = 0; clip < 2; clip++) {
            SCOPED_TRACE(clip);
            ASSERT_NE(ovtune_generate("a", 5, clip), nullptr) << ovtune_last_error();
            const int first = clip * kRuns;
            ASSERT_EQ(fake_ort_run_count(), first + kRuns);
            for (int run = first; run < first + kRuns; run++)
                EXPECT_STREQ(fake_ort_run_options(run), run == first + 26 ? c.last_step : "") << run;
        }
        ovtune_unload();
        expect_nothing_live();
    }
}

}  // namespace
