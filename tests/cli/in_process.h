// The command line run in this process (qv::cli::Run with an Invocation)
// over the in-process simulated module, for the cli tests.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app_core.h"
#include "interrupts.h"
#include "sim.h"

namespace qvtest {

struct InProcessRun {
    int code = -1;
    std::string out, err;
    // The driver of the bench the run simulated in this process, with what
    // the run did to its modules; null when it simulated none here.
    std::shared_ptr<qv::sim::SimulatedDriver> simulated;
};

// quorvane-cli with these arguments (without the program's name). The
// simulated module a --simulate option names runs in this process
// (a bench that cannot be used, and --driver, take the programs' own way, so
// their messages are theirs), and its time limits pass in modelled time.
// `terminal`: the error stream is a terminal `columns` wide. `summaryPath`,
// when given, receives the bench's summary once the run is over if a module
// was closed, as the driver library writes it at each close.
// `interrupts`, when given, is the latch the run watches (a test notes a
// signal in it).
// `runWaitsFor`, when given, holds each module's run as it begins (once its
// module is open) until the standard output holds that text, for at most
// kRunWaitSeconds: a test orders one module's run after another module's
// result without any guess at how long either takes.
constexpr int kRunWaitSeconds = 30;

// What a test changes of a run's surroundings, through the run's own seams.
struct InProcessSeams {
    // Starts each module's run thread (qv::app::CoreSinks::startThread); a
    // test makes it throw. Empty: std::thread.
    qv::app::ThreadStarter startThread;
    // Called as each module's run begins, once its module is open; a test
    // makes it throw to fail that run part way. Empty: nothing.
    std::function<void()> atRunStart;
    // The standard output stream (a test gives one whose writes fail);
    // null: captured.
    std::ostream* out = nullptr;
};
InProcessRun RunInProcessWith(const std::vector<std::string>& args, const InProcessSeams& seams);

InProcessRun RunInProcess(const std::vector<std::string>& args, bool terminal = false,
                          unsigned short columns = 80, const std::string& summaryPath = {},
                          const qv::app::InterruptLatch* interrupts = nullptr,
                          const std::string& runWaitsFor = {});

}  // namespace qvtest
