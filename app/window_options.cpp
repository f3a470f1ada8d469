/*
 * Turns the window program's arguments into start options, a help or version text, or an error,
 * and loads the driver those options name. ParseWindowCommandLine works in two passes:
 * ScanArguments only collects what was given, and StartOptionsOf then checks the values and how
 * they combine. GivenArguments carries the result from one pass to the other. Between the two,
 * help and version return early, so they work even beside a bad value. LoadWindowDriver runs
 * later, on the finished options, and rewords a failure for the window.
 */
#include "window_options.h"

#include <optional>

#include <utility>

#include "app_core.h"
#include "quorvane_version.h"
#include "simulated_driver.h"

namespace qv::app {

RunOptions WindowRunDefaults() {
    // Sets only the policy; the other fields keep the defaults of RunOptions.
    RunOptions run;
    run.policy = StreamPolicy::Streamed;
    return run;
}

namespace {

constexpr const char* kStreamedHelp =
    "Program streams the file in large writes, collecting CONF_DONE and nSTATUS as they come "
    "(the default).";
constexpr const char* kExactHelp =
    "Program sends the file one 512-byte block at a time, each followed by two pin reads "
    "(the exact run; slower). The window's menu switches between the two runs as well.";

struct Option {
    const char* name;
    const char* valueName;  // null: takes no value
    std::string help;
};

}  // namespace

std::string WindowHelpText() {
    // The order here is the order in the help. ScanArguments compares names on its own and doesn't
    // read this table, so a new option has to be added in both places. BENCH is part of the name
    // because that value is optional and is taken only after '=', while a `valueName` is printed
    // after a space.
    const Option options[] = {
        {"simulate[=BENCH]", nullptr, kSimulateHelp},
        {"driver", "DRIVER", DriverOptionHelp()},
        {"streamed", nullptr, kStreamedHelp},
        {"exact", nullptr, kExactHelp},
        {"clock", "MHZ", kClockHelp},
        {"init-clocks", "N", kInitClocksHelp},
        {"part", "NAME", kPartHelp},
        {"family", "NAME", kFamilyHelp},
        {"board", "BOARD", kBoardHelp},
        {"pins", "PINS", kPinsHelp},
        {"help", nullptr, "Shows this help."},
        {"version", nullptr, "Shows the version."},
    };
    std::string text =
        "Usage: quorvane [options] [FILE]\n"
        "Loads a raw FPGA configuration bitstream (.rbf) into the FPGA on a USB module.\n"
        "The window starts with FILE, when given, in its file box.\n"
        "\nOptions:\n";
    for (const Option& o : options) {
        text += std::string("  --") + o.name;
        if (o.valueName)
            text += std::string(" ") + o.valueName;
        text += std::string("\n      ") + o.help + "\n";
    }
    return text;
}

std::string WindowVersionText() {
    return std::string("quorvane ") + QUORVANE_VERSION + "\n";
}

namespace {

// What the command line gave, before any value is checked.
struct GivenArguments {
    int simulate = 0, driver = 0;  // times given
    bool help = false, version = false, streamed = false, exact = false;
    // Empty optional means not given, which differs from a value given as empty text, as in
    // --clock=.
    std::optional<std::string> bench;  // --simulate=BENCH
    std::string driverValue;
    std::optional<std::string> clock, initClocks, part, family, board, pins;
    std::vector<std::string> files;
    // How often each option that is given once was given, in the order of
    // their first appearance ("--clock", 2).
    std::vector<std::pair<std::string, std::size_t>> times;

    // A linear search through a vector keeps the order of first appearance, so StartOptionsOf
    // reports the repeated option that came first.
    void Count(const std::string& name) {
        for (auto& [option, n] : times)
            if (option == name) {
                ++n;
                return;
            }
        times.emplace_back(name, 1);
    }
};

// Reads the arguments: options as --name VALUE or --name=VALUE, "--" ending
// them, -h, -? and -v, the rest files. A wrong option, a missing or
// unexpected value fails with one line of text.
Expected<GivenArguments> ScanArguments(const std::vector<std::string>& arguments) {
    GivenArguments given;
    bool optionsEnded = false;
    // Starts at 1 because element 0 is the program's name.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
#if defined(_WIN32)
        // "/?" asks for the help, as Windows' own programs take it.
        if (!optionsEnded && arg == "/?") {
            given.help = true;
            continue;
        }
#endif
        // The length test comes first, so neither arg[0] nor arg[1] below is read past the end. An
        // empty argument and a lone "-" therefore count as files.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            given.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            // From here on everything is a file, a second "--" included, which makes file names
            // that begin with '-' possible.
            optionsEnded = true;
            continue;
        }
        if (arg[1] != '-') {
            // Short options: -h, -? and -v.
            for (const char c : arg.substr(1)) {
                // Letters can be combined: -hv sets both flags.
                if (c == 'h' || c == '?')
                    given.help = true;
                else if (c == 'v')
                    given.version = true;
                else
                    return Failure::Usage(std::string("Unknown option '") + c + "'.");
            }
            continue;
        }
        // Splits at the first '=', so a value may contain more of them. In "--clock=6" the sign is
        // at 7, and 7 - 2 = 5 characters from position 2 give "clock".
        const std::size_t eq = arg.find('=');
        const std::string name =
            arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const bool hasValue = eq != std::string::npos;
        const std::string inlineValue = hasValue ? arg.substr(eq + 1) : std::string();
        // The value of an option that needs one: after '=' or the next argument.
        auto value = [&](std::string* out) -> Expected<void> {
            // An inline value is used even when it is empty; the next argument is not taken in its
            // place.
            if (hasValue) {
                *out = inlineValue;
                return Success();
            }
            // Moving on `i`, which is captured by reference, makes the outer loop skip the value.
            // The next argument is taken whatever it looks like, so in "--clock --exact" the value
            // is "--exact".
            if (i + 1 >= arguments.size())
                return Failure::Usage("Missing value after '--" + name + "'.");
            *out = arguments[++i];
            return Success();
        };
        // Fills the optional only when a value was found, and passes the failure on through
        // `taken`, which is tested once after the chain of names.
        auto optional = [&](std::optional<std::string>* out) {
            std::string text;
            Expected<void> got = value(&text);
            if (got)
                *out = text;
            return got;
        };
        Expected<void> taken = Success();
        // A second value would silently replace the first: every option but
        // --help and --version is given once.
        if (name != "help" && name != "version")
            given.Count("--" + name);
        if (name == "simulate") {
            // Never takes the next argument: in "--simulate x", x is a file. Only --simulate=x
            // names a bench.
            ++given.simulate;
            if (hasValue)
                given.bench = inlineValue;
        } else if (name == "driver") {
            ++given.driver;
            taken = value(&given.driverValue);
        } else if (name == "clock") {
            taken = optional(&given.clock);
        } else if (name == "init-clocks") {
            taken = optional(&given.initClocks);
        } else if (name == "part") {
            taken = optional(&given.part);
        } else if (name == "family") {
            taken = optional(&given.family);
        } else if (name == "board") {
            taken = optional(&given.board);
        } else if (name == "pins") {
            taken = optional(&given.pins);
        } else if (name == "streamed" || name == "exact" || name == "help" || name == "version") {
            if (hasValue)
                return Failure::Usage("Unexpected value after '--" + name + "'.");
            // Each flag is or-ed with its old value, because this branch serves four options and
            // must not clear one that an earlier argument set.
            given.streamed = given.streamed || name == "streamed";
            given.exact = given.exact || name == "exact";
            given.help = given.help || name == "help";
            given.version = given.version || name == "version";
        } else {
            return Failure::Usage("Unknown option '" + name + "'.");
        }
        if (!taken)
            return taken.failure();
    }
    return given;
}

// The start options the given values make, checked with the command line's
// checks and texts.
Expected<WindowStartOptions> StartOptionsOf(const GivenArguments& given) {
    // The checks run in a fixed order and stop at the first failure, so the person sees one
    // message at a time. Conflicts between options come before the values are looked at.
    if (given.files.size() > 1)
        return Failure::Usage("Only one file can be given: '" + given.files[0] + "' and '" +
                              given.files[1] + "'.");
    for (const auto& [option, n] : given.times)
        if (n > 1)
            return Failure::Usage(GivenMoreThanOnce(option, n));
    if (given.simulate > 0 && given.driver > 0)
        return Failure::Usage("--simulate and --driver cannot be used together.");

    if (given.streamed && given.exact)
        return Failure::Usage("--exact and --streamed cannot be used together.");

    WindowStartOptions options;
    if (!given.files.empty())
        options.file = given.files.front();
    // --streamed changes nothing here: the policy stays as WindowStartOptions sets it unless
    // --exact is given.
    if (given.exact)
        options.run.policy = StreamPolicy::Exact;
    if (given.clock) {
        const Expected<std::uint32_t> hz = CheckClockValue(*given.clock);
        if (!hz)
            return hz.failure();
        // Must be stored before ApplyFpgaOptions, which receives `options.run` and whose result
        // replaces the whole of it. The board is set after that replacement.
        options.run.dclkHz = *hz;
    }
    // Hands an option on as a pointer, with null for one not given. The pointers lead into
    // `given`, which outlives these calls.
    auto given_ = [](const std::optional<std::string>& v) { return v ? &*v : nullptr; };
    Expected<RunOptions> run = ApplyFpgaOptions(given_(given.part), given_(given.family),
                                                given_(given.initClocks), options.run);
    if (!run)
        return run.failure();
    options.run = std::move(run).value();
    Expected<Board> board = BoardFromOptions(given_(given.board), given_(given.pins));
    if (!board)
        return board.failure();
    options.run.board = std::move(board).value();
    // Repeats and the pair --simulate with --driver were refused above, so each count is 0 or 1
    // and at most one branch applies. With neither, `options.driver` keeps its defaults.
    if (given.simulate == 1) {
        options.driver.source = DriverSource::Simulated;
        // --simulate without a bench leaves `bench` at its default and skips the check.
        if (given.bench) {
            if (const Expected<void> checked = CheckBenchValue(*given.bench); !checked)
                return checked.failure();
            options.driver.bench = *given.bench;
        }
    } else if (given.driver == 1) {
        if (const Expected<void> checked = CheckDriverValue(given.driverValue); !checked)
            return checked.failure();
        options.driver = DriverOption(given.driverValue);
    }
    return options;
}

}  // namespace

WindowCommandLine ParseWindowCommandLine(const std::vector<std::string>& arguments) {
    WindowCommandLine result;
    // Captures `result` by reference and returns a copy of it, so each error path is a single
    // return.
    auto fail = [&result](const Failure& failure) {
        result.outcome = WindowCommandLine::Outcome::Error;
        result.text = failure.text;
        return result;
    };
    const Expected<GivenArguments> given = ScanArguments(arguments);
    if (!given)
        return fail(given.failure());
    // Help wins over version when both are given. A scanning error comes before both: --help with
    // an unknown option is reported as that error.
    if (given->help) {
        result.outcome = WindowCommandLine::Outcome::ShowHelp;
        result.text = WindowHelpText();
        return result;
    }
    if (given->version) {
        result.outcome = WindowCommandLine::Outcome::ShowVersion;
        result.text = WindowVersionText();
        return result;
    }
    Expected<WindowStartOptions> options = StartOptionsOf(*given);
    if (!options)
        return fail(options.failure());
    // `outcome` is not touched on this path, so its default stands for a normal start.
    result.options = std::move(*options);
    return result;
}

Expected<LoadedDriver> LoadWindowDriver(const WindowStartOptions& options) {
    Expected<LoadedDriver> loaded = LoadChosenDriver(options.driver);
    if (loaded)
        return loaded;
    // A reference into `loaded`, which has to stay alive until the messages below are built.
    const Failure& failure = loaded.failure();
    // An input failure is put down to the bench file, not to a library, so it gets its own wording
    // and stays an input failure.
    if (failure.kind == FailureKind::Input)
        return Failure::Input("The bench cannot be used, so no simulated module is attached.\n\n" +
                              failure.text);
    // The path from the options serves only when none of the three sources below applies; each of
    // those has its own library name.
    std::string library = options.driver.path;
    if (options.driver.source == DriverSource::Vendor)
        library = DefaultDriverLibraryName();
    if (options.driver.source == DriverSource::Usb)
        library = kUsbDriverName;
    if (options.driver.source == DriverSource::Simulated)
        library = sim::SimulatedDriverPath();
    std::string message = "The driver library " + library +
                          " could not be loaded, so no module can be listed or programmed.\n\n" +
                          failure.text;
    // Only the vendor's driver is something the person can install, so the other sources don't get
    // this advice.
    if (options.driver.source == DriverSource::Vendor)
        message += "\n\nInstall the driver, or start with --simulate to use the simulated module.";
    return Failure::Driver(message);
}

}  // namespace qv::app
