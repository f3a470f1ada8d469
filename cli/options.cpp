#include "options.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_core.h"
#include "command.h"
#include "front.h"
#include "printable.h"
#include "quorvane_version.h"

namespace qv::cli {
namespace {

constexpr const char* kProgramName = "quorvane-cli";

using app::kExitSuccess;
using app::kExitUsage;
using app::ModuleName;

// Given to --simulate when it has no value (the default bench).
constexpr const char* kDefaultBenchMark = "-";

// Where the common options may stand, said after them in every help.
constexpr const char* kCommonOptionsNote =
    "The options --simulate, --driver, --board, --pins, -q, -v and --json can come\n"
    "before or after the command. --simulate=BENCH takes precedence over the bench\n"
    "named by QUORVANE_SIM_BENCH. -- ends the options: program -- -design.rbf\n";

// What the top-level help adds after the exit codes: how several modules'
// codes make one, and where to read more.
constexpr const char* kSeveralModulesNote =
    "With several modules (or --all), each result line starts with the module's\n"
    "description and the exit code is the worst of theirs.\n"
    "\n"
#if defined(_WIN32)
    // The Windows packages carry the manual in a folder beside the programs.
    "More in the manual, in the folder manual beside the program.\n";
#else
    "More in the manual page quorvane-cli(1) and in the manual,\n"
    "/usr/share/doc/quorvane/manual/.\n";
#endif

// Where --json's fields and the exit codes are told at length.
#if defined(_WIN32)
constexpr const char* kJsonHelp =
    "Write one JSON document on stdout (its fields: manual\\command-line.md)";
constexpr const char* kExitCodesPointer = "Exit codes: see quorvane-cli --help.\n";
#else
constexpr const char* kJsonHelp = "Write one JSON document on stdout (its fields: quorvane-cli(1))";
constexpr const char* kExitCodesPointer =
    "Exit codes: see EXIT STATUS in quorvane-cli(1), or quorvane-cli --help.\n";
#endif

// The exit codes as the top-level help and the manual page list them.
std::string ExitCodeHelp() {
    std::string text = "Exit codes:\n";
    for (const ExitCodeRow& row : ExitCodeTable()) {
        std::string codes;
        for (const int code : row.codes)
            codes += (codes.empty() ? "" : ", ") + std::to_string(code);
        // Several codes stand on a line of their own, the meaning below them
        // at the indentation of every continued line.
        text += "  " + codes + (row.codes.size() > 1 ? "\n     " : "  ") + row.meaning + "\n";
    }
    return text;
}

// Help without the parser's own marks: the default-value mark of --simulate
// in its name, which options exclude which (the refusal says so when it
// matters), and a positional's type ("FILE TEXT REQUIRED").
class HelpFormatter : public CLI::Formatter {
  public:
    std::string make_option_opts(const CLI::Option* opt) const override {
        if (opt->get_positional())
            return {};
        std::string opts = CLI::Formatter::make_option_opts(opt);
        for (const char* mark : {" Excludes:", " Needs:"}) {
            const auto at = opts.find(mark);
            if (at != std::string::npos)
                opts.erase(at);
        }
        // An optional value stands against the name: --simulate[=BENCH].
        if (opts.rfind(" [=", 0) == 0)
            opts.erase(0, 1);
        return opts;
    }
    std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
        std::string name = CLI::Formatter::make_option_name(opt, is_positional);
        const std::string mark = std::string("{") + kDefaultBenchMark + "}";
        const auto at = name.find(mark);
        if (at != std::string::npos)
            name.erase(at, mark.size());
        return name;
    }
};

// A value the person gave, quoted in a message: escaped, and cut to its
// first 60 characters.
std::string Given(const std::string& text) {
    return app::PrintableStart(text);
}

// The commands' names, as --help lists them: "list, program, reset and info".
std::string CommandNames(const std::vector<std::unique_ptr<Command>>& commands) {
    std::string names;
    for (std::size_t i = 0; i < commands.size(); ++i)
        names += (i == 0                     ? ""
                  : i + 1 == commands.size() ? " and "
                                             : ", ") +
                 std::string(commands[i]->name());
    return names;
}

// What the parser refused, said: a misspelt command, an argument that looks
// like an option and is none (most likely a file whose name starts with
// "-"), or the parser's own message. The exit code.
int ParseFailure(const CLI::App& app, const CLI::ParseError& e,
                 const std::vector<std::unique_ptr<Command>>& commands, const Command* command,
                 Console& console) {
    // A misspelt command is otherwise only "a subcommand is required".
    const std::vector<std::string> rest = app.remaining();
    if (app.get_subcommands().empty() && !rest.empty() && rest.front().rfind("-", 0) != 0) {
        console.Error("unknown command \"" + rest.front() + "\" (the commands are " +
                      CommandNames(commands) + ")");
        return kExitUsage;
    }
    for (const std::string& r : rest) {
        if (r.size() > 1 && r[0] == '-' && r != "--") {
            console.Error("unknown option \"" + Given(r) + "\"" +
                          (command && command->takesFile()
                               ? "; a file whose name starts with \"-\" goes after --: " +
                                     std::string(command->name()) + " -- " + Given(r)
                               : std::string()));
            console.Error("run with --help for more information");
            return kExitUsage;
        }
    }
    console.Error(e.what());
    console.Error("run with --help for more information");
    return kExitUsage;
}

}  // namespace

const std::vector<ExitCodeRow>& ExitCodeTable() {
    static const std::vector<ExitCodeRow> table = {
        {{app::kExitSuccess},
         "success (info: the file looks like a raw bitstream; status: the FPGA's\n"
         "     state was read, whatever it is)"},
        {{app::kExitRunFailed},
         "the FPGA did not configure (program) or is not configured (reset);\n"
         "     info: the file does not look like a raw bitstream"},
        {{kExitUsage},
         "usage or input error: bad option, an option given twice, a file or bench\n"
         "     that is missing, unreadable, empty or not a regular file, several\n"
         "     modules attached and no choice, -p with a driver that knows no ports,\n"
         "     a DCLK rate the chip cannot make, a file changed while it was sent, a\n"
         "     standard output that could not be written, a --board or --pins the\n"
         "     program cannot use, reset on a board without USER_RESET"},
        {{app::kExitNoModule},
         "no usable module or driver: driver library missing, no module attached,\n"
         "     module (or port) not found, a channel without an MPSSE engine named,\n"
         "     driver failures during the run, engine not answering, a thread or\n"
         "     memory the system refused a run; --all: an attached module left out"},
#if defined(_WIN32)
        // Windows has no SIGHUP or SIGQUIT, and nothing there sends SIGTERM.
        {{128 + 2},
         "interrupted (Ctrl-C): the run stopped and the\n"
#else
        {{128 + 1, 128 + 2, 128 + 3, 128 + 15},
         "interrupted (SIGHUP, Ctrl-C, SIGQUIT, SIGTERM): the run stopped and the\n"
#endif
         "     module was closed; the FPGA is not configured (or, when the run had not\n"
         "     yet pulsed nCONFIG, as it was). A run that had seen CONF_DONE high\n"
         "     finishes and exits 0."},
    };
    return table;
}

Parsed::Parsed() = default;
Parsed::~Parsed() = default;

int Parse(int argc, char** argv, Parsed* parsed, Console& console) {
    Options& options = parsed->options;
    CLI::App app{
        "Loads a raw configuration bitstream (.rbf) into the FPGA of a USB module, pulses\n"
        "the reset line of the configured design, says whether the FPGA is configured,\n"
        "or lists the attached modules.",
        kProgramName};
    const auto formatter = std::make_shared<HelpFormatter>();
    formatter->column_width(32);
    app.formatter(formatter);
    app.footer(std::string(kCommonOptionsNote) + "\n" + ExitCodeHelp() + kSeveralModulesNote);
    app.set_version_flag("--version", std::string(kProgramName) + " " + QUORVANE_VERSION,
                         "Print the version and exit");
    app.require_subcommand(1);
    // The common options are accepted before and after the command's name.
    app.fallthrough();

    std::string simulateValue;
    CLI::Option* simulate = app.add_flag(std::string("--simulate{") + kDefaultBenchMark + "}",
                                         simulateValue, app::kSimulateHelp)
                                ->type_name("[=BENCH]");
    CLI::Option* driverOption = app.add_option("--driver", options.driver, app::DriverOptionHelp())
                                    ->type_name("DRIVER")
                                    ->excludes(simulate);
    std::string boardValue, pinsText;
    CLI::Option* boardOption =
        app.add_option("--board", boardValue, app::kBoardHelp)->type_name("BOARD");
    CLI::Option* pinsOption = app.add_option("--pins", pinsText, app::kPinsHelp)->type_name("PINS");
    CLI::Option* quiet =
        app.add_flag("-q,--quiet", options.quiet, "Print errors only (and the list)");
    CLI::Option* verbose =
        app.add_flag("-v,--verbose", options.verbose, "Say which driver is in use");
    CLI::Option* json = app.add_flag("--json", options.json, kJsonHelp);
    // Given twice, a value is counted, not refused, by the parser (the
    // message is ours).
    for (CLI::Option* o : {driverOption, boardOption, pinsOption})
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // Each command adds its own options.
    std::vector<std::unique_ptr<Command>> commands = MakeCommands();
    std::vector<CLI::App*> subcommands;
    for (const std::unique_ptr<Command>& command : commands) {
        CLI::App* sub = app.add_subcommand(command->name(), command->description());
        command->AddOptions(*sub);
        subcommands.push_back(sub);
    }
    // Each command's help lists the common options after its own, from the
    // same options, and leaves the exit codes to the top-level help and the
    // manual page.
    std::string common = "Common options:\n";
    for (const CLI::Option* o : app.get_options()) {
        if (o->get_name() == "--help" || o->get_name() == "--version")
            continue;
        common += formatter->make_option(o, false);
    }
    common += "\n" + std::string(kCommonOptionsNote) + "\n" + kExitCodesPointer;
    for (CLI::App* sub : subcommands) sub->footer(common);
    auto parsedCommand = [&]() -> std::size_t {
        for (std::size_t i = 0; i < subcommands.size(); ++i)
            if (subcommands[i]->parsed())
                return i;
        return subcommands.size();
    };

#if defined(_WIN32)
    // "/?" asks for the help, as Windows' own programs take it (a file name
    // cannot hold a "?" there).
    std::vector<char*> words(argv, argv + argc);
    static char kHelpWord[] = "--help";
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (std::string(words[i]) == "--")
            break;
        if (std::string(words[i]) == "/?")
            words[i] = kHelpWord;
    }
    argv = words.data();
#endif
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, console.out(), console.err());
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e, console.out(), console.err());
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e, console.out(), console.err());
    } catch (const CLI::ParseError& e) {
        const std::size_t at = parsedCommand();
        return ParseFailure(app, e, commands, at < commands.size() ? commands[at].get() : nullptr,
                            console);
    }
    parsed->command = std::move(commands[parsedCommand()]);
    Command& command = *parsed->command;
    // From here on every outcome is a document of its own with --json; the
    // command's fields are there from the start, whatever stops it.
    if (json->count() > 0) {
        parsed->json = std::make_unique<JsonReport>(command.name());
        console.SetJson(parsed->json.get());
        command.StartJson(parsed->json->doc());
    }

    // Every option but -d, -s and -p of program is given once: a second
    // value would otherwise silently replace the first.
    if (const int code = GivenOnce({{simulate, "--simulate"},
                                    {driverOption, "--driver"},
                                    {boardOption, "--board"},
                                    {pinsOption, "--pins"},
                                    {quiet, "--quiet"},
                                    {verbose, "--verbose"},
                                    {json, "--json"}},
                                   console);
        code >= 0)
        return code;

    options.simulate = simulate->count() > 0;
    if (options.simulate && simulateValue != kDefaultBenchMark) {
        // The same checks, with the same texts, as the window's start options.
        if (const Expected<void> bench = app::CheckBenchValue(simulateValue); !bench)
            return UsageError(console, bench.failure().text);
        options.bench = simulateValue;
    }
    options.driverGiven = driverOption->count() > 0;
    if (options.driverGiven) {
        if (const Expected<void> value = app::CheckDriverValue(options.driver); !value)
            return UsageError(console, value.failure().text);
    }
    // The board, read and checked before any driver is loaded.
    Expected<Board> board = app::BoardFromOptions(boardOption->count() > 0 ? &boardValue : nullptr,
                                                  pinsOption->count() > 0 ? &pinsText : nullptr);
    if (!board)
        return UsageError(console, board.failure().text);
    options.board = std::move(board).value();
    return command.Check(options, console);
}

}  // namespace qv::cli
