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

constexpr const char* kExitCodeHelp =
    "The options --simulate, --driver, -q, -v and --json can come before or after\n"
    "the command. --json writes one JSON document on stdout (see the README).\n"
    "--simulate=BENCH takes precedence over the bench named by QUORVANE_SIM_BENCH.\n"
    "\n"
    "Exit codes:\n"
    "  0  success (info: the file looks like a raw bitstream)\n"
    "  1  the FPGA did not configure (program) or is not configured (reset);\n"
    "     info: the file does not look like a raw bitstream\n"
    "  2  usage or input error: bad option, missing or unreadable file or bench,\n"
    "     empty file name or description, several modules attached and no -d,\n"
    "     -p with a driver that knows no ports, a DCLK rate the chip cannot make,\n"
    "     an option given twice, a standard output that could not be written\n"
    "  3  no usable module or driver: driver library missing, no module attached,\n"
    "     module (or port) not found, a channel without an MPSSE engine named, driver\n"
    "     failures during the run, engine not answering, a thread or memory the\n"
    "     system refused a run;\n"
    "     --all: an attached module that was left out\n"
#if defined(_WIN32)
    // Windows has no SIGHUP or SIGQUIT, and nothing there sends SIGTERM.
    "  130  interrupted (Ctrl-C): the run\n"
#else
    "  129, 130, 131, 143  interrupted (SIGHUP, Ctrl-C, SIGQUIT, SIGTERM): the run\n"
#endif
    "     stopped and the module was closed; the FPGA is not configured (or, when\n"
    "     the run had not yet pulsed nCONFIG, as it was). A run that had seen\n"
    "     CONF_DONE high finishes and exits 0.\n"
    "With several modules (or --all), each result line starts with the module's\n"
    "description and the exit code is the worst of theirs.\n"
    "-- ends the options: program -- -design.rbf\n";

// Help without the default-value mark of --simulate in its name.
class HelpFormatter : public CLI::Formatter {
  public:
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

Parsed::Parsed() = default;
Parsed::~Parsed() = default;

int Parse(int argc, char** argv, Parsed* parsed, Console& console) {
    Options& options = parsed->options;
    CLI::App app{
        "Loads a raw configuration bitstream (.rbf) into the FPGA of a USB module, pulses\n"
        "the reset line of the configured design, or lists the attached modules.",
        kProgramName};
    app.formatter(std::make_shared<HelpFormatter>());
    app.get_formatter()->column_width(32);
    app.footer(kExitCodeHelp);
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
    CLI::Option* quiet =
        app.add_flag("-q,--quiet", options.quiet, "Print errors only (and the list)");
    CLI::Option* verbose =
        app.add_flag("-v,--verbose", options.verbose, "Say which driver is in use");
    CLI::Option* json =
        app.add_flag("--json", options.json, "Write one JSON document on stdout (see the README)");
    // Given twice, a value is counted, not refused, by the parser (the
    // message is ours).
    driverOption->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // Each command adds its own options.
    std::vector<std::unique_ptr<Command>> commands = MakeCommands();
    std::vector<CLI::App*> subcommands;
    for (const std::unique_ptr<Command>& command : commands) {
        CLI::App* sub = app.add_subcommand(command->name(), command->description());
        command->AddOptions(*sub);
        subcommands.push_back(sub);
    }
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
    return command.Check(options, console);
}

}  // namespace qv::cli
