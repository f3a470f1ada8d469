// What the tests of whole runs over the USB driver share: the names of run
// outcomes (also as the test framework prints them), a bound on a run, the
// open of a module for a run as the programs make it, and configuration
// files in the temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "device.h"
#include "modules.h"
#include "run_context.h"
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
        case RunOutcome::NoResetLine:
            return "NoResetLine";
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

// Runs on the modules of one driver, each opened afresh as the programs open
// them (OpenModule, then a run context on the test's clock), with the sinks
// recorded. What the run took is given back when it ends: `device` is the
// last run's module, closed by the run.
class ModuleRuns {
  public:
    explicit ModuleRuns(std::shared_ptr<qv::Driver> driver) : driver_(std::move(driver)) {}
    ModuleRuns(const ModuleRuns&) = delete;
    ModuleRuns& operator=(const ModuleRuns&) = delete;

    qv::ErrorReporter Reporter() {
        return [this](const std::string& m) { errors.push_back(m); };
    }

    // Opens the module `name` names and runs `body` on it. A module that
    // cannot be opened ends the run at once as a driver error with the open's
    // failure as its text (kept in notOpened): the driver's refusal,
    // reported as it happened, or that no attached module has the name,
    // reported here, as the programs say it.
    qv::RunResult Run(const qv::ModuleName& name,
                      const std::function<qv::RunResult(qv::RunContext&)>& body) {
        notOpened.reset();
        qv::Expected<qv::Device> opened = qv::OpenModule(driver_, name, Reporter());
        if (!opened) {
            notOpened = opened.failure();
            if (opened.failure().kind == qv::FailureKind::Module)
                errors.push_back(opened.failure().text);
            qv::RunResult r;
            r.outcome = qv::RunOutcome::DriverError;
            r.text = opened.failure().text;
            return r;
        }
        device = std::move(*opened);
        qv::RunContext run(device, clock);
        run.reporter = Reporter();
        run.status = [this](const std::string& t) { statuses.push_back(t); };
        run.progress = progress;
        run.stopSignal = stopSignal;
        return body(run);
    }
    qv::RunResult Program(const std::string& description, const std::string& path,
                          const qv::RunOptions& options = qv::RunOptions()) {
        return Run({description},
                   [&](qv::RunContext& run) { return qv::ProgramDevice(run, path, options); });
    }
    qv::RunResult Reset(const std::string& description) {
        return Run({description}, [](qv::RunContext& run) { return qv::ResetUserDesign(run); });
    }

    // The readable descriptions of the attached modules, in the driver's
    // order (a failed count reported).
    std::vector<std::string> Listed() {
        return qv::ListModules(*driver_, Reporter()).Descriptions();
    }

    const std::shared_ptr<qv::Driver>& driver() const { return driver_; }

    qv::RunClock clock;
    qv::ProgressSink progress;
    const std::atomic<bool>* stopSignal = nullptr;
    std::vector<std::string> errors;    // on the run's thread
    std::vector<std::string> statuses;  // on the run's thread
    qv::Device device;
    std::optional<qv::Failure> notOpened;

  private:
    std::shared_ptr<qv::Driver> driver_;
};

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
