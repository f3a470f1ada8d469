// A fixture that runs the engine against the in-process simulated module,
// with the engine's clock driven by the module's modelled clock, so time
// limits pass in modelled time and never take real seconds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device.h"
#include "run_context.h"
#include "runs.h"
#include "scripted_module.h"
#include "sim.h"

namespace qvtest {

class SimFixture : public ::testing::Test {
  protected:
    static constexpr const char* kDescription = "Quorvane Sim A";

    void TearDown() override;

    // A healthy module whose FPGA takes `config_bytes` bytes of configuration.
    static qv::sim::ModuleConfig SizedModule(std::uint64_t config_bytes,
                                             qv::sim::Chip chip = qv::sim::Chip::FullSpeed);
    // Puts a bench of one module into the simulated driver, and points the
    // runs' clock at it (a sleep passes modelled time); clears what was
    // recorded.
    qv::sim::Module& Install(const qv::sim::ModuleConfig& module);

    // Opens the module (kDescription) as a run's caller does, with the open's
    // failures recorded, and makes the context of one run on it: the
    // modelled clock, and sinks that record reports, outcome texts and
    // progress, and the fixture's board. The device and context of the run before are gone. Null
    // when the module did not open; `openFailure` holds why.
    qv::RunContext* Open();
    // A configuration run, and a reset run, in a fresh context (Open). A
    // module that does not open ends it as a driver error with the open's
    // failure as its text (the core's runs do the same).
    qv::RunResult Program(const std::string& path,
                          qv::StreamPolicy policy = qv::StreamPolicy::Exact,
                          std::uint32_t dclk_hz = qv::kDefaultDclkHz);
    qv::RunResult Program(const std::string& path, const qv::RunOptions& options);
    qv::RunResult Reset();
    // The device of the latest run is still open.
    bool DeviceOpen() const { return device.has_value() && device->isOpen(); }

    // The module's calls as the device sees them, one token each: "open",
    // "reset", "bitmode 0x00 0x02", "baud 3000000", "close", and each write
    // in hex; a run of single 0xAA writes becomes "AA*" (and of 0xAA 0x87
    // writes "AA 87*"): their number depends on the reply latency. Queue queries and reads are left
    // out.
    std::vector<std::string> DeviceOrder() const;

    // The board every run's context is given (Open).
    qv::Board board = qv::DefaultBoard();
    std::shared_ptr<qv::sim::SimulatedDriver> sim = std::make_shared<qv::sim::SimulatedDriver>();
    qv::RunClock clock;                       // the bench's modelled time, for the runs to come
    std::optional<qv::Device> device;         // the module of the latest run
    std::unique_ptr<qv::RunContext> context;  // the latest run's
    std::optional<qv::Failure> openFailure;   // why the latest open failed
    qv::sim::Module* module = nullptr;
    std::vector<std::string> errors;
    std::vector<std::string> statuses;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// Hex of a set-pins/pin-read/extra-clocks sequence, for DeviceOrder lists.
extern const std::string kSetClockAndPinsHex;
extern const std::string kNConfigPulseHex;
extern const std::string kPinReadHex;
extern const std::string kExtraClocksHex;
extern const std::string kUserResetPulseHex;

// The device-side order of a configuration run that sends these data blocks
// of `file` in turn.
struct ExpectedRun {
    bool nconfig_pulse = true;  // the file was not empty
    std::vector<std::size_t> blocks;
    bool end_of_file_reads = false;  // pins read once more after the end of the file
    bool extra_clocks = true;
};
std::vector<std::string> ExpectedOrder(const ExpectedRun& run, const Bytes& file);

std::string JoinLines(const std::vector<std::string>& tokens);

}  // namespace qvtest
