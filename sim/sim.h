// The simulated module: a software model of the USB chip in MPSSE mode and of
// the FPGA's passive-serial side behind it, reached through the same nine
// driver calls as the real driver library.
//
// In-process use (tests):
//     qv::sim::InstallBench(config);              // the modules that are "attached"
//     qv::InstallDriverTable(qv::sim::DriverEntryPoints());
//     ... run the engine ...
//     qv::sim::CurrentBench().module(0).fpga().captured()  // what the FPGA received
//
// The shared library libquorvane-sim.so exports the nine calls under their
// driver names and reads its bench from the file named by QUORVANE_SIM_BENCH,
// else uses DefaultBench().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver_api.h"

namespace qv::sim {

enum class Chip { FullSpeed, HighSpeed };
enum class Stuck { None, Low, High };
enum class Pace { Model, Real };

// Faults a module can be given. Counters of calls are 1-based; -1 = never.
struct Faults {
    bool no_answer = false;                      // the engine never answers
    std::uint32_t reply_latency_us = 0;          // extra latency before replies become visible
    std::uint32_t split_replies = 0;             // > 0: replies become visible this many bytes at a time
    std::int64_t queue_status_fails_from_call = -1;  // FT_GetQueueStatus fails from its Nth call on (1 = always)
    DriverStatus write_fails_with_status = 0;    // FT_Write fails with this status (0 = never)
    bool open_fails = false;                     // FT_OpenEx fails (status 3)
    bool count_fails = false;                    // number-only FT_ListDevices fails (status 4)
    std::int64_t lookup_fails_for_index = -1;    // by-index lookup of this index fails (status 2)
    Stuck conf_done_stuck = Stuck::None;         // CONF_DONE stuck at a level
    std::int64_t nstatus_falls_after_byte = -1;  // nSTATUS falls once this many bytes arrived
    std::int64_t unplug_after_calls = -1;        // unplugged after this many driver calls on it
};

struct ModuleConfig {
    std::string description = "Quorvane Sim A";
    std::string serial = "QVSIM001";
    Chip chip = Chip::FullSpeed;
    std::string fpga = "EP4CE6";      // catalogue name; empty when config_bits is given
    std::uint64_t config_bits = 0;    // from the catalogue when fpga is set
    Faults faults;
};

struct BenchConfig {
    std::vector<ModuleConfig> modules;
    Pace pace = Pace::Model;
};

// A bench that cannot be read or is invalid.
class BenchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raw-binary sizes of the catalogue's devices, in bytes; 0 for an unknown name.
std::uint64_t CatalogueBytes(const std::string& fpga);

BenchConfig DefaultBench();  // one healthy full-speed "Quorvane Sim A" with an EP4CE6
BenchConfig ParseBench(const std::string& json);        // throws BenchError
BenchConfig LoadBenchFile(const std::string& path);     // throws BenchError naming the file

// One traced event: a driver call with its arguments and result, and the
// bytes it carried (written or read).
struct TraceEvent {
    std::string call;                  // "FT_Write", "FT_Read", ... or "error"
    std::string detail;                // arguments, or the error's text
    DriverStatus status = 0;
    std::vector<std::uint8_t> bytes;   // bytes written or read
    std::int64_t time_ns = 0;          // modelled time at the call
};

struct Counters {
    std::map<std::string, std::uint64_t> calls;  // driver calls by name
    std::uint64_t bytes_written = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t round_trips = 0;  // a write followed by waiting for its reply
};

// The FPGA behind a module.
class Fpga {
public:
    virtual ~Fpga() = default;
    virtual bool conf_done() const = 0;
    virtual bool nstatus() const = 0;
    virtual std::uint64_t bits_received() const = 0;
    virtual const std::vector<std::uint8_t>& captured() const = 0;  // bytes, LSB first on the wire
    virtual std::uint32_t design_resets() const = 0;
    virtual std::uint64_t config_bits() const = 0;
};

class Module {
public:
    virtual ~Module() = default;
    virtual const ModuleConfig& config() const = 0;
    virtual const Fpga& fpga() const = 0;
    virtual bool is_open() const = 0;
    virtual bool plugged() const = 0;
    virtual const std::vector<TraceEvent>& trace() const = 0;
    // The bytes of each FT_Write, in order, and every error the model recorded
    // (an opcode it does not implement, for example).
    virtual std::vector<std::vector<std::uint8_t>> writes() const = 0;
    virtual std::vector<std::string> errors() const = 0;
    virtual Counters counters() const = 0;
    virtual void clear_trace() = 0;  // also resets the counters
};

class Bench {
public:
    virtual ~Bench() = default;
    virtual std::size_t size() const = 0;
    virtual Module& module(std::size_t index) = 0;
    virtual Module* find(const std::string& description) = 0;
    // The modelled clock, shared by all modules of the bench.
    virtual std::int64_t now_ns() const = 0;
};

// Replaces the bench that the driver calls act on; returns it.
Bench& InstallBench(const BenchConfig& config);
Bench& CurrentBench();

// The nine calls, for installing into the device layer in-process.
DriverTable DriverEntryPoints();

}  // namespace qv::sim
