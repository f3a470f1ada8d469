// Runs the built quorvane-cli as a child process against the simulated module,
// with its standard output and error captured to files, where the process
// itself matters: signals and their exit codes, a terminal on the error
// stream, a closed pipe, files that change or block under it, the bench named
// in the environment, driver libraries loaded by path, its current folder,
// runs paced in real time. Everything else the command line does is checked
// in this process (cli_inprocess_tests.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

#include "cli_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qvtest;

constexpr const char* kProgram = QV_CLI_PROGRAM;
constexpr const char* kMkrbf = QV_MKRBF_PROGRAM;
constexpr const char* kSimLibrary = QV_SIM_LIBRARY;
// A driver library for hardware with nothing plugged in.
constexpr const char* kNoModuleLibrary = QV_NO_MODULE_LIBRARY;
constexpr const char* kBenchVariable = "QUORVANE_SIM_BENCH";

// A child that has not ended by then is killed and the test fails: a guard
// against a hang, not a measure of speed.
constexpr auto kChildLimit = std::chrono::seconds(120);
constexpr auto kPollPause = std::chrono::milliseconds(5);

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

    std::string MakeFile(const std::string& name, std::size_t size) {
        return WriteBitstream(dir_ / name, size);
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
        if (!cwd_.empty())
            posix_spawn_file_actions_addchdir_np(&actions, cwd_.c_str());
        const int code = Spawn(
            actions, args, env, [] { return false; }, program);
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
        const int rc =
            posix_spawn(&pid, program, &actions, &attributes, argvP.data(), envpP.data());
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
            return -1;
        }
        child_ = pid;
        return WaitForChild(pid, pump);
    }

  protected:
    // As Run, with the standard output going to `outPath` (a file of the
    // system's, such as /dev/full).
    Outcome RunWithOutputTo(const std::string& outPath, const std::vector<std::string>& args) {
        const fs::path errPath = dir_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const int code = Spawn(actions, args, {}, [] { return false; });
        posix_spawn_file_actions_destroy(&actions);
        Outcome o;
        o.exitCode = code;
        o.err = ReadAll(errPath);
        return o;
    }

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
        if (stderrPath.empty())
            o.err = ReadAll(errPath);
        return o;
    }

    // As Run, and once the standard error holds `needle`, `action` is called
    // with the child's process id; `acted` says whether it was. The child
    // runs in a process group of its own (its id is the child's), so that the
    // action can signal the group as `timeout` does.
    Outcome RunWhenPrinted(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& needle,
                           const std::function<void(pid_t)>& action, bool* acted) {
        return RunWhenHolds(args, env, std::string(), needle, action, acted, true);
    }

    // As Run, and once the file at `watched` holds `needle`, `action` is
    // called with the child's process id; `acted` says whether it was.
    Outcome RunWhenFileHolds(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::string& watched, const std::string& needle,
                             const std::function<void(pid_t)>& action, bool* acted) {
        return RunWhenHolds(args, env, watched, needle, action, acted, false);
    }

    // Runs the program and calls `action` once the file at `watched` (empty:
    // its standard error) holds `needle`; `ownGroup`: in a process group of
    // its own.
    Outcome RunWhenHolds(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& watched,
                         const std::string& needle, const std::function<void(pid_t)>& action,
                         bool* acted, bool ownGroup) {
        const fs::path outPath = dir_ / "stdout.txt";
        const fs::path errPath = dir_ / "stderr.txt";
        const fs::path watchedPath = watched.empty() ? errPath : fs::path(watched);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        *acted = false;
        ownGroup_ = ownGroup;
        Outcome o;
        o.exitCode = Spawn(actions, args, env, [&] {
            if (!*acted && ReadAll(watchedPath).find(needle) != std::string::npos) {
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
        return WriteBenchFile(dir_ / name, modules, pace);
    }

    pid_t child_ = 0;
    bool ownGroup_ = false;
    std::string cwd_;  // Run: the child's current folder, when set

  private:
    fs::path dir_;
};

// --- list ---------------------------------------------------------------

TEST_F(CliTest, ListUsesTheDefaultBenchAndTheDriverOption) {
    const Outcome byDefault = Run({"--simulate", "list"});
    EXPECT_EQ(byDefault.exitCode, 0) << byDefault;
    EXPECT_EQ(byDefault.out, "Quorvane Sim A\tQVSIM001\n") << byDefault;

    // --driver loads the same library by path; the bench comes from the
    // environment as it would for any outside tool.
    const Outcome byPath =
        Run({"--driver", kSimLibrary, "list"}, {{kBenchVariable, Bench("two.json")}});
    EXPECT_EQ(byPath.exitCode, 0) << byPath;
    EXPECT_EQ(byPath.out, "Bench Module A\tQVCLI001\nBench Module B\tQVCLI002\n") << byPath;
}

// The program's own standard output on a full disk: the failed write is
// said, and the command does not end with success.
TEST_F(CliTest, AStandardOutputOnAFullDiskIsSaidAndExitsWithTwo) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "list", "--simulate"},
          std::vector<std::string>{"list", "--simulate"}}) {
        const Outcome o = RunWithOutputTo("/dev/full", args);
        EXPECT_EQ(o.exitCode, 2) << o;
        EXPECT_NE(o.err.find("quorvane-cli: could not write to the standard output: " +
                             std::string(std::strerror(ENOSPC))),
                  std::string::npos)
            << o;
    }
}

// With a driver for hardware no module attached brings the hint of where to
// look, the one the window's box gives, in list, program and reset alike;
// with the simulated module (by --simulate, or its library loaded by its
// path, which says that it is simulated) the bench says what is attached,
// and no hint follows.
TEST_F(CliTest, NoModuleAttachedGivesTheHintWhereToLook) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const std::map<std::string, std::string> none{{kBenchVariable, Bench("none.json")}};
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"list"}, std::vector<std::string>{"program", file},
          std::vector<std::string>{"reset"}, std::vector<std::string>{"status"}}) {
        std::vector<std::string> args{"--driver", kNoModuleLibrary};
        args.insert(args.end(), command.begin(), command.end());
        const Outcome hardware = Run(args);
        EXPECT_EQ(hardware.exitCode, 3) << hardware;
        EXPECT_EQ(hardware.out, "") << hardware;
        EXPECT_NE(hardware.err.find("no module is attached\n"
                                    "quorvane-cli: Check that the module is plugged in and that "
                                    "you may open its USB device: the udev rule"),
                  std::string::npos)
            << hardware;
        for (const char* part :
             {"70-quorvane.rules", "the kernel's USB serial driver", "--simulate"})
            EXPECT_NE(hardware.err.find(part), std::string::npos) << part << "\n" << hardware;

        args[0] = Simulate("none.json");
        args.erase(args.begin() + 1);
        const Outcome simulated = Run(args);
        EXPECT_EQ(simulated.exitCode, 3) << simulated;
        EXPECT_EQ(simulated.err.find("udev"), std::string::npos) << simulated;

        args[0] = kSimLibrary;
        args.insert(args.begin(), "--driver");
        const Outcome byPath = Run(args, none);
        EXPECT_EQ(byPath.exitCode, 3) << byPath;
        EXPECT_EQ(byPath.err.find("udev"), std::string::npos) << byPath;
    }
}

// The built program on the documented benches, its simulated module loaded
// from the program's folder: each state on one line, exit 0, and the
// module's summary shows no DCLK cycle and no nCONFIG pulse.
TEST_F(CliTest, StatusSaysTheStateOfEachDocumentedBench) {
    const std::string summary = PathIn("summary.json");
    for (const auto& [bench, line] :
         {std::pair<const char*, const char*>{"configured.json", "Quorvane Sim A: configured\n"},
          {"small-fpga.json", "Quorvane Sim A: waiting for configuration\n"},
          {"nstatus-low.json", "Quorvane Sim A: error (nSTATUS low)\n"}}) {
        fs::remove(summary);
        const Outcome o = Run({"status", std::string("--simulate=") + QV_BENCHES_DIR + "/" + bench},
                              {{"QUORVANE_SIM_SUMMARY", summary}});
        EXPECT_EQ(o.exitCode, 0) << bench << "\n" << o;
        EXPECT_EQ(o.out, line) << o;
        EXPECT_EQ(o.err, "") << o;
        const std::string figures = ReadAll(summary);
        ASSERT_GT(Count(figures, "\"bits_clocked\":"), 0) << figures;
        EXPECT_EQ(Count(figures, "\"bits_clocked\":0,"), Count(figures, "\"bits_clocked\":"))
            << figures;
        EXPECT_NE(figures.find("\"nconfig_pulse_ns\":-1"), std::string::npos) << figures;
    }
}

// A pass says what its figures are: over the simulated module the time its
// DCLK took for the file's bits (8,192 bytes at 6 MHz: 0.011 s), and in real
// pace the time measured too; also when its library is loaded by a path, as
// any driver library is (it says that it is simulated). Hardware's passes
// give the time and the rate (tests/usb).
TEST_F(CliTest, APassGivesFiguresTheDriverCanStandFor) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    const std::string realPace = WriteBench(
        "real.json", {R"({"description": "Real", "serial": "R1", "config_bits": 65536})"}, "real");
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* line;  // the last line, as a regular expression
    };
    for (const Case& c :
         {Case{{Simulate("one.json"), "program", file},
               {},
               R"(Programmed OK \(simulated module: 0\.011 s of DCLK at 6 MHz\))"},
          Case{{realPace, "program", file},
               {},
               R"(Programmed OK \(simulated module in real pace: 0\.011 s of DCLK at 6 MHz, )"
               R"([0-9]+\.[0-9]{2,3} s measured\))"},
          Case{{"--driver", kSimLibrary, "program", file},
               {{kBenchVariable, Bench("one.json")}},
               R"(Programmed OK \(simulated module: 0\.011 s of DCLK at 6 MHz\))"}}) {
        const Outcome o = Run(c.args, c.env);
        EXPECT_EQ(o.exitCode, 0) << o;
        EXPECT_TRUE(std::regex_match(
            o.rawOut, std::regex(std::string(" Programming Passed \n") + c.line + "\n")))
            << o.rawOut;
    }
}

// --- progress and --quiet -------------------------------------------------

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

// --- several modules at once --------------------------------------------------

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
        "slow.json", {R"({"description": "Slow", "serial": "QVCLI301", "config_bits": 1600000})"},
        "real");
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
        {"out-of-range.json", R"({"modules": [{"description": "A", "config_bits": 1e999}]})",
         "config_bits"},
        {"too-big.json",
         R"({"modules": [{"description": "A", "config_bits": 123456789012345678901234567890}]})",
         "config_bits"},
        {"deep.json", R"({"modules": )" + deep, "nested deeper"},
        {"huge-string.json", R"({"modules": [{"description": ")" + huge + R"("}]})", "description"},
        {"duplicate.json",
         R"({"modules": [{"description": "A", "description": "B", "config_bits": 8}]})",
         "description"},
    };
    for (const Case& c : cases) {
        std::ofstream(PathIn(c.name)) << c.json;
        const Outcome o = Run({"list", "--simulate=" + PathIn(c.name)});
        EXPECT_EQ(o.exitCode, 2) << c.name << "\n" << o.err.substr(0, 2000);
        EXPECT_EQ(o.out, "") << c.name;
        EXPECT_NE(o.err.find(c.needle), std::string::npos) << c.name << "\n"
                                                           << o.err.substr(0, 2000);
        // One short message: never the value whole.
        EXPECT_LT(o.err.size(), 1000u) << c.name << "\n" << o.err.substr(0, 2000);
    }
    // A FIFO as the bench: refused at once, nothing waits for a writer.
    ASSERT_EQ(mkfifo(PathIn("fifo.json").c_str(), 0600), 0);
    const Outcome fifo = Run({"list", "--simulate=" + PathIn("fifo.json")});
    EXPECT_EQ(fifo.exitCode, 2) << fifo;
    EXPECT_NE(fifo.err.find("it is a FIFO (a pipe), not a regular file"), std::string::npos)
        << fifo;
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
            while (poll(&p, 1, 5000) == 1 && read(reader, &c, 1) == 1 && c != '\n') firstLine += c;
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
        const Outcome o = RunWhenPrinted(
            {"program", "--clock", "1", bench, file}, {{"QUORVANE_SIM_SUMMARY", summary}}, "bytes)",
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

// Each choice of driver, and what -v says of it: without an option the USB
// driver built into the program (no word of the vendor's library); the
// vendor's library only when named, and, where it is not installed, a clear
// failure with no driver standing in.
TEST_F(CliTest, EachDriverChoiceLoadsItsDriverAndVerboseSaysWhich) {
    const std::map<std::string, std::string> one{{kBenchVariable, Bench("one.json")}};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string firstLine;  // of stderr
    };
    const std::string builtIn = "quorvane-cli: using the USB driver built into the program\n";
    const std::vector<Case> cases = {
        {"default", {"-v", "list"}, builtIn},
        {"usb", {"--driver", "usb", "-v", "list"}, builtIn},
        {"path",
         {"-v", "--driver", kSimLibrary, "list"},
         std::string("quorvane-cli: using the driver library ") + kSimLibrary +
             ", a simulated module\n"},
        {"simulate", {"list", "--simulate", "-v"}, "quorvane-cli: using the simulated module\n"},
    };
    for (const Case& c : cases) {
        const Outcome o = Run(c.args, one);
        EXPECT_EQ(o.err.substr(0, c.firstLine.size()), c.firstLine) << c.name << "\n" << o;
        EXPECT_EQ(o.err.find("libftd2xx"), std::string::npos) << c.name << "\n" << o;
    }
    const Outcome vendor = Run({"-v", "--driver", "vendor", "list"});
    if (vendor.err.rfind("quorvane-cli: using the vendor's driver library libftd2xx", 0) == 0)
        GTEST_SKIP() << "the vendor's driver library is installed here";
    EXPECT_EQ(vendor.exitCode, 3) << vendor;
    EXPECT_EQ(vendor.out, "") << vendor;
    const std::regex said(
        "quorvane-cli: Cannot load the driver library libftd2xx\\.(so|dylib): [^\n]+\\. "
        "--driver vendor needs the vendor's driver library installed; without --driver vendor, "
        "the USB driver built into the program is used\\.\n"
        "quorvane-cli: use --driver PATH to name the driver library, or --simulate\n");
    EXPECT_TRUE(std::regex_match(vendor.err, said)) << vendor;
}

// A module a driver library finds and cannot open: after the open's status,
// one sentence of the usual causes (the kernel's USB serial driver, the
// device's permissions), for program and reset, by description and by
// serial number alike.
TEST_F(CliTest, AnOpenThatFailsThroughADriverLibrarySaysTheUsualCauses) {
    const std::string bench = PathIn("open_fails.json");
    WriteBenchFile(bench, {R"({"description": "A", "serial": "S1", "config_bits": 65536,
                              "faults": {"open_fails": true}})"});
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    struct Case {
        std::vector<std::string> args;
        const char* status;
    };
    for (const Case& c : {Case{{"program", file}, "Open_USB_Device_By_Device_Description"},
                          Case{{"program", "-s", "S1", file}, "Open_USB_Device_By_Serial_Number"},
                          Case{{"reset", "-d", "A"}, "Open_USB_Device_By_Device_Description"}}) {
        std::vector<std::string> args = {"--driver", kSimLibrary};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = Run(args, {{kBenchVariable, bench}});
        EXPECT_EQ(o.exitCode, 3) << o;
        EXPECT_EQ(o.err, std::string("quorvane-cli: ") + c.status +
                             " - Device Not Opened...\n"
                             "quorvane-cli: The module was found but could not be opened: the "
                             "kernel's USB serial driver may hold the channel (--driver usb "
                             "detaches it itself; or unbind the channel from the kernel's USB "
                             "serial driver, or unload that driver), or you may not open its USB "
                             "device (the udev rule 70-quorvane.rules gives access; plug the "
                             "module in again once it is installed).\n")
            << o;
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

// --- what reaches the terminal ------------------------------------------------

TEST_F(CliTest, TheProgressBarFitsTheTerminal) {
    const std::string file = MakeFile("design.rbf", kFpgaBytes);
    // The terminal's own width, and COLUMNS where the terminal has none.
    struct Case {
        unsigned short columns;
        std::map<std::string, std::string> env;
        std::size_t widest;
    };
    for (const Case& c : {Case{40, {}, 39}, Case{20, {}, 19}, Case{0, {{"COLUMNS", "50"}}, 49}}) {
        const Outcome o =
            RunWithErrorsOnTerminal({"program", Simulate("one.json"), file}, c.env, c.columns);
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
    if (!opens.empty() && opens == closes)
        return ::testing::AssertionSuccess();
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
        case Phase::Start:
            return "Start";
        case Phase::Synchronisation:
            return "Synchronisation";
        case Phase::Data:
            return "Data";
        case Phase::AfterConfDone:
            return "AfterConfDone";
        case Phase::ExtraClocks:
            return "ExtraClocks";
    }
    return "?";
}

std::string SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "Int";
        case SIGTERM:
            return "Term";
        case SIGHUP:
            return "Hup";
        case SIGQUIT:
            return "Quit";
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
            bench = WriteBench(
                "long.json",
                {R"({"description": "Long", "serial": "QVL1", "config_bits": 8000000})"}, "real");
            fileBytes = 1000000;
            needle = "Programming: 12%";  // the fourth write of 32,256 bytes answered
            break;
        case Phase::AfterConfDone:
        case Phase::ExtraClocks:
            // CONF_DONE rises after two writes, a tenth of the file; at 1 MHz
            // the answers still on their way, then a million clocks after
            // CONF_DONE, take more than a second.
            bench = WriteBench(
                "tenth.json",
                {R"({"description": "Tenth", "serial": "QVT1", "config_bits": 393216})"}, "real");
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
            if (c.twice)
                kill(-child, c.signal);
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
    for (const Phase phase : {Phase::Start, Phase::Synchronisation, Phase::Data,
                              Phase::AfterConfDone, Phase::ExtraClocks})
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
    const std::string bench =
        WriteBench("slow.json",
                   {R"({"description": "Slow", "serial": "QVS1", "config_bits": 196608})"}, "real");
    const std::string file = MakeFile("design.rbf", 245760);
    bool acted = false;
    const Outcome o = RunWhenPrinted(
        {"program", "--clock", "0.5", "--init-clocks", "1000000", bench, file}, {},
        "Programming: 10%",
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

// --- an engine that stops taking data ------------------------------------------

// How long the simulated library's write waits on such an engine without a
// limit (kStalledWriteBoundMs of the simulated module).
constexpr auto kStalledWriteBound = std::chrono::seconds(30);

// The simulated library loaded by its path, as a user loads any driver
// library, over a bench whose engine stops taking data part way through the
// file.
class StalledEngine : public CliTest {
  protected:
    std::map<std::string, std::string> Environment(const std::string& faults) {
        const std::string option = WriteBench(
            "stalls.json", {R"({"description": "Stalls", "serial": "QVST1", "config_bits": 65536,
                                "faults": {"stall_after_bytes": 3000)" +
                            faults + "}}"});
        return {{kBenchVariable, option.substr(std::string("--simulate=").size())},
                {"QUORVANE_SIM_SUMMARY", Summary()}};
    }
    std::vector<std::string> Program() {
        return {"--driver", kSimLibrary, "program", "-d", "Stalls", MakeFile("design.rbf", 8192)};
    }
    std::string Summary() const { return PathIn("summary.json"); }
};

TEST_F(StalledEngine, TheRunEndsAsTheModulesFailureWithinTheWriteLimit) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = Run(Program(), Environment(""));
    // Well inside the simulated write's own bound for a write without a limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStalledWriteBound);
    EXPECT_EQ(o.exitCode, 3) << o;
    EXPECT_EQ(o.out, " Programming Failed - module or driver failed\nProgramming FAIL\n") << o;
    EXPECT_NE(o.err.find("the module stopped taking data: FT_Write returned after "),
              std::string::npos)
        << o;
    EXPECT_NE(o.err.find(" ms)"), std::string::npos) << o;
    // The limits and the latency timer reached the library; the module was closed.
    const std::string figures = ReadAll(Summary());
    EXPECT_NE(figures.find(R"("latency_timer":{"calls":1,"ms":2})"), std::string::npos) << figures;
    const std::smatch limits = [&] {
        std::smatch m;
        std::regex_search(
            figures, m,
            std::regex(R"re("timeouts":\{"calls":2,"read_ms":(\d+),"write_ms":(\d+)\})re"));
        return m;
    }();
    ASSERT_EQ(limits.size(), 3u) << figures;
    // The data's limit is the margin and the DCLK time of what is in flight.
    EXPECT_GT(std::stoul(limits[2]), 1000u) << figures;
    EXPECT_EQ(limits[1], limits[2]) << figures;
    EXPECT_NE(figures.find(R"("stalled_writes":1)"), std::string::npos) << figures;
}

TEST_F(StalledEngine, ASignalDuringAWriteWithoutALimitEndsTheProgramWithinTheBound) {
    bool sent = false;
    std::chrono::steady_clock::time_point signalled;
    const Outcome o = RunWhenFileHolds(
        Program(), Environment(R"(, "timeouts_refused": true)"), Summary(), R"("stalled_writes":1)",
        [&](pid_t child) {
            signalled = std::chrono::steady_clock::now();
            kill(child, SIGTERM);
        },
        &sent);
    ASSERT_TRUE(sent) << o;
    // The simulated write would wait kStalledWriteBoundMs; the program ends
    // 3 s after the write began.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, kStalledWriteBound);
    EXPECT_EQ(o.exitCode, 143) << o;
    EXPECT_NE(o.err.find("quorvane-cli: the driver did not return from a write; ending without "
                         "closing the module"),
              std::string::npos)
        << o;
}

}  // namespace
