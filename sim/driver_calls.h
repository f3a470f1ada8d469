// The nine driver calls of the simulated module, shared by the in-process
// table (DriverEntryPoints) and the exported library.
#pragma once

#include "sim.h"

namespace qv::sim::detail {

// From now on, a bench that is needed before one was installed is read from
// the file named by QUORVANE_SIM_BENCH (else the default bench). A file that
// cannot be used leaves an empty bench whose listing fails with status 4 and
// a message on stderr (once). Host idle time counts from now on (see
// SetHostIdleAdvancesTime), and tracing is on only when QUORVANE_SIM_TRACE is
// "1". Used by the exported library.
void UseEnvironmentBench();

// Reads the bench if that has not happened yet and returns why it cannot be
// used (empty when it can); the caller shows the text, so the listing no
// longer prints it.
std::string TakeBenchProblem();

// Writes SummaryJson() to the file named by QUORVANE_SIM_SUMMARY, if it is
// set and names a regular file (not a symbolic link) that may be written, or
// nothing: to a new temporary file beside it, renamed over it, so a reader
// never sees half a summary. Anything else at the path stays as it is. The
// first problem is reported on stderr; the rest are not. Used by the
// exported library after each close of a module (summary_file.cpp).
void WriteSummaryFile();

QV_DECLARE_DRIVER_CALLS()

}  // namespace qv::sim::detail
