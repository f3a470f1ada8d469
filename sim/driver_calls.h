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
// set: to a temporary file beside it, renamed over it, so a reader never sees
// half a summary. The first failure is reported on stderr; the rest are
// ignored. Used by the exported library after each close of a module.
void WriteSummaryFile();

DriverStatus QV_DRIVER_CALL ListDevices(void* arg1, void* arg2, DriverDword flags);
DriverStatus QV_DRIVER_CALL OpenEx(void* arg, DriverDword flags, DriverHandle* handle);
DriverStatus QV_DRIVER_CALL Close(DriverHandle handle);
DriverStatus QV_DRIVER_CALL ResetDevice(DriverHandle handle);
DriverStatus QV_DRIVER_CALL SetBaudRate(DriverHandle handle, DriverDword baud);
DriverStatus QV_DRIVER_CALL GetQueueStatus(DriverHandle handle, DriverDword* rx_bytes);
DriverStatus QV_DRIVER_CALL Write(DriverHandle handle, void* buffer, DriverDword to_write,
                                  DriverDword* written);
DriverStatus QV_DRIVER_CALL Read(DriverHandle handle, void* buffer, DriverDword to_read,
                                 DriverDword* got);
DriverStatus QV_DRIVER_CALL SetBitMode(DriverHandle handle, DriverByte mask, DriverByte mode);

}  // namespace qv::sim::detail
