// A driver: the nine calls the device layer makes (driver_api.h), as the
// methods of an object, and the capabilities a driver may offer beside them,
// each with a default that says it is not offered. The vendor's library, a
// library named by its path, the simulated module and the USB driver of our
// own are all drivers; only the device layer calls one.
//
// Every driver is an instance: what it keeps (open handles, the latest
// listing, a simulated bench) belongs to it, so several drivers can be used
// in one process at once, each from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver_api.h"

namespace qv {

// ---- where a module is plugged in ----
//
// The nine calls name a module by its description or serial number only, and
// modules of one kind in a rack often share both. A driver that knows the USB
// port each listed module is plugged into says so, and opens a module by its
// port path too: OpenEx with kOpenByPortPath, its first argument the
// NUL-terminated path.
//
// A port path is the kernel's name of the USB port in sysfs,
// BUS-PORT[.PORT...] (bus 1, port 1 of the root hub, port 2 of the hub there:
// "1-1.2"), followed by ":" and the channel's letter when the chip has several
// channels ("1-1.2:A", "1-1.2:B"); a single-channel chip's module is the port
// alone ("1-1.3").
constexpr DriverDword kOpenByPortPath = 0x00000100u;
constexpr std::size_t kPortPathSize = 64;  // room for the longest path and its NUL
constexpr std::size_t kChipNameSize = 16;

// What a driver says of one module of its latest listing (C layout: a driver
// library hands it over through quorvane_device_port).
struct DriverPortInfo {
    char port[kPortPathSize];  // NUL-terminated port path; empty when not known
    char chip[kChipNameSize];  // "2232D", "2232H", "4232H", "232H"; empty for another chip
    char channel;              // 'A' to 'D'; 0 when not known
};

// ---- waiting for a module ----
//
// A driver that can wait wakes its caller when the handle's receive queue
// holds bytes (or a call on the handle would fail), or one of its bulk OUT
// transfers ended since the previous wait on the handle, or the time ran out.
// `events` says what ended the wait: kDriverWaitReceived, kDriverWaitSent or
// both (0 when the time ran out), and kDriverWaitAllSent when no OUT transfer
// is out (every byte written has reached the chip). A driver waits at most
// kMaxDriverWaitMs whatever it is asked; 0 only looks.
constexpr DriverDword kDriverWaitReceived = 0x1;
constexpr DriverDword kDriverWaitSent = 0x2;
constexpr DriverDword kDriverWaitAllSent = 0x4;
constexpr DriverDword kMaxDriverWaitMs = 1000;

// ---- what a listing left out ----

// A device the latest listing could not open to read its names, and why.
struct SkippedDevice {
    std::string location;  // "BUS:ADDR", as in "001:004"
    std::string reason;    // e.g. "no permission to open USB device 001:004; ..."
};

// A channel's names as a listing gives them.
struct ChannelNames {
    char channel = 'A';       // its letter
    std::string description;  // "Board A"
    std::string serial;       // "FT12AB34A"
};

// A channel left out because it has no MPSSE engine (channel B of a 2232D,
// channels C and D of a 4232H): it cannot configure an FPGA.
struct ChannelWithoutMpsse {
    ChannelNames names;
    std::string chip;      // "2232D", "4232H"
    std::string location;  // the device's "BUS:ADDR"
    // The same device's channels that have an MPSSE engine.
    std::vector<ChannelNames> with_mpsse;
    std::string port;  // its port path; empty when not known
};

// What a driver's latest listing found missing, beyond the modules it listed.
struct ListingReport {
    // Why USB could not be used at all (empty when it could); the listing is
    // then empty.
    std::string usb_unavailable;
    std::vector<SkippedDevice> skipped;
    std::vector<ChannelWithoutMpsse> without_mpsse;
    // What the driver has to say besides (a setting it ignored, say), each
    // once for the driver's life.
    std::vector<std::string> notes;
};

// The channel without an MPSSE engine that `name` names (a description, or
// a serial number when `bySerial`), matched as the listed names are: exactly,
// or a name cut to kMaxListedText matching the start of a longer one; null
// when none.
const ChannelWithoutMpsse* FindChannelWithoutMpsse(const ListingReport& report,
                                                   const std::string& name, bool bySerial);

// The longest description or serial number a listing hands out, without its
// NUL.
constexpr std::size_t kMaxListedText = 63;

// Driver::Simulation: real modules, or simulated ones in model pace (time
// moves by the calls) or in real pace (as fast as real modules).
constexpr DriverDword kNotSimulated = 0;
constexpr DriverDword kSimulatedModelPace = 1;
constexpr DriverDword kSimulatedRealPace = 2;

class Driver {
  public:
    virtual ~Driver() = default;

    // ---- the nine calls: ListDevices, OpenEx, Close, ... ----
#define QV_DRIVER_METHOD(name, params, args) virtual DriverStatus name params = 0;
    QV_DRIVER_CALLS(QV_DRIVER_METHOD)
#undef QV_DRIVER_METHOD

    // ---- capabilities; none is offered unless the driver says so ----

    // Where the modules of the latest listing are plugged in. `index` as the
    // by-index lookups of ListDevices, after a count: status 0 and `info`
    // filled, kStatusDeviceNotFound for an index past the list.
    virtual bool KnowsPorts() const {
        return false;
    }
    virtual DriverStatus DevicePort(DriverDword index, DriverPortInfo* info);

    // Waiting for an open module instead of polling it (see above). Status
    // 0, or the failure the next call on the handle would return.
    virtual bool CanWait() const {
        return false;
    }
    virtual DriverStatus WaitForIo(DriverHandle handle, DriverDword timeoutMs, DriverDword* events);

    // What the latest listing left out, and why.
    virtual ListingReport LastListing() const {
        return {};
    }

    // Whether the modules are simulated, whatever name the driver was
    // loaded by: kNotSimulated for real hardware, else the pace the
    // simulation keeps (a run's wall time is a module's only in real pace).
    virtual DriverDword Simulation() const {
        return kNotSimulated;
    }

    // Why the latest OpenEx of `name` with `flags` found the module and
    // could not open it, in a sentence ("\"Board A\" (USB device 001:010,
    // channel A) is in use by another program"); empty when it opened, when
    // no module had the name, or when the driver cannot say more than the
    // status.
    virtual std::string WhyNotOpened(const std::string& /*name*/, DriverDword /*flags*/) const {
        return {};
    }

    // Time limits of the handle's reads and writes, in ms (the driver
    // library's FT_SetTimeouts). Without them a write to an engine that
    // stops taking data never returns; with them it returns status 0 and
    // the bytes taken so far once the write limit has passed.
    virtual bool CanSetTimeouts() const {
        return false;
    }
    virtual DriverStatus SetTimeouts(DriverHandle handle, DriverDword readMs, DriverDword writeMs);

    // The chip's latency timer, in ms (2 to 255; the driver library's
    // FT_SetLatencyTimer): how long the chip holds back a short answer, and
    // part of what a close costs.
    virtual bool CanSetLatencyTimer() const {
        return false;
    }
    virtual DriverStatus SetLatencyTimer(DriverHandle handle, DriverByte ms);
};

// Declares the nine calls as overrides, in a class derived from Driver.
#define QV_DRIVER_OVERRIDE(name, params, args) DriverStatus name params override;
#define QV_DRIVER_OVERRIDES() QV_DRIVER_CALLS(QV_DRIVER_OVERRIDE)

// The optional entry points of a driver library, C calls beside the nine:
//   quorvane_device_port(index, DriverPortInfo*)      (KnowsPorts, DevicePort)
//   quorvane_wait_for_io(handle, timeout_ms, events*)  (CanWait, WaitForIo)
//   quorvane_simulation()                              (Simulation)
//   FT_SetTimeouts(handle, read_ms, write_ms)           (CanSetTimeouts, SetTimeouts)
//   FT_SetLatencyTimer(handle, ms)                      (CanSetLatencyTimer, SetLatencyTimer)
using DevicePort_fn = DriverStatus(QV_DRIVER_CALL*)(DriverDword index, DriverPortInfo* info);
using WaitForIo_fn = DriverStatus(QV_DRIVER_CALL*)(DriverHandle handle, DriverDword timeout_ms,
                                                   DriverDword* events);
constexpr const char* kDevicePortSymbol = "quorvane_device_port";
constexpr const char* kWaitForIoSymbol = "quorvane_wait_for_io";
using Simulation_fn = DriverDword(QV_DRIVER_CALL*)();
constexpr const char* kSimulationSymbol = "quorvane_simulation";
using SetTimeouts_fn = DriverStatus(QV_DRIVER_CALL*)(DriverHandle handle, DriverDword read_ms,
                                                     DriverDword write_ms);
constexpr const char* kSetTimeoutsSymbol = "FT_SetTimeouts";
using SetLatencyTimer_fn = DriverStatus(QV_DRIVER_CALL*)(DriverHandle handle, DriverByte ms);
constexpr const char* kSetLatencyTimerSymbol = "FT_SetLatencyTimer";
// The latency timer's range.
constexpr DriverByte kMinLatencyTimerMs = 2;
constexpr DriverByte kMaxLatencyTimerMs = 255;

// A driver library's listing report, line by line (C layout), through the
// optional entry point quorvane_listing_line(index, DriverListingLine*):
// status 0 and `line` filled for each line of the latest listing's report,
// kStatusDeviceNotFound past the last. Any call, with a null `line` too,
// tells the library that the program shows these lines itself: it stops
// printing them on stderr.
constexpr std::size_t kListingLineSize = 512;
constexpr char kListingLineUsbUnavailable = 'U';  // ListingReport::usb_unavailable
constexpr char kListingLineSkipped = 'S';         // a SkippedDevice's reason
constexpr char kListingLineNote = 'N';            // one of ListingReport::notes
struct DriverListingLine {
    char kind;                    // one of the three above
    char text[kListingLineSize];  // NUL-terminated, cut to fit
};
using ListingLine_fn = DriverStatus(QV_DRIVER_CALL*)(DriverDword index, DriverListingLine* line);
constexpr const char* kListingLineSymbol = "quorvane_listing_line";

struct OptionalEntryPoints {
    DevicePort_fn devicePort = nullptr;
    WaitForIo_fn waitForIo = nullptr;
    Simulation_fn simulation = nullptr;
    SetTimeouts_fn setTimeouts = nullptr;
    SetLatencyTimer_fn setLatencyTimer = nullptr;
};

// A driver whose nine calls are functions (a table filled in-process, or
// entry points of a loaded library), with the optional entry points it has.
class TableDriver : public Driver {
  public:
    using Optional = OptionalEntryPoints;

    // `table` must be complete.
    explicit TableDriver(const DriverTable& table) : TableDriver(table, Optional()) {}
    TableDriver(const DriverTable& table, Optional optional);

    QV_DRIVER_OVERRIDES()
    bool KnowsPorts() const override { return optional_.devicePort != nullptr; }
    DriverStatus DevicePort(DriverDword index, DriverPortInfo* info) override;
    bool CanWait() const override { return optional_.waitForIo != nullptr; }
    DriverStatus WaitForIo(DriverHandle handle, DriverDword timeoutMs,
                           DriverDword* events) override;
    DriverDword Simulation() const override {
        return optional_.simulation ? optional_.simulation() : kNotSimulated;
    }

    bool CanSetTimeouts() const override { return optional_.setTimeouts != nullptr; }
    DriverStatus SetTimeouts(DriverHandle handle, DriverDword readMs, DriverDword writeMs) override;
    bool CanSetLatencyTimer() const override { return optional_.setLatencyTimer != nullptr; }
    DriverStatus SetLatencyTimer(DriverHandle handle, DriverByte ms) override;

    const DriverTable& table() const { return table_; }

  private:
    DriverTable table_;
    Optional optional_;
};

}  // namespace qv
