// The man page and the bash, zsh and fish completions against the options
// the tool's help lists: an option added to the tool fails these until all
// of them know it.
#include "harness.h"

#include "output.h"

#include <algorithm>
#include <cstring>
#include <cctype>
#include <map>
#include <set>

using namespace clitest;

namespace {

using Options = std::set<std::string>;

#ifndef OVTUNE_MAN_PAGE
// Both macros hang on the one #ifndef, so a build defines both or neither: a man page path alone
// would leave OVTUNE_COMPLETION undefined and the file would not compile.
#define OVTUNE_MAN_PAGE ""
#define OVTUNE_COMPLETION ""
#endif

// The leading "-x" and "--xx" words of a line, "-m, --models dir" giving -m
// and --models; "--json Print ..." gives --json.
void add_leading_options(const std::string &line, Options *out) {
    std::stringstream ss(line);
    std::string word;
    // Stops at the first word without a dash, so an option named later in the description text is
    // not counted.
    while (ss >> word && word[0] == '-') {
        while (!word.empty() && (word.back() == ',' || word.back() == ')')) word.pop_back();
        // Cuts an attached value, so "--seed=N" counts as --seed; without a '=' find gives npos
        // and substr keeps the whole word.
        word = word.substr(0, word.find('='));
        // CLI11 writes "-m,--models DIR": one word with both names.
        std::stringstream names(word);
        std::string name;
        // The word "-m,--models" yields two names here. The length test drops empty pieces and a
        // lone "-".
        while (std::getline(names, name, ','))
            if (name.size() > 1) out->insert(name);
    }
}

// The options in the "Options:" block of a command's --help.
Options help_options(const std::string &command) {
    std::vector<std::string> args = {"--help"};
    // The command has to come before the flag, as in "check --help"; an empty command asks for the
    // tool's own help.
    if (!command.empty()) args.insert(args.begin(), command);
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    Options out;
    bool in_block = false;
    for (const std::string &line : lines(r.out)) {
        // The block runs from this exact heading to the next blank line. Inside it only lines
        // indented by two spaces and a dash count, so wrapped description lines are passed over.
        if (line == "Options:") {
            in_block = true;
        } else if (in_block && line.empty()) {
            break;
        } else if (in_block && line.rfind("  -", 0) == 0) {
            add_leading_options(line, &out);
        }
    }
    // If the help layout changes and nothing parses, this fails; otherwise an empty completion
    // reply would compare equal to the empty set.
    EXPECT_FALSE(out.empty()) << r.out;
    return out;
}

// The names have to match the man page's subsection titles. "generate" is the default command, so
// the tests compare it with the help of the bare tool, not of a subcommand.
const std::vector<std::string> kCommands = {"generate", "check", "verify", "serve"};

std::string rendered_man_page() {
    // The -P flags make the terminal driver leave out escape codes and overstriking, so
    // man_options() can compare plain characters. The 300-character line length keeps an entry's
    // tag from wrapping, which would hide its later options.
    return shell("groff -man -Tascii -P-c -P-b -P-u -rLL=300n " + sh_quote(OVTUNE_MAN_PAGE)).out;
}

// The options of each subsection of OPTIONS, from the tags of its entries.
std::map<std::string, Options> man_options() {
    std::map<std::string, Options> out;
    bool in_section = false;
    std::string sub;
    for (const std::string &line : lines(rendered_man_page())) {
        // Parsing goes by indentation: headings start in column 0 with a capital, subsection
        // titles after three spaces, entry tags after seven. A new heading clears sub, so options
        // of a later section cannot land in the last subsection.
        if (!line.empty() && std::isupper(static_cast<unsigned char>(line[0]))) {
            in_section = line == "OPTIONS";
            sub.clear();
        } else if (in_section && line.rfind("   ", 0) == 0 && line.size() > 3 && line[3] != ' ') {
            sub = line.substr(3);
        } else if (in_section && !sub.empty() && line.rfind("       -", 0) == 0) {
            // The map entry is created only here, so a subsection without a single option tag is
            // absent from the result and fails the lookup in the test.
            add_leading_options(line, &out[sub]);
        }
    }
    return out;
}

TEST(Docs, ManPageRendersWithoutWarnings) {
    // -z suppresses the rendered page and 2>&1 sends the messages to the pipe, so the output read
    // here is warnings alone and has to be empty.
    const Shell groff = shell("groff -ww -b -z -man -Tutf8 " + sh_quote(OVTUNE_MAN_PAGE) + " 2>&1");
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.out, "");
    // man(1) itself, as a user reads the page.
    const Shell man =
        shell("MANWIDTH=80 man --warnings -l " + sh_quote(OVTUNE_MAN_PAGE) + " 2>&1 >/dev/null");
    EXPECT_EQ(man.status, 0);
    // The order of the redirections matters: stderr is first pointed at the pipe, then stdout
    // alone is discarded, leaving just the diagnostics.
    EXPECT_EQ(man.out, "");
}

TEST(Docs, ManPageListsEveryOptionOfEachCommand) {
    const std::map<std::string, Options> man = man_options();
    for (const std::string &command : kCommands) {
        SCOPED_TRACE(command);
        const auto it = man.find(command);
        ASSERT_NE(it, man.end()) << "no subsection '" << command << "' under OPTIONS";
        // Whole sets are compared, so an option that the page still lists after the tool dropped
        // it fails as well as a missing one.
        EXPECT_EQ(it->second, help_options(command == "generate" ? "" : command));
    }
    // Each command was found above, so an equal size means that the page has no further
    // subsection.
    EXPECT_EQ(man.size(), kCommands.size());
}

// Runs _ovtune in a real bash for each line of words (the last one being
// completed) in dir; gives each line's sorted COMPREPLY.
std::vector<Options> complete(const std::vector<std::vector<std::string>> &cases,
                              const std::string &dir, std::string *registration) {
    // The function t plays bash's part: for "t ovtune check -" it sets COMP_CWORD to 2, the index
    // of the last word. COMPREPLY starts as (x), so a completion that returns without resetting it
    // shows up as a stray "x". The "<end>" line closes each reply, which keeps empty replies
    // countable.
    std::string script = "cd " + sh_quote(dir) + " || exit 9\nsource " + sh_quote(OVTUNE_COMPLETION) +
                         " || exit 9\ncomplete -p ovtune\n"
                         "t() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(x); _ovtune;"
                         " printf '%s\\n' \"${COMPREPLY[@]}\"; echo '<end>'; }\n";
    for (const auto &words : cases) {
        script += "t";
        for (const std::string &w : words) script += " " + sh_quote(w);
        script += "\n";
    }
    // The script lies in the directory whose names are being completed, so a name that a case
    // could match would end up in that case's reply.
    const std::string path = dir + "/.complete.sh";
    write_file(path, script);
    const Shell bash = shell("bash --norc --noprofile " + sh_quote(path));
    EXPECT_EQ(bash.status, 0);
    const std::vector<std::string> out = lines(bash.out);
    std::vector<Options> replies;
    Options reply;
    for (size_t i = 0; i < out.size(); i++) {
        // The script prints the registration before it calls t, so it is the first line. printf on
        // an empty COMPREPLY still prints a blank line, which is dropped below.
        if (i == 0) {
            *registration = out[0];
        } else if (out[i] == "<end>") {
            replies.push_back(reply);
            reply.clear();
        } else if (!out[i].empty()) {
            reply.insert(out[i]);
        }
    }
    return replies;
}

// The completion files beside the bash one, by extension.
std::string completion_file(const std::string &ext) {
    std::string path = OVTUNE_COMPLETION;
    return path.substr(0, path.size() - 4) + ext;
}

// The options fish offers after "ovtune [command] -", from `complete -C`.
Options fish_options(const std::string &command) {
    const std::string line = "ovtune " + (command == "generate" ? "" : command + " ") + "-";
    const Shell fish = shell("fish --no-config -c " +
                             sh_quote("source " + completion_file("fish") + "; complete -C \"" +
                                      line + "\""));
    EXPECT_EQ(fish.status, 0);
    Options out;
    for (const std::string &l : lines(fish.out)) out.insert(l.substr(0, l.find('\t')));
    return out;
}

// The options of the _arguments specs zsh's function gives for "ovtune
// [command] -", _arguments itself replaced by one that prints them.
Options zsh_options(const std::string &command) {
    const std::string words = "ovtune " + (command == "generate" ? "" : command + " ") + "-";
    const std::string script = "_arguments() { print -rl -- \"$@\" }; _files() {}; source " +
                               completion_file("zsh") + "; words=(" + words +
                               "); CURRENT=${#words}; _ovtune";
    const Shell zsh = shell("zsh -f -c " + sh_quote(script));
    EXPECT_EQ(zsh.status, 0);
    Options out;
    for (const std::string &entry : lines(zsh.out)) {
        // "(-m --models)-m+[...]:dir:..." is -m; "-s" alone is an option of _arguments.
        size_t at = entry[0] == '(' ? entry.find(')') + 1 : 0;
        if (entry.compare(at, 1, "*") == 0) at++;
        if (at == 0 && entry.find('[') == std::string::npos) continue;
        const size_t end = entry.find_first_of("+=[:", at);
        if (entry.compare(at, 1, "-") == 0) out.insert(entry.substr(at, end - at));
    }
    return out;
}

TEST(Docs, CompletionOffersEveryOptionOfEachCommand) {
    TempDir tmp;
    std::vector<std::vector<std::string>> cases;
    for (const std::string &command : kCommands)
        cases.push_back(command == "generate" ? std::vector<std::string>{"ovtune", "-"}
                                              : std::vector<std::string>{"ovtune", command, "-"});
    std::string registration;
    const std::vector<Options> got = complete(cases, tmp.path(), &registration);
    EXPECT_EQ(registration, "complete -o filenames -F _ovtune ovtune");
    ASSERT_EQ(got.size(), kCommands.size());
    for (size_t i = 0; i < kCommands.size(); i++) {
        SCOPED_TRACE(kCommands[i]);
        const Options help = help_options(kCommands[i] == "generate" ? "" : kCommands[i]);
        EXPECT_EQ(got[i], help) << "bash";
        EXPECT_EQ(fish_options(kCommands[i]), help) << "fish";
        EXPECT_EQ(zsh_options(kCommands[i]), help) << "zsh";
    }
}

struct CompletionCase {
    std::vector<std::string> words;
    Options want;
};

TEST(Docs, CompletionOffersCommandsDirectoriesAndManifests) {
    TempDir tmp;
    fs::create_directory(tmp / "models_a");
    fs::create_directory(tmp / "out.d");
    write_file(tmp / "out_1.json", "{}");
    write_file(tmp / "out_1.wav", "");
    const Options dirs = {"models_a", "out.d"};
    const std::vector<CompletionCase> cases = {
        {{"ovtune", ""}, {"generate", "check", "verify", "serve"}},
        {{"ovtune", "serve", "--data", ""}, dirs},
        {{"ovtune", "ch"}, {"check"}},
        {{"ovtune", "-m", ""}, dirs},
        {{"ovtune", "--models", "=", ""}, dirs},
        {{"ovtune", "generate", "--output-dir", "m"}, {"models_a"}},
        {{"ovtune", "check", ""}, dirs},
        {{"ovtune", "verify", ""}, {"models_a", "out.d", "out_1.json"}},
        {{"ovtune", "verify", "out_1.json", "o"}, {"out.d", "out_1.json"}},
        {{"ovtune", "verify", "--models", ""}, dirs},
        {{"ovtune", "-o", "out_"}, {"out_1.json", "out_1.wav"}},
        {{"ovtune", "--format", "wav"}, {"wav", "wav16", "wav24"}},
        // A value or a prompt word: nothing.
        {{"ovtune", "-s", ""}, {}},
        {{"ovtune", "rain", ""}, {}},
        {{"ovtune", "--", "-"}, {}},
    };
    std::vector<std::vector<std::string>> words;
    for (const CompletionCase &c : cases) words.push_back(c.words);
    std::string registration;
    const std::vector<Options> got = complete(words, tmp.path(), &registration);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        std::string line;
        for (const std::string &w : cases[i].words) line += "[" + w + "]";
        EXPECT_EQ(got[i], cases[i].want) << line;
    }
}

// The formats the table says the tool writes, by name, and their extensions.
Options table_formats(Options *exts) {
    Options names;
    for (const ovcli::Format &f : ovcli::formats()) {
        if (f.unwritable) continue;
        names.insert(f.name);
        exts->insert(f.ext);
    }
    return names;
}

// The words of a list "a b c", a quoted one "(a b c)" or "'a b c'" included.
Options words_of(const std::string &text) {
    Options out;
    std::stringstream ss(text);
    std::string w;
    while (ss >> w) out.insert(w);
    return out;
}

// The bold words of the man page's entry for option (as the source spells
// it, "\\-\\-format"): those of its .B lines and the odd arguments of its .BR
// lines, trailing punctuation cut, options left out.
Options man_bold_words(const std::string &option) {
    Options out;
    bool in_entry = false;
    for (const std::string &line : lines(read_file(OVTUNE_MAN_PAGE))) {
        if (line.rfind(".BI " + option + " ", 0) == 0) {
            in_entry = true;
            continue;
        }
        if (!in_entry) continue;
        if (line.rfind(".TP", 0) == 0) break;
        const bool alternating = line.rfind(".BR ", 0) == 0;
        if (!alternating && line.rfind(".B ", 0) != 0) continue;
        // The arguments, a quoted one whole.
        std::vector<std::string> args;
        std::string arg;
        bool quoted = false, any = false;
        for (char ch : line.substr(line.find(' ') + 1) + " ") {
            if (ch == '"') {
                quoted = !quoted;
                any = true;
            } else if (ch == ' ' && !quoted) {
                if (any || !arg.empty()) args.push_back(arg);
                arg.clear();
                any = false;
            } else {
                arg += ch;
            }
        }
        for (size_t i = 0; i < args.size(); i += alternating ? 2 : 1) {
            std::string w = args[i];
            while (!w.empty() && std::strchr(",.;", w.back())) w.pop_back();
            if (!w.empty() && w[0] != '\\') out.insert(w);
        }
    }
    return out;
}

// Each place that lists the formats lists the table's: the help's lines and
// its extensions, the man page's --format, and each shell's completion of
// --format. A format added to the table fails here until all of them offer it.
TEST(Docs, EveryListOfFormatsIsTheTable) {
    Options exts;
    const Options names = table_formats(&exts);
    ASSERT_FALSE(names.empty());

    const Result help = run({"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    Options help_names, help_exts;
    bool in_block = false;
    for (const std::string &line : lines(help.out)) {
        if (line.rfind("Formats (", 0) == 0) {
            in_block = true;
            const size_t from = line.find("extension: ");
            ASSERT_NE(from, std::string::npos) << line;
            help_exts = words_of(line.substr(from + 11, line.rfind(')') - from - 11));
        } else if (in_block && line.empty()) {
            break;
        } else if (in_block && line.find("(not available") == std::string::npos) {
            help_names.insert(words_of(line).empty() ? "" : *words_of(line.substr(0, 9)).begin());
        }
    }
    EXPECT_EQ(help_names, names) << help.out;
    EXPECT_EQ(help_exts, exts) << help.out;
    EXPECT_EQ(man_bold_words("\\-\\-format"), names) << "the man page";

    TempDir tmp;
    std::string registration;
    const std::vector<Options> bash = complete({{"ovtune", "--format", ""}}, tmp.path(), &registration);
    ASSERT_EQ(bash.size(), 1u);
    EXPECT_EQ(bash[0], names) << "bash";

    const Shell fish = shell("fish --no-config -c " +
                             sh_quote("source " + completion_file("fish") +
                                      "; complete -C \"ovtune --format \""));
    EXPECT_EQ(fish.status, 0);
    Options fish_names;
    for (const std::string &l : lines(fish.out))
        if (!l.empty()) fish_names.insert(l.substr(0, l.find('\t')));
    EXPECT_EQ(fish_names, names) << "fish";

    // The spec "--format=[format]:format:(wav ...)" as _arguments gets it.
    const Shell zsh = shell("zsh -f -c " +
                            sh_quote("_arguments() { print -rl -- \"$@\" }; _files() {}; source " +
                                     completion_file("zsh") +
                                     "; words=(ovtune -); CURRENT=${#words}; _ovtune"));
    EXPECT_EQ(zsh.status, 0);
    Options zsh_names;
    for (const std::string &spec : lines(zsh.out))
        if (spec.rfind("--format", 0) == 0 && spec.find(":(") != std::string::npos)
            zsh_names = words_of(spec.substr(spec.find(":(") + 2, spec.rfind(')') - spec.find(":(") - 2));
    EXPECT_EQ(zsh_names, names) << "zsh: " << zsh.out;
}

}  // namespace
