#include "options.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_core.h"
#include "input_checks.h"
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

constexpr const char* kDeviceHelp = "The module's description (needed when several are attached)";
constexpr const char* kProgramDeviceHelp =
    "The module's description (needed when several are attached);\n"
    "repeat it to configure several modules at once";

constexpr const char* kExitCodeHelp =
    "The options --simulate, --driver, -q and --json can come before or after the\n"
    "command. --json writes one JSON document on stdout (see the README).\n"
    "--simulate=BENCH takes precedence over the bench named by QUORVANE_SIM_BENCH.\n"
    "\n"
    "Exit codes:\n"
    "  0  success (info: the file looks like a raw bitstream)\n"
    "  1  the FPGA did not configure (program) or is not configured (reset);\n"
    "     info: the file does not look like a raw bitstream\n"
    "  2  usage or input error: bad option, missing or unreadable file or bench,\n"
    "     empty file name or description, several modules attached and no -d,\n"
    "     -p with a driver that knows no ports, a DCLK rate the chip cannot make\n"
    "  3  no usable module or driver: driver library missing, no module attached,\n"
    "     module (or port) not found, a channel without an MPSSE engine named, driver\n"
    "     failures during the run, engine not answering;\n"
    "     --all: an attached module that was left out\n"
    "  129, 130, 131, 143  interrupted (SIGHUP, Ctrl-C, SIGQUIT, SIGTERM): the run\n"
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

// Checks made before the driver is loaded and the module is touched.
int CheckInputs(const Options& options, bool programming, Console& console) {
    for (const ModuleName& m : options.modules) {
        if (m.text.empty()) {
            console.NoteFailure("usage");
            console.Error(std::string(app::kDeviceNameNotValid) + ": the " +
                          (m.byPort     ? "USB port given with -p"
                           : m.bySerial ? "serial number given with -s"
                                        : "description given with -d") +
                          " is empty");
            return kExitUsage;
        }
    }
    for (std::size_t i = 0; i < options.modules.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (options.modules[i].text == options.modules[j].text &&
                options.modules[i].bySerial == options.modules[j].bySerial &&
                options.modules[i].byPort == options.modules[j].byPort) {
                console.NoteFailure("usage");
                console.Error("the module " + app::ModuleLabel(options.modules[i]) +
                              " is named twice; name it once");
                return kExitUsage;
            }
        }
    }
    if (programming) {
        if (options.file.empty()) {
            console.NoteFailure("bad_file");
            console.Error(app::Trimmed(kOutcomeNoFile) + ": the file name is empty");
            return kExitUsage;
        }
        // Only a regular file of at least one byte; looked at without
        // opening it, so a FIFO can neither hang the program nor lose data.
        if (const Expected<void> usable = app::CheckFileToSend(options.file); !usable) {
            console.NoteFailure("bad_file");
            console.Error(usable.failure().text);
            return kExitUsage;
        }
    }
    return kExitSuccess;
}

const char* CommandName(Command c) {
    switch (c) {
        case Command::List:
            return "list";
        case Command::Program:
            return "program";
        case Command::Reset:
            return "reset";
        case Command::Info:
            return "info";
    }
    return "list";
}

}  // namespace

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
    CLI::Option* driverOption = app.add_option("--driver", options.driver, app::kDriverHelp)
                                    ->type_name("PATH")
                                    ->excludes(simulate);
    CLI::Option* quiet =
        app.add_flag("-q,--quiet", options.quiet, "Print errors only (and the list)");
    CLI::Option* verbose =
        app.add_flag("-v,--verbose", options.verbose, "Say which driver is in use");
    CLI::Option* json =
        app.add_flag("--json", options.json, "Write one JSON document on stdout (see the README)");

    CLI::App* list = app.add_subcommand("list", "Print the attached modules, one a line");
    CLI::App* program = app.add_subcommand("program", "Load FILE into the module's FPGA");
    CLI::App* reset = app.add_subcommand("reset", "Pulse the reset line of the configured design");
    CLI::App* info = app.add_subcommand(
        "info", "Say what FILE looks like: a raw bitstream (and for which parts) or not");
    std::string infoFile;
    info->add_option("FILE", infoFile, "The file to look at")->required();
    std::vector<std::string> programDescriptions, programSerials;
    CLI::Option* programDevice =
        program->add_option("-d,--device", programDescriptions, kProgramDeviceHelp);
    programDevice->type_name("DESCRIPTION");
    CLI::Option* programSerial =
        program->add_option("-s,--serial", programSerials,
                            "The module's serial number (for modules that share a\n"
                            "description); repeat it for several modules");
    programSerial->type_name("SERIAL");
    std::vector<std::string> programPorts;
    CLI::Option* programPort =
        program->add_option("-p,--port", programPorts,
                            "The USB port path the module is plugged into (as list\n"
                            "shows it, e.g. 1-1.2:A); repeat it for several modules");
    programPort->type_name("PATH");
    CLI::Option* all =
        program->add_flag("--all", options.all, "Configure every attached module, all at once");
    all->excludes(programDevice)->excludes(programSerial)->excludes(programPort);
    CLI::Option* exact =
        program->add_flag("--exact", options.exact,
                          "One write per 512-byte block, each followed by two pin reads waited\n"
                          "for (slower; the default streams the file)");
    std::string clockText;
    CLI::Option* clock = program->add_option("--clock", clockText, app::kClockHelp);
    clock->type_name("MHZ");
    std::string initClocksText, partText, familyText;
    CLI::Option* initClocks =
        program->add_option("--init-clocks", initClocksText, app::kInitClocksHelp);
    initClocks->type_name("N");
    CLI::Option* part = program->add_option("--part", partText, app::kPartHelp);
    part->type_name("NAME");
    CLI::Option* family = program->add_option("--family", familyText, app::kFamilyHelp);
    family->type_name("NAME");
    program->add_option("FILE", options.file, "The configuration file (.rbf)")->required();
    // Options of one value are counted, not refused, by the parser when
    // given twice (see `once` below: the message is ours).
    for (CLI::Option* o : {driverOption, clock})
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string resetDeviceName, resetSerial;
    CLI::Option* resetDevice = reset->add_option("-d,--device", resetDeviceName, kDeviceHelp);
    resetDevice->type_name("DESCRIPTION");
    CLI::Option* resetSerialOption =
        reset->add_option("-s,--serial", resetSerial, "The module's serial number");
    resetSerialOption->type_name("SERIAL")->excludes(resetDevice);
    std::string resetPort;
    CLI::Option* resetPortOption =
        reset->add_option("-p,--port", resetPort, "The USB port path the module is plugged into");
    resetPortOption->type_name("PATH")->excludes(resetDevice)->excludes(resetSerialOption);
    for (CLI::Option* o : {resetDevice, resetSerialOption, resetPortOption})
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, console.out(), console.err());
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e, console.out(), console.err());
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e, console.out(), console.err());
    } catch (const CLI::ParseError& e) {
        // A misspelt command is otherwise only "a subcommand is required".
        const std::vector<std::string> rest = app.remaining();
        if (app.get_subcommands().empty() && !rest.empty() && rest.front().rfind("-", 0) != 0) {
            console.Error("unknown command \"" + rest.front() +
                          "\" (the commands are list, program, reset and info)");
            return kExitUsage;
        }
        // An argument that looks like an option and is none: most likely a
        // file whose name starts with "-".
        for (const std::string& r : rest) {
            if (r.size() > 1 && r[0] == '-' && r != "--") {
                console.Error("unknown option \"" + Given(r) + "\"" +
                              (program->parsed()
                                   ? "; a file whose name starts with \"-\" goes after "
                                     "--: program -- " +
                                         Given(r)
                                   : std::string()));
                console.Error("run with --help for more information");
                return kExitUsage;
            }
        }
        console.Error(e.what());
        console.Error("run with --help for more information");
        return kExitUsage;
    }
    if (list->parsed())
        parsed->command = Command::List;
    if (program->parsed())
        parsed->command = Command::Program;
    if (reset->parsed())
        parsed->command = Command::Reset;
    if (info->parsed())
        parsed->command = Command::Info;
    parsed->infoFile = infoFile;
    // From here on every outcome is a document of its own with --json.
    if (json->count() > 0) {
        parsed->json = std::make_unique<JsonReport>(CommandName(parsed->command));
        console.SetJson(parsed->json.get());
        // The command's fields are there from the start, whatever stops it.
        Json& doc = parsed->json->doc();
        switch (parsed->command) {
            case Command::List:
                doc["count"] = nullptr;
                doc["ports_known"] = false;
                doc["modules"] = Json::array();
                doc["left_out"] = Json::array();
                break;
            case Command::Program:
                doc["file"] = options.file;
                doc["modules"] = Json::array();
                break;
            case Command::Reset:
                doc["modules"] = Json::array();
                break;
            case Command::Info:
                doc["file"] = infoFile;
                break;
        }
    }

    // Every option but -d and -s of program is given once: a second value
    // would otherwise silently replace the first.
    const std::vector<std::pair<const CLI::Option*, const char*>> once = {
        {simulate, "--simulate"},
        {driverOption, "--driver"},
        {quiet, "--quiet"},
        {verbose, "--verbose"},
        {all, "--all"},
        {exact, "--exact"},
        {clock, "--clock"},
        {resetDevice, "-d"},
        {resetSerialOption, "-s"},
        {json, "--json"},
        {resetPortOption, "-p"}};
    for (const auto& [option, name] : once) {
        if (option->count() > 1) {
            console.NoteFailure("usage");
            const std::size_t n = option->count();
            console.Error(std::string(name) + " is given " +
                          (n == 2 ? std::string("twice") : std::to_string(n) + " times") +
                          "; give it once");
            return kExitUsage;
        }
    }

    options.simulate = simulate->count() > 0;
    if (options.simulate && simulateValue != kDefaultBenchMark) {
        // The same checks, with the same texts, as the window's start options.
        if (const Expected<void> checked = app::CheckBenchValue(simulateValue); !checked) {
            console.NoteFailure("usage");
            console.Error(checked.failure().text);
            return kExitUsage;
        }
        options.bench = simulateValue;
    }
    options.driverGiven = driverOption->count() > 0;
    if (options.driverGiven) {
        if (const Expected<void> checked = app::CheckDriverValue(options.driver); !checked) {
            console.NoteFailure("usage");
            console.Error(checked.failure().text);
            return kExitUsage;
        }
    }
    if (clock->count() > 0) {
        const Expected<app::ClockRequest> request = app::CheckClockRequest(clockText);
        if (!request) {
            console.NoteFailure("usage");
            console.Error(request.failure().text);
            return kExitUsage;
        }
        options.clock = *request;
    }
    Expected<RunOptions> fpga = app::ApplyFpgaOptions(
        part->count() > 0 ? &partText : nullptr, family->count() > 0 ? &familyText : nullptr,
        initClocks->count() > 0 ? &initClocksText : nullptr, options.fpga);
    if (!fpga) {
        console.NoteFailure("usage");
        console.Error(fpga.failure().text);
        return kExitUsage;
    }
    options.fpga = std::move(fpga).value();
    for (const std::string& d : programDescriptions) options.modules.push_back({d, false});
    for (const std::string& sn : programSerials) options.modules.push_back({sn, true});
    for (const std::string& port : programPorts) options.modules.push_back({port, false, true});
    if (resetDevice->count() > 0)
        options.modules.push_back({resetDeviceName, false});
    if (resetSerialOption->count() > 0)
        options.modules.push_back({resetSerial, true});
    if (resetPortOption->count() > 0)
        options.modules.push_back({resetPort, false, true});
    if (parsed->command != Command::Info)
        if (const int code = CheckInputs(options, parsed->command == Command::Program, console);
            code != kExitSuccess)
            return code;
    return -1;
}

}  // namespace qv::cli
