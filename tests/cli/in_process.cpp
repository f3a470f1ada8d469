#include "in_process.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>

#include "command_line.h"
#include "front.h"
#include "run_context.h"
#include "sim.h"

namespace qvtest {
namespace {

// What one run in this process simulates: the driver of its bench, once a
// --simulate option named a bench that parses.
struct InProcessDriver {
    std::shared_ptr<qv::sim::SimulatedDriver> sim;

    // The driver the options choose, with the simulated module in this
    // process: a bench that parses runs here (the default bench for a bare
    // --simulate); anything else (a bench that cannot be used, --driver)
    // takes the programs' own way, so its messages are theirs.
    qv::Expected<qv::app::LoadedDriver> Load(const qv::app::DriverChoice& choice,
                                             const qv::app::DriverNotes& notes) {
        if (choice.source == qv::app::DriverSource::Simulated) {
            qv::Expected<qv::sim::BenchConfig> config =
                choice.bench.empty() ? qv::Expected<qv::sim::BenchConfig>(qv::sim::DefaultBench())
                                     : qv::sim::LoadBenchFile(choice.bench);
            if (config && config->pace == qv::sim::Pace::Model) {
                auto driver = std::make_shared<qv::sim::SimulatedDriver>(*config);
                if (driver->BenchProblem()) {
                    sim = driver;
                    qv::app::LoadedDriver loaded;
                    loaded.driver = driver;
                    loaded.source = qv::app::DriverSource::Simulated;
                    loaded.simulated = true;
                    return loaded;
                }
            }
        }
        return qv::app::LoadChosenDriver(choice, notes);
    }

    // Time limits pass in the bench's modelled time: a module that does not
    // answer costs no second of real time.
    qv::RunClock ModelledClock() const {
        qv::RunClock clock;
        if (!sim)
            return clock;
        qv::sim::Bench* bench = &sim->bench();
        clock.now = [bench] { return bench->now_ns() / 1000000; };
        clock.yield = [] {};
        clock.sleep = [bench](std::int64_t ms) { bench->advance_ns(ms * 1000000); };
        return clock;
    }

    // True when a module of the bench was closed (the driver library writes
    // its summary then).
    bool AModuleWasClosed() const {
        const auto calls = sim->bench().counters().calls;
        const auto close = calls.find("FT_Close");
        return close != calls.end() && close->second > 0;
    }
};

// A stream's text, written from the runs' threads and watched from another.
class WatchedText : public std::streambuf {
  public:
    std::string Text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    // Waits until the text holds `needle`, for at most kRunWaitSeconds.
    void WaitFor(const std::string& needle) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(kRunWaitSeconds),
                          [&] { return text_.find(needle) != std::string::npos; });
    }

  protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            const char byte = traits_type::to_char_type(c);
            xsputn(&byte, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(s, static_cast<std::size_t>(n));
        }
        changed_.notify_all();
        return n;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

}  // namespace

namespace {

InProcessRun RunWith(const std::vector<std::string>& args, bool terminal, unsigned short columns,
                     const std::string& summaryPath, const qv::app::InterruptLatch* interrupts,
                     const std::string& runWaitsFor, const InProcessSeams& seams) {
    WatchedText outText, errText;
    std::ostream out(&outText), err(&errText);
    InProcessDriver simulated;
    qv::cli::Invocation invocation;
    invocation.args = {"quorvane-cli"};
    invocation.args.insert(invocation.args.end(), args.begin(), args.end());
    invocation.out = seams.out ? seams.out : &out;
    invocation.err = &err;
    invocation.errorsOnTerminal = terminal;
    invocation.columns = [columns] { return static_cast<std::size_t>(columns); };
    invocation.loadDriver = [&simulated](const qv::app::DriverChoice& choice,
                                         const qv::app::DriverNotes& notes) {
        return simulated.Load(choice, notes);
    };
    invocation.runClock = [&simulated, &outText, &runWaitsFor, &seams] {
        if (!runWaitsFor.empty())
            outText.WaitFor(runWaitsFor);
        if (seams.atRunStart)
            seams.atRunStart();
        return simulated.ModelledClock();
    };
    invocation.interrupts = interrupts;
    invocation.startThread = seams.startThread;
    InProcessRun run;
    run.code = qv::cli::Run(invocation);
    run.out = outText.Text();
    run.err = errText.Text();
    if (!summaryPath.empty() && simulated.sim && simulated.AModuleWasClosed())
        std::ofstream(summaryPath) << simulated.sim->SummaryJson();
    run.simulated = simulated.sim;
    return run;
}

}  // namespace

InProcessRun RunInProcess(const std::vector<std::string>& args, bool terminal,
                          unsigned short columns, const std::string& summaryPath,
                          const qv::app::InterruptLatch* interrupts,
                          const std::string& runWaitsFor) {
    return RunWith(args, terminal, columns, summaryPath, interrupts, runWaitsFor, {});
}

InProcessRun RunInProcessWith(const std::vector<std::string>& args, const InProcessSeams& seams) {
    return RunWith(args, false, 80, {}, nullptr, {}, seams);
}

}  // namespace qvtest
