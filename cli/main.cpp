// ovtune: the command-line face of libovtune.
#include "batch.h"
#include "commands.h"
#include "output.h"
#include "util.h"

#include <ovtune.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string versions() {
    std::string rt = ovcli::runtime_version();
    return "ovtune " + ovcli::tool_version() + "\nlibovtune " + ovtune_version() +
           "\nONNX Runtime " + (rt.empty() ? "unknown" : rt);
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "ovtune: %s\nTry 'ovtune --help' for more information.\n",
                 message.c_str());
    return ovcli::kUsage;
}

std::string format_help() {
    std::string s;
    for (const ovcli::Format &f : ovcli::formats()) {
        std::string line = "  " + std::string(f.name);
        line.resize(9, ' ');
        s += line + (f.unwritable ? std::string("(not available: ") + f.unwritable + ")"
                                  : std::string(f.what)) +
             "\n";
    }
    return s;
}

// How a first word is told apart from a command; shown in the help.
const std::string kPromptRule =
    "Without a command, 'generate' is assumed:\n"
    "  ovtune -s 12 --seed 42 rain on a tin roof\n"
    "A first word 'check' is the command only when at most one more word follows\n"
    "(the directory), 'verify' only when every other word ends in .json, and\n"
    "'serve' only when all that follows are its options; otherwise they begin\n"
    "the prompt. Any prompt is safe after '--' or in -p:\n"
    "  ovtune -- generate a low hum      ovtune -p 'check engine light'";

int whole_option(const char *name, const std::string &text, bool sign_ok, int lo, int hi) {
    long long v = 0;
    if (!ovcli::parse_whole(text, sign_ok, lo, hi, &v))
        throw ovcli::UsageError{std::string(name) + " expects a whole number from " +
                                std::to_string(lo) + " to " + std::to_string(hi) + ", got '" +
                                text + "'"};
    return static_cast<int>(v);
}

double decimal_option(const char *name, const std::string &text, double lo, double hi) {
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // strtod also takes hex, "inf" and "nan"; only plain decimals are meant.
    const bool plain = text.find_first_not_of("+-.0123456789") == std::string::npos;
    if (text.empty() || !plain || *end != '\0' || errno != 0 || !(v >= lo && v <= hi)) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", lo, hi);
        throw ovcli::UsageError{std::string(name) + " expects a number from " + range + ", got '" +
                                text + "'"};
    }
    return v;
}

// The arguments after the first that are not options ("-m DIR" counts as
// an option), with everything after "--" counted as such.
std::vector<std::string> operands(const std::vector<std::string> &args,
                                  const std::vector<std::string> &with_value) {
    std::vector<std::string> out;
    for (size_t i = 1; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--") {
            out.insert(out.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        if (a.size() > 1 && a[0] == '-') {
            if (std::find(with_value.begin(), with_value.end(), a) != with_value.end()) i++;
            continue;
        }
        out.push_back(a);
    }
    return out;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// 'generate' is the command a bare 'ovtune "prompt"' means. A first word that
// names a command is that command only when the rest has the command's shape
// (check: at most one directory; verify: only .json files; serve: only its
// options), so that
// 'ovtune check engine light beeping' is a prompt. 'generate' itself is
// always the command; '--' or -p gives a prompt that starts with it.
std::vector<std::string> with_command(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string first = args.empty() ? "" : args[0];
    bool command = first == "generate" || first == "--version";
    // Plain --help is for the common case: the options of generate, which
    // also lists the other commands.
    if (first == "-h" || first == "--help") args.insert(args.begin(), "generate");
    if (first == "check") command = operands(args, {}).size() <= 1;
    if (first == "verify") {
        const std::vector<std::string> files = operands(args, {"-m", "--models"});
        command = std::all_of(files.begin(), files.end(),
                              [](const std::string &f) { return ends_with(f, ".json"); });
    }
    if (first == "serve")
        command = operands(args, {"-m", "--models", "--host", "--port", "--data", "--queue",
                                  "--token", "--allow-host", "--cors-origin", "--keep",
                                  "--max-disk", "--workers"})
                      .empty();
    if (!command) args.insert(args.begin(), "generate");
    return args;
}

// generate's usage line says that the command word may be left out.
class Formatter : public CLI::Formatter {
  public:
    std::string make_usage(const CLI::App *app, std::string name) const override {
        if (app->get_name() != "generate") return CLI::Formatter::make_usage(app, name);
        return "Usage: ovtune [generate] [OPTIONS] [--] WORD...\n"
               "       ovtune [generate] [OPTIONS] -p TEXT\n";
    }
};

int run(int argc, char **argv) {
    CLI::App app{"Turns a text prompt into a stereo 44.1 kHz clip with libovtune, as WAV, FLAC, "
                 "Ogg Vorbis or MP3."};
    app.name("ovtune");
    app.require_subcommand(1);
    app.formatter(std::make_shared<Formatter>());
    app.set_version_flag("--version", versions, "Print the versions of the tool, the library and the runtime");

    ovcli::GenerateOptions gen;
    CLI::App *g = app.add_subcommand("generate", "Generate clips from a prompt (the default command)");
    g->set_version_flag("--version", versions, "Print the versions of the tool, the library and the runtime");
    g->add_option("-m,--models", gen.models,
                  "Model directory (default: $OVTUNE_MODELS, else " + ovcli::default_models_dir() + ")")
        ->type_name("DIR");
    // Numbers are read as text and converted here: CLI11 would take "010" as
    // octal and "0x10" as hex, and its own messages do not say what is allowed.
    std::string seconds_text = std::to_string(gen.seconds), seed_text,
                count_text = std::to_string(gen.count);
    g->add_option("-s,--seconds", seconds_text,
                  "Clip length in whole seconds, " + std::to_string(OVTUNE_MIN_SECONDS) + ".." +
                      std::to_string(OVTUNE_MAX_SECONDS))
        ->type_name("N")
        ->capture_default_str();
    CLI::Option *seed = g->add_option("--seed", seed_text,
                                      "Seed of the first clip, a 32-bit signed whole number "
                                      "(default: random, printed)")
                            ->type_name("S");
    g->add_option("-c,--count", count_text, "Number of clips, with seeds S, S+1, ...")
        ->type_name("K")
        ->capture_default_str();
    g->add_option("-o,--out-dir", gen.out_dir,
                  "Directory for the clips (created if missing; default: current)")
        ->type_name("DIR");
    g->add_option("-f,--file", gen.file,
                  "Output file, relative to -o (default: out_<seed>.<ext>); {seed}, {n} and "
                  "{prompt} fill in; '-' is standard output")
        ->type_name("NAME");
    g->add_option("--format", gen.format,
                  "One of " + ovcli::format_names() +
                      " (default: from -f's extension, else wav, the library's 32-bit float WAV)")
        ->type_name("FMT");
    g->add_flag("-y,--overwrite", gen.overwrite, "Replace files that exist");
    g->add_flag("-n,--no-clobber", gen.no_clobber,
                "Skip the clips whose file or manifest exists (status 0); with --manifest, "
                "only those whose manifest proves them, so that a batch resumes (docs/batch.md)");
    std::string normalize_text, ceiling_text = "-1";
    CLI::Option *normalize =
        g->add_option("--normalize", normalize_text,
                      "Scale the clip to this integrated loudness (EBU R128), within the "
                      "--true-peak ceiling; not with plain wav")
            ->type_name("LUFS");
    g->add_option("--true-peak", ceiling_text, "The ceiling of --normalize, in dBTP")
        ->type_name("DBTP")
        ->capture_default_str();
    bool no_analysis = false;
    g->add_flag("--no-analysis", no_analysis,
                "Leave the levels and loudness out of the lines and records, and the time "
                "measuring them (not with --normalize)");
    CLI::Option *prompt_opt =
        g->add_option("-p,--prompt", gen.prompt, "The prompt as one text, instead of words")
            ->type_name("TEXT");
    g->add_option("-i,--input", gen.input,
                  "Jobs from FILE ('-': standard input): a prompt per line, or JSON lines "
                  "with prompt, seconds, seed, file (docs/batch.md)")
        ->type_name("FILE");
    g->add_flag("--allow-any-path", gen.any_path,
                "Let a job's \"file\" in -i be absolute or climb out with '..' (refused "
                "otherwise: the input may come from anyone)");
    std::string shard_text;
    CLI::Option *shard_opt =
        g->add_option("--shard", shard_text,
                      "Run only the jobs whose index (from 0) modulo N is K, for one of N "
                      "processes or machines")
            ->type_name("K/N");
    g->add_flag("--json", gen.json, "Print only the JSON record of each clip on stdout");
    g->add_flag("-q,--quiet", gen.quiet, "No progress or notes on stderr");
    g->add_flag("--manifest", gen.manifest,
                "Write a manifest beside each clip (its name with .json), for 'ovtune verify'");
    g->add_option("PROMPT", gen.words, "The prompt; words are joined with single spaces")
        ->type_name("WORD");

    std::string check_dir;
    bool check_json = false;
    CLI::App *c = app.add_subcommand("check", "Check that a model directory meets the contract");
    c->add_option("dir", check_dir, "The model directory")->required()->type_name("DIR");
    c->add_flag("--json", check_json, "Print the report as one JSON object");

    ovcli::VerifyOptions ver;
    CLI::App *v = app.add_subcommand("verify", "Regenerate clips from their manifests and compare");
    v->add_option("manifest", ver.manifests, "out_<seed>.json files written by --manifest")
        ->required()
        ->type_name("MANIFEST");
    v->add_option("-m,--models", ver.models,
                  "Model directory (default: the one each manifest names)")
        ->type_name("DIR");
    v->add_flag("-q,--quiet", ver.quiet, "No progress on stderr");

    ovcli::ServeOptions srv;
    std::string port_text = std::to_string(srv.port), queue_text = std::to_string(srv.queue),
                keep_text = std::to_string(srv.keep), workers_text = "1";
    CLI::App *sv = app.add_subcommand(
        "serve", "Serve generation over HTTP with a page, keeping the models loaded");
    sv->add_option("-m,--models", srv.models,
                   "Model directory (default: $OVTUNE_MODELS, else " + ovcli::default_models_dir() +
                       ")")
        ->type_name("DIR");
    sv->add_option("--host", srv.host, "Address to listen on")->type_name("ADDR")->capture_default_str();
    sv->add_option("--port", port_text, "TCP port; 0 picks a free one")
        ->type_name("N")
        ->capture_default_str();
    sv->add_option("--data", srv.data,
                   "Directory for clips and job records (default: $XDG_DATA_HOME/ovtune, "
                   "else ~/.local/share/ovtune)")
        ->type_name("DIR");
    sv->add_option("--queue", queue_text, "Most jobs waiting before new ones get 429")
        ->type_name("N")
        ->capture_default_str();
    sv->add_option("--token", srv.token,
                   "Require 'Authorization: Bearer TEXT' on the API (default: $OVTUNE_TOKEN)")
        ->type_name("TEXT");
    sv->add_flag("--insecure-public", srv.insecure_public,
                 "Allow a non-loopback --host without a token");
    sv->add_option("--allow-host", srv.allow_hosts,
                   "Accept requests naming this host (besides 127.0.0.1, localhost, [::1])")
        ->type_name("NAME");
    sv->add_option("--cors-origin", srv.cors_origin,
                   "Let pages of this origin (e.g. https://app.example) use the API")
        ->type_name("ORIGIN");
    sv->add_option("--keep", keep_text, "Finished jobs kept, oldest removed first; 0: all")
        ->type_name("N")
        ->capture_default_str();
    sv->add_option("--max-disk", srv.max_disk,
                   "Most space the finished clips take (K, M, G suffixes); 0: no limit")
        ->type_name("SIZE")
        ->capture_default_str();
    sv->add_option("--workers", workers_text,
                   "Generation processes, each with the models loaded and a share of the CPUs; "
                   "1: this process; auto: from the CPUs and memory")
        ->type_name("N")
        ->capture_default_str();

    // Set after the subcommands exist, which would otherwise inherit them.
    g->footer("Commands, named by the first word:\n"
              "  check DIR             Check that a model directory meets the contract\n"
              "  verify MANIFEST...    Regenerate clips from their manifests and compare\n"
              "  serve [OPTIONS]       Serve generation over HTTP with a page\n"
              "Run 'ovtune check --help', 'ovtune verify --help' or 'ovtune serve --help'\n"
              "for their options.\n\n" +
              kPromptRule +
              "\n\nFormats (--format, or -f's extension: .wav .flac .ogg .mp3):\n" + format_help() +
              "\n-f: {seed} the clip's seed, {n} its number from 1 (zero-padded to the count),\n"
              "{prompt} the prompt as a file name (a-z 0-9 words joined by '-', at most 48).\n"
              "A clip is made in a scratch directory beside its file and moved there only\n"
              "when complete; an existing file is refused (status 2) unless -y or -n.\n"
              "Each clip's record and line give its peak and true peak, integrated loudness\n"
              "(EBU R128), RMS, DC offset and trailing silence (below -60 dBFS).\n"
              "  ovtune --seed 7 -f 'rain_{seed}.flac' --normalize -16 rain on a tin roof\n"
              "  ovtune -f - --format wav16 rain | play -"
              "\n\nExit status: 0 success, 1 load or any generation failed or stdout not written,\n"
              "2 usage error, 130 interrupted (Ctrl-C cancels; a second Ctrl-C quits at once),\n"
              "143 for SIGTERM and 129 for SIGHUP, which cancel the same way.\n"
              "A signal during decoding lets that clip finish and keeps it; after the last\n"
              "clip that is 'cancelled too late' and status 0.");
    c->footer("Exit status: 0 when the directory is usable, 1 when it is not, 2 usage error.");
    sv->footer("The API: docs/server.md. Runs until SIGINT or SIGTERM.\n"
               "Exit status: 0 after a signal, 1 load or listening failed, 2 usage error.");
    v->footer("Exit status: 0 when every clip is identical, 1 otherwise, 2 usage error,\n"
              "130 interrupted.");

    std::vector<std::string> args = with_command(argc, argv);
    std::reverse(args.begin(), args.end());  // CLI11 takes the vector back to front
    try {
        app.parse(args);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        return usage_error(e.what());
    }

    try {
        if (g->parsed()) {
            gen.seconds = whole_option("--seconds", seconds_text, false, OVTUNE_MIN_SECONDS, OVTUNE_MAX_SECONDS);
            gen.count = whole_option("--count", count_text, false, 1, INT_MAX);
            gen.seed_given = seed->count() > 0;
            if (gen.seed_given) gen.seed = whole_option("--seed", seed_text, true, INT_MIN, INT_MAX);
            gen.prompt_given = prompt_opt->count() > 0;
            gen.normalize = normalize->count() > 0;
            if (gen.normalize) gen.target_lufs = decimal_option("--normalize", normalize_text, -70, 0);
            gen.ceiling_dbtp = decimal_option("--true-peak", ceiling_text, -30, 0);
            if (no_analysis && gen.normalize)
                throw ovcli::UsageError{"--normalize measures the clip's loudness; it cannot be "
                                        "combined with --no-analysis"};
            gen.analysis = !no_analysis;
            if (shard_opt->count() > 0) {
                ovcli::Shard shard;
                if (!ovcli::parse_shard(shard_text, &shard))
                    throw ovcli::UsageError{"--shard expects K/N, whole numbers with 0 <= K < N, "
                                            "got '" + shard_text + "'"};
                gen.shard_k = shard.k;
                gen.shard_n = shard.n;
            }
            return ovcli::run_generate(gen);
        }
        if (c->parsed()) return ovcli::run_check(check_dir, check_json);
        if (sv->parsed()) {
            srv.port = whole_option("--port", port_text, false, 0, 65535);
            srv.queue = whole_option("--queue", queue_text, false, 1, 100000);
            srv.keep = whole_option("--keep", keep_text, false, 0, INT_MAX);
            long long workers = 0;
            if (workers_text != "auto" &&
                !ovcli::parse_whole(workers_text, false, 1, 1024, &workers))
                throw ovcli::UsageError{"--workers expects a whole number from 1 to 1024 or "
                                        "'auto', got '" + workers_text + "'"};
            srv.workers = static_cast<int>(workers);
            return ovcli::run_serve(srv);
        }
        return ovcli::run_verify(ver);
    } catch (const ovcli::UsageError &e) {
        return usage_error(e.message);
    }
}

}  // namespace

int main(int argc, char **argv) {
    try {
        // The tool compiles in the library's texts and limits.
        if (const std::string mismatch = ovcli::library_mismatch(); !mismatch.empty()) {
            std::fprintf(stderr, "ovtune: %s\n", mismatch.c_str());
            return ovcli::kFailed;
        }
        // A worker of 'ovtune serve --workers N', started by the service itself.
        if (argc == 3 && std::strcmp(argv[1], "--serve-worker") == 0)
            return ovcli::run_serve_worker(argv[2]);
        int status = run(argc, argv);
        std::string why;
        if (status == ovcli::kOk && !ovcli::flush_stdout(&why)) {
            std::fprintf(stderr, "ovtune: cannot write to standard output: %s\n", why.c_str());
            status = ovcli::kFailed;
        }
        return status;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ovtune: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "ovtune: internal error\n");
    }
    return ovcli::kFailed;
}
