/*
 * Fake driver functions that let a test dictate what the device layer sees and then check what it
 * asked for. They all share one file-wide script: each logs its call there first, then answers
 * from the fields, so failed calls appear in the log too. A test resets the script, sets its
 * fields, runs code on the table, and reads the log back.
 */
#include "scripted_calls.h"

#include <algorithm>
#include <cstring>

#include "library_driver.h"

namespace qv::test {
namespace {

ScriptedDriver g_script;

void Record(const char* name, DriverHandle h, std::uint32_t value, std::string text = {}) {
    g_script.calls.push_back({name, h, value, std::move(text)});
}

DriverStatus QV_DRIVER_CALL ListDevices(void* arg1, void* arg2, DriverDword flags) {
    if (flags == kListNumberOnly) {
        Record("FT_ListDevices/count", nullptr, flags);
        if (g_script.count_status == 0)
            *static_cast<DriverDword*>(arg1) =
                static_cast<DriverDword>(g_script.descriptions.size());
        return g_script.count_status;
    }
    // For a lookup the index travels in the pointer argument itself, so it is converted and never
    // dereferenced.
    const auto index = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg1));
    Record("FT_ListDevices/index", nullptr, index);
    if (flags != kListByIndexDescription || index >= g_script.descriptions.size())
        return g_script.lookup_status;
    // lookup_fails may be shorter than descriptions; an index past its end does not fail here.
    if (index < g_script.lookup_fails.size() && g_script.lookup_fails[index])
        return g_script.lookup_status;
    char* out = static_cast<char*>(arg2);
    if (g_script.fill_whole_buffer) {
        std::memset(out, 'Z', 64);  // the largest description the driver writes, unterminated
        return 0;
    }
    const std::string& d = g_script.descriptions[index];
    // Copies the NUL as well, up to 64 bytes: 63 characters still end in a NUL, 64 fill the buffer
    // without one.
    std::memcpy(out, d.c_str(), std::min<std::size_t>(d.size() + 1, 64));
    return 0;
}

DriverStatus QV_DRIVER_CALL OpenEx(void* arg, DriverDword flags, DriverHandle* handle) {
    Record("FT_OpenEx", nullptr, flags, static_cast<const char*>(arg));
    if (g_script.open_status == 0)
        *handle = g_script.handle_to_give;
    return g_script.open_status;
}

DriverStatus QV_DRIVER_CALL Close(DriverHandle h) {
    Record("FT_Close", h, 0);
    return g_script.close_status;
}

DriverStatus QV_DRIVER_CALL ResetDevice(DriverHandle h) {
    Record("FT_ResetDevice", h, 0);
    return g_script.reset_status;
}

DriverStatus QV_DRIVER_CALL SetBaudRate(DriverHandle h, DriverDword baud) {
    Record("FT_SetBaudRate", h, baud);
    return g_script.baud_status;
}

DriverStatus QV_DRIVER_CALL GetQueueStatus(DriverHandle h, DriverDword* rx) {
    Record("FT_GetQueueStatus", h, 0);
    if (g_script.queue_status == 0)
        *rx = g_script.queue_bytes;
    return g_script.queue_status;
}

DriverStatus QV_DRIVER_CALL Write(DriverHandle h, void*, DriverDword n, DriverDword* written) {
    Record("FT_Write", h, n);
    // A failed write with write_reports_count off leaves *written untouched, so the caller's own
    // initial value shows through.
    if (g_script.write_status == 0 || g_script.write_reports_count)
        *written =
            g_script.write_written >= 0 ? static_cast<DriverDword>(g_script.write_written) : n;
    return g_script.write_status;
}

DriverStatus QV_DRIVER_CALL Read(DriverHandle h, void* buf, DriverDword n, DriverDword* got) {
    Record("FT_Read", h, n);
    // Fills all n bytes, even when fewer are reported or the status is a failure.
    std::memset(buf, 0xEE, n);
    *got = g_script.read_reports ? g_script.read_reports : n;
    return g_script.read_status;
}

DriverStatus QV_DRIVER_CALL SetBitMode(DriverHandle h, DriverByte mask, DriverByte mode) {
    // Packs both arguments into one value, mask in the high byte: mask 0xFB with mode 0x02 is
    // recorded as 0xFB02.
    Record("FT_SetBitMode", h, static_cast<std::uint32_t>(mask << 8 | mode));
    return g_script.bitmode_status;
}

}  // namespace

std::vector<std::string> ScriptedDriver::names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
}

// Matches the whole name, so "FT_ListDevices" counts nothing; ask for its "/count" or "/index"
// form.
int ScriptedDriver::count(const std::string& name) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                          [&](const RecordedCall& c) { return c.name == name; }));
}

DriverTable ScriptedTable() {
    DriverTable table;
    QV_FILL_DRIVER_TABLE()
    return table;
}

ScriptedDriver& InstallScriptedDriver() {
    // Assigns in place, so references handed out earlier stay valid but now see the defaults and
    // an empty call log.
    g_script = ScriptedDriver{};

    return g_script;
}

ScriptedDriver& Script() {
    return g_script;
}

}  // namespace qv::test
