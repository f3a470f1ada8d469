// The two runs a person can start: loading a configuration file into the
// FPGA, and pulsing the reset line of the configured design.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "driver_api.h"

namespace qv {

// Outcome texts of a configuration run.
constexpr const char* kOutcomeNoFile = " You must select a file";
constexpr const char* kOutcomePassed = " Programming Passed ";
constexpr const char* kOutcomeNStatus = " Programming Failed - nStatus";
constexpr const char* kOutcomeRanOut = " Programming Failed - ran out of file";

// The value of DeviceHandle at the start of a run, written back at its end.
extern DriverHandle SavedHandle;

constexpr std::uint32_t kConfigurationBaudRate = 3000000;

using StatusSink = std::function<void(const std::string& text)>;
// bytes sent of the file so far, and the file's size
using ProgressSink = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Install the sinks; empty ones drop what they are given.
StatusSink SetStatusSink(StatusSink sink);
ProgressSink SetProgressSink(ProgressSink sink);

// Hands an outcome text to the installed status sink.
void ReportStatusText(const std::string& text);

// Both names are 8-bit texts (descriptions as the driver gives them).
//
// ProgramDevice returns true only when CONF_DONE was seen high. After each
// data block it hands the bytes sent so far and the file's size to the
// progress sink. A pin read that gets no answer counts as nSTATUS low: the
// stream stops after that block and the run fails.
// When the configuration file cannot be opened, sized or read, the error
// (file name and the system's reason) goes to the device layer's reporter, no
// outcome text is handed to the status sink, the file and the module are
// released, DeviceHandle is restored and the result is false. A failed close
// comes after the outcome text; it is reported, no USER_RESET pulse is sent,
// the module is released and the result is false.
bool ProgramDevice(const std::string& deviceName, const std::string& fileName);
bool ResetUserDesign(const std::string& deviceName);

}  // namespace qv
