// ovtune: the command-line face of libovtune. The options of each command
// and their conversion; main, which checks the library and dispatches.
//
//   help          versions, usage_error, format_help, Formatter, the prompt rule
//   commands      GenerateArgs, CheckArgs, ServeArgs: add_* and finish_*, add_footers
//   run, main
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
#include <tuple>
#include <vector>

namespace {

// Handed to CLI11 as a callback, so the runtime is asked for its version only when --version is
// used.
std::string versions() {
    std::string rt = ovcli::runtime_version();
    return "ovtune " + ovcli::tool_version() + "\nlibovtune " + ovtune_version() +
           "\nONNX Runtime " + (rt.empty() ? "unknown" : rt);
}

// Returns the status instead of exiting, so that run can pass it back through main.
int usage_error(const std::string &message) {
    std::fprintf(stderr, "ovtune: %s\nTry 'ovtune --help' for more information.\n",
                 message.c_str());
    return ovcli::kUsage;
}

std::string format_help() {
    std::string s;
    for (const ovcli::Format &f : ovcli::formats()) {
        std::string line = "  " + std::string(f.name);
        // Pads the indent and name to one column: "  wav" grows from 5 to 9 characters. A name
        // longer than 7 characters would be cut here.
        line.resize(9, ' ');
        s += line + (f.unwritable ? std::string("(not available: ") + f.unwritable + ")"
                                  : std::string(f.what)) +
             "\n";
    }
    return s;
}

// How a command is told apart from a prompt; shown in the help.
const std::string kPromptRule =
    "Without a command, 'generate' is assumed:\n"
    "  ovtune -s 12 --seed 42 rain on a tin roof\n"
    "A first word that names a command is that command, so a prompt that starts\n"
    "with one needs 'generate' first, '--' before it, or -p:\n"
    "  ovtune generate check engine light      ovtune -- serve the night\n"
    "  ovtune -p 'verify the alarm'";

int whole_option(const char *name, const std::string &text, bool sign_ok, int lo, int hi) {
    long long v = 0;
    if (!ovcli::parse_whole(text, sign_ok, lo, hi, &v))
        throw ovcli::UsageError{std::string(name) + " expects a whole number from " +
                                std::to_string(lo) + " to " + std::to_string(hi) + ", got '" +
                                text + "'"};
    // Both bounds are ints, so a value accepted between them survives the narrowing.
    return static_cast<int>(v);
}

// --workers and --jobs: 1 to 1024, or auto (0).
int workers_option(const char *name, const std::string &text) {
    long long v = 0;
    if (text != "auto" && !ovcli::parse_whole(text, false, 1, 1024, &v))
        throw ovcli::UsageError{std::string(name) + " expects a whole number from 1 to 1024 or "
                                "'auto', got '" + text + "'"};
    return static_cast<int>(v);
}

double decimal_option(const char *name, const std::string &text, double lo, double hi) {
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // reject a good number.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // strtod also takes hex, "inf" and "nan"; only plain decimals are meant.
    const bool plain = text.find_first_not_of("+-.0123456789") == std::string::npos;
    // Each test catches something different: "1e1" is not plain, "1.2.3" stops at the second point
    // and leaves *end set, and a lone "-" converts nothing. The range is tested in the negated
    // form so that a NaN would fail it too.
    if (text.empty() || !plain || *end != '\0' || errno != 0 || !(v >= lo && v <= hi)) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", lo, hi);
        throw ovcli::UsageError{std::string(name) + " expects a number from " + range + ", got '" +
                                text + "'"};
    }
    return v;
}

const std::vector<std::string> kCommands = {"generate", "check", "verify", "serve"};

bool is_command(const std::string &word) {
    return std::find(kCommands.begin(), kCommands.end(), word) != kCommands.end();
}

bool ends_with(const std::string &s, const std::string &tail) {
    // The size test comes first because the subtraction is unsigned and would wrap for a string
    // shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What a prompt that starts with a command's name needs, as git and docker have it.
std::string prompt_hint(const std::string &command) {
    return "a prompt that starts with '" + command + "' needs 'ovtune generate " + command +
           " ...', 'ovtune -- " + command + " ...' or -p";
}

// The arguments with the command first: the first word when it names one
// (plain --help is generate's, which also lists the other commands), else
// 'generate', which a bare 'ovtune WORD...' means.
struct Command {
    std::vector<std::string> args;
    bool implicit = false;  // 'generate' was not written
};

Command with_command(int argc, char **argv) {
    Command c;
    c.args.assign(argv + 1, argv + argc);
    const std::string first = c.args.empty() ? "" : c.args[0];
    if (is_command(first) || first == "--version") return c;
    c.implicit = first != "-h" && first != "--help";
    c.args.insert(c.args.begin(), "generate");
    return c;
}

// Whether the first prompt word came after "--": CLI11 puts the words on
// either side of it in one list, those after it last.
bool after_dashes(const std::vector<std::string> &args, const std::vector<std::string> &words) {
    const auto dashes = std::find(args.begin(), args.end(), "--");
    if (dashes == args.end()) return false;
    return static_cast<size_t>(args.end() - dashes - 1) >= words.size();
}

// "-m,--models DIR, --host ADDR, ..." of a command, for its usage errors.
std::string option_list(const CLI::App *app) {
    std::string s;
    for (const CLI::Option *o : app->get_options()) {
        if (o->get_group().empty() || o == app->get_help_ptr()) continue;
        const std::string type = o->get_type_name();
        s += (s.empty() ? "" : ", ") + o->get_name(false, true) + (type.empty() ? "" : " " + type);
    }
    return s;
}

// A command given words it does not take: they may have been meant as a prompt.
std::string extras_message(const CLI::App *app, const std::string &command,
                           const std::vector<std::string> &extras) {
    std::string words;
    for (const std::string &w : extras) words += (words.empty() ? "" : " ") + w;
    const std::string what = command == "serve"
                                 ? "serve takes options only (" + option_list(app) + "), not '"
                                 : command + " takes one model directory, not also '";
    return what + words + "'; " + prompt_hint(command);
}

// generate's usage line says that the command word may be left out.
class Formatter : public CLI::Formatter {
  public:
    std::string make_usage(const CLI::App *app, std::string name) const override {
        // Subcommands share this formatter, so every app but generate is passed on to the stock
        // usage line.
        if (app->get_name() != "generate") return CLI::Formatter::make_usage(app, name);
        return "Usage: ovtune [generate] [OPTIONS] [--] WORD...\n"
               "       ovtune [generate] [OPTIONS] -p TEXT\n";
    }
};

// The generate command's options, read as text where the tool converts them.
struct GenerateArgs {
    ovcli::GenerateOptions gen;
    CLI::App *cmd = nullptr;
    // Numbers are read as text and converted here: CLI11 would take "010" as
    // octal and "0x10" as hex, and its own messages do not say what is allowed.
    std::string seconds_text, seed_text, count_text, normalize_text, ceiling_text = "-1";
    std::string shard_text, jobs_text;
    std::string old_file, old_dir;
    bool no_analysis = false, no_tags = false;
    CLI::Option *seed = nullptr, *old_file_opt = nullptr, *old_dir_opt = nullptr,
                *normalize = nullptr, *prompt_opt = nullptr, *shard_opt = nullptr;
};

void add_generate(CLI::App &app, GenerateArgs *a) {
    CLI::App *g = a->cmd = app.add_subcommand("generate", "Generate clips from a prompt (the default command)");
    g->set_version_flag("--version", versions, "Print the versions of the tool, the library and the runtime");
    g->add_option("-m,--models", a->gen.models,
                  "Model directory (default: $OVTUNE_MODELS, else " + ovcli::default_models_dir() + ")")
        ->type_name("DIR");
    a->seconds_text = std::to_string(a->gen.seconds);
    a->count_text = std::to_string(a->gen.count);
    g->add_option("-s,--seconds", a->seconds_text,
                  "Clip length in whole seconds, " + std::to_string(OVTUNE_MIN_SECONDS) + ".." +
                      std::to_string(OVTUNE_MAX_SECONDS))
        ->type_name("N")
        ->capture_default_str();
    a->seed = g->add_option("--seed", a->seed_text,
                            "Seed of the first clip, a 32-bit signed whole number "
                            "(default: random, printed)")
                  ->type_name("S");
    g->add_option("-c,--count", a->count_text, "Number of clips, with seeds S, S+1, ...")
        ->type_name("K")
        ->capture_default_str();
    g->add_option("-o,--output", a->gen.file,
                  "The clip's file, relative to --output-dir (default: out_<seed>.<ext>); "
                  "{seed}, {n} and {prompt} fill in; '-' is standard output")
        ->type_name("NAME");
    g->add_option("--output-dir", a->gen.out_dir,
                  "Directory for the clips (made when the first clip is written; default: "
                  "current)")
        ->type_name("DIR");
    // The names of the last release, kept for one more: -f was the file, --out-dir the directory.
    a->old_file_opt = g->add_option("-f,--file", a->old_file)->group("");
    a->old_dir_opt = g->add_option("--out-dir", a->old_dir)->group("");
    g->add_option("--format", a->gen.format,
                  "One of " + ovcli::format_names() +
                      " (default: from -o's extension, else wav, 32-bit float)")
        ->type_name("FMT");
    g->add_flag("-y,--overwrite", a->gen.overwrite, "Replace files that exist");
    g->add_flag("-n,--no-clobber", a->gen.no_clobber,
                "Skip the clips whose file or manifest exists (status 0); with --manifest, "
                "only those whose manifest proves them, so that a batch resumes (" +
                    ovcli::doc_path("batch.md") + ")");
    a->normalize =
        g->add_option("--normalize", a->normalize_text,
                      "Scale the clip to this integrated loudness (EBU R128), within the "
                      "--true-peak ceiling; not with plain wav, which keeps the library's samples")
            ->type_name("LUFS");
    g->add_option("--true-peak", a->ceiling_text, "The ceiling of --normalize, in dBTP")
        ->type_name("DBTP")
        ->capture_default_str();
    g->add_flag("--no-analysis", a->no_analysis,
                "Leave the levels and loudness out of the lines and records, and the time "
                "measuring them (not with --normalize)");
    g->add_flag("--no-tags", a->no_tags,
                "Write no tags (title: the prompt; comment: tool version, seed, length and "
                "the model directory's SHA-256) into the clip's file");
    a->prompt_opt =
        g->add_option("-p,--prompt", a->gen.prompt, "The prompt as one text, instead of words")
            ->type_name("TEXT");
    g->add_option("-i,--input", a->gen.input,
                  "Jobs from FILE ('-': standard input): a prompt per line, or JSON lines "
                  "with prompt, seconds, seed, file (" + ovcli::doc_path("batch.md") + ")")
        ->type_name("FILE");
    g->add_flag("--allow-any-path", a->gen.any_path,
                "Let a job's \"file\" in -i be absolute or climb out with '..' (refused "
                "otherwise: the input may come from anyone)");
    a->shard_opt =
        g->add_option("--shard", a->shard_text,
                      "Run only the jobs whose index (from 0) modulo N is K, for one of N "
                      "processes or machines")
            ->type_name("K/N");
    a->jobs_text = "1";
    g->add_option("--jobs", a->jobs_text,
                  "Clips made at once, each by a worker process with the models loaded and a "
                  "share of the CPUs; 1: this process; auto: from the CPUs and memory")
        ->type_name("N")
        ->capture_default_str();
    g->add_flag("--json", a->gen.json, "Print only the JSON record of each clip on stdout");
    g->add_flag("-q,--quiet", a->gen.quiet, "No progress or notes on stderr");
    g->add_flag("--manifest", a->gen.manifest,
                "Write a manifest beside each clip (its name with .json), for 'ovtune verify'");
    g->add_option("PROMPT", a->gen.words, "The prompt; words are joined with single spaces")
        ->type_name("WORD");

}

// The options as the generate command takes them; throws UsageError.
void finish_generate(GenerateArgs &a, const Command &command) {
    a.gen.seconds = whole_option("--seconds", a.seconds_text, false, OVTUNE_MIN_SECONDS, OVTUNE_MAX_SECONDS);
    a.gen.count = whole_option("--count", a.count_text, false, 1, INT_MAX);
    a.gen.seed_given = a.seed->count() > 0;
    if (a.gen.seed_given) a.gen.seed = whole_option("--seed", a.seed_text, true, INT_MIN, INT_MAX);
    a.gen.prompt_given = a.prompt_opt->count() > 0;
    a.gen.normalize = a.normalize->count() > 0;
    if (a.gen.normalize) a.gen.target_lufs = decimal_option("--normalize", a.normalize_text, -70, 0);
    a.gen.ceiling_dbtp = decimal_option("--true-peak", a.ceiling_text, -30, 0);
    if (a.no_analysis && a.gen.normalize)
        throw ovcli::UsageError{"--normalize measures the clip's loudness; it cannot be "
                                "combined with --no-analysis"};
    a.gen.analysis = !a.no_analysis;
    a.gen.tags = !a.no_tags;
    for (const auto &old :
         {std::make_tuple(a.old_file_opt, &a.old_file, &a.gen.file, "-f/--file", "-o/--output"),
          std::make_tuple(a.old_dir_opt, &a.old_dir, &a.gen.out_dir, "--out-dir",
                          "--output-dir")}) {
        if (std::get<0>(old)->count() == 0) continue;
        const std::string was = std::get<3>(old);
        if (!std::get<2>(old)->empty())
            throw ovcli::UsageError{was + " is the old name of " + std::get<4>(old) +
                                    "; give only " + std::get<4>(old)};
        *std::get<2>(old) = *std::get<1>(old);
        if (!a.gen.quiet)
            std::fprintf(stderr, "ovtune: %s is now %s; the old name goes in the next "
                         "release\n", was.c_str(), std::get<4>(old));
    }
    if (command.implicit && !a.gen.words.empty() && is_command(a.gen.words[0]) &&
        !after_dashes(command.args, a.gen.words))
        throw ovcli::UsageError{"'" + a.gen.words[0] + "' is a command: put it first ('ovtune " +
                                a.gen.words[0] + " ...'); " + prompt_hint(a.gen.words[0])};
    if (a.shard_opt->count() > 0) {
        ovcli::Shard shard;
        if (!ovcli::parse_shard(a.shard_text, &shard))
            throw ovcli::UsageError{"--shard expects K/N, whole numbers with 0 <= K < N, "
                                    "got '" + a.shard_text + "'"};
        a.gen.shard_k = shard.k;
        a.gen.shard_n = shard.n;
    }
    a.gen.jobs = workers_option("--jobs", a.jobs_text);
}

struct CheckArgs {
    std::string dir;
    bool json = false;
    CLI::App *cmd = nullptr;
};

void add_check(CLI::App &app, CheckArgs *a) {
    CLI::App *c = a->cmd = app.add_subcommand("check", "Check that a model directory meets the contract");
    c->add_option("dir", a->dir, "The model directory")->required()->type_name("DIR");
    c->add_flag("--json", a->json, "Print the report as one JSON object");
    // Words beyond the directory are told apart from a prompt after parsing.
    c->allow_extras();
}

CLI::App *add_verify(CLI::App &app, ovcli::VerifyOptions *ver) {
    CLI::App *v = app.add_subcommand("verify", "Regenerate clips from their manifests and compare");
    v->add_option("manifest", ver->manifests, "out_<seed>.json files written by --manifest")
        ->required()
        ->type_name("MANIFEST");
    v->add_option("-m,--models", ver->models,
                  "Model directory (default: the one each manifest names)")
        ->type_name("DIR");
    v->add_flag("--json", ver->json,
                "Print one JSON record a manifest: manifest, verdict (identical, same_samples, "
                "different or refused) and message");
    v->add_flag("-q,--quiet", ver->quiet, "No progress on stderr");
    return v;
}

struct ServeArgs {
    ovcli::ServeOptions srv;
    std::string port_text, queue_text, keep_text, workers_text = "1";
    CLI::App *cmd = nullptr;
};

void add_serve(CLI::App &app, ServeArgs *a) {
    a->port_text = std::to_string(a->srv.port);
    a->queue_text = std::to_string(a->srv.queue);
    a->keep_text = std::to_string(a->srv.keep);
    CLI::App *sv = a->cmd = app.add_subcommand(
        "serve", "Serve generation over HTTP with a page, keeping the models loaded");
    sv->add_option("-m,--models", a->srv.models,
                   "Model directory (default: $OVTUNE_MODELS, else " + ovcli::default_models_dir() +
                       ")")
        ->type_name("DIR");
    sv->add_option("--host", a->srv.host, "Address to listen on")->type_name("ADDR")->capture_default_str();
    sv->add_option("--port", a->port_text, "TCP port; 0 picks a free one")
        ->type_name("N")
        ->capture_default_str();
    sv->add_option("--data", a->srv.data,
                   "Directory for clips and job records (default: $XDG_DATA_HOME/ovtune, "
                   "else ~/.local/share/ovtune)")
        ->type_name("DIR");
    sv->add_option("--queue", a->queue_text, "Most jobs waiting before new ones get 429")
        ->type_name("N")
        ->capture_default_str();
    sv->add_option("--token", a->srv.token,
                   "Require 'Authorization: Bearer TEXT' on the API (default: $OVTUNE_TOKEN)")
        ->type_name("TEXT");
    sv->add_flag("--insecure-public", a->srv.insecure_public,
                 "Allow a non-loopback --host without a token");
    sv->add_option("--allow-host", a->srv.allow_hosts,
                   "Accept requests naming this host (besides 127.0.0.1, localhost, [::1])")
        ->type_name("NAME");
    sv->add_option("--cors-origin", a->srv.cors_origin,
                   "Let pages of this origin (e.g. https://app.example) use the API")
        ->type_name("ORIGIN");
    sv->add_option("--keep", a->keep_text, "Finished jobs kept, oldest removed first; 0: all")
        ->type_name("N")
        ->capture_default_str();
    sv->add_option("--max-disk", a->srv.max_disk,
                   "Most space the finished clips take (K, M, G suffixes); 0: no limit")
        ->type_name("SIZE")
        ->capture_default_str();
    sv->add_option("--workers", a->workers_text,
                   "Generation processes, each with the models loaded and a share of the CPUs; "
                   "1: this process; auto: from the CPUs and memory")
        ->type_name("N")
        ->capture_default_str();
    sv->allow_extras();

}

// The options as the serve command takes them; throws UsageError.
void finish_serve(ServeArgs &a) {
    a.srv.port = whole_option("--port", a.port_text, false, 0, 65535);
    a.srv.queue = whole_option("--queue", a.queue_text, false, 1, 100000);
    a.srv.keep = whole_option("--keep", a.keep_text, false, 0, INT_MAX);
    a.srv.workers = workers_option("--workers", a.workers_text);
}

// Set after the subcommands exist, which would otherwise inherit them.
void add_footers(CLI::App *g, CLI::App *c, CLI::App *v, CLI::App *sv) {
    g->footer("Commands, named by the first word:\n"
              "  check DIR             Check that a model directory meets the contract\n"
              "  verify MANIFEST...    Regenerate clips from their manifests and compare\n"
              "  serve [OPTIONS]       Serve generation over HTTP with a page\n"
              "Run 'ovtune check --help', 'ovtune verify --help' or 'ovtune serve --help'\n"
              "for their options.\n\n" +
              kPromptRule +
              "\n\nFormats (--format, or -o's extension: " + ovcli::format_extensions() + "):\n" +
              format_help() +
              "\n-o: {seed} the clip's seed, {n} its number from 1 (zero-padded to the count),\n"
              "{prompt} the prompt as a file name (a-z 0-9 words joined by '-', at most 48).\n"
              "A clip is made in a scratch directory beside its file and moved there only\n"
              "when complete; an existing file is refused (status 2) unless -y or -n.\n"
              "Each clip's record and line give its peak and true peak, integrated loudness\n"
              "(EBU R128), RMS, DC offset and trailing silence (below -60 dBFS).\n"
              "  ovtune --seed 7 -o 'rain_{seed}.flac' --normalize -16 rain on a tin roof\n"
              "  ovtune -o - --format wav16 rain | play -"
              "\n\nExit status: 0 success, 1 load or any generation failed or stdout not written,\n"
              "2 usage error, 130 interrupted (Ctrl-C cancels; a second Ctrl-C quits at once),\n"
              "143 for SIGTERM and 129 for SIGHUP, which cancel the same way.\n"
              "A signal during decoding lets that clip finish and keeps it; after the last\n"
              "clip that is 'cancelled too late' and status 0.");
    c->footer("Exit status: 0 when the directory is usable, 1 when it is not, 2 usage error.");
    sv->footer("The API: " + ovcli::doc_path("server.md") + ". Runs until SIGINT or SIGTERM.\n"
               "Exit status: 0 after a signal, 1 load or listening failed, 2 usage error.");
    v->footer("Exit status: 0 when every clip is identical or has the same samples in another\n"
              "file (re-encoded, re-tagged), 1 otherwise, 2 usage error, 130 interrupted.");

}

int run(int argc, char **argv) {
    CLI::App app{"Turns a text prompt into a stereo 44.1 kHz clip with libovtune, as WAV, FLAC, "
                 "Ogg Vorbis or MP3."};
    app.name("ovtune");
    app.require_subcommand(1);
    app.formatter(std::make_shared<Formatter>());
    app.set_version_flag("--version", versions, "Print the versions of the tool, the library and the runtime");
    GenerateArgs gen;
    add_generate(app, &gen);
    CheckArgs check;
    add_check(app, &check);
    ovcli::VerifyOptions ver;
    CLI::App *v = add_verify(app, &ver);
    ServeArgs serve;
    add_serve(app, &serve);
    add_footers(gen.cmd, check.cmd, v, serve.cmd);

    Command command = with_command(argc, argv);
    std::vector<std::string> args = command.args;
    std::reverse(args.begin(), args.end());  // CLI11 takes the vector back to front
    try {
        app.parse(args);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        return usage_error(e.what());
    }
    for (const CLI::App *sub : {check.cmd, serve.cmd}) {
        const std::vector<std::string> extras = sub->remaining();
        if (!sub->parsed() || extras.empty()) continue;
        if (extras[0].size() > 1 && extras[0][0] == '-')
            return usage_error("The following argument was not expected: " + extras[0]);
        return usage_error(extras_message(sub, sub->get_name(), extras));
    }

    try {
        if (gen.cmd->parsed()) {
            finish_generate(gen, command);
            return ovcli::run_generate(gen.gen);
        }
        if (check.cmd->parsed()) return ovcli::run_check(check.dir, check.json);
        if (v->parsed())
            for (const std::string &m : ver.manifests)
                if (!ends_with(m, ".json") && !ovcli::exists(m))
                    throw ovcli::UsageError{"verify: " + m + " is no manifest (no such file); " +
                                            prompt_hint("verify")};
        if (serve.cmd->parsed()) {
            finish_serve(serve);
            return ovcli::run_serve(serve.srv);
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
