#include "window_options.h"

#include <utility>

#include "quorvane_version.h"
#include "simulated_driver.h"

namespace qv::app {

namespace {

constexpr const char* kStreamedHelp =
    "Program streams the file in large writes, collecting CONF_DONE and nSTATUS as they come "
    "(faster); without it, each 512-byte block waits for two pin reads.";

struct Option {
    const char* name;
    const char* valueName;  // null: takes no value
    const char* help;
};

}  // namespace

std::string WindowHelpText() {
    const Option options[] = {
        {"simulate[=BENCH]", nullptr, kSimulateHelp},
        {"driver", "PATH", kDriverHelp},
        {"streamed", nullptr, kStreamedHelp},
        {"clock", "MHZ", kClockHelp},
        {"init-clocks", "N", kInitClocksHelp},
        {"part", "NAME", kPartHelp},
        {"family", "NAME", kFamilyHelp},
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

WindowCommandLine ParseWindowCommandLine(const std::vector<std::string>& arguments) {
    WindowCommandLine result;
    auto fail = [&result](const std::string& text) {
        result.outcome = WindowCommandLine::Outcome::Error;
        result.text = text;
        return result;
    };

    int simulateCount = 0, driverCount = 0;
    bool help = false, version = false, streamed = false;
    std::string bench, driverValue, clockValue;
    std::vector<std::string> files;
    bool benchGiven = false, clockGiven = false;
    std::string initClocksValue, partValue, familyValue;
    bool initClocksGiven = false, partGiven = false, familyGiven = false;

    bool optionsEnded = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg[1] != '-') {
            // Short options: -h, -? and -v.
            const std::string letters = arg.substr(1);
            for (const char c : letters) {
                if (c == 'h' || c == '?')
                    help = true;
                else if (c == 'v')
                    version = true;
                else
                    return fail(std::string("Unknown option '") + c + "'.");
            }
            continue;
        }
        const std::size_t eq = arg.find('=');
        const std::string name =
            arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const bool hasValue = eq != std::string::npos;
        const std::string inlineValue = hasValue ? arg.substr(eq + 1) : std::string();
        // The value of an option that needs one: after '=' or the next argument.
        auto value = [&](std::string* out) {
            if (hasValue) {
                *out = inlineValue;
                return true;
            }
            if (i + 1 >= arguments.size())
                return false;
            *out = arguments[++i];
            return true;
        };

        if (name == "simulate") {
            ++simulateCount;
            if (hasValue) {
                bench = inlineValue;
                benchGiven = true;
            }
        } else if (name == "driver") {
            ++driverCount;
            if (!value(&driverValue))
                return fail("Missing value after '--driver'.");
        } else if (name == "clock") {
            clockGiven = true;
            if (!value(&clockValue))
                return fail("Missing value after '--clock'.");
        } else if (name == "init-clocks") {
            initClocksGiven = true;
            if (!value(&initClocksValue))
                return fail("Missing value after '--init-clocks'.");
        } else if (name == "part") {
            partGiven = true;
            if (!value(&partValue))
                return fail("Missing value after '--part'.");
        } else if (name == "family") {
            familyGiven = true;
            if (!value(&familyValue))
                return fail("Missing value after '--family'.");
        } else if (name == "streamed" || name == "help" || name == "version") {
            if (hasValue)
                return fail("Unexpected value after '--" + name + "'.");
            if (name == "streamed")
                streamed = true;
            if (name == "help")
                help = true;
            if (name == "version")
                version = true;
        } else {
            return fail("Unknown option '" + name + "'.");
        }
    }

    if (help) {
        result.outcome = WindowCommandLine::Outcome::ShowHelp;
        result.text = WindowHelpText();
        return result;
    }
    if (version) {
        result.outcome = WindowCommandLine::Outcome::ShowVersion;
        result.text = WindowVersionText();
        return result;
    }
    if (files.size() > 1)
        return fail("Only one file can be given: '" + files[0] + "' and '" + files[1] + "'.");
    if (simulateCount > 0 && driverCount > 0)
        return fail("--simulate and --driver cannot be used together.");
    if (simulateCount > 1 || driverCount > 1)
        return fail("--simulate and --driver may be given once each.");

    WindowStartOptions& options = result.options;
    if (!files.empty())
        options.file = files.front();
    if (streamed)
        options.run.policy = StreamPolicy::Streamed;
    if (clockGiven) {
        // The same check, with the same text, as the command line's.
        const Expected<std::uint32_t> hz = CheckClockValue(clockValue);
        if (!hz)
            return fail(hz.failure().text);
        options.run.dclkHz = *hz;
    }
    // The same checks, with the same texts, as the command line's.
    Expected<RunOptions> run =
        ApplyFpgaOptions(partGiven ? &partValue : nullptr, familyGiven ? &familyValue : nullptr,
                         initClocksGiven ? &initClocksValue : nullptr, options.run);
    if (!run)
        return fail(run.failure().text);
    options.run = std::move(run).value();
    if (simulateCount == 1) {
        options.driver.source = DriverSource::Simulated;
        if (benchGiven) {
            if (const Expected<void> checked = CheckBenchValue(bench); !checked)
                return fail(checked.failure().text);
            options.driver.bench = bench;
        }
    } else if (driverCount == 1) {
        if (const Expected<void> checked = CheckDriverValue(driverValue); !checked)
            return fail(checked.failure().text);
        options.driver = DriverOption(driverValue);
    }
    return result;
}

Expected<LoadedDriver> LoadWindowDriver(const WindowStartOptions& options) {
    Expected<LoadedDriver> loaded = LoadChosenDriver(options.driver);
    if (loaded)
        return loaded;
    const Failure& failure = loaded.failure();
    if (failure.kind == FailureKind::Input)
        return Failure::Input("The bench cannot be used, so no simulated module is attached.\n\n" +
                              failure.text);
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
    if (options.driver.source == DriverSource::Vendor)
        message += "\n\nInstall the driver, or start with --simulate to use the simulated module.";
    return Failure::Driver(message);
}

}  // namespace qv::app
