// Runs the built quorvane-cli as a child process against the simulated module,
// with its standard output and error captured to files, and checks its texts
// and exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = QV_CLI_PROGRAM;
constexpr const char* kMkrbf = QV_MKRBF_PROGRAM;
constexpr const char* kSimLibrary = QV_SIM_LIBRARY;
constexpr const char* kBenchVariable = "QUORVANE_SIM_BENCH";

// Every bench module here takes 8192 bytes (65,536 configuration bits).
constexpr std::size_t kFpgaBytes = 8192;

// A child that has not ended by then is killed and the test fails: a guard
// against a hang, not a measure of speed.
constexpr auto kChildLimit = std::chrono::seconds(120);
constexpr auto kPollPause = std::chrono::milliseconds(5);

std::string Bench(const std::string& name) {
    return std::string(QV_CLI_BENCHES) + "/" + name;
}

std::string Simulate(const std::string& bench) {
    return "--simulate=" + Bench(bench);
}

int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Outcome {
    int exitCode = -1;
    std::string out;  // with the time and rate of a passed run left out (see Stdout)
    std::string err;
    std::string rawOut;  // as printed
};

// A passed run's last line names its time and rate ("Programmed OK in 0.51 s,
// 0.72 MB/s"), which differ from run to run; the tests that compare whole
// outputs see "Programmed OK".
const std::regex kPassedLine(R"(Programmed OK in [0-9]+\.[0-9]{2} s, [0-9]+\.[0-9]{2} MB/s)");

void SetStdout(Outcome& o, std::string text) {
    o.rawOut = std::move(text);
    o.out = std::regex_replace(o.rawOut, kPassedLine, "Programmed OK");
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "exit " << o.exitCode << "\n--- stdout ---\n"
              << o.out << "--- stderr ---\n"
              << o.err;
}

// The environment of this process without the bench variable, plus `extra`.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    const std::string drop = std::string(kBenchVariable) + "=";
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, drop.c_str(), drop.size()) != 0)
            env.emplace_back(*e);
    }
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (std::string& t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// Waits for the child within kChildLimit, calling `pump` between polls; kills
// it past the limit. Returns the exit code, or -1 when it did not exit normally.
template <typename Pump>
int WaitForChild(pid_t pid, Pump pump) {
    const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid failed: " << std::strerror(errno);
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "quorvane-cli did not end within the limit";
            return -1;
        }
        if (!pump())
            std::this_thread::sleep_for(kPollPause);
    }
    pump();
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "qv-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A synthetic bitstream: 32 bytes of 0xFF padding, the sync byte 0x6A, a
    // pseudo-random body (it looks like a raw bitstream).
    std::string MakeFile(const std::string& name, std::size_t size) {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        std::uint32_t state = 0x12345678u;
        for (std::size_t i = 0; i < size; ++i) {
            std::uint8_t b = 0xFF;
            if (i == 32) {
                b = 0x6A;
            } else if (i > 32) {
                state = state * 1664525u + 1013904223u;
                b = static_cast<std::uint8_t>(state >> 24);
            }
            out.put(static_cast<char>(b));
        }
        return path.string();
    }

    std::string PathIn(const std::string& name) const { return (dir_ / name).string(); }

    Outcome Run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {},
                const char* program = kProgram) {
        const fs::path outPath = dir_ / "stdout.txt";
        const fs::path errPath = dir_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (!cwd_.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd_.c_str());
        const int code = Spawn(actions, args, env, [] { return false; }, program);
        posix_spawn_file_actions_destroy(&actions);
        Outcome o;
        o.exitCode = code;
        SetStdout(o, ReadAll(outPath));
        o.err = ReadAll(errPath);
        return o;
    }

    // As Run, but the standard error stream is a terminal (a pseudo-terminal
    // whose output is collected while the child runs).
    // `columns`, when given, is the terminal's width (else it says 0, as a
    // terminal that does not know its size does).
    Outcome RunWithErrorsOnTerminal(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env = {},
                                    unsigned short columns = 0) {
        Outcome o;
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            if (master >= 0)
                close(master);
            return o;
        }
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        ioctl(master, TIOCSWINSZ, &size);
        const std::string slave = ptsname(master);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        const fs::path outPath = dir_ / "stdout.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, slave.c_str(), O_RDWR | O_NOCTTY, 0);
        // The terminal's buffer is small: drain it while the child writes.
        auto drain = [&]() {
            bool got = false;
            char buffer[4096];
            for (;;) {
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                o.err.append(buffer, static_cast<std::size_t>(n));
                got = true;
            }
            return got;
        };
        o.exitCode = Spawn(actions, args, env, drain);
        posix_spawn_file_actions_destroy(&actions);
        close(master);
        SetStdout(o, ReadAll(outPath));
        return o;
    }

  private:
    template <typename Pump>
    int Spawn(const posix_spawn_file_actions_t& actions, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, Pump pump,
              const char* program = kProgram) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envp = ChildEnvironment(env);
        std::vector<char*> argvP = Pointers(argv);
        std::vector<char*> envpP = Pointers(envp);
        pid_t pid = 0;
        // In a process group of its own when asked, as `timeout` starts it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (ownGroup_) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        const int rc = posix_spawn(&pid, program, &actions, &attributes, argvP.data(), envpP.data());
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
            return -1;
        }
        child_ = pid;
        return WaitForChild(pid, pump);
    }

  protected:
    // As Run, and once `after` has passed since the start, `action` is
    // called with the child's process id (to signal it, or to change its
    // files under it). The exit code is 128 + N for a child ended by signal N.
    Outcome RunMeanwhile(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds after, const std::function<void(pid_t)>& action,
                         const std::string& stderrPath = {}) {
        const fs::path outPath = dir_ / "stdout.txt";
        const fs::path errPath = stderrPath.empty() ? dir_ / "stderr.txt" : fs::path(stderrPath);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const auto start = std::chrono::steady_clock::now();
        bool done = false;
        Outcome o;
        o.exitCode = Spawn(actions, args, env, [&] {
            if (!done && std::chrono::steady_clock::now() - start >= after) {
                done = true;
                action(child_);
            }
            return false;
        });
        posix_spawn_file_actions_destroy(&actions);
        SetStdout(o, ReadAll(outPath));
        if (stderrPath.empty()) o.err = ReadAll(errPath);
        return o;
    }

    // As Run, and once the standard error holds `needle`, `action` is called
    // with the child's process id; `acted` says whether it was. The child
    // runs in a process group of its own (its id is the child's), so that the
    // action can signal the group as `timeout` does.
    Outcome RunWhenPrinted(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& needle,
                           const std::function<void(pid_t)>& action, bool* acted) {
        const fs::path outPath = dir_ / "stdout.txt";
        const fs::path errPath = dir_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        *acted = false;
        ownGroup_ = true;
        Outcome o;
        o.exitCode = Spawn(actions, args, env, [&] {
            if (!*acted && ReadAll(errPath).find(needle) != std::string::npos) {
                *acted = true;
                action(child_);
            }
            return false;
        });
        ownGroup_ = false;
        posix_spawn_file_actions_destroy(&actions);
        SetStdout(o, ReadAll(outPath));
        o.err = ReadAll(errPath);
        return o;
    }

    // Writes a bench file of the given modules (JSON objects) into the
    // test's folder and returns the --simulate option that names it.
    std::string WriteBench(const std::string& name, const std::vector<std::string>& modules,
                           const std::string& pace = "model") {
        std::string json = "{\"pace\": \"" + pace + "\", \"modules\": [\n";
        for (std::size_t i = 0; i < modules.size(); ++i)
            json += (i ? ",\n" : "") + modules[i];
        json += "\n]}\n";
        std::ofstream(dir_ / name) << json;
        return "--simulate=" + (dir_ / name).string();
    }

    pid_t child_ = 0;
    bool ownGroup_ = false;
    std::string cwd_;  // Run: the child's current folder, when set

  private:

    fs::path dir_;
};

// --- list ---------------------------------------------------------------

TEST_F(CliTest, ListPrintsEveryDescribedModuleInTheDriversOrder) {
    // The bench's second module has no description: it is left out of the
    // list and named by its index (and serial number) in a note.
    const Outcome o = Run({Simulate("several.json"), "list"});
    EXPECT_EQ(o.exitCode, 0) << o;
    EXPECT_EQ(o.out, "Alpha\nBeta with blanks\nGamma\n") << o;
    EXPECT_EQ(o.err,
              "quorvane-cli: 1 module has no readable description: index 1 (serial number "
              "QVCLI012); choose by serial number with -s SERIAL\n")
        << o;

    // Common options also after the command; --quiet keeps the list itself.
    const Outcome q = Run({"list", "-q", Simulate("several.json")});
    EXPECT_EQ(q.exitCode, 0) << q;
    EXPECT_EQ(q.out, o.out) << q;
}

TEST_F(CliTest, ListUsesTheDefaultBenchAndTheDriverOption) {
    const Outcome byDefault = Run({"--simulate", "list"});
    EXPECT_EQ(byDefault.exitCode, 0) << byDefault;
    EXPECT_EQ(byDefault.out, "Quorvane Sim A\n") << byDefault;

    // --driver loads the same library by path; the bench comes from the
    // environment as it would for any outside tool.
    const Outcome byPath =
        Run({"--driver", kSimLibrary, "list"}, {{kBenchVariable, Bench("two.json")}});
    EXPECT_EQ(byPath.exitCode, 0) << byPath;
    EXPECT_EQ(byPath.out, "Bench Module A\nBench Module B\n") << byPath;
}

TEST_F(CliTest, ListWithoutModulesOrWithAFailingCountExitsWithThree) {
    const Outcome none = Run({Simulate("none.json"), "list"});
    EXPECT_EQ(none.exitCode, 3) << none;
    EXPECT_EQ(none.out, "") << none;
    EXPECT_NE(none.err.find("no module is attached"), std::string::npos) << none;

    // The driver's failure is printed with the error box's exact text.
    const Outcome failed = Run({Simulate("count_fails.json"), "list"});
    EXPECT_EQ(failed.exitCode, 3) << failed;
    EXPECT_NE(failed.err.find("GetFTDeviceCount - General IO Error...\n"), std::string::npos)
        << failed;
}

TEST_F(CliTest, MoreThanTwentyModulesListTheFirstTwentyAndTheRestCanStillBeChosen) {
    const Outcome list = Run({Simulate("many.json"), "list"});
    EXPECT_EQ(list.exitCode, 0) << list;
    std::string expected;
    for (int i = 1; i <= 20; ++i)
        expected += (i < 10 ? "Module 0" : "Module ") + std::to_string(i) + "\n";
    EXPECT_EQ(list.out, expected) << list;
    EXPECT_NE(list.err.find("the driver reports 22 modules; only the first 20"), std::string::npos)
        << list;

    // A module past the list is left for the run to find.
    const std::string file = MakeFile("small.rbf", 512);
    const Outcome program = Run({"program", "-d", "Module 22", Simulate("many.json"), file});
    EXPECT_EQ(program.exitCode, 0) << program;
    EXPECT_EQ(program.out, " Programming Passed \nProgrammed OK\n") << program;
}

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

class ProgramOutcome : public CliTest, public ::testing::WithParamInterface<ProgramCase> {};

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
                      ProgramCase{"EngineGoesSilentDuringTheData", "goes_silent.json", kFpgaBytes,
                                  3,
                                  " Programming Failed - engine not answering\nProgramming FAIL\n",
                                  ""}),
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

class UsageError : public CliTest, public ::testing::WithParamInterface<UsageCase> {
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
        UsageCase{"SimulateTwice", {"--simulate", "list", kOne}, "--simulate is given twice; give it once"},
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
                  "excludes"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// --- choosing the module ------------------------------------------------

TEST_F(CliTest, WithoutDescriptionTheSingleModuleIsUsedAndSeveralAreListed) {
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

TEST_F(CliTest, DescriptionPicksThatModule) {
    // Only module B loses nSTATUS, so the result shows which one was used.
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const Outcome a = Run({"program", "-d", "Bench Module A", Simulate("two.json"), file});
    EXPECT_EQ(a.exitCode, 0) << a;
    EXPECT_EQ(a.out, " Programming Passed \nProgrammed OK\n") << a;
    const Outcome b = Run({"program", "--device", "Bench Module B", Simulate("two.json"), file});
    EXPECT_EQ(b.exitCode, 1) << b;
    EXPECT_EQ(b.out, " Programming Failed - nStatus\nProgramming FAIL\n") << b;
}

TEST_F(CliTest, AModuleThatIsNotAttachedExitsWithThreeAndListsTheAttachedOnes) {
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

TEST_F(CliTest, AMissingDriverLibraryExitsWithThreeAndNamesIt) {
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

// --- reset ----------------------------------------------------------------

TEST_F(CliTest, ResetPassesOnAConfiguredFpgaAndFailsOnAnUnconfiguredOne) {
    // A fresh simulated FPGA is unconfigured unless its bench module says it
    // starts configured.
    const Outcome configured = Run({"reset", Simulate("configured.json")});
    EXPECT_EQ(configured.exitCode, 0) << configured;
    EXPECT_EQ(configured.out, "Reset OK\n") << configured;
    EXPECT_EQ(configured.err, "") << configured;

    const Outcome unconfigured = Run({"reset", Simulate("one.json")});
    EXPECT_EQ(unconfigured.exitCode, 1) << unconfigured;
    EXPECT_EQ(unconfigured.out, "Reset FAIL\n") << unconfigured;
    EXPECT_EQ(unconfigured.err, "") << unconfigured;

    // A module whose engine does not answer is not an unconfigured FPGA.
    const Outcome silent = Run({"reset", Simulate("no_answer.json")});
    EXPECT_EQ(silent.exitCode, 3) << silent;
    EXPECT_EQ(silent.out, "Reset FAIL\n") << silent;
    EXPECT_NE(silent.err.find("the module's engine did not answer"), std::string::npos) << silent;

    const Outcome quiet = Run({"reset", "-q", Simulate("configured.json")});
    EXPECT_EQ(quiet.exitCode, 0) << quiet;
    EXPECT_EQ(quiet.out + quiet.err, "") << quiet;
}

// --- progress and --quiet -------------------------------------------------

TEST_F(CliTest, ProgressIsPlainLinesWhenNotOnATerminal) {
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

TEST_F(CliTest, ProgressIsABarRedrawnInPlaceOnATerminal) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const Outcome o = RunWithErrorsOnTerminal({"program", Simulate("one.json"), file});
    ASSERT_EQ(o.exitCode, 0) << o;
    EXPECT_EQ(o.out, " Programming Passed \nProgrammed OK\n") << o;
    // Each redraw returns to the start of the line; the bar line is ended
    // once the run is over (the terminal shows the newline as CR LF).
    EXPECT_NE(o.err.find("\rProgramming ["), std::string::npos) << o;
    EXPECT_GT(std::count(o.err.begin(), o.err.end(), '\r'), 2) << o;
    EXPECT_NE(o.err.find("100%  8192 of 8192 bytes\r\n"), std::string::npos) << o;
    EXPECT_EQ(o.err.find("Programming:"), std::string::npos) << o;
}

TEST_F(CliTest, QuietPrintsNothingButErrors) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const Outcome passed = Run({"-q", "program", Simulate("one.json"), file});
    EXPECT_EQ(passed.exitCode, 0) << passed;
    EXPECT_EQ(passed.out + passed.err, "") << passed;

    const Outcome terminal =
        RunWithErrorsOnTerminal({"program", "--quiet", Simulate("one.json"), file});
    EXPECT_EQ(terminal.exitCode, 0) << terminal;
    EXPECT_EQ(terminal.out + terminal.err, "") << terminal;

    const Outcome failed = Run({"program", "-q", Simulate("nstatus.json"), file});
    EXPECT_EQ(failed.exitCode, 1) << failed;
    EXPECT_EQ(failed.out + failed.err, "") << failed;

    const Outcome broken = Run({"program", "-q", Simulate("write_fails.json"), file});
    EXPECT_EQ(broken.exitCode, 3) << broken;
    EXPECT_EQ(broken.out, "") << broken;
    EXPECT_NE(broken.err.find("FT_Write - Failed to write ...\n"), std::string::npos) << broken;
}

TEST_F(CliTest, ARepeatedDriverErrorIsPrintedOnceWithItsCount) {
    // The module is gone right after it was opened: both resets fail alike,
    // one line and a count.
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const Outcome o = Run({"program", Simulate("unplugged_after_open.json"), file});
    ASSERT_EQ(o.exitCode, 3) << o;
    EXPECT_NE(o.err.find("FT_ResetDevice - General IO Error...\n"
                         "quorvane-cli: the message above was repeated 1 more time\n"),
              std::string::npos)
        << o;
    // A refused write ends the run at once: nothing is written after it, so
    // its message comes once.
    const Outcome w = Run({"program", Simulate("write_fails.json"), file});
    ASSERT_EQ(w.exitCode, 3) << w;
    EXPECT_EQ(w.err, "FT_Write - Failed to write ...\n") << w;
}

// --- the two runs and the clock -------------------------------------------

TEST_F(CliTest, ExactRunPrintsTheSameAsTheStreamedOne) {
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

TEST_F(CliTest, ClockIsCheckedAgainstTheChipBeforeTheFpgaIsTouched) {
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
        EXPECT_EQ(o.err, "quorvane-cli: the module's chip is a full-speed one: its DCLK goes up "
                         "to 6 MHz; --clock " + std::string(mhz) + " asks for more\n")
            << o;
    }

    for (const char* bad : {"0", "31", "fast", "-1"}) {
        const Outcome o = Run({"program", "--clock", bad, Simulate("one.json"), file});
        EXPECT_EQ(o.exitCode, 2) << bad << "\n" << o;
        EXPECT_EQ(o.out, "") << o;
    }
}

// --- several modules at once --------------------------------------------------

// A Cyclone V design that initialises from DCLK runs only once 8,576 clocks
// followed CONF_DONE. The run passes either way (CONF_DONE rose); what the
// design does, only the simulated module's summary shows. --part or --family
// send the family's count and say so; --init-clocks below it is noted.
TEST_F(CliTest, ADesignInitialisedFromDclkRunsWithItsFamilysCountOfClocks) {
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
        {{"--part", "5CEA4", "--init-clocks", "16"}, false, "16",
         "Only 16 clocks followed CONF_DONE (--init-clocks 16): a Cyclone V design that "
         "initialises from DCLK or CLKUSR needs 8,576"},
        {{"--part", "5cea4"}, true, "8576", "8,576 clocks followed CONF_DONE (from --part 5CEA4)"},
        {{"--family", "cyclone v"}, true, "8576",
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
    const Outcome unknown = Run({"program", "--part", "5CEA3", Simulate("cyclone_v_dclk.json"), file},
                                {{"QUORVANE_SIM_SUMMARY", summary}});
    EXPECT_EQ(unknown.exitCode, 2) << unknown;
    EXPECT_EQ(unknown.err,
              "quorvane-cli: --part: \"5CEA3\" is not a part of the catalogue (quorvane-mkrbf "
              "--list names them all).\n")
        << unknown;
    EXPECT_FALSE(fs::exists(summary));
    const Outcome other = Run({"program", "--part", "EP4CE6", Simulate("cyclone_v_dclk.json"), file});
    EXPECT_EQ(other.exitCode, 0) << other;
    EXPECT_NE(other.err.find("design.rbf has 2,632,660 bytes; an uncompressed bitstream for EP4CE6 "
                             "has 368,011"),
              std::string::npos)
        << other;
}

TEST_F(CliTest, SeveralModulesAreConfiguredAtOnceWithTheirOwnResultLines) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    // Module B loses nSTATUS: its lines say so, and the exit code is the worst.
    const Outcome named = Run(
        {"program", "-d", "Bench Module A", "-d", "Bench Module B", Simulate("two.json"), file});
    EXPECT_EQ(named.exitCode, 1) << named;
    EXPECT_EQ(named.out,
              "Bench Module A: Programming Passed \nBench Module A: Programmed OK\n"
              "Bench Module B: Programming Failed - nStatus\nBench Module B: Programming FAIL\n")
        << named;
    // Progress shows every module, each line after its description.
    EXPECT_NE(named.err.find("Bench Module A: Programming: 100% (8192 of 8192 bytes)"),
              std::string::npos)
        << named;
    EXPECT_NE(named.err.find("Bench Module B: Programming: "), std::string::npos) << named;

    const Outcome all = Run({"program", "--all", Simulate("two.json"), file});
    EXPECT_EQ(all.exitCode, 1) << all;
    EXPECT_EQ(all.out, named.out) << all;

    const Outcome twice =
        Run({"program", "-d", "Bench Module A", "-d", "Bench Module A", Simulate("two.json"), file});
    EXPECT_EQ(twice.exitCode, 2) << twice;
    EXPECT_NE(twice.err.find("named twice"), std::string::npos) << twice;

    const Outcome missing =
        Run({"program", "-d", "Bench Module A", "-d", "Bench Module C", Simulate("two.json"), file});
    EXPECT_EQ(missing.exitCode, 3) << missing;
    EXPECT_EQ(missing.out, "") << missing;
    EXPECT_NE(missing.err.find("no attached module is described \"Bench Module C\""),
              std::string::npos)
        << missing;
}

TEST_F(CliTest, ThreeModulesInRealTimeTakeAboutAsLongAsOne) {
    // Each module takes 100,000 bytes: about 0.13 s of DCLK at 6 MHz, paced
    // in real time. One module alone, then all three at once: the three run
    // side by side, so together they take far less than three times as long.
    const std::string file = MakeFile("design.rbf", 100000);
    const std::string summary = PathIn("summary.json");
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome one = Run({"program", "-d", "Rack A", Simulate("three_real.json"), file});
    const auto t1 = std::chrono::steady_clock::now();
    const Outcome three = Run({"program", "--all", Simulate("three_real.json"), file},
                              {{"QUORVANE_SIM_SUMMARY", summary}});
    const auto t2 = std::chrono::steady_clock::now();
    ASSERT_EQ(one.exitCode, 0) << one;
    ASSERT_EQ(three.exitCode, 0) << three;
    for (const char* rack : {"Rack A", "Rack B", "Rack C"})
        EXPECT_NE(three.out.find(std::string(rack) + ": Programmed OK\n"), std::string::npos)
            << three;
    // Every FPGA took the whole file: CONF_DONE rose after exactly its bits.
    const std::string figures = ReadAll(summary);
    EXPECT_EQ(Count(figures, "\"conf_done\":true"), 3) << figures;
    EXPECT_EQ(Count(figures, "\"bits_received\":800000"), 3) << figures;
    const double oneSeconds = std::chrono::duration<double>(t1 - t0).count();
    const double threeSeconds = std::chrono::duration<double>(t2 - t1).count();
    std::printf("one module %.3f s, three at once %.3f s\n", oneSeconds, threeSeconds);
    EXPECT_LT(threeSeconds, 2.0 * oneSeconds + 0.2);

    // One of the three is pulled out half way: the other two still pass.
    const Outcome unplug = Run({"program", "--all", Simulate("three_real_unplug.json"), file});
    EXPECT_EQ(unplug.exitCode, 3) << unplug;
    EXPECT_NE(unplug.out.find("Rack A: Programmed OK\n"), std::string::npos) << unplug;
    EXPECT_NE(unplug.out.find("Rack B: Programming FAIL\n"), std::string::npos) << unplug;
    EXPECT_NE(unplug.out.find("Rack C: Programmed OK\n"), std::string::npos) << unplug;
    EXPECT_NE(unplug.err.find("Rack B: FT_Write - General IO Error..."), std::string::npos)
        << unplug;
}

// --- what the file is ----------------------------------------------------------

// A raw bitstream's start: 32 bytes of 0xFF padding and the sync byte 0x6A.
std::string RawStart() {
    return std::string(32, '\xFF') + "\x6A";
}

TEST_F(CliTest, InfoSaysWhatTheFileLooksLike) {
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
        {"empty.rbf", "", 0, 1, "0 bytes"},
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
    // A file that cannot be read: exit 2, without waiting on a FIFO.
    ASSERT_EQ(mkfifo(PathIn("fifo.rbf").c_str(), 0600), 0);
    for (const std::string& path : {PathIn("missing.rbf"), PathIn("fifo.rbf")}) {
        const Outcome o = Run({"info", path});
        EXPECT_EQ(o.exitCode, 2) << o;
        EXPECT_EQ(o.out, "") << o;
    }
}

// quorvane-mkrbf makes a file for any part of the catalogue, by its name in
// any letter case, and info names the part's family from it.
TEST_F(CliTest, MkrbfMakesAFileForAnyPartThatInfoNames) {
    struct Case {
        const char* fpga;
        std::uint64_t size;
        const char* parts;
    };
    const std::vector<Case> cases = {
        {"ep2c8", 247942, "uncompressed size of: EP2C8 (Cyclone II)\n"},
        {"10CL016", 510856,
         "uncompressed size of: EP4CE15 (Cyclone IV E), EP3C16 (Cyclone III), 10CL016 (Cyclone 10 "
         "LP)\n"},
        {"EP4CGX30 F484", 2751361,
         "uncompressed size of: EP4CGX30 F484, EP4CGX50, EP4CGX75 (Cyclone IV GX)\n"},
        {"5cea4", 2632660, "uncompressed size of: 5CEA2, 5CEA4 (Cyclone V)\n"},
    };
    for (const Case& c : cases) {
        const std::string path = PathIn("part.rbf");
        const Outcome made = Run({"--fpga", c.fpga, "-o", path}, {}, kMkrbf);
        ASSERT_EQ(made.exitCode, 0) << c.fpga << "\n" << made;
        EXPECT_EQ(fs::file_size(path), c.size) << c.fpga;
        const Outcome o = Run({"info", path});
        EXPECT_EQ(o.exitCode, 0) << c.fpga << "\n" << o;
        EXPECT_NE(o.out.find(c.parts), std::string::npos) << c.fpga << "\n" << o;
    }
    const Outcome unknown = Run({"--fpga", "EP4CE7", "-o", PathIn("x.rbf")}, {}, kMkrbf);
    EXPECT_EQ(unknown.exitCode, 2) << unknown;
    EXPECT_FALSE(fs::exists(PathIn("x.rbf")));
    EXPECT_NE(unknown.err.find("unknown FPGA \"EP4CE7\""), std::string::npos) << unknown;
    EXPECT_NE(unknown.err.find("\n  Cyclone IV E: EP4CE6, EP4CE10, EP4CE15,"), std::string::npos)
        << unknown;
    EXPECT_NE(unknown.err.find("\n  Cyclone 10 GX: Cyclone 10 GX 085, "), std::string::npos)
        << unknown;
}

TEST_F(CliTest, ATextFileIsSentAfterAWarningThatQuietSilences) {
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

TEST_F(CliTest, AfterTheRunTheTimeTheRateAndWhatWasLeftAreSaid) {
    // The file is longer than the part: CONF_DONE rises with most of it unsent.
    const std::string file = MakeFile("bigger.rbf", 20000);
    const Outcome o = Run({"program", Simulate("one.json"), file});
    EXPECT_EQ(o.exitCode, 0) << o;
    EXPECT_NE(o.err.find("CONF_DONE rose after 8,192 of 20,000 bytes: is this the file for this "
                         "FPGA?\n"),
              std::string::npos)
        << o;
    EXPECT_TRUE(std::regex_match(o.rawOut, std::regex(" Programming Passed \nProgrammed OK in "
                                                      "[0-9]+\\.[0-9]{2} s, [0-9]+\\.[0-9]{2} "
                                                      "MB/s\n")))
        << o.rawOut;

    // The file ends with CONF_DONE still low: how much was sent.
    const Outcome shorter = Run({"program", Simulate("one.json"), MakeFile("short.rbf", 3000)});
    EXPECT_EQ(shorter.exitCode, 1) << shorter;
    EXPECT_NE(shorter.err.find("All 3,000 bytes were sent and CONF_DONE stayed low"),
              std::string::npos)
        << shorter;
}

// --- files that are no configuration files ----------------------------------

TEST_F(CliTest, OnlyARegularFileIsSentAndNothingElseEvenWaitedFor) {
    const std::string summary = PathIn("summary.json");
    const std::map<std::string, std::string> env{{"QUORVANE_SIM_SUMMARY", summary}};
    auto expectRefused = [&](const std::string& path, const char* reason) {
        const Outcome o = Run({"program", Simulate("one.json"), path}, env);
        EXPECT_EQ(o.exitCode, 2) << path << "\n" << o;
        EXPECT_EQ(o.out, "") << o;
        EXPECT_NE(o.err.find(reason), std::string::npos) << o;
        // The module was never opened, so never closed: no summary.
        EXPECT_FALSE(fs::exists(summary)) << path;
    };
    // A FIFO nobody writes to: refused at once instead of waiting.
    ASSERT_EQ(mkfifo(PathIn("empty-fifo.rbf").c_str(), 0600), 0);
    expectRefused(PathIn("empty-fifo.rbf"), "it is a FIFO (a pipe), not a regular file");
    // A FIFO with a writer's data in it: refused, and the data left there.
    ASSERT_EQ(mkfifo(PathIn("fed-fifo.rbf").c_str(), 0600), 0);
    const int fifo = open(PathIn("fed-fifo.rbf").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(write(fifo, "\xFF\xFF\x6A", 3), 3);
    expectRefused(PathIn("fed-fifo.rbf"), "it is a FIFO (a pipe), not a regular file");
    char back[8];
    EXPECT_EQ(read(fifo, back, sizeof back), 3);
    close(fifo);
    // A pipe (as /dev/stdin of a shell pipeline would be).
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    expectRefused("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ends[0]),
                  "it is a FIFO (a pipe), not a regular file");
    close(ends[0]);
    close(ends[1]);
    expectRefused("/dev/zero", "it is a character device, not a regular file");
    expectRefused(PathIn(""), "it is a folder, not a regular file");
    expectRefused(MakeFile("empty.rbf", 0), "it is empty");
}

TEST_F(CliTest, AFileRewrittenWhileItIsSentFailsTheRun) {
    // Paced in real time at 1 MHz, the 200,000 bytes take about 1.6 s. The
    // file is rewritten in place (as a build tool does) once the progress
    // says a tenth was sent, about a second before the end, however slowly
    // the program got going.
    const std::string bench = WriteBench(
        "slow.json",
        {R"({"description": "Slow", "serial": "QVCLI301", "config_bits": 1600000})"}, "real");
    const std::string file = MakeFile("design.rbf", 200000);
    bool rewritten = false;
    const Outcome o = RunWhenPrinted(
        {"program", "--clock", "1", bench, file}, {}, "Programming: 10%",
        [&](pid_t) {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << RawStart() << std::string(200000 - 33, '\x5A');
        },
        &rewritten);
    ASSERT_TRUE(rewritten) << o;
    EXPECT_EQ(o.exitCode, 2) << o;
    EXPECT_EQ(o.out, "Programming FAIL\n") << o;
    EXPECT_NE(o.err.find("changed while it was being sent"), std::string::npos) << o;
}

// --- benches that cannot be used ----------------------------------------------

TEST_F(CliTest, ABenchThatCannotBeUsedIsOneNamedErrorAndExitTwo) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "[";
    const std::string huge(10 * 1000 * 1000, 'x');
    struct Case {
        const char* name;
        std::string json;
        const char* needle;
    };
    const std::vector<Case> cases = {
        {"out-of-range.json",
         R"({"modules": [{"description": "A", "config_bits": 1e999}]})", "config_bits"},
        {"too-big.json",
         R"({"modules": [{"description": "A", "config_bits": 123456789012345678901234567890}]})",
         "config_bits"},
        {"deep.json", R"({"modules": )" + deep, "nested deeper"},
        {"huge-string.json", R"({"modules": [{"description": ")" + huge + R"("}]})",
         "description"},
        {"duplicate.json",
         R"({"modules": [{"description": "A", "description": "B", "config_bits": 8}]})",
         "description"},
    };
    for (const Case& c : cases) {
        std::ofstream(PathIn(c.name)) << c.json;
        const Outcome o = Run({"list", "--simulate=" + PathIn(c.name)});
        EXPECT_EQ(o.exitCode, 2) << c.name << "\n" << o.err.substr(0, 2000);
        EXPECT_EQ(o.out, "") << c.name;
        EXPECT_NE(o.err.find(c.needle), std::string::npos) << c.name << "\n" << o.err.substr(0, 2000);
        // One short message: never the value whole.
        EXPECT_LT(o.err.size(), 1000u) << c.name << "\n" << o.err.substr(0, 2000);
    }
    // A FIFO as the bench: refused at once, nothing waits for a writer.
    ASSERT_EQ(mkfifo(PathIn("fifo.json").c_str(), 0600), 0);
    const Outcome fifo = Run({"list", "--simulate=" + PathIn("fifo.json")});
    EXPECT_EQ(fifo.exitCode, 2) << fifo;
    EXPECT_NE(fifo.err.find("it is a FIFO (a pipe), not a regular file"), std::string::npos) << fifo;
}

// --- choosing among many, twins and unnamed modules -----------------------

TEST_F(CliTest, ModulesBeyondTwentyTwinsAndModulesWithoutADescription) {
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

TEST_F(CliTest, DescriptionsReachTheTerminalWithControlCharactersEscaped) {
    const std::string bench = WriteBench(
        "escape.json",
        {R"({"description": "\u001b[31mRed\nLine", "serial": "QVE1", "config_bits": 32768})"});
    const Outcome o = Run({"list", bench});
    EXPECT_EQ(o.exitCode, 0) << o;
    EXPECT_EQ(o.out, "\\x1B[31mRed\\x0ALine\n") << o;
}

// --- interruptions ------------------------------------------------------------

TEST_F(CliTest, ProgressThatCannotBeWrittenDoesNotStopTheRun) {
    // stderr is a pipe whose reader goes away after the first line, as in
    // `quorvane-cli program ... 2>&1 | head -1`.
    const std::string bench = WriteBench(
        "paced.json", {R"({"description": "Paced", "serial": "QVP1", "config_bits": 800000})"},
        "real");
    const std::string file = MakeFile("design.rbf", 100000);
    const std::string fifo = PathIn("stderr.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reading end is open before the child starts (its open for writing
    // would wait for a reader otherwise).
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string firstLine;
    const Outcome o = RunMeanwhile(
        {"program", bench, file}, {}, std::chrono::milliseconds(0),
        [&](pid_t) {
            // Wait (within a bound) for the first line, then go away.
            pollfd p{reader, POLLIN, 0};
            char c = 0;
            while (poll(&p, 1, 5000) == 1 && read(reader, &c, 1) == 1 && c != '\n')
                firstLine += c;
            close(reader);  // the child's next progress line meets a closed pipe
        },
        fifo);
    EXPECT_EQ(firstLine.rfind("Programming: ", 0), 0u) << firstLine;
    EXPECT_EQ(o.exitCode, 0) << o;
    EXPECT_EQ(o.out, " Programming Passed \nProgrammed OK\n") << o;
}

TEST_F(CliTest, InterruptStopsTheRunClosesTheModuleAndSaysSo) {
    const std::string bench = WriteBench(
        "slow.json", {R"({"description": "Slow", "serial": "QVS1", "config_bits": 2400000})"},
        "real");
    // At 1 MHz each write of the stream waits for the chip to take its bytes
    // (about 200 ms); the first answers, and with them the first progress
    // line, come after the third.
    const std::string file = MakeFile("design.rbf", 300000);
    const std::string summary = PathIn("summary.json");
    for (const int signal : {SIGINT, SIGTERM}) {
        fs::remove(summary);
        // Sent once the first progress line is out, however slowly the program started.
        bool sent = false;
        const Outcome o = RunWhenPrinted({"program", "--clock", "1", bench, file},
                                         {{"QUORVANE_SIM_SUMMARY", summary}}, "bytes)",
                                         [signal](pid_t child) { kill(child, signal); }, &sent);
        ASSERT_TRUE(sent) << o;
        EXPECT_EQ(o.exitCode, signal == SIGINT ? 130 : 143) << o;
        EXPECT_EQ(o.out, "Programming FAIL\n") << o;
        EXPECT_NE(o.err.find("interrupted: the FPGA is not configured"), std::string::npos) << o;
        // The bar line was ended before the message.
        EXPECT_NE(o.err.find("bytes)\nquorvane-cli: interrupted"), std::string::npos) << o;
        // The module was closed (the summary is written when it is), unconfigured.
        const std::string figures = ReadAll(summary);
        EXPECT_NE(figures.find("\"conf_done\":false"), std::string::npos) << figures;
    }
}

// --- paths that are not files ----------------------------------------------

TEST_F(CliTest, ADriverLibraryThatIsNoRegularFileIsRefusedAtOnce) {
    // A FIFO nobody writes to: the system's loader would wait on it for good.
    ASSERT_EQ(mkfifo(PathIn("libfifo.so").c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* reason;
    };
    for (const Case& c : {Case{PathIn("libfifo.so"), "it is a FIFO (a pipe), not a regular file"},
                          Case{PathIn(""), "it is a folder, not a regular file"},
                          Case{"/dev/null", "it is a character device, not a regular file"},
                          Case{"/proc/self/status", "it is not a regular file of known size"}}) {
        const Outcome o = Run({"--driver", c.path, "list"});
        EXPECT_EQ(o.exitCode, 3) << c.path << "\n" << o;
        EXPECT_EQ(o.out, "") << o;
        EXPECT_NE(o.err.find("Cannot load the driver library " + c.path + ": " + c.reason),
                  std::string::npos)
            << o;
    }
    // A bare name is a file in the current folder, looked at the same way.
    cwd_ = PathIn("");
    const Outcome bare = Run({"--driver", "libfifo.so", "list"});
    EXPECT_EQ(bare.exitCode, 3) << bare;
    EXPECT_NE(bare.err.find("./libfifo.so: it is a FIFO (a pipe)"), std::string::npos) << bare;
}

// Files of /proc and /sys are regular files by their mode, but their size
// says nothing of what they hold (and reading some of them has effects):
// refused before anything is read or sent.
TEST_F(CliTest, FilesOfTheKernelsPseudoFileSystemsAreRefused) {
    const std::string summary = PathIn("summary.json");
    for (const std::string& path :
         {std::string("/proc/self/status"), std::string("/proc/version"),
          std::string("/sys/kernel/mm/transparent_hugepage/enabled")}) {
        if (!fs::exists(path)) continue;
        const Outcome info = Run({"info", path});
        EXPECT_EQ(info.exitCode, 2) << path << "\n" << info;
        EXPECT_EQ(info.out, "") << info;
        EXPECT_NE(info.err.find("it is not a regular file of known size"), std::string::npos)
            << info;
        const Outcome program = Run({"program", Simulate("one.json"), path},
                                    {{"QUORVANE_SIM_SUMMARY", summary}});
        EXPECT_EQ(program.exitCode, 2) << path << "\n" << program;
        EXPECT_EQ(program.out, "") << program;
        EXPECT_NE(program.err.find("it is not a regular file of known size"), std::string::npos)
            << program;
        EXPECT_FALSE(fs::exists(summary)) << "the module was opened for " << path;
    }
}

TEST_F(CliTest, AFileWhoseNameStartsWithADashGoesAfterTheOptionsEnd) {
    MakeFile("-x.rbf", kFpgaBytes);
    cwd_ = PathIn("");
    const Outcome o = Run({"program", Simulate("one.json"), "--", "-x.rbf"});
    EXPECT_EQ(o.exitCode, 0) << o;
    EXPECT_EQ(o.out, " Programming Passed \nProgrammed OK\n") << o;
    const Outcome info = Run({"info", "--", "-x.rbf"});
    EXPECT_EQ(info.exitCode, 0) << info;
}

// --- a module's one identity --------------------------------------------------

TEST_F(CliTest, AModuleIsChosenOnlyByANameOfItsOwnAndNeverTwice) {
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
    EXPECT_EQ(all.out,
              "A: Programming Passed \nA: Programmed OK\nB: Programming Passed \nB: Programmed "
              "OK\nC: Programming Passed \nC: Programmed OK\n")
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

TEST_F(CliTest, WithAllEveryLineNamesItsModuleEvenWhenThereIsOne) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const Outcome o = Run({"program", "--all", Simulate("one.json"), file});
    EXPECT_EQ(o.exitCode, 0) << o;
    const std::regex named("([^:\n]+): Programming Passed \n\\1: Programmed OK\n");
    EXPECT_TRUE(std::regex_match(o.out, named)) << o;
}

// A module the driver will not open ends the run there: no further call is
// made, so nothing reports a call on a handle that never opened.
TEST_F(CliTest, AFailedOpenIsTheOnlyDriverMessage) {
    const std::string bench = WriteBench(
        "open_fails.json",
        {R"({"description": "A", "serial": "S1", "config_bits": 32768, "faults": {"open_fails": true}})"});
    const std::string file = MakeFile("design.rbf", 4096);
    const Outcome o = Run({"program", bench, file});
    EXPECT_EQ(o.exitCode, 3) << o;
    EXPECT_EQ(o.out, "Programming FAIL\n") << o;
    EXPECT_EQ(o.err, "Open_USB_Device_By_Device_Description - Device Not Opened...\n") << o;
    const Outcome exact = Run({"program", "--exact", "-s", "S1", bench, file});
    EXPECT_EQ(exact.exitCode, 3) << exact;
    EXPECT_EQ(exact.err, "Open_USB_Device_By_Serial_Number - Device Not Opened...\n") << exact;
}

// --- what reaches the terminal ------------------------------------------------

TEST_F(CliTest, WhatTheProgramDidNotWriteIsEscaped) {
    // Descriptions with C1 controls and a right-to-left override.
    struct Case {
        const char* json;  // as the bench writes it
        const char* shown;
    };
    for (const Case& c : {Case{R"(Next\u0085Line)", "Next\\u0085Line"},
                          Case{R"(\u009b31mRed)", "\\u009B31mRed"},
                          Case{R"(abc\u202efdp.rbf)", "abc\\u202Efdp.rbf"},
                          Case{R"(\u2066iso\u2069)", "\\u2066iso\\u2069"},
                          Case{R"(Bell\u0007\u007f)", "Bell\\x07\\x7F"}}) {
        const std::string bench = WriteBench(
            "escape.json", {std::string(R"({"description": ")") + c.json +
                            R"(", "serial": "QVE1", "config_bits": 32768})"});
        const Outcome o = Run({"list", bench});
        EXPECT_EQ(o.exitCode, 0) << o;
        EXPECT_EQ(o.out, std::string(c.shown) + "\n") << o;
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
TEST_F(CliTest, FileNamesInAnyScriptAreTheSystemsBytes) {
    fs::create_directories(PathIn("файлы/设计"));
    const std::string utf8 = MakeFile("файлы/设计/démo.rbf", kFpgaBytes);
    const std::string latin1 = MakeFile("файлы/设计/d\xE9mo.rbf", kFpgaBytes);
    for (const std::string& file : {utf8, latin1}) {
        const Outcome programmed = Run({"program", Simulate("one.json"), file});
        EXPECT_EQ(programmed.exitCode, 0) << programmed;
        const Outcome info = Run({"info", file});
        EXPECT_EQ(info.exitCode, 0) << info;
    }
    const Outcome missing = Run({"program", Simulate("one.json"), PathIn("файлы/设计/d\xE9mo-2.rbf")});
    EXPECT_EQ(missing.exitCode, 2) << missing;
    EXPECT_NE(missing.err.find("файлы/设计/d\\xE9mo-2.rbf\""), std::string::npos) << missing;
    EXPECT_EQ(missing.err.find('\xE9'), std::string::npos) << missing;
    // A bench in such a folder too.
    const fs::path bench = PathIn("файлы/стенд.json");
    fs::copy_file(Bench("one.json"), bench);
    const Outcome listed = Run({"list", "--simulate=" + bench.string()});
    EXPECT_EQ(listed.exitCode, 0) << listed;
}

TEST_F(CliTest, TheProgressBarFitsTheTerminal) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    // The terminal's own width, and COLUMNS where the terminal has none.
    struct Case {
        unsigned short columns;
        std::map<std::string, std::string> env;
        std::size_t widest;
    };
    for (const Case& c : {Case{40, {}, 39}, Case{20, {}, 19}, Case{0, {{"COLUMNS", "50"}}, 49}}) {
        const Outcome o = RunWithErrorsOnTerminal({"program", Simulate("one.json"), file}, c.env,
                                                  c.columns);
        ASSERT_EQ(o.exitCode, 0) << o;
        std::size_t lines = 0;
        std::string line;
        for (const char ch : o.err + "\r") {
            if (ch != '\r' && ch != '\n') {
                line += ch;
                continue;
            }
            EXPECT_LE(line.size(), c.widest) << "\"" << line << "\"";
            lines += !line.empty();
            line.clear();
        }
        EXPECT_GT(lines, 2u) << o;
        EXPECT_NE(o.err.find("100%"), std::string::npos) << o;
    }
}

TEST_F(CliTest, ARateTheChipRoundsIsAlwaysSaid) {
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

// --- every signal, in every phase of a run ------------------------------------

// Whether every module that was opened was closed again, from the simulated
// module's summary (written at each close): the opens and the closes of each
// module, of its last run and of the bench.
::testing::AssertionResult OpensAreClosed(const std::string& figures) {
    auto counts = [&](const std::string& call) {
        std::vector<std::string> found;
        const std::regex count("\"" + call + "\":([0-9]+)");
        for (auto it = std::sregex_iterator(figures.begin(), figures.end(), count);
             it != std::sregex_iterator(); ++it)
            found.push_back((*it)[1]);
        return found;
    };
    const std::vector<std::string> opens = counts("FT_OpenEx"), closes = counts("FT_Close");
    if (!opens.empty() && opens == closes) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "opens and closes differ:\n" << figures;
}

enum class Phase {
    Start,            // as soon as the program has loaded its driver
    Synchronisation,  // 200 ms later, the engine silent: the synchronisation waits
    Data,             // at the first tenth of the file
    AfterConfDone,    // at the answer that shows CONF_DONE high, the writes after it on the wire
    ExtraClocks,      // 300 ms later: the clocks after CONF_DONE (a second of them)
};

struct SignalCase {
    Phase phase;
    int signal;
    bool twice;  // to the program and to its process group at once, as `timeout` sends it
};

std::string PhaseName(Phase phase) {
    switch (phase) {
        case Phase::Start: return "Start";
        case Phase::Synchronisation: return "Synchronisation";
        case Phase::Data: return "Data";
        case Phase::AfterConfDone: return "AfterConfDone";
        case Phase::ExtraClocks: return "ExtraClocks";
    }
    return "?";
}

std::string SignalName(int signal) {
    switch (signal) {
        case SIGINT: return "Int";
        case SIGTERM: return "Term";
        case SIGHUP: return "Hup";
        case SIGQUIT: return "Quit";
    }
    return std::to_string(signal);
}

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << PhaseName(c.phase) << SignalName(c.signal) << (c.twice ? "Twice" : "Once");
}

class EverySignal : public CliTest, public ::testing::WithParamInterface<SignalCase> {};

// SIGINT, SIGTERM, SIGHUP and SIGQUIT take the same path in every phase: the
// run stops, the module is closed, one message says what the FPGA holds, and
// the exit code is 128 + the signal; a copy of the signal at once is the same
// request. A run that has seen CONF_DONE high finishes: "Programmed OK" and
// exit 0 agree with the FPGA.
TEST_P(EverySignal, StopsClosesTheModuleAndAgreesWithTheFpga) {
    const SignalCase& c = GetParam();
    const std::string summary = PathIn("summary.json");
    std::string bench;
    std::vector<std::string> args{"program"};
    std::size_t fileBytes = 0;
    std::string needle;
    std::chrono::milliseconds delay{0};
    switch (c.phase) {
        case Phase::Start:
        case Phase::Synchronisation:
            // An engine that never answers holds the run in the synchronisation
            // for a second; the FPGA is configured from before.
            bench = WriteBench("silent.json",
                               {R"({"description": "Silent", "serial": "QVS1", "config_bits": 65536,
                                    "configured": true, "faults": {"no_answer": true}})"},
                               "real");
            args.push_back("-v");
            fileBytes = 8192;
            needle = "using the simulated module";
            delay = std::chrono::milliseconds(c.phase == Phase::Start ? 0 : 200);
            break;
        case Phase::Data:
            // 1,000,000 bytes at 6 MHz: over a second of data.
            bench = WriteBench("long.json",
                               {R"({"description": "Long", "serial": "QVL1", "config_bits": 8000000})"},
                               "real");
            fileBytes = 1000000;
            needle = "Programming: 10%";
            break;
        case Phase::AfterConfDone:
        case Phase::ExtraClocks:
            // CONF_DONE rises after two writes, a tenth of the file; at 1 MHz
            // the answers still on their way, then a million clocks after
            // CONF_DONE, take more than a second.
            bench = WriteBench("tenth.json",
                               {R"({"description": "Tenth", "serial": "QVT1", "config_bits": 393216})"},
                               "real");
            args.insert(args.end(), {"--clock", "1", "--init-clocks", "1000000"});
            fileBytes = 491520;
            needle = "Programming: 10% (49152 of 491520 bytes)";
            delay = std::chrono::milliseconds(c.phase == Phase::AfterConfDone ? 0 : 300);
            break;
    }
    args.push_back(bench);
    args.push_back(MakeFile("design.rbf", fileBytes));
    bool acted = false;
    const Outcome o = RunWhenPrinted(
        args, {{"QUORVANE_SIM_SUMMARY", summary}}, needle,
        [&](pid_t child) {
            std::this_thread::sleep_for(delay);
            kill(child, c.signal);
            if (c.twice) kill(-child, c.signal);
        },
        &acted);
    ASSERT_TRUE(acted) << "never printed \"" << needle << "\"\n" << o;
    const std::string figures = fs::exists(summary) ? ReadAll(summary) : "";
    EXPECT_EQ(Count(o.err, "interrupted"), 1) << o;

    switch (c.phase) {
        case Phase::Start:
        case Phase::Synchronisation:
            EXPECT_EQ(o.exitCode, 128 + c.signal) << o;
            EXPECT_NE(o.err.find("quorvane-cli: interrupted before "), std::string::npos) << o;
            EXPECT_NE(o.err.find("as it was\n"), std::string::npos) << o;
            // Stopped at once, not after the synchronisation's time limit.
            EXPECT_EQ(o.err.find("did not answer"), std::string::npos) << o;
            if (o.err.find("before any module was opened") != std::string::npos) {
                EXPECT_EQ(o.out, "") << o;
                EXPECT_EQ(figures, "") << "a module was opened\n" << o;
            } else {
                EXPECT_EQ(o.out, "Programming FAIL\n") << o;
                EXPECT_NE(o.err.find("interrupted before the FPGA was touched: it is as it was\n"),
                          std::string::npos)
                    << o;
                EXPECT_TRUE(OpensAreClosed(figures));
                // As it was: configured.
                EXPECT_NE(figures.find("\"conf_done\":true"), std::string::npos) << figures;
            }
            break;
        case Phase::Data:
            EXPECT_EQ(o.exitCode, 128 + c.signal) << o;
            EXPECT_EQ(o.out, "Programming FAIL\n") << o;
            EXPECT_NE(o.err.find("quorvane-cli: interrupted: the FPGA is not configured\n"),
                      std::string::npos)
                << o;
            EXPECT_TRUE(OpensAreClosed(figures));
            EXPECT_NE(figures.find("\"conf_done\":false"), std::string::npos) << figures;
            break;
        case Phase::AfterConfDone:
        case Phase::ExtraClocks:
            EXPECT_EQ(o.exitCode, 0) << o;
            EXPECT_EQ(o.out, " Programming Passed \nProgrammed OK\n") << o;
            EXPECT_NE(o.err.find("quorvane-cli: interrupted after the FPGA was configured: the run "
                                 "was finished\n"),
                      std::string::npos)
                << o;
            EXPECT_TRUE(OpensAreClosed(figures));
            EXPECT_NE(figures.find("\"conf_done\":true"), std::string::npos) << figures;
            break;
    }
}

std::vector<SignalCase> AllSignalCases() {
    std::vector<SignalCase> cases;
    for (const Phase phase : {Phase::Start, Phase::Synchronisation, Phase::Data, Phase::AfterConfDone,
                              Phase::ExtraClocks})
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            for (const bool twice : {false, true}) cases.push_back({phase, signal, twice});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, EverySignal, ::testing::ValuesIn(AllSignalCases()),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

// A second signal well after the first ends the program at once, as the
// first's message had it: here while a run that saw CONF_DONE high sends the
// clocks after it (a million at 0.5 MHz: two seconds of them).
TEST_F(CliTest, ASecondSignalLaterEndsTheProgramAtOnce) {
    const std::string bench = WriteBench(
        "slow.json", {R"({"description": "Slow", "serial": "QVS1", "config_bits": 196608})"}, "real");
    const std::string file = MakeFile("design.rbf", 245760);
    bool acted = false;
    const Outcome o = RunWhenPrinted(
        {"program", "--clock", "0.5", "--init-clocks", "1000000", bench, file}, {}, "Programming: 10%",
        [](pid_t child) {
            kill(child, SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            kill(child, SIGINT);
        },
        &acted);
    ASSERT_TRUE(acted) << o;
    EXPECT_EQ(o.exitCode, 130) << o;
    EXPECT_EQ(o.out, "") << o;
}

// --- help and version -----------------------------------------------------

TEST_F(CliTest, HelpListsTheExitCodesAndVersionIsPrinted) {
    const Outcome version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0) << version;
    EXPECT_EQ(version.out, "quorvane-cli 2.1\n") << version;

    const Outcome help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0) << help;
    for (const char* text :
         {"list", "program", "reset", "--simulate [=BENCH]", "--driver PATH", "-q,--quiet",
          "Exit codes:", "\n  0  success", "\n  1  ", "\n  2  ", "\n  3  "})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help;
}

}  // namespace
