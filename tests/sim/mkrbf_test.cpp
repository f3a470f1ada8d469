// quorvane-mkrbf run as a program: its usage errors, its bound on --bytes,
// and what it does to what is at -o.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/device_node.h"
#include "../support/test_dir.h"
#include "bitstream.h"
#include "sim.h"

// Starts the quorvane-mkrbf program as a child process and checks its exit code, its output and
// the files it leaves. The fixture makes a folder with a "work" subfolder for each test, runs the
// child inside "work" and keeps the captured output beside it, so what appears in "work" comes
// from the test or the program. Two parameterised suites build on the same Run: one feeds bad
// arguments, the other puts something other than a regular file at the output path. A plain test
// covers successful writes. The size limit is computed from the parts catalogue, so the
// expectations follow it.
extern char** environ;

namespace qv::sim::test {
namespace {

namespace fs = std::filesystem;

using qvtest::ReadAll;

std::uint64_t Largest() {
    std::uint64_t largest = 0;
    for (const auto& part : qv::bitstream::kParts) largest = std::max(largest, part.bytes);
    return largest;
}

// A status of -1 remains when the program could not be started, so it matches no real exit code.
struct Outcome {
    int status = -1;  // the exit code; 128 + the signal when one ended it
    std::string out, err;
};

class Mkrbf : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = qvtest::FreshTestDir("qv-mkrbf");
        fs::create_directories(dir_ / "work");
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Runs the program in dir_/work with `args`; its output goes to files
    // beside that folder. A run that takes longer than a minute is ended and
    // fails the test.
    Outcome Run(const std::vector<std::string>& args) {
        const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
        std::vector<std::string> all{QV_MKRBF};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into the strings of `all`, so `all` must not change from here until the
        // spawn has returned.
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const std::string work = (dir_ / "work").string();
        // File actions run in the order they were added: the two output files are opened first,
        // then the child changes folder. A relative -o name therefore lands in "work".
        posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        Outcome o;
        // posix_spawn returns the error number itself, so strerror gets that value and not errno.
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
            return o;
        }
        int status = 0;
        // The steady clock keeps the limit at a minute even if the system time is changed during
        // the run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Zero means the child is still running. After the kill, the blocking waitpid reaps it and
        // fills in `status`, so the outcome below reads 128 + 9 = 137.
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "quorvane-mkrbf did not end within a minute";
        }
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        o.out = ReadAll(out);
        o.err = ReadAll(err);
        return o;
    }

    fs::path work(const std::string& name) const { return dir_ / "work" / name; }
    fs::path dir_;
};

// `args` leaves out the program name, which Run puts in front.
struct Usage {
    const char* name;
    std::vector<std::string> args;
    const char* said;  // part of what stderr says
};

// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const Usage& u, std::ostream* os) {
    *os << u.name;
}

class MkrbfUsage : public Mkrbf, public ::testing::WithParamInterface<Usage> {};

// Every usage error exits 2 with a short message, never an abort, and writes
// nothing.
TEST_P(MkrbfUsage, ExitsTwoWithAShortMessage) {
    const Usage& u = GetParam();
    const Outcome o = Run(u.args);
    // An abort would show here as 128 + 6 = 134, so it cannot pass for a usage error.
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find(u.said), std::string::npos) << o.err;
    EXPECT_LE(o.err.size(), 200u) << o.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "work"));
}

// Usage stores a bare pointer to this text, so the string has to outlive the test parameters; at
// namespace scope it does.
const std::string kBound = "expected a whole number of bytes from 1 to " +
                           std::to_string(Largest()) + " (the catalogue's largest part)";

// The sizes fail in different ways: 26 nines do not fit in 64 bits, 18446744073709551615 just fits
// but is far over the bound, and Largest() + 1 misses it by one. The last argument turns each name
// into part of the test name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Errors, MkrbfUsage,
    ::testing::Values(
        Usage{"ZeroBytes", {"--bytes", "0", "-o", "x.rbf"}, kBound.c_str()},
        Usage{
            "HugeBytes", {"--bytes", "99999999999999999999999999", "-o", "x.rbf"}, kBound.c_str()},
        Usage{"MaxUint64Bytes", {"--bytes", "18446744073709551615", "-o", "x.rbf"}, kBound.c_str()},
        Usage{"OneOverTheBound",
              {"--bytes", std::to_string(Largest() + 1), "-o", "x.rbf"},
              kBound.c_str()},
        Usage{"NegativeBytes", {"--bytes", "-3", "-o", "x.rbf"}, kBound.c_str()},
        Usage{"ExponentBytes", {"--bytes", "1e3", "-o", "x.rbf"}, kBound.c_str()},
        Usage{"BothSizes", {"--fpga", "EP4CE6", "--bytes", "4", "-o", "x.rbf"}, "excludes"},
        Usage{"BadSeed", {"--seed", "x", "--bytes", "4", "-o", "x.rbf"}, "--seed"},
        Usage{"UnknownOption", {"--nope"}, "--nope"},
        Usage{"NoSize", {"-o", "x.rbf"}, "give --fpga NAME or --bytes N"},
        Usage{"NoOutput", {"--bytes", "100"}, "give the output file with -o FILE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mkrbf, WritesTheBoundsSizeAndReplacesAFileWhole) {
    const fs::path target = work("keep.rbf");
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the program runs.
    std::ofstream(target, std::ios::binary) << "precious\n";
    const Outcome o = Run({"--bytes", "100", "--seed", "7", "-o", "keep.rbf"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Wrote 100 bytes to keep.rbf\n");
    // The same generator with the same size and seed gives the expected bytes, so no trace of the
    // old content may remain.
    const std::vector<std::uint8_t> expected = SyntheticBitstream(100, 7);
    EXPECT_EQ(ReadAll(target), std::string(expected.begin(), expected.end()));
    // The listing has to come before the second run, which adds big.rbf to the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "work"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"keep.rbf"}) << "no temporary left";

    // The catalogue's largest part is within the bound.
    const Outcome largest = Run({"--bytes", std::to_string(Largest()), "-o", "big.rbf"});
    EXPECT_EQ(largest.status, 0) << largest.err;
    EXPECT_EQ(fs::file_size(work("big.rbf")), Largest());
}

// `name` also selects what the test sets up; `reason` is the end of the expected message, after
// "it ".
struct Kept {
    const char* name;
    const char* reason;
};

void PrintTo(const Kept& k, std::ostream* os) {
    *os << k.name;
}

class MkrbfKeeps : public Mkrbf, public ::testing::WithParamInterface<Kept> {};

// What is not a regular file is refused before anything is written, the
// FIFO without waiting for a reader, and it is there as it was.
TEST_P(MkrbfKeeps, WhatIsNotARegularFile) {
    const std::string name = GetParam().name;
    std::string output = "target";
    if (name == "Folder" || name == "EmptyFolder") {
        fs::create_directory(work(output));
    } else if (name == "Fifo") {
        // Opening a FIFO for writing normally blocks until a reader appears, so a program that did
        // so would run into Run's one-minute limit.
        ASSERT_EQ(::mkfifo(work(output).c_str(), 0600), 0) << std::strerror(errno);
    } else {
        const std::string real = name == "NullDevice" ? "/dev/null" : "/dev/full";
        // When the helper hands back the real device's path, the program is pointed at that
        // absolute path; otherwise "target" in the work folder is used.
        if (qvtest::DeviceNodeLike(real, work(output).string()) == real)
            output = real;
        ASSERT_FALSE(HasFailure());
    }
    if (name == "Folder")
        std::ofstream(work(output) / "inside") << "x";
    const fs::path path = output[0] == '/' ? fs::path(output) : work(output);
    struct stat before {};
    // lstat looks at the entry itself and does not follow a link, so a link put in its place would
    // show.
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const Outcome o = Run({"--fpga", "EP4CE6", "-o", output});
    EXPECT_EQ(o.status, 1);
    // The whole of stderr must match, for example "quorvane-mkrbf: cannot write target: it is a
    // FIFO, not a regular file".
    EXPECT_EQ(o.err, "quorvane-mkrbf: cannot write " + output + ": it " + GetParam().reason + "\n");
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << path << " is gone";
    // The mode covers both the file type and the permissions; a changed inode would mean that
    // another object had taken the place.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (name == "Folder") {
        EXPECT_EQ(ReadAll(path / "inside"), "x");
    }
}

// A folder with content and an empty one are separate cases because a plain remove can delete the
// empty one. A new name that the test does not recognise would be set up as /dev/full.
INSTANTIATE_TEST_SUITE_P(
    Targets, MkrbfKeeps,
    ::testing::Values(Kept{"Folder", "is a directory, not a regular file"},
                      Kept{"EmptyFolder", "is a directory, not a regular file"},
                      Kept{"Fifo", "is a FIFO, not a regular file"},
                      Kept{"NullDevice", "is a character device, not a regular file"},
                      Kept{"FullDevice", "is a character device, not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::sim::test
