// What the tests of whole runs over the USB driver share: the names of run
// outcomes (also as the test framework prints them), a bound on a run, and
// configuration files in the temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_line.h"
#include "driver_loader.h"
#include "runs.h"
#include "usb_driver.h"

namespace qv {

inline const char* OutcomeName(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Passed:
            return "Passed";
        case RunOutcome::NStatus:
            return "NStatus";
        case RunOutcome::NStatusStayedLow:
            return "NStatusStayedLow";
        case RunOutcome::RanOutOfFile:
            return "RanOutOfFile";
        case RunOutcome::NoFile:
            return "NoFile";
        case RunOutcome::NotConfigured:
            return "NotConfigured";
        case RunOutcome::EngineNotAnswering:
            return "EngineNotAnswering";
        case RunOutcome::LostStep:
            return "LostStep";
        case RunOutcome::ClockNotSupported:
            return "ClockNotSupported";
        case RunOutcome::FileError:
            return "FileError";
        case RunOutcome::DriverError:
            return "DriverError";
        case RunOutcome::Stopped:
            return "Stopped";
    }
    return "?";
}

inline void PrintTo(RunOutcome outcome, std::ostream* os) {
    *os << OutcomeName(outcome);
}

}  // namespace qv

namespace qv::usb::test {

// The USB driver as the programs link it in: the nine calls and the wait.
inline qv::Driver BuiltInUsbDriver() {
    qv::Driver d = qv::Driver::FromTable(DriverEntryPoints(), "built-in USB driver");
    d.wait_for_io = WaitEntryPoint();
    return d;
}

// What quorvane-cli, run in this process, gave back.
struct Ran {
    int code = -1;
    std::string out, err;
};

inline std::ostream& operator<<(std::ostream& os, const Ran& r) {
    return os << "exit " << r.code << "\n--- stdout ---\n" << r.out << "--- stderr ---\n" << r.err;
}

// quorvane-cli with the built-in USB driver and these arguments, in this
// process, its output captured.
inline Ran CliOverUsb(std::vector<std::string> args) {
    args.insert(args.begin(), {"quorvane-cli", "--driver", "usb"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Ran r;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    r.code = qv::cli::Run(static_cast<int>(args.size()), argv.data());
    r.err = ::testing::internal::GetCapturedStderr();
    r.out = ::testing::internal::GetCapturedStdout();
    return r;
}

// A run that must come back: fails the test instead of hanging it.
inline qv::RunResult Bounded(std::function<qv::RunResult()> run,
                             std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto f = std::async(std::launch::async, std::move(run));
    if (f.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not end";
        std::abort();  // the run is stuck: nothing else can be trusted
    }
    return f.get();
}

// A configuration file in the temporary folder, removed again.
class TempFile {
  public:
    explicit TempFile(const std::vector<std::uint8_t>& bytes) {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/quorvane-usb-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        if (fd < 0)
            throw std::runtime_error("cannot create a temporary file");
        path_ = name.data();
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace qv::usb::test
