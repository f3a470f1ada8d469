// A scripted driver table for device-layer tests: each call is recorded, and
// its result comes from what the test set up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver_api.h"

namespace qv::test {

struct RecordedCall {
    std::string name;
    DriverHandle handle = nullptr;
    std::uint32_t value = 0;  // index, count, baud rate or flags, by call
    std::string text;         // description handed to the open
};

struct ScriptedDriver {
    // What the driver reports.
    std::vector<std::string> descriptions;  // attached modules, in index order
    std::vector<bool> lookup_fails;         // per index, when set
    bool fill_whole_buffer = false;         // a lookup writes 64 bytes with no NUL
    DriverHandle handle_to_give = reinterpret_cast<DriverHandle>(std::uintptr_t{0x5A17});
    std::uint32_t queue_bytes = 0;
    std::uint32_t read_reports = 0;  // bytes a read reports; the asked count when 0

    // Statuses per call (0 = success).
    DriverStatus count_status = 0, lookup_status = 2, open_status = 0, close_status = 0,
                 reset_status = 0, baud_status = 0, queue_status = 0, write_status = 0,
                 read_status = 0, bitmode_status = 0;
    bool write_reports_count = true;  // on failure, whether a count is still reported
    std::int64_t write_written = -1;  // the count a write reports; the asked count when < 0

    std::vector<RecordedCall> calls;

    std::vector<std::string> names() const;
    int count(const std::string& name) const;
};

// Resets the script and returns it; ScriptedTable() is the driver that reads it.
ScriptedDriver& InstallScriptedDriver();
ScriptedDriver& Script();
DriverTable ScriptedTable();

}  // namespace qv::test
