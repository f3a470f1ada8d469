// A configuration run as the application core makes it: the module opened by
// its description, then configured from the file on a run context of its own
// (the run closes the module). A module that cannot be opened ends the run
// with the open's failure, as a driver error.
#pragma once

#include <memory>
#include <string>

#include "modules.h"
#include "run_context.h"
#include "runs.h"

namespace qv::benchmarks {

inline RunResult OpenAndProgram(const std::shared_ptr<Driver>& driver,
                                const std::string& description, const std::string& file,
                                const RunOptions& options, const RunClock& clock = RunClock(),
                                const ErrorReporter& reporter = ErrorReporter()) {
    Expected<Device> device = OpenModule(driver, ModuleName{description}, reporter);
    if (!device) {
        RunResult r;
        r.outcome = RunOutcome::DriverError;
        r.text = device.failure().text;
        return r;
    }
    RunContext run(*device, clock);
    run.reporter = reporter;
    return ProgramDevice(run, file, options);
}

}  // namespace qv::benchmarks
