// The two runs a person can start: loading a configuration file into the
// FPGA, and pulsing the reset line of the configured design.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qv {

// Outcome texts of a configuration run.
constexpr const char* kOutcomeNoFile = " You must select a file";
constexpr const char* kOutcomePassed = " Programming Passed ";
constexpr const char* kOutcomeNStatus = " Programming Failed - nStatus";
constexpr const char* kOutcomeRanOut = " Programming Failed - ran out of file";

using StatusSink = std::function<void(const std::string& text)>;
// bytes sent of the file so far, and the file's size
using ProgressSink = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Install the sinks; empty ones drop what they are given.
StatusSink SetStatusSink(StatusSink sink);
ProgressSink SetProgressSink(ProgressSink sink);

// Hands an outcome text to the installed status sink.
void ReportStatusText(const std::string& text);

// Both names are 8-bit texts (descriptions as the driver gives them).
bool ProgramDevice(const std::string& deviceName, const std::string& fileName);
bool ResetUserDesign(const std::string& deviceName);

}  // namespace qv
