// A preloaded stand-in for the runtime's OrtGetApiBase that hands the library
// the real function table with two entries wrapped, so that pools_bench can
// time the real library under session settings other than its own.
//
//   settings   Settings, parse_settings, settings
//   wrappers   wrapped_create_env, wrapped_create_session
//   the table  wrapped_get_api, OrtGetApiBase
//
// OVTUNE_POOLS names the settings, "+"-joined (empty: the library's own):
//   fss=SET      "session.force_spinning_stop" = "1" on the sessions of SET
//   nospin=SET   "session.intra_op.allow_spinning" = "0" on the sessions of SET
//   arena=0|1[@SET]  DisableCpuMemArena / EnableCpuMemArena on every session,
//                or on those of SET
//   global       one pool for all three sessions: CreateEnvWithGlobalThreadPools
//                sized as the library sizes a session's pool, one inter-op
//                thread, DisablePerSessionThreads on every session
//   global-nospin  the same with SetGlobalSpinControl(0)
//   KEY=VALUE@SET  any other config entry on the sessions of SET
// SET is any of e (text encoder), t (transformer), d (decoder).
#include <onnxruntime_c_api.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ovtune_contract.h"
#include "ovtune_cpus.h"

namespace {

struct Entry {
    std::string key, value, set;
};

struct Settings {
    std::string fss, nospin;
    std::vector<Entry> entries;
    int arena = -1;  // -1: as the library leaves it
    std::string arena_set = "etd";
    bool global = false, global_spin = true;
};

[[noreturn]] void die(const char *what, const std::string &arg) {
    fprintf(stderr, "pools_shim: %s %s\n", what, arg.c_str());
    exit(1);
}

Settings parse_settings(const char *text) {
    Settings s;
    std::string all = text ? text : "";
    for (size_t at = 0; at < all.size();) {
        size_t plus = all.find('+', at);
        if (plus == std::string::npos) plus = all.size();
        const std::string item = all.substr(at, plus - at);
        at = plus + 1;
        if (item.rfind("fss=", 0) == 0)
            s.fss = item.substr(4);
        else if (item.rfind("nospin=", 0) == 0)
            s.nospin = item.substr(7);
        else if (item.rfind("arena=", 0) == 0 && item.size() >= 7 && (item[6] == '0' || item[6] == '1') &&
                 (item.size() == 7 || item[7] == '@')) {
            s.arena = item[6] - '0';
            if (item.size() > 7) s.arena_set = item.substr(8);
        }
        else if (item == "global")
            s.global = true;
        else if (item == "global-nospin")
            s.global = true, s.global_spin = false;
        else if (item.find('=') != std::string::npos && item.find('@') != std::string::npos)
            s.entries.push_back({item.substr(0, item.find('=')),
                                 item.substr(item.find('=') + 1, item.find('@') - item.find('=') - 1),
                                 item.substr(item.find('@') + 1)});
        else if (!item.empty())
            die("unknown setting", item);
    }
    return s;
}

const Settings &settings() {
    static const Settings s = parse_settings(getenv("OVTUNE_POOLS"));
    return s;
}

const OrtApi *g_real;
OrtApi g_table;

void must(OrtStatus *st, const char *what) {
    if (!st) return;
    die(what, g_real->GetErrorMessage(st));
}

OrtStatus *ORT_API_CALL wrapped_create_env(OrtLoggingLevel level, const char *logid,
                                           OrtEnv **out) NO_EXCEPTION {
    if (!settings().global) return g_real->CreateEnv(level, logid, out);
    OrtThreadingOptions *tp = nullptr;
    must(g_real->CreateThreadingOptions(&tp), "CreateThreadingOptions");
    must(g_real->SetGlobalIntraOpNumThreads(tp, ov_intra_op_threads()), "SetGlobalIntraOpNumThreads");
    must(g_real->SetGlobalInterOpNumThreads(tp, 1), "SetGlobalInterOpNumThreads");
    if (!settings().global_spin) must(g_real->SetGlobalSpinControl(tp, 0), "SetGlobalSpinControl");
    OrtStatus *st = g_real->CreateEnvWithGlobalThreadPools(level, logid, tp, out);
    g_real->ReleaseThreadingOptions(tp);
    return st;
}

// The letter of the session a model file is for.
char session_of(const char *path) {
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (strcmp(name, ov_contract::kTextEncoder.file) == 0) return 'e';
    if (strcmp(name, ov_contract::kTransformer.file) == 0) return 't';
    if (strcmp(name, ov_contract::kVaeDecoder.file) == 0) return 'd';
    return '?';
}

OrtStatus *ORT_API_CALL wrapped_create_session(const OrtEnv *env, const char *path,
                                               const OrtSessionOptions *options,
                                               OrtSession **out) NO_EXCEPTION {
    const Settings &s = settings();
    OrtSessionOptions *opts = nullptr;
    must(g_real->CloneSessionOptions(options, &opts), "CloneSessionOptions");
    const char which = session_of(path);
    if (s.fss.find(which) != std::string::npos)
        must(g_real->AddSessionConfigEntry(opts, "session.force_spinning_stop", "1"), "fss");
    if (s.nospin.find(which) != std::string::npos)
        must(g_real->AddSessionConfigEntry(opts, "session.intra_op.allow_spinning", "0"), "nospin");
    for (const Entry &e : s.entries)
        if (e.set.find(which) != std::string::npos)
            must(g_real->AddSessionConfigEntry(opts, e.key.c_str(), e.value.c_str()), e.key.c_str());
    const bool arena_here = s.arena_set.find(which) != std::string::npos;
    if (s.arena == 0 && arena_here) must(g_real->DisableCpuMemArena(opts), "DisableCpuMemArena");
    if (s.arena == 1 && arena_here) must(g_real->EnableCpuMemArena(opts), "EnableCpuMemArena");
    if (s.global) must(g_real->DisablePerSessionThreads(opts), "DisablePerSessionThreads");
    OrtStatus *st = g_real->CreateSession(env, path, opts, out);
    g_real->ReleaseSessionOptions(opts);
    return st;
}

const OrtApiBase *real_base() {
    using GetBase = const OrtApiBase *(*)();
    static const GetBase get = reinterpret_cast<GetBase>(dlsym(RTLD_NEXT, "OrtGetApiBase"));
    if (!get) die("no OrtGetApiBase after the shim:", dlerror());
    return get();
}

// Only the header's part of the table is copied: the library calls nothing
// newer, and the runtime's own table may be longer.
const OrtApi *ORT_API_CALL wrapped_get_api(uint32_t version) NO_EXCEPTION {
    const OrtApi *real = real_base()->GetApi(version);
    if (!real) return nullptr;
    if (!g_real) {
        g_real = real;
        memcpy(&g_table, real, sizeof g_table);
        g_table.CreateEnv = wrapped_create_env;
        g_table.CreateSession = wrapped_create_session;
    }
    return &g_table;
}

const char *ORT_API_CALL wrapped_version() NO_EXCEPTION { return real_base()->GetVersionString(); }

const OrtApiBase g_base = {wrapped_get_api, wrapped_version};

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrtApiBase *OrtGetApiBase(void) NO_EXCEPTION {
    return &g_base;
}
