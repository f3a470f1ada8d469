#include "in_process.h"

#include <fstream>
#include <sstream>

#include "command_line.h"
#include "front.h"
#include "session.h"
#include "sim.h"

namespace qvtest {
namespace {

// Whether the run at hand installed a bench in this process.
bool g_benchInstalled = false;

// The driver the options choose, with the simulated module in this process:
// a bench that parses is installed here (the default bench for a bare
// --simulate); anything else (a bench that cannot be used, --driver) takes
// the programs' own way, so its messages are theirs.
bool LoadInProcess(const qv::app::DriverChoice& choice, qv::Driver* driver, std::string* error,
                   bool* benchProblem, std::string* inUse) {
    if (choice.source == qv::app::DriverSource::Simulated) {
        qv::sim::BenchConfig config;
        bool parsed = true;
        try {
            config = choice.bench.empty() ? qv::sim::DefaultBench()
                                          : qv::sim::LoadBenchFile(choice.bench);
        } catch (const qv::sim::BenchError&) {
            parsed = false;
        }
        if (parsed && config.pace == qv::sim::Pace::Model) {
            qv::sim::InstallBench(config);
            g_benchInstalled = true;
            *driver = qv::Driver::FromTable(qv::sim::DriverEntryPoints(), "simulated module");
            if (benchProblem)
                *benchProblem = false;
            if (inUse)
                *inUse = "using the simulated module";
            return true;
        }
    }
    return qv::app::LoadChosenDriver(choice, driver, error, benchProblem, inUse);
}

// Time limits pass in the bench's modelled time: a module that does not
// answer costs no second of real time.
void ModelledClock(qv::Session& session) {
    if (!g_benchInstalled)
        return;
    session.clock = [] { return qv::sim::CurrentBench().now_ns() / 1000000; };
    session.yield = [] {};
    session.sleep = [](std::int64_t ms) { qv::sim::CurrentBench().advance_ns(ms * 1000000); };
}

// True when a module of the installed bench was closed (the driver library
// writes its summary then).
bool AModuleWasClosed() {
    const auto calls = qv::sim::CurrentBench().counters().calls;
    const auto close = calls.find("FT_Close");
    return close != calls.end() && close->second > 0;
}

}  // namespace

InProcessRun RunInProcess(const std::vector<std::string>& args, bool terminal,
                          unsigned short columns, const std::string& summaryPath,
                          const qv::app::InterruptLatch* interrupts) {
    std::ostringstream out, err;
    qv::cli::Invocation invocation;
    invocation.args = {"quorvane-cli"};
    invocation.args.insert(invocation.args.end(), args.begin(), args.end());
    invocation.out = &out;
    invocation.err = &err;
    invocation.errorsOnTerminal = terminal;
    invocation.columns = [columns] { return static_cast<std::size_t>(columns); };
    invocation.loadDriver = LoadInProcess;
    invocation.prepareSession = ModelledClock;
    invocation.interrupts = interrupts;
    g_benchInstalled = false;
    InProcessRun run;
    run.code = qv::cli::Run(invocation);
    run.out = out.str();
    run.err = err.str();
    if (!summaryPath.empty() && g_benchInstalled && AModuleWasClosed())
        std::ofstream(summaryPath) << qv::sim::SummaryJson();
    return run;
}

}  // namespace qvtest
