// Runs the command line in this process (qv::cli::Run with an Invocation)
// against the in-process simulated module, with its two streams captured, and
// checks its texts and exit codes: listing, the choice of modules, the runs'
// outcomes and exit codes, progress, info and usage errors. What needs a
// process of its own (signals, terminals, pipes, the environment read at
// start, loading driver libraries) is in cli_tests.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "in_process.h"
#include "interrupts.h"
#include "sim.h"
#include "window_options.h"

namespace {

namespace fs = std::filesystem;
using namespace qvtest;

constexpr const char* kSummaryVariable = "QUORVANE_SIM_SUMMARY";

class CliInProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "qv-cli-in-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string MakeFile(const std::string& name, std::size_t size) {
        return WriteBitstream(dir_ / name, size);
    }

    std::string PathIn(const std::string& name) const { return (dir_ / name).string(); }

    // quorvane-cli with these arguments. `env` may name the summary file
    // (QUORVANE_SIM_SUMMARY): the simulated bench's summary is written there
    // once the run is over, when a module was closed, as the driver library
    // writes it at each close.
    Outcome Run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
        return RunOn(args, env, false, 0);
    }

    // As Run, with the standard error stream a terminal `columns` wide.
    Outcome RunWithErrorsOnTerminal(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env = {},
                                    unsigned short columns = 80) {
        return RunOn(args, env, true, columns);
    }

    // Writes a bench file of the given modules (JSON objects) into the
    // test's folder and returns the --simulate option that names it.
    std::string WriteBench(const std::string& name, const std::vector<std::string>& modules,
                           const std::string& pace = "model") {
        return WriteBenchFile(dir_ / name, modules, pace);
    }

  private:
    Outcome RunOn(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, bool terminal,
                  unsigned short columns) {
        const auto summary = env.find(kSummaryVariable);
        const qvtest::InProcessRun run = qvtest::RunInProcess(
            args, terminal, columns, summary == env.end() ? std::string() : summary->second);
        Outcome o;
        o.exitCode = run.code;
        SetStdout(o, run.out);
        o.err = run.err;
        return o;
    }

    fs::path dir_;
};

// --- program: outcomes and exit codes -------------------------------------

struct ProgramCase {
    const char* name;
    const char* bench;
    std::size_t fileBytes;
    int exitCode;
    const char* out;        // the whole standard output
    const char* errNeedle;  // a text the standard error must hold ("" for none)
};

void PrintTo(const ProgramCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgramOutcome : public CliInProcess, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(ProgramOutcome, PrintsTheOutcomeAndTheResultAndExitsWithItsCode) {
    const ProgramCase& c = GetParam();
    const std::string file = MakeFile("design.rbf", c.fileBytes);
    const Outcome o = Run({"program", Simulate(c.bench), file});
    EXPECT_EQ(o.exitCode, c.exitCode) << o;
    EXPECT_EQ(o.out, c.out) << o;
    if (*c.errNeedle) {
        EXPECT_NE(o.err.find(c.errNeedle), std::string::npos) << o;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramOutcome,
    ::testing::Values(ProgramCase{"Passes", "one.json", kFpgaBytes, 0,
                                  " Programming Passed \nProgrammed OK\n", ""},
                      ProgramCase{"PassesBeforeTheFileEnds", "one.json", kFpgaBytes + 3000, 0,
                                  " Programming Passed \nProgrammed OK\n", ""},
                      ProgramCase{"NStatusFalls", "nstatus.json", kFpgaBytes, 1,
                                  " Programming Failed - nStatus\nProgramming FAIL\n", ""},
                      ProgramCase{"FileTooShort", "one.json", 1000, 1,
                                  " Programming Failed - ran out of file\nProgramming FAIL\n", ""},
                      // CONF_DONE does not go low at the nCONFIG pulse: no data is sent.
                      ProgramCase{"ConfigurationDoesNotStart", "conf_done_high.json", kFpgaBytes, 1,
                                  " Programming Failed - ran out of file\nProgramming FAIL\n", ""},
                      // Every write fails: the error box's text on stderr, no outcome, exit 3.
                      ProgramCase{"WritesFail", "write_fails.json", kFpgaBytes, 3,
                                  "Programming FAIL\n", "FT_Write - Failed to write ...\n"},
                      // Unplugged while the data flows: the module's fault (exit 3), and
                      // the outcome says so, not the FPGA's nSTATUS.
                      ProgramCase{"UnpluggedDuringTheData", "unplugged.json", kFpgaBytes, 3,
                                  " Programming Failed - module or driver failed\n"
                                  "Programming FAIL\n",
                                  "FT_Write - General IO Error...\n"},
                      ProgramCase{"EngineDoesNotAnswer", "no_answer.json", kFpgaBytes, 3,
                                  "Programming FAIL\n", "the module's engine did not answer"},
                      // The engine goes silent while the data flows: a fault of the
                      // module (exit 3), not an nSTATUS failure of the FPGA.
                      ProgramCase{
                          "EngineGoesSilentDuringTheData", "goes_silent.json", kFpgaBytes, 3,
                          " Programming Failed - engine not answering\nProgramming FAIL\n", ""}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

// --- input and usage errors ----------------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> args;  // "@dir/" is replaced by the test's folder
    const char* errNeedle;          // "@dir/" likewise
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class UsageError : public CliInProcess, public ::testing::WithParamInterface<UsageCase> {
  protected:
    std::string Expand(std::string text) {
        const std::string mark = "@dir/";
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.replace(at, mark.size(), PathIn(""));
        return text;
    }
};

TEST_P(UsageError, IsRefusedWithExitCodeTwoBeforeTheModuleIsTouched) {
    const UsageCase& c = GetParam();
    MakeFile("good.rbf", kFpgaBytes);
    MakeFile("empty.rbf", 0);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Expand(a));
    const Outcome o = Run(args);
    EXPECT_EQ(o.exitCode, 2) << o;
    EXPECT_EQ(o.out, "") << o;
    EXPECT_NE(o.err.find(Expand(c.errNeedle)), std::string::npos) << o;
}

const std::string kOne = "--simulate=" QV_CLI_BENCHES "/one.json";

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageError,
    ::testing::Values(
        UsageCase{"MissingFile", {"program", kOne, "@dir/missing.rbf"}, "\"@dir/missing.rbf\""},
        // The file is checked before the driver is even loaded.
        UsageCase{"MissingFileAndMissingDriver",
                  {"program", "--driver", "@dir/libnothing.so", "@dir/missing.rbf"},
                  "\"@dir/missing.rbf\""},
        UsageCase{"FolderAsFile", {"program", kOne, "@dir/"}, "\"@dir/\": it is a folder"},
        // Nothing to send: refused before the module is touched.
        UsageCase{"EmptyFile", {"program", kOne, "@dir/empty.rbf"}, "it is empty"},
        UsageCase{"EmptyFileName", {"program", kOne, ""}, "You must select a file"},
        UsageCase{"EmptyDescription",
                  {"program", kOne, "-d", "", "@dir/good.rbf"},
                  "Device Name Not Valid"},
        UsageCase{"EmptyDescriptionForReset", {"reset", kOne, "-d", ""}, "Device Name Not Valid"},
        UsageCase{"NoFile", {"program", kOne}, "FILE is required"},
        UsageCase{"UnknownOption", {"--erase", kOne, "list"}, "--erase"},
        UsageCase{"NoCommand", {kOne}, "subcommand is required"},
        UsageCase{"UnknownCommand", {kOne, "erase"}, "unknown command \"erase\""},
        UsageCase{"SimulateAndDriver", {"--simulate", "--driver", "@dir/x.so", "list"}, "excludes"},
        UsageCase{
            "MissingBench", {"--simulate=@dir/nobench.json", "list"}, "\"@dir/nobench.json\""},
        UsageCase{"SeveralModulesWithoutChoice",
                  {"program", "--simulate=" QV_CLI_BENCHES "/two.json", "@dir/good.rbf"},
                  "choose one with -d"},
        // An option given twice: the second would silently replace the first.
        UsageCase{"SimulateTwice",
                  {"--simulate", "list", kOne},
                  "--simulate is given twice; give it once"},
        UsageCase{"DriverTwice",
                  {"--driver", "@dir/a.so", "list", "--driver", "@dir/b.so"},
                  "--driver is given twice; give it once"},
        UsageCase{"ClockTwice",
                  {"program", kOne, "--clock", "1", "--clock", "2", "@dir/good.rbf"},
                  "--clock is given twice; give it once"},
        UsageCase{"ResetDeviceTwice", {"reset", kOne, "-d", "A", "-d", "B"}, "-d is given twice"},
        // --clock: digits with at most one point, nothing else.
        UsageCase{"ClockInHexadecimal",
                  {"program", kOne, "--clock", "0x6", "@dir/good.rbf"},
                  "\"0x6\" is not a number"},
        UsageCase{"ClockWithABlank",
                  {"program", kOne, "--clock", " 6", "@dir/good.rbf"},
                  "\" 6\" is not a number"},
        UsageCase{"ClockWithAnExponent",
                  {"program", kOne, "--clock", "6e0", "@dir/good.rbf"},
                  "\"6e0\" is not a number"},
        // A file whose name starts with "-" goes after --.
        UsageCase{"FileLikeAnOption",
                  {"program", kOne, "-x.rbf"},
                  "unknown option \"-x.rbf\"; a file whose name starts with \"-\" goes after "
                  "--: program -- -x.rbf"},
        UsageCase{"AllWithDescription",
                  {"program", kOne, "--all", "-d", "A", "@dir/good.rbf"},
                  "excludes"},
        // A board that cannot be used is refused before the driver is loaded.
        UsageCase{"UnknownBoard",
                  {"list", kOne, "--board", "rack-7"},
                  "--board \"rack-7\": no built-in board has that name"},
        UsageCase{"BoardFileNotABoard",
                  {"--board", "@dir/good.rbf", "program", kOne, "@dir/good.rbf"},
                  "board file \"@dir/good.rbf\", line 1:"},
        UsageCase{"BoardFileMissing",
                  {"list", kOne, "--board", "@dir/board.json"},
                  "no board file has that path"},
        UsageCase{"PinUsedTwice",
                  {"program", kOne, "--pins", "nconfig=ADBUS2,nstatus=ACBUS0,conf_done=C0",
                   "@dir/good.rbf"},
                  "--pins: ACBUS0 is used twice: for nSTATUS and for CONF_DONE"},
        UsageCase{
            "DclkMoved",
            {"reset", kOne, "--pins", "nconfig=ADBUS2,nstatus=ADBUS3,conf_done=ADBUS4,dclk=ADBUS5"},
            "DCLK cannot be moved to \"ADBUS5\""},
        UsageCase{"UnknownPin",
                  {"list", kOne, "--pins", "nconfig=ADBUS2,nstatus=XBUS3,conf_done=ADBUS4"},
                  "unknown pin \"XBUS3\""},
        UsageCase{"BoardAndPins",
                  {"list", kOne, "--board", "default", "--pins", "nconfig=ADBUS2"},
                  "--board and --pins cannot be used together"},
        UsageCase{"BoardTwice",
                  {"--board", "default", "list", kOne, "--board", "no-reset"},
                  "--board is given twice; give it once"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// An option that takes one value, given twice, is refused in the same words
// by the command line and by the windows' start options (the second value
// would otherwise silently replace the first).
TEST_F(CliInProcess, AnOptionGivenTwiceIsRefusedInTheSameWordsByEveryProgram) {
    struct Row {
        const char* option;
        std::vector<std::string> cli;     // after the program's name, the file last
        std::vector<std::string> window;  // after the program's name
    };
    const std::string file = MakeFile("good.rbf", 4096);
    const std::vector<Row> rows = {
        {"--clock",
         {"program", kOne, "--clock", "6", "--clock", "3"},
         {"--clock", "6", "--clock", "3"}},
        {"--init-clocks",
         {"program", kOne, "--init-clocks", "16", "--init-clocks", "32"},
         {"--init-clocks", "16", "--init-clocks", "32"}},
        {"--part",
         {"program", kOne, "--part", "EP4CE6", "--part", "EP4CE10"},
         {"--part", "EP4CE6", "--part", "EP4CE10"}},
        {"--family",
         {"program", kOne, "--family", "Cyclone IV E", "--family", "Cyclone V"},
         {"--family", "Cyclone IV E", "--family", "Cyclone V"}},
        {"--exact", {"program", kOne, "--exact", "--exact"}, {"--exact", "--exact"}},
        {"--driver",
         {"--driver", "a.so", "program", "--driver", "b.so"},
         {"--driver", "a.so", "--driver=b.so"}},
        {"--simulate", {"--simulate", "program", kOne}, {"--simulate", "--simulate=b.json"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.option);
        const std::string said = std::string(row.option) + " is given twice; give it once";
        std::vector<std::string> cli = row.cli;
        cli.push_back(file);
        const Outcome o = Run(cli);
        EXPECT_EQ(o.exitCode, 2) << o;
        EXPECT_EQ(o.err, "quorvane-cli: " + said + "\n") << o;

        std::vector<std::string> window{"quorvane"};
        window.insert(window.end(), row.window.begin(), row.window.end());
        const qv::app::WindowCommandLine parsed = qv::app::ParseWindowCommandLine(window);
        EXPECT_EQ(parsed.outcome, qv::app::WindowCommandLine::Outcome::Error);
        EXPECT_EQ(parsed.text, said);
    }
    // Three times is counted as such.
    EXPECT_EQ(qv::app::ParseWindowCommandLine(
                  {"quorvane", "--clock", "1", "--clock", "2", "--clock", "3"})
                  .text,
              "--clock is given 3 times; give it once");
}

TEST_F(CliInProcess, ListPrintsEveryDescribedModuleInTheDriversOrder) {
    // The bench's second module has no description: it is left out of the
    // list and named by its index (and serial number) in a note.
    const Outcome o = Run({Simulate("several.json"), "list"});
    EXPECT_EQ(o.exitCode, 0) << o;
    EXPECT_EQ(o.out, "Alpha\tQVCLI011\nBeta with blanks\tQVCLI013\nGamma\tQVCLI014\n") << o;
    EXPECT_EQ(o.err,
              "quorvane-cli: 1 module has no readable description: index 1 (serial number "
              "QVCLI012); choose by serial number with -s SERIAL\n")
        << o;

    // Common options also after the command; --quiet keeps the list itself.
    const Outcome q = Run({"list", "-q", Simulate("several.json")});
    EXPECT_EQ(q.exitCode, 0) << q;
    EXPECT_EQ(q.out, o.out) << q;
}

// list -1: one serial number a line, each one module's own, for -s; the
// modules that have none of their own are named in a note.
TEST_F(CliInProcess, ListOneGivesEachModulesOwnSerialNumberForS) {
    const Outcome several = Run({Simulate("several.json"), "list", "-1"});
    EXPECT_EQ(several.exitCode, 0) << several;
    EXPECT_EQ(several.out, "QVCLI011\nQVCLI012\nQVCLI013\nQVCLI014\n") << several;
    EXPECT_EQ(several.err, "") << several;

    const std::string bench = WriteBench(
        "shared_serial.json", {R"({"description": "A", "serial": "S1", "config_bits": 32768})",
                               R"({"description": "B", "serial": "S9", "config_bits": 32768})",
                               R"({"description": "C", "serial": "S9", "config_bits": 32768})"});
    const Outcome shared = Run({"list", "--serials", bench});
    EXPECT_EQ(shared.exitCode, 0) << shared;
    EXPECT_EQ(shared.out, "S1\n") << shared;
    EXPECT_EQ(shared.err,
              "quorvane-cli: index 1 (\"B\") and index 2 (\"C\") have no serial number of their "
              "own and are not printed: choose them with -d DESCRIPTION\n")
        << shared;
    // What it prints, -s takes.
    const Outcome chosen = Run({"program", "-s", "S1", bench, MakeFile("small.rbf", 4096)});
    EXPECT_EQ(chosen.exitCode, 0) << chosen;

    // --json keeps its document.
    const Outcome json = Run({"list", "-1", "--json", Simulate("several.json")});
    EXPECT_EQ(json.out.rfind("{\"command\":\"list\"", 0), 0u) << json;
}

TEST_F(CliInProcess, ListWithoutModulesOrWithAFailingCountExitsWithThree) {
    // The simulated module's bench says what is attached: no hint about
    // hardware (cli_tests has the hint with a hardware driver).
    const Outcome none = Run({Simulate("none.json"), "list"});
    EXPECT_EQ(none.exitCode, 3) << none;
    EXPECT_EQ(none.out, "") << none;
    EXPECT_EQ(none.err, "quorvane-cli: no module is attached\n") << none;

    // The driver's failure is printed with the error box's exact text.
    const Outcome failed = Run({Simulate("count_fails.json"), "list"});
    EXPECT_EQ(failed.exitCode, 3) << failed;
    EXPECT_NE(failed.err.find("GetFTDeviceCount - General IO Error...\n"), std::string::npos)
        << failed;
}

TEST_F(CliInProcess, MoreThanTwentyModulesListTheFirstTwentyAndTheRestCanStillBeChosen) {
    const Outcome list = Run({Simulate("many.json"), "list"});
    EXPECT_EQ(list.exitCode, 0) << list;
    std::string expected;
    for (int i = 1; i <= 20; ++i)
        expected += (i < 10 ? "Module 0" : "Module ") + std::to_string(i) + "\tQVCLI1" +
                    (i < 10 ? "0" : "") + std::to_string(i) + "\n";
    EXPECT_EQ(list.out, expected) << list;
    EXPECT_NE(list.err.find("the driver reports 22 modules; only the first 20"), std::string::npos)
        << list;

    // A module past the list is left for the run to find.
    const std::string file = MakeFile("small.rbf", 512);
    const Outcome program = Run({"program", "-d", "Module 22", Simulate("many.json"), file});
    EXPECT_EQ(program.exitCode, 0) << program;
    EXPECT_EQ(program.out, " Programming Passed \nProgrammed OK\n") << program;
}

TEST_F(CliInProcess, WithoutDescriptionTheSingleModuleIsUsedAndSeveralAreListed) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const Outcome one = Run({"program", Simulate("one.json"), file});
    EXPECT_EQ(one.exitCode, 0) << one;

    for (const char* command : {"program", "reset"}) {
        std::vector<std::string> args{command, Simulate("two.json")};
        if (std::string(command) == "program")
            args.push_back(file);
        const Outcome two = Run(args);
        EXPECT_EQ(two.exitCode, 2) << two;
        EXPECT_EQ(two.out, "") << two;
        EXPECT_NE(two.err.find("2 modules are attached"), std::string::npos) << two;
        EXPECT_NE(two.err.find("  Bench Module A\n  Bench Module B\n"), std::string::npos) << two;
    }

    const Outcome none = Run({"program", Simulate("none.json"), file});
    EXPECT_EQ(none.exitCode, 3) << none;
    EXPECT_NE(none.err.find("no module is attached"), std::string::npos) << none;
}

TEST_F(CliInProcess, DescriptionPicksThatModule) {
    // Only module B loses nSTATUS, so the result shows which one was used.
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const Outcome a = Run({"program", "-d", "Bench Module A", Simulate("two.json"), file});
    EXPECT_EQ(a.exitCode, 0) << a;
    EXPECT_EQ(a.out, " Programming Passed \nProgrammed OK\n") << a;
    const Outcome b = Run({"program", "--device", "Bench Module B", Simulate("two.json"), file});
    EXPECT_EQ(b.exitCode, 1) << b;
    EXPECT_EQ(b.out, " Programming Failed - nStatus\nProgramming FAIL\n") << b;
}

TEST_F(CliInProcess, AModuleThatIsNotAttachedExitsWithThreeAndListsTheAttachedOnes) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    // Descriptions match exactly, letter case included.
    for (const char* wanted : {"Bench Module C", "bench module a"}) {
        const Outcome o = Run({"program", "-d", wanted, Simulate("two.json"), file});
        EXPECT_EQ(o.exitCode, 3) << o;
        EXPECT_EQ(o.out, "") << o;
        EXPECT_NE(o.err.find(std::string("no attached module is described \"") + wanted + "\""),
                  std::string::npos)
            << o;
        EXPECT_NE(o.err.find("  Bench Module A\n  Bench Module B\n"), std::string::npos) << o;
    }
    const Outcome reset = Run({"reset", "-d", "Bench Module C", Simulate("two.json")});
    EXPECT_EQ(reset.exitCode, 3) << reset;
}

TEST_F(CliInProcess, AMissingDriverLibraryExitsWithThreeAndNamesIt) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const std::string library = PathIn("libnothing.so");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", "--driver", library},
          std::vector<std::string>{"program", "--driver", library, file},
          std::vector<std::string>{"reset", "--driver", library}}) {
        const Outcome o = Run(args);
        EXPECT_EQ(o.exitCode, 3) << o;
        EXPECT_EQ(o.out, "") << o;
        EXPECT_NE(o.err.find("Cannot load the driver library " + library), std::string::npos) << o;
    }
}

TEST_F(CliInProcess, ResetPassesOnAConfiguredFpgaAndFailsOnAnUnconfiguredOne) {
    // A fresh simulated FPGA is unconfigured unless its bench module says it
    // starts configured.
    const Outcome configured = Run({"reset", Simulate("configured.json")});
    EXPECT_EQ(configured.exitCode, 0) << configured;
    EXPECT_EQ(configured.out, "Reset OK\n") << configured;
    EXPECT_EQ(configured.err, "") << configured;

    const Outcome unconfigured = Run({"reset", Simulate("one.json")});
    EXPECT_EQ(unconfigured.exitCode, 1) << unconfigured;
    EXPECT_EQ(unconfigured.out, "Reset FAIL\n") << unconfigured;
    EXPECT_EQ(unconfigured.err,
              "quorvane-cli: the FPGA is not configured (CONF_DONE is low): there is no design "
              "to reset; program it first\n")
        << unconfigured;

    // A module whose engine does not answer is not an unconfigured FPGA.
    const Outcome silent = Run({"reset", Simulate("no_answer.json")});
    EXPECT_EQ(silent.exitCode, 3) << silent;
    EXPECT_EQ(silent.out, "Reset FAIL\n") << silent;
    EXPECT_NE(silent.err.find("the module's engine did not answer"), std::string::npos) << silent;

    const Outcome quiet = Run({"reset", "-q", Simulate("configured.json")});
    EXPECT_EQ(quiet.exitCode, 0) << quiet;
    EXPECT_EQ(quiet.out + quiet.err, "") << quiet;
}

// --- status: the FPGA's state, nothing clocked ------------------------------

// Each state of the documented benches is said on one line and ends with 0,
// whatever it is; the module was opened and closed, and the simulated
// module's summary shows no DCLK cycle, no nCONFIG pulse and no design
// reset. A module that cannot be read is not a state: exit 3.
struct StatusCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* out;
    const char* err;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

std::string DocumentedBench(const std::string& name) {
    return std::string("--simulate=") + QV_BENCHES_DIR + "/" + name;
}

class StatusOutcome : public CliInProcess, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusOutcome, SaysTheStateAndClocksNothing) {
    const StatusCase& c = GetParam();
    const std::string summary = PathIn("summary.json");
    std::vector<std::string> args = {"status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = Run(args, {{kSummaryVariable, summary}});
    EXPECT_EQ(o.exitCode, c.exitCode) << o;
    EXPECT_EQ(o.out, c.out) << o;
    EXPECT_EQ(o.err, c.err) << o;
    const std::string figures = ReadAll(summary);
    ASSERT_NE(figures.find("\"bits_clocked\":0"), std::string::npos) << figures;
    for (const char* touched :
         {"\"bits_clocked\":[1-9]", "\"design_resets\":[1-9]", "\"nconfig_pulse_ns\":[0-9]"})
        EXPECT_FALSE(std::regex_search(figures, std::regex(touched))) << touched << "\n" << figures;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusOutcome,
    ::testing::Values(StatusCase{"Configured",
                                 {DocumentedBench("configured.json")},
                                 0,
                                 "Quorvane Sim A: configured\n",
                                 ""},
                      StatusCase{"Waiting",
                                 {DocumentedBench("small-fpga.json")},
                                 0,
                                 "Quorvane Sim A: waiting for configuration\n",
                                 ""},
                      StatusCase{"NStatusLow",
                                 {DocumentedBench("nstatus-low.json")},
                                 0,
                                 "Quorvane Sim A: error (nSTATUS low)\n",
                                 ""},
                      // A fault that comes only with data leaves a waiting FPGA waiting.
                      StatusCase{"NStatusFaultOfTheData",
                                 {DocumentedBench("nstatus-fault.json")},
                                 0,
                                 "Quorvane Sim A: waiting for configuration\n",
                                 ""},
                      // The status lines where the board has them (here on the high
                      // byte); read where the documented wiring has them, the
                      // unconnected low-byte pins would say nothing true.
                      StatusCase{
                          "OnItsBoard",
                          {"--board", "high-status", DocumentedBench("high-status-board.json")},
                          0,
                          "Quorvane Sim A: waiting for configuration\n",
                          ""},
                      StatusCase{"Quiet", {"-q", DocumentedBench("configured.json")}, 0, "", ""},
                      StatusCase{"ChosenByDescription",
                                 {"-d", "Bench Module B", Simulate("two.json")},
                                 0,
                                 "Bench Module B: waiting for configuration\n",
                                 ""},
                      StatusCase{"ChosenBySerial",
                                 {"-s", "QVCLI001", Simulate("configured.json")},
                                 0,
                                 "Bench Module A: configured\n",
                                 ""},
                      StatusCase{"EngineSilent",
                                 {Simulate("no_answer.json")},
                                 3,
                                 "Bench Module A: state unknown\n",
                                 "quorvane-cli: the module's engine did not answer\n"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// The module is chosen as reset chooses it, before any is opened.
TEST_F(CliInProcess, StatusChoosesTheModuleAsResetDoes) {
    const std::string summary = PathIn("summary.json");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* errNeedle;
    };
    for (const Case& c :
         {Case{{"status", DocumentedBench("empty.json")}, 3, "no module is attached"},
          Case{{"status", Simulate("two.json")}, 2, "Bench Module A"},
          Case{{"status", "-d", "Bench Module C", Simulate("two.json")},
               3,
               "no attached module is described \"Bench Module C\""},
          Case{{"status", "-d", "A", "-d", "B", Simulate("two.json")}, 2, "-d is given twice"},
          Case{{"status", "-d", "", Simulate("two.json")}, 2, "Device Name Not Valid"},
          Case{{"status", "-p", "1-1", Simulate("one.json")}, 2, "port"}}) {
        const Outcome o = Run(c.args, {{kSummaryVariable, summary}});
        EXPECT_EQ(o.exitCode, c.exitCode) << o;
        EXPECT_EQ(o.out, "") << o;
        EXPECT_NE(o.err.find(c.errNeedle), std::string::npos) << o;
        EXPECT_FALSE(fs::exists(summary)) << "a module was opened\n" << o;
    }
}

// A run follows the board it is given, on a module wired that way; -v says
// which board is in use.
TEST_F(CliInProcess, RunsFollowTheBoardGivenAndVerboseSaysIt) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const std::string high = WriteBench(
        "high.json", {R"({"description": "A", "config_bits": 65536, "board": "high-status"})"});
    const Outcome on = Run({"--board", "high-status", "-v", "program", high, file});
    EXPECT_EQ(on.exitCode, 0) << on;
    EXPECT_NE(on.err.find("quorvane-cli: using the board high-status (nCONFIG ADBUS2, nSTATUS "
                          "ACBUS0, CONF_DONE ACBUS1, USER_RESET ADBUS7, ACBUS7 high)\n"),
              std::string::npos)
        << on;
    // The documented wiring reads the low byte, where this board has nothing.
    const Outcome off = Run({"program", high, file});
    EXPECT_EQ(off.exitCode, 1) << off;

    const std::string inverted = WriteBench(
        "inverted.json", {R"({"description": "A", "config_bits": 65536, "configured": true,
                              "board": "inverted-nconfig"})"});
    const Outcome reset =
        Run({"reset", inverted, "--pins",
             "nconfig=~ADBUS2,nstatus=ADBUS3,conf_done=ADBUS4,user_reset=~ADBUS7", "-v"});
    EXPECT_EQ(reset.exitCode, 0) << reset;
    EXPECT_EQ(reset.out, "Reset OK\n") << reset;
    EXPECT_NE(reset.err.find("using the board nCONFIG ~ADBUS2, nSTATUS ADBUS3, CONF_DONE ADBUS4, "
                             "USER_RESET ~ADBUS7\n"),
              std::string::npos)
        << reset;
}

TEST_F(CliInProcess, ResetOnABoardWithoutResetLineIsRefusedBeforeAnyModuleIsOpened) {
    const Outcome o = Run({"reset", "--board", "no-reset", Simulate("configured.json")});
    EXPECT_EQ(o.exitCode, 2) << o;
    EXPECT_EQ(o.out, "Reset FAIL\n") << o;
    EXPECT_EQ(o.err,
              "quorvane-cli: the board has no USER_RESET line: there is no reset line to "
              "pulse\n")
        << o;
    // Without a module at all it says the same: no module was looked for.
    const Outcome none = Run({"reset", "--board", "no-reset", Simulate("none.json")});
    EXPECT_EQ(none.exitCode, 2) << none;
}

TEST_F(CliInProcess, ProgressIsPlainLinesWhenNotOnATerminal) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const Outcome o = Run({"program", Simulate("one.json"), file});
    ASSERT_EQ(o.exitCode, 0) << o;
    EXPECT_EQ(o.err.find('\r'), std::string::npos) << o;

    const std::regex line(R"(Programming: (\d+)% \((\d+) of 8192 bytes\))");
    std::istringstream lines(o.err);
    std::vector<int> percents;
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << "unexpected line: " << text << "\n" << o;
        percents.push_back(std::stoi(m[1]));
    }
    // At most one line a tenth, rising, ending with the whole file.
    ASSERT_FALSE(percents.empty()) << o;
    EXPECT_LE(percents.size(), 10u) << o;
    for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]) << o;
    EXPECT_EQ(percents.back(), 100) << o;
}

TEST_F(CliInProcess, QuietPrintsNothingButErrors) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const Outcome passed = Run({"-q", "program", Simulate("one.json"), file});
    EXPECT_EQ(passed.exitCode, 0) << passed;
    EXPECT_EQ(passed.out + passed.err, "") << passed;

    const Outcome terminal =
        RunWithErrorsOnTerminal({"program", "--quiet", Simulate("one.json"), file});
    EXPECT_EQ(terminal.exitCode, 0) << terminal;
    EXPECT_EQ(terminal.out + terminal.err, "") << terminal;
}

// --- why a run failed -----------------------------------------------------

// Every run that fails says why on stderr, once, after the driver's own lines
// (which carry the program's name like every other line), with -q as
// without: -q leaves out the progress, the notes and the lines on stdout.
struct ReasonCase {
    const char* name;
    std::vector<std::string> args;  // the command, its bench (and FILE for program)
    int exitCode;
    const char* err;  // the whole stderr with -q, as a regular expression
};

void PrintTo(const ReasonCase& c, std::ostream* os) {
    *os << c.name;
}

class FailureReason : public CliInProcess, public ::testing::WithParamInterface<ReasonCase> {};

// Stderr without the progress lines.
std::string WithoutProgress(const std::string& err) {
    std::istringstream in(err);
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (line.find("Programming: ") == std::string::npos)
            kept += line + "\n";
    return kept;
}

TEST_P(FailureReason, IsSaidOnceOnStderrAlsoWithQuiet) {
    const ReasonCase& c = GetParam();
    std::vector<std::string> args = c.args;
    if (args.front() == "program")
        args.push_back(MakeFile("design.rbf", kFpgaBytes));
    std::vector<std::string> quietArgs = args;
    quietArgs.insert(quietArgs.begin(), "-q");
    const Outcome quiet = Run(quietArgs);
    EXPECT_EQ(quiet.exitCode, c.exitCode) << quiet;
    EXPECT_EQ(quiet.out, "") << quiet;
    EXPECT_TRUE(std::regex_match(quiet.err, std::regex(c.err))) << quiet;

    const Outcome full = Run(args);
    EXPECT_EQ(full.exitCode, c.exitCode) << full;
    const std::string result = args.front() == "program" ? "Programming FAIL\n"
                               : args.front() == "reset" ? "Reset FAIL\n"
                                                         : "Bench Module A: state unknown\n";
    EXPECT_EQ(full.out.substr(full.out.size() - std::min(full.out.size(), result.size())), result)
        << full;
    EXPECT_EQ(WithoutProgress(full.err), quiet.err) << full;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureReason,
    ::testing::Values(
        ReasonCase{"NStatusFalls",
                   {"program", Simulate("nstatus.json")},
                   1,
                   "quorvane-cli: the FPGA pulled nSTATUS low after 2,048 of 8,192 bytes: it "
                   "found an error in the data \\(a file for another FPGA, or a damaged one\\); "
                   "it is not configured\n"},
        // The driver's line is the reason: it is not said twice.
        ReasonCase{"WriteRefused",
                   {"program", Simulate("write_fails.json")},
                   3,
                   "quorvane-cli: FT_Write - Failed to write \\.\\.\\.\n"},
        ReasonCase{"Unplugged",
                   {"program", Simulate("unplugged.json")},
                   3,
                   "(quorvane-cli: FT_[A-Za-z]+ - General IO Error\\.\\.\\.\n)+"
                   "quorvane-cli: the module was disconnected after [0-9,]+ of 8,192 bytes; the "
                   "FPGA is not configured\n"},
        ReasonCase{"EngineGoesSilent",
                   {"program", Simulate("goes_silent.json")},
                   3,
                   "quorvane-cli: the module's engine stopped answering after [0-9,]+ of 8,192 "
                   "bytes; the FPGA is not configured\n"},
        ReasonCase{"EngineNeverAnswers",
                   {"program", Simulate("no_answer.json")},
                   3,
                   "quorvane-cli: the module's engine did not answer\n"},
        ReasonCase{"ConfigurationNeverStarts",
                   {"program", Simulate("conf_done_high.json")},
                   1,
                   "quorvane-cli: CONF_DONE stayed high after the nCONFIG pulse: the FPGA did not "
                   "start configuration, and no data was sent\n"},
        ReasonCase{"ResetOfAnUnconfiguredFpga",
                   {"reset", Simulate("one.json")},
                   1,
                   "quorvane-cli: the FPGA is not configured \\(CONF_DONE is low\\): there is no "
                   "design to reset; program it first\n"},
        ReasonCase{"ResetOfASilentEngine",
                   {"reset", Simulate("no_answer.json")},
                   3,
                   "quorvane-cli: the module's engine did not answer\n"},
        ReasonCase{"ResetOfAModuleGone",
                   {"reset", Simulate("unplugged_after_open.json")},
                   3,
                   "(quorvane-cli: [^\n]*(Error\\.\\.\\.|repeated [0-9]+ more times?)\n)+"
                   "quorvane-cli: the module was disconnected; the design was not reset\n"},
        ReasonCase{"StatusOfASilentEngine",
                   {"status", Simulate("no_answer.json")},
                   3,
                   "quorvane-cli: the module's engine did not answer\n"},
        ReasonCase{"StatusOfAModuleGone",
                   {"status", Simulate("unplugged_after_open.json")},
                   3,
                   "(quorvane-cli: [^\n]*(Error\\.\\.\\.|repeated [0-9]+ more times?)\n)+"
                   "quorvane-cli: the module was disconnected; the FPGA's state was not read\n"}),
    [](const ::testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.name); });

// --- several modules ------------------------------------------------------

// Each module's lines come as its run ends, while the others go on, and a
// count closes the run. The module that runs long is held as it begins until
// the one that fails at once has printed its result, so the order of lines
// does not depend on how long either takes; were results printed only once
// every run had ended, the long run would be held for its whole bound and
// its lines would still come first, as named.
TEST_F(CliInProcess, EachModulesResultIsPrintedAsItEndsAndACountClosesTheRun) {
    const std::string bench = WriteBench(
        "long_and_failing.json",
        {R"({"description": "Long", "serial": "L1", "config_bits": 65536})",
         R"({"description": "Fails", "serial": "F1", "config_bits": 65536, "faults": {"open_fails": true}})"});
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const std::vector<std::string> args{"program", "-d", "Long", "-d", "Fails", bench, file};
    const std::string failed = "Fails: Programming FAIL\n";

    const qvtest::InProcessRun plain = qvtest::RunInProcess(args, false, 80, {}, nullptr, failed);
    Outcome o;
    o.exitCode = plain.code;
    SetStdout(o, plain.out);
    o.err = plain.err;
    EXPECT_EQ(o.exitCode, 3) << o;
    EXPECT_EQ(o.out, failed +
                         "Long: Programming Passed \nLong: Programmed OK\n"
                         "1 of 2 modules programmed, 1 failed\n")
        << o;
    EXPECT_NE(o.err.find("quorvane-cli: Fails: Open_USB_Device_By_Device_Description - Device Not "
                         "Opened...\n"),
              std::string::npos)
        << o;

    // On a terminal the one line of progress shows the module that ended by
    // its result once the other one moves on.
    const qvtest::InProcessRun terminal =
        qvtest::RunInProcess(args, true, 120, {}, nullptr, failed);
    EXPECT_EQ(terminal.code, 3) << terminal.err;
    EXPECT_NE(terminal.err.find("Fails FAIL"), std::string::npos) << terminal.err;
    EXPECT_NE(terminal.err.find("Long 100%"), std::string::npos) << terminal.err;

    // -q: the failure's line alone; no count.
    std::vector<std::string> quietArgs = args;
    quietArgs.insert(quietArgs.begin(), "-q");
    const Outcome quiet = Run(quietArgs);
    EXPECT_EQ(quiet.exitCode, 3) << quiet;
    EXPECT_EQ(quiet.out, "") << quiet;
    EXPECT_EQ(quiet.err,
              "quorvane-cli: Fails: Open_USB_Device_By_Device_Description - Device Not "
              "Opened...\n")
        << quiet;
}

TEST_F(CliInProcess, ARepeatedDriverErrorIsPrintedOnceWithItsCount) {
    // The module is gone right after it was opened: the exact run's two
    // resets fail alike, one line and a count.
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const Outcome o = Run({"program", "--exact", Simulate("unplugged_after_open.json"), file});
    ASSERT_EQ(o.exitCode, 3) << o;
    EXPECT_NE(o.err.find("FT_ResetDevice - General IO Error...\n"
                         "quorvane-cli: the message above was repeated 1 more time\n"),
              std::string::npos)
        << o;
    // A refused write ends the run at once: nothing is written after it, so
    // its message comes once.
    const Outcome w = Run({"program", Simulate("write_fails.json"), file});
    ASSERT_EQ(w.exitCode, 3) << w;
    EXPECT_EQ(w.err, "quorvane-cli: FT_Write - Failed to write ...\n") << w;
}

TEST_F(CliInProcess, ExactRunPrintsTheSameAsTheStreamedOne) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    for (const char* bench :
         {"one.json", "nstatus.json", "conf_done_high.json", "goes_silent.json"}) {
        const Outcome streamed = Run({"program", Simulate(bench), file});
        const Outcome exact = Run({"program", "--exact", Simulate(bench), file});
        EXPECT_EQ(exact.exitCode, streamed.exitCode) << bench << "\n" << exact;
        EXPECT_EQ(exact.out, streamed.out) << bench << "\n" << exact;
        // Progress counts the blocks the module answered for: a module that
        // goes silent in the middle of the streamed run's first write has
        // answered for none of it.
        if (std::string(bench) != "goes_silent.json") {
            EXPECT_EQ(exact.err, streamed.err) << bench << "\n" << exact;
        }
    }
}

TEST_F(CliInProcess, ClockIsCheckedAgainstTheChipBeforeTheFpgaIsTouched) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const std::string summary = PathIn("summary.json");
    // A full-speed chip answers 0x8A as a bad command: refused, exit 2.
    const Outcome refused = Run({"program", "--clock", "10", Simulate("one.json"), file},
                                {{"QUORVANE_SIM_SUMMARY", summary}});
    EXPECT_EQ(refused.exitCode, 2) << refused;
    EXPECT_EQ(refused.out, "Programming FAIL\n") << refused;
    EXPECT_NE(refused.err.find("full-speed"), std::string::npos) << refused;
    EXPECT_NE(refused.err.find("--clock 10 asks for more"), std::string::npos) << refused;
    const std::string touched = ReadAll(summary);
    EXPECT_NE(touched.find("\"bits_received\":0"), std::string::npos) << touched;

    // A high-speed chip goes up to 30 MHz; a rate between its steps is
    // rounded down to the next one, and said so.
    const Outcome fast = Run({"program", "--clock", "30", Simulate("high_speed.json"), file});
    EXPECT_EQ(fast.exitCode, 0) << fast;
    EXPECT_EQ(fast.out, " Programming Passed \nProgrammed OK\n") << fast;
    const Outcome between = Run({"program", "--clock", "20", Simulate("high_speed.json"), file});
    EXPECT_EQ(between.exitCode, 0) << between;
    EXPECT_NE(between.err.find("DCLK 20 MHz is not a rate the chip can make; the next one below, "
                               "15 MHz, was used"),
              std::string::npos)
        << between;

    // A rate a full-speed chip cannot make is refused with one message: not
    // first the rate it would be rounded to on a chip that has it.
    for (const char* mhz : {"7", "29.99"}) {
        const Outcome o = Run({"program", "--clock", mhz, Simulate("one.json"), file});
        EXPECT_EQ(o.exitCode, 2) << mhz << "\n" << o;
        EXPECT_EQ(o.out, "Programming FAIL\n") << o;
        EXPECT_EQ(o.err,
                  "quorvane-cli: the module's chip is a full-speed one: its DCLK goes up "
                  "to 6 MHz; --clock " +
                      std::string(mhz) + " asks for more\n")
            << o;
    }

    for (const char* bad : {"0", "31", "fast", "-1"}) {
        const Outcome o = Run({"program", "--clock", bad, Simulate("one.json"), file});
        EXPECT_EQ(o.exitCode, 2) << bad << "\n" << o;
        EXPECT_EQ(o.out, "") << o;
    }
}

// A Cyclone V design that initialises from DCLK runs only once 8,576 clocks
// followed CONF_DONE. The run passes either way (CONF_DONE rose); what the
// design does, only the simulated module's summary shows. --part or --family
// send the family's count and say so; --init-clocks below it is noted.
TEST_F(CliInProcess, ADesignInitialisedFromDclkRunsWithItsFamilysCountOfClocks) {
    const std::string file = MakeFile("design.rbf", 2632660);  // a 5CEA4's size
    const std::string summary = PathIn("summary.json");
    struct Case {
        std::vector<std::string> options;
        bool runs;
        const char* clocksSent;
        const char* note;  // null: no note on the clocks
    };
    const Case cases[] = {
        {{}, false, "16", nullptr},
        {{"--part", "5CEA4", "--init-clocks", "16"},
         false,
         "16",
         "Only 16 clocks followed CONF_DONE (--init-clocks 16): a Cyclone V design that "
         "initialises from DCLK or CLKUSR needs 8,576"},
        {{"--part", "5cea4"}, true, "8576", "8,576 clocks followed CONF_DONE (from --part 5CEA4)"},
        {{"--family", "cyclone v"},
         true,
         "8576",
         "8,576 clocks followed CONF_DONE (from --family Cyclone V)"},
        {{"--init-clocks", "8576"}, true, "8576", nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"program", Simulate("cyclone_v_dclk.json")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(file);
        fs::remove(summary);
        const Outcome o = Run(args, {{"QUORVANE_SIM_SUMMARY", summary}});
        EXPECT_EQ(o.exitCode, 0) << o;
        EXPECT_EQ(o.out, " Programming Passed \nProgrammed OK\n") << o;
        const std::string figures = ReadAll(summary);
        EXPECT_NE(figures.find("\"init_clocks_needed\":8576"), std::string::npos) << figures;
        EXPECT_NE(figures.find(std::string("\"clocks_after_conf_done\":") + c.clocksSent),
                  std::string::npos)
            << figures;
        // The FPGA's state and the last run's, both at the close.
        EXPECT_EQ(Count(figures, "\"user_mode\":true"), c.runs ? 2 : 0) << figures;
        if (c.note)
            EXPECT_NE(o.err.find(std::string("quorvane-cli: ") + c.note), std::string::npos) << o;
        else
            EXPECT_EQ(o.err.find("followed CONF_DONE"), std::string::npos) << o;
        EXPECT_EQ(o.err.find("is this the file"), std::string::npos) << o;
    }

    // A part the catalogue does not have is refused before the module is
    // touched; a file of another part's size is sent after a warning.
    fs::remove(summary);
    const Outcome unknown =
        Run({"program", "--part", "5CEA3", Simulate("cyclone_v_dclk.json"), file},
            {{"QUORVANE_SIM_SUMMARY", summary}});
    EXPECT_EQ(unknown.exitCode, 2) << unknown;
    EXPECT_EQ(unknown.err,
              "quorvane-cli: --part: \"5CEA3\" is not a part of the catalogue (quorvane-cli "
              "parts names them all).\n")
        << unknown;
    EXPECT_FALSE(fs::exists(summary));
    const Outcome other =
        Run({"program", "--part", "EP4CE6", Simulate("cyclone_v_dclk.json"), file});
    EXPECT_EQ(other.exitCode, 0) << other;
    EXPECT_NE(other.err.find("design.rbf has 2,632,660 bytes; an uncompressed bitstream for EP4CE6 "
                             "has 368,011"),
              std::string::npos)
        << other;
}

TEST_F(CliInProcess, SeveralModulesAreConfiguredAtOnceWithTheirOwnResultLines) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    // Module B loses nSTATUS: its lines say so, and the exit code is the worst.
    const Outcome named = Run(
        {"program", "-d", "Bench Module A", "-d", "Bench Module B", Simulate("two.json"), file});
    EXPECT_EQ(named.exitCode, 1) << named;
    EXPECT_EQ(ByModule(named.out),
              "Bench Module A: Programming Passed \nBench Module A: Programmed OK\n"
              "Bench Module B: Programming Failed - nStatus\nBench Module B: Programming FAIL\n"
              "1 of 2 modules programmed, 1 failed\n")
        << named;
    // Progress shows every module, each line after its description.
    EXPECT_NE(named.err.find("Bench Module A: Programming: 100% (8192 of 8192 bytes)"),
              std::string::npos)
        << named;
    EXPECT_NE(named.err.find("Bench Module B: Programming: "), std::string::npos) << named;

    const Outcome all = Run({"program", "--all", Simulate("two.json"), file});
    EXPECT_EQ(all.exitCode, 1) << all;
    EXPECT_EQ(ByModule(all.out), ByModule(named.out)) << all;

    const Outcome twice = Run(
        {"program", "-d", "Bench Module A", "-d", "Bench Module A", Simulate("two.json"), file});
    EXPECT_EQ(twice.exitCode, 2) << twice;
    EXPECT_NE(twice.err.find("named twice"), std::string::npos) << twice;

    const Outcome missing = Run(
        {"program", "-d", "Bench Module A", "-d", "Bench Module C", Simulate("two.json"), file});
    EXPECT_EQ(missing.exitCode, 3) << missing;
    EXPECT_EQ(missing.out, "") << missing;
    EXPECT_NE(missing.err.find("no attached module is described \"Bench Module C\""),
              std::string::npos)
        << missing;
}

TEST_F(CliInProcess, InfoSaysWhatTheFileLooksLike) {
    struct Case {
        const char* name;
        std::string content;
        std::uint64_t size;  // padded with zeros to this size (sparse)
        int exitCode;
        const char* needle;
    };
    const std::vector<Case> cases = {
        {"raw.rbf", RawStart() + "data", 0, 0, "sync byte 0x6A at offset 32"},
        {"ep4ce6.rbf", RawStart(), 368011, 0,
         "uncompressed size of: EP4CE6, EP4CE10 (Cyclone IV E), EP3C5, EP3C10 (Cyclone III), "
         "10CL006, 10CL010 (Cyclone 10 LP)\n"},
        {"arria-v.rbf", RawStart(), 8876964, 0,
         "uncompressed size of: Arria V GX A1, Arria V GX A3, Arria V GT C3\n"},
        {"bigger.rbf", RawStart(), 368012, 0, "368,012 bytes"},
        // Raw-looking files of no part's size: possibly compressed, never wrong.
        {"compressed.rbf", RawStart(), 368011 * 6 / 10, 0,
         "possibly a compressed bitstream: compression typically makes a file 30 to 55% smaller, "
         "so it could be one for EP4CE6, EP4CE10 (Cyclone IV E)"},
        {"between.rbf", RawStart(), 600000, 0, "\npossibly a compressed bitstream"},
        {"design.hex", ":020000040000FA\n:00000001FF\n", 0, 1, "looks like text"},
        {"numbers.csv", "255,255,106,0\n", 0, 1, "looks like text"},
        {"all-ff.rbf", std::string(100, '\xFF'), 0, 1, "0xFF"},
    };
    for (const Case& c : cases) {
        const std::string path = PathIn(c.name);
        {
            std::ofstream out(path, std::ios::binary);
            out << c.content;
        }
        if (c.size)
            fs::resize_file(path, c.size);
        const Outcome o = Run({"info", path});
        EXPECT_EQ(o.exitCode, c.exitCode) << c.name << "\n" << o;
        EXPECT_NE(o.out.find(c.needle), std::string::npos) << c.name << "\n" << o;
        EXPECT_EQ(o.err, "") << c.name << "\n" << o;
    }
    // A file that cannot be read, or an empty one (as program refuses it):
    // exit 2, without waiting on a FIFO.
    ASSERT_EQ(mkfifo(PathIn("fifo.rbf").c_str(), 0600), 0);
    std::ofstream(PathIn("empty.rbf")).close();
    for (const std::string& path :
         {PathIn("missing.rbf"), PathIn("fifo.rbf"), PathIn("empty.rbf")}) {
        const Outcome o = Run({"info", path});
        EXPECT_EQ(o.exitCode, 2) << o;
        EXPECT_EQ(o.out, "") << o;
    }
    EXPECT_NE(Run({"info", PathIn("empty.rbf")}).err.find("empty"), std::string::npos);
}

TEST_F(CliInProcess, ATextFileIsSentAfterAWarningThatQuietSilences) {
    std::string text;
    while (text.size() < kFpgaBytes) text += ":10000000FFFFFFFF6A0000000000000000000000A5\n";
    text.resize(kFpgaBytes);
    std::ofstream(PathIn("design.hex")) << text;
    const Outcome o = Run({"program", Simulate("one.json"), PathIn("design.hex")});
    EXPECT_EQ(o.exitCode, 0) << o;  // sent as it is: the simulated FPGA takes any bytes
    EXPECT_NE(o.err.find("design.hex does not look like a raw bitstream (it looks like text): "
                         "it is sent as it is\n"),
              std::string::npos)
        << o;
    const Outcome quiet = Run({"program", "-q", Simulate("one.json"), PathIn("design.hex")});
    EXPECT_EQ(quiet.exitCode, 0) << quiet;
    EXPECT_EQ(quiet.out + quiet.err, "") << quiet;
}

TEST_F(CliInProcess, AfterTheRunTheTimeTheRateAndWhatWasLeftAreSaid) {
    // The file is longer than the part: CONF_DONE rises with most of it unsent,
    // within the streamed run's first data command, which ends where the
    // file's tail begins (the 512-byte boundary before its last 8 KiB).
    const std::string file = MakeFile("bigger.rbf", 20000);
    const Outcome o = Run({"program", Simulate("one.json"), file});
    EXPECT_EQ(o.exitCode, 0) << o;
    EXPECT_NE(o.err.find("CONF_DONE rose after 11,776 of 20,000 bytes: is this the file for this "
                         "FPGA?\n"),
              std::string::npos)
        << o;
    // Over the simulated module, the time of the DCLK that sent those 11,776
    // bytes at 6 MHz.
    EXPECT_EQ(o.rawOut,
              " Programming Passed \nProgrammed OK (simulated module: 0.016 s of DCLK at 6 MHz)\n");

    // The file ends with CONF_DONE still low: how much was sent.
    const Outcome shorter = Run({"program", Simulate("one.json"), MakeFile("short.rbf", 3000)});
    EXPECT_EQ(shorter.exitCode, 1) << shorter;
    EXPECT_NE(shorter.err.find("All 3,000 bytes were sent and CONF_DONE stayed low"),
              std::string::npos)
        << shorter;
}

TEST_F(CliInProcess, ModulesBeyondTwentyTwinsAndModulesWithoutADescription) {
    const std::string file = MakeFile("design.rbf", 4096);
    std::vector<std::string> many;
    for (int i = 1; i <= 25; ++i)
        many.push_back(R"({"description": "Module )" + std::to_string(i) + R"(", "serial": "QVM)" +
                       std::to_string(i) + R"(", "config_bits": 32768})");
    const std::string benchOf25 = WriteBench("many.json", many);
    // A description no module has: the same answer for program and reset,
    // whatever the count.
    for (const char* command : {"program", "reset"}) {
        std::vector<std::string> args{command, "-d", "Module 99", benchOf25};
        if (std::string(command) == "program")
            args.push_back(file);
        const Outcome o = Run(args);
        EXPECT_EQ(o.exitCode, 3) << command << "\n" << o;
        EXPECT_NE(o.err.find("no attached module is described \"Module 99\""), std::string::npos)
            << o;
    }
    // The count is the driver's, not the list's twenty.
    const Outcome count = Run({"program", benchOf25, file});
    EXPECT_EQ(count.exitCode, 2) << count;
    EXPECT_NE(count.err.find("25 modules are attached"), std::string::npos) << count;
    EXPECT_EQ(Run({"program", "-d", "Module 25", benchOf25, file}).exitCode, 0);

    // Twins: listed with their serial numbers; -d refused; -s picks one.
    const std::string twins = WriteBench(
        "twins.json", {R"({"description": "Twin", "serial": "QVT1", "config_bits": 32768})",
                       R"({"description": "Twin", "serial": "QVT2", "config_bits": 32768})"});
    const Outcome list = Run({"list", twins});
    EXPECT_EQ(list.out, "Twin\tQVT1\nTwin\tQVT2\n") << list;
    const Outcome byDescription = Run({"program", "-d", "Twin", twins, file});
    EXPECT_EQ(byDescription.exitCode, 2) << byDescription;
    EXPECT_NE(byDescription.err.find("2 attached modules are described \"Twin\"; choose one by "
                                     "its serial number with -s SERIAL"),
              std::string::npos)
        << byDescription;
    EXPECT_NE(byDescription.err.find("  Twin  (serial number QVT2)\n"), std::string::npos)
        << byDescription;
    const std::string summary = PathIn("summary.json");
    const Outcome bySerial =
        Run({"program", "-s", "QVT2", twins, file}, {{"QUORVANE_SIM_SUMMARY", summary}});
    EXPECT_EQ(bySerial.exitCode, 0) << bySerial;
    const std::string figures = ReadAll(summary);
    // Only the second twin was configured.
    EXPECT_EQ(Count(figures, "\"conf_done\":true"), 1) << figures;
    EXPECT_LT(figures.find("\"conf_done\":false"), figures.find("\"conf_done\":true")) << figures;

    // No readable description: named by index and serial number, chosen by -s.
    const std::string unnamed = WriteBench(
        "unnamed.json", {R"({"description": "", "serial": "QVU1", "config_bits": 32768})"});
    const Outcome none = Run({"program", unnamed, file});
    EXPECT_EQ(none.exitCode, 2) << none;
    EXPECT_NE(none.err.find("1 module is attached, without a readable description"),
              std::string::npos)
        << none;
    EXPECT_NE(none.err.find("index 0 (serial number QVU1)"), std::string::npos) << none;
    EXPECT_EQ(Run({"program", "-s", "QVU1", unnamed, file}).exitCode, 0);
    // Reset finds it by serial number too (a fresh bench: not configured).
    const Outcome reset = Run({"reset", "-s", "QVU1", unnamed});
    EXPECT_EQ(reset.exitCode, 1) << reset;
    EXPECT_EQ(reset.out, "Reset FAIL\n") << reset;
}

TEST_F(CliInProcess, DescriptionsReachTheTerminalWithControlCharactersEscaped) {
    const std::string bench = WriteBench(
        "escape.json",
        {R"({"description": "\u001b[31mRed\nLine", "serial": "QVE1", "config_bits": 32768})"});
    const Outcome o = Run({"list", bench});
    EXPECT_EQ(o.exitCode, 0) << o;
    EXPECT_EQ(o.out, "\\x1B[31mRed\\x0ALine\tQVE1\n") << o;
}

// Files of /proc and /sys are regular files by their mode, but their size
// says nothing of what they hold (and reading some of them has effects):
// refused before anything is read or sent.
TEST_F(CliInProcess, FilesOfTheKernelsPseudoFileSystemsAreRefused) {
    const std::string summary = PathIn("summary.json");
    for (const std::string& path : {std::string("/proc/self/status"), std::string("/proc/version"),
                                    std::string("/sys/kernel/mm/transparent_hugepage/enabled")}) {
        if (!fs::exists(path))
            continue;
        const Outcome info = Run({"info", path});
        EXPECT_EQ(info.exitCode, 2) << path << "\n" << info;
        EXPECT_EQ(info.out, "") << info;
        EXPECT_NE(info.err.find("it is not a regular file of known size"), std::string::npos)
            << info;
        const Outcome program =
            Run({"program", Simulate("one.json"), path}, {{"QUORVANE_SIM_SUMMARY", summary}});
        EXPECT_EQ(program.exitCode, 2) << path << "\n" << program;
        EXPECT_EQ(program.out, "") << program;
        EXPECT_NE(program.err.find("it is not a regular file of known size"), std::string::npos)
            << program;
        EXPECT_FALSE(fs::exists(summary)) << "the module was opened for " << path;
    }
}

TEST_F(CliInProcess, AModuleIsChosenOnlyByANameOfItsOwnAndNeverTwice) {
    const std::string file = MakeFile("design.rbf", 4096);
    const std::string summary = PathIn("summary.json");
    const std::map<std::string, std::string> env{{"QUORVANE_SIM_SUMMARY", summary}};
    // A and B share a serial number; T and T are twins in everything.
    const std::string bench = WriteBench(
        "shared.json", {R"({"description": "A", "serial": "S1", "config_bits": 32768})",
                        R"({"description": "B", "serial": "S1", "config_bits": 32768})",
                        R"({"description": "C", "serial": "S3", "config_bits": 32768})",
                        R"({"description": "T", "serial": "S9", "config_bits": 32768})",
                        R"({"description": "T", "serial": "S9", "config_bits": 32768})"});
    struct Case {
        std::vector<std::string> names;
        const char* message;
    };
    for (const Case& c :
         {Case{{"-s", "S1"},
               "2 attached modules have the serial number \"S1\"; choose one by its description "
               "with -d DESCRIPTION"},
          Case{{"-s", "S9"},
               "index 3 and index 4 share the description \"T\" and the serial number \"S9\": "
               "nothing tells them apart; unplug one of them"},
          Case{{"-d", "T"},
               "index 3 and index 4 share the description \"T\" and the serial number \"S9\": "
               "nothing tells them apart; unplug one of them"},
          // One module under two names would be opened twice at once.
          Case{{"-d", "C", "-s", "S3"},
               "the module index 2 is named twice (-d \"C\" and -s \"S3\"); name it once"},
          Case{{"-d", "C", "-d", "C"}, "the module C is named twice; name it once"}}) {
        std::vector<std::string> args{"program", bench};
        args.insert(args.end(), c.names.begin(), c.names.end());
        args.push_back(file);
        const Outcome o = Run(args, env);
        EXPECT_EQ(o.exitCode, 2) << o;
        EXPECT_EQ(o.out, "") << o;
        EXPECT_NE(o.err.find(std::string("quorvane-cli: ") + c.message + "\n"), std::string::npos)
            << o;
        EXPECT_FALSE(fs::exists(summary)) << "a module was opened\n" << o;
    }
    // Reset follows the same rules.
    const Outcome reset = Run({"reset", bench, "-s", "S1"}, env);
    EXPECT_EQ(reset.exitCode, 2) << reset;
    EXPECT_FALSE(fs::exists(summary));

    // --all: the twins are left out, in one note, and the exit code says so;
    // every other module is configured once.
    const Outcome all = Run({"program", "--all", bench, file}, env);
    EXPECT_EQ(all.exitCode, 3) << all;
    EXPECT_EQ(ByModule(all.out),
              "A: Programming Passed \nA: Programmed OK\nB: Programming Passed \nB: Programmed "
              "OK\nC: Programming Passed \nC: Programmed OK\n3 of 3 modules programmed\n")
        << all;
    EXPECT_EQ(Count(all.err, "left out"), 1) << all;
    EXPECT_NE(all.err.find("quorvane-cli: 2 attached modules are left out: index 3 and index 4 "
                           "share the description \"T\" and the serial number \"S9\": nothing "
                           "tells them apart; unplug one of them\n"),
              std::string::npos)
        << all;
    const std::string figures = ReadAll(summary);
    EXPECT_EQ(Count(figures, "\"conf_done\":true"), 3) << figures;
    EXPECT_EQ(Count(figures, "\"FT_OpenEx\":2"), 0) << figures;

    // A module with neither a description nor a serial number is left out too.
    const std::string nameless = WriteBench(
        "nameless.json", {R"({"description": "A", "serial": "S1", "config_bits": 32768})",
                          R"({"description": "", "serial": "", "config_bits": 32768})"});
    const Outcome partly = Run({"program", "--all", nameless, file});
    EXPECT_EQ(partly.exitCode, 3) << partly;
    EXPECT_NE(partly.err.find("1 attached module is left out: index 1 has neither a readable "
                              "description nor a serial number: it cannot be chosen\n"),
              std::string::npos)
        << partly;
    EXPECT_EQ(partly.err.find("choose by serial number"), std::string::npos) << partly;
}

TEST_F(CliInProcess, WithAllEveryLineNamesItsModuleEvenWhenThereIsOne) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const Outcome o = Run({"program", "--all", Simulate("one.json"), file});
    EXPECT_EQ(o.exitCode, 0) << o;
    const std::regex named(
        "([^:\n]+): Programming Passed \n\\1: Programmed OK\n1 of 1 module programmed\n");
    EXPECT_TRUE(std::regex_match(o.out, named)) << o;
}

// A module the driver will not open ends the run there: no further call is
// made, so nothing reports a call on a handle that never opened.
TEST_F(CliInProcess, AFailedOpenIsTheOnlyDriverMessage) {
    const std::string bench = WriteBench(
        "open_fails.json",
        {R"({"description": "A", "serial": "S1", "config_bits": 32768, "faults": {"open_fails": true}})"});
    const std::string file = MakeFile("design.rbf", 4096);
    const Outcome o = Run({"program", bench, file});
    EXPECT_EQ(o.exitCode, 3) << o;
    EXPECT_EQ(o.out, "Programming FAIL\n") << o;
    EXPECT_EQ(o.err, "quorvane-cli: Open_USB_Device_By_Device_Description - Device Not Opened...\n")
        << o;
    const Outcome exact = Run({"program", "--exact", "-s", "S1", bench, file});
    EXPECT_EQ(exact.exitCode, 3) << exact;
    EXPECT_EQ(exact.err, "quorvane-cli: Open_USB_Device_By_Serial_Number - Device Not Opened...\n")
        << exact;
}

TEST_F(CliInProcess, WhatTheProgramDidNotWriteIsEscaped) {
    // Descriptions with C1 controls and a right-to-left override.
    struct Case {
        const char* json;  // as the bench writes it
        const char* shown;
    };
    for (const Case& c :
         {Case{R"(Next\u0085Line)", "Next\\u0085Line"}, Case{R"(\u009b31mRed)", "\\u009B31mRed"},
          Case{R"(abc\u202efdp.rbf)", "abc\\u202Efdp.rbf"},
          Case{R"(\u2066iso\u2069)", "\\u2066iso\\u2069"},
          Case{R"(Bell\u0007\u007f)", "Bell\\x07\\x7F"}}) {
        const std::string bench =
            WriteBench("escape.json", {std::string(R"({"description": ")") + c.json +
                                       R"(", "serial": "QVE1", "config_bits": 32768})"});
        const Outcome o = Run({"list", bench});
        EXPECT_EQ(o.exitCode, 0) << o;
        EXPECT_EQ(o.out, std::string(c.shown) + "\tQVE1\n") << o;
    }
    // A file name with an escape sequence and a line break, in the warning
    // before the run and in an error.
    std::string text(kFpgaBytes, 'a');
    const std::string named = PathIn("\x1b[2Jx\ny.rbf");
    std::ofstream(named) << text;
    const Outcome warned = Run({"program", Simulate("one.json"), named});
    EXPECT_EQ(warned.exitCode, 0) << warned;
    EXPECT_NE(warned.err.find("\\x1B[2Jx\\x0Ay.rbf does not look like a raw bitstream"),
              std::string::npos)
        << warned;
    const Outcome missing = Run({"info", PathIn("\x1b]0;title\x07.rbf")});
    EXPECT_EQ(missing.exitCode, 2) << missing;
    EXPECT_NE(missing.err.find("\\x1B]0;title\\x07.rbf"), std::string::npos) << missing;
    for (const Outcome* o : {&warned, &missing})
        EXPECT_EQ((o->out + o->err).find_first_of("\x1b\x07"), std::string::npos) << *o;
}

// File names are the system's bytes: letters of any script reach the file and
// are printed as they are; a byte that is not UTF-8 (a Latin-1 name) reaches
// the file too, and is printed escaped.
TEST_F(CliInProcess, FileNamesInAnyScriptAreTheSystemsBytes) {
    fs::create_directories(PathIn("файлы/设计"));
    const std::string utf8 = MakeFile("файлы/设计/démo.rbf", kFpgaBytes);
    const std::string latin1 = MakeFile("файлы/设计/d\xE9mo.rbf", kFpgaBytes);
    for (const std::string& file : {utf8, latin1}) {
        const Outcome programmed = Run({"program", Simulate("one.json"), file});
        EXPECT_EQ(programmed.exitCode, 0) << programmed;
        const Outcome info = Run({"info", file});
        EXPECT_EQ(info.exitCode, 0) << info;
    }
    const Outcome missing =
        Run({"program", Simulate("one.json"), PathIn("файлы/设计/d\xE9mo-2.rbf")});
    EXPECT_EQ(missing.exitCode, 2) << missing;
    EXPECT_NE(missing.err.find("файлы/设计/d\\xE9mo-2.rbf\""), std::string::npos) << missing;
    EXPECT_EQ(missing.err.find('\xE9'), std::string::npos) << missing;
    // A bench in such a folder too.
    const fs::path bench = PathIn("файлы/стенд.json");
    fs::copy_file(Bench("one.json"), bench);
    const Outcome listed = Run({"list", "--simulate=" + bench.string()});
    EXPECT_EQ(listed.exitCode, 0) << listed;
}

TEST_F(CliInProcess, ARateTheChipRoundsIsAlwaysSaid) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const Outcome o = Run({"program", "--clock", "6.0000001", Simulate("one.json"), file});
    EXPECT_EQ(o.exitCode, 0) << o;
    EXPECT_NE(o.err.find("DCLK 6.0000001 MHz is not a rate the chip can make; the next one below, "
                         "6 MHz, was used\n"),
              std::string::npos)
        << o;
    const Outcome exact = Run({"program", "--clock", "06.000", Simulate("one.json"), file});
    EXPECT_EQ(exact.exitCode, 0) << exact;
    EXPECT_EQ(exact.err.find("DCLK"), std::string::npos) << exact;
}

TEST_F(CliInProcess, HelpListsTheExitCodesAndVersionIsPrinted) {
    const Outcome version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0) << version;
    EXPECT_EQ(version.out, "quorvane-cli 2.1\n") << version;

    const Outcome help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0) << help;
    for (const char* text :
         {"list", "program", "reset", "status", "parts", "--simulate[=BENCH]", "--driver DRIVER",
          "-q,--quiet", "Exit codes:", "\n  0  success", "\n  1  ", "\n  2  ", "\n  3  ",
          // which driver is the default, and how to choose the vendor's
          "usb, the USB driver built into the program (the default)",
          "vendor, the vendor's driver library libftd2xx"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help;
}

// --- the in-process entry ------------------------------------------------------

// A signal noted in the latch the run is given: a command that has not opened
// a module stops before it does, says so and ends with 128 + the signal's
// number; a list is still printed whole; the --json document says
// "interrupted". Nothing of it outlives the run: the next one, without the
// latch, goes as usual.
TEST_F(CliInProcess, ASignalNotedInTheLatchStopsTheCommandBeforeAnyModuleIsOpened) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    qv::app::InterruptLatch latch;
    latch.Note(SIGINT, 0);
    struct Case {
        std::vector<std::string> args;
        const char* out;
        const char* err;
    };
    const std::string before =
        "quorvane-cli: interrupted before any module was opened: the FPGA is as it was\n";
    for (const Case& c : {Case{{"program", Simulate("one.json"), file}, "", before.c_str()},
                          Case{{"reset", Simulate("configured.json")}, "", before.c_str()},
                          Case{{"status", Simulate("configured.json")}, "", before.c_str()},
                          Case{{"list", Simulate("two.json")},
                               "Bench Module A\tQVCLI001\nBench Module B\tQVCLI002\n",
                               ""}}) {
        const qvtest::InProcessRun r = qvtest::RunInProcess(c.args, false, 80, {}, &latch);
        EXPECT_EQ(r.code, 128 + SIGINT) << c.args.front() << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.args.front();
        EXPECT_EQ(r.err, c.err) << c.args.front();
        ASSERT_TRUE(r.simulated) << c.args.front();
        const auto calls = r.simulated->bench().counters().calls;
        EXPECT_EQ(calls.count("FT_OpenEx"), 0u) << c.args.front();
    }
    const qvtest::InProcessRun json = qvtest::RunInProcess(
        {"--json", "program", Simulate("one.json"), file}, false, 80, {}, &latch);
    EXPECT_EQ(json.code, 128 + SIGINT);
    EXPECT_NE(json.out.find("\"failure\":\"interrupted\""), std::string::npos) << json.out;

    const Outcome after = Run({"program", Simulate("one.json"), file});
    EXPECT_EQ(after.exitCode, 0) << after;
    EXPECT_EQ(after.out, " Programming Passed \nProgrammed OK\n") << after;
}

}  // namespace
