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
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_line.h"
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

// What quorvane-cli, run in this process, gave back.
struct Ran {
    int code = -1;
    std::string out, err;
};

inline std::ostream& operator<<(std::ostream& os, const Ran& r) {
    return os << "exit " << r.code << "\n--- stdout ---\n" << r.out << "--- stderr ---\n" << r.err;
}

// quorvane-cli with the built-in USB driver and these arguments, in this
// process, its output captured: `driver` is the USB driver that --driver usb
// makes (over a face of the simulated module, say), given what the program
// hands it.
inline Ran CliOverUsb(const std::shared_ptr<UsbDriver>& driver, std::vector<std::string> args) {
    std::ostringstream out, err;
    qv::cli::Invocation invocation;
    invocation.args = {"quorvane-cli", "--driver", "usb"};
    invocation.args.insert(invocation.args.end(), args.begin(), args.end());
    invocation.out = &out;
    invocation.err = &err;
    invocation.loadDriver =
        [driver](const qv::app::DriverChoice& choice,
                 const qv::app::DriverNotes& notes) -> qv::Expected<qv::app::LoadedDriver> {
        if (choice.source != qv::app::DriverSource::Usb)
            return qv::Failure::Driver("only the USB driver is loaded here");
        driver->SayWith(notes);
        qv::app::LoadedDriver loaded;
        loaded.driver = driver;
        loaded.source = qv::app::DriverSource::Usb;
        return loaded;
    };
    Ran r;
    r.code = qv::cli::Run(invocation);
    driver->SayWith(nullptr);  // the run's console is gone
    r.out = out.str();
    r.err = err.str();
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
