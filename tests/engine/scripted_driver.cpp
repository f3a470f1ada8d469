/*
 * Puts one global record in place of the hardware driver, so a test decides what the engine sees
 * on each receive-queue query and can look afterwards at what it wrote. InstallScripted resets
 * that record and installs the functions here as the engine's driver table; a test then fills in
 * the script or the write hook through Scripted. Queue queries take steps from the script, which
 * move the clock and add readable bytes, and reads drain those bytes. The text helpers at the end
 * turn byte sequences into hex for failure messages.
 */
#include "scripted_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver_loader.h"
#include "engine_clock.h"

namespace qvtest {
namespace {

ScriptedModule g_module;
int g_handle_tag;  // its address is the handle
qv::DriverHandle const kHandle = &g_handle_tag;

qv::DriverStatus QV_DRIVER_CALL ListDevices(void* arg1, void* arg2, qv::DriverDword flags) {
    g_module.calls.push_back("FT_ListDevices");
    if (flags == qv::kListNumberOnly) {
        *static_cast<qv::DriverDword*>(arg1) = 1;
        return qv::kStatusOk;
    }
    // Here arg1 is an index carried in the pointer's bits, not an address: index 0 arrives as a
    // null pointer and is the one device listed, while index 1 gets not-found.
    if (reinterpret_cast<std::uintptr_t>(arg1) != 0) return qv::kStatusDeviceNotFound;
    std::strcpy(static_cast<char*>(arg2), g_module.description.c_str());
    return qv::kStatusOk;
}

qv::DriverStatus QV_DRIVER_CALL OpenEx(void* arg, qv::DriverDword, qv::DriverHandle* handle) {
    g_module.calls.push_back("FT_OpenEx");
    if (g_module.description != static_cast<const char*>(arg)) return qv::kStatusDeviceNotFound;
    g_module.open = true;
    *handle = kHandle;
    return qv::kStatusOk;
}

// The handle value is the same for each open, so the open flag is what makes a handle stale: after
// a Close the same pointer is refused until OpenEx succeeds again.
qv::DriverStatus Check(qv::DriverHandle h) {
    return h == kHandle && g_module.open ? qv::kStatusOk : qv::kStatusInvalidHandle;
}

qv::DriverStatus QV_DRIVER_CALL Close(qv::DriverHandle h) {
    g_module.calls.push_back("FT_Close");
    qv::DriverStatus s = Check(h);
    if (s == qv::kStatusOk) g_module.open = false;
    return s;
}

qv::DriverStatus QV_DRIVER_CALL ResetDev(qv::DriverHandle h) {
    g_module.calls.push_back("FT_ResetDevice");
    return Check(h);
}

qv::DriverStatus QV_DRIVER_CALL SetBaud(qv::DriverHandle h, qv::DriverDword) {
    g_module.calls.push_back("FT_SetBaudRate");
    return Check(h);
}

qv::DriverStatus QV_DRIVER_CALL QueueStatus(qv::DriverHandle h, qv::DriverDword* rx) {
    g_module.calls.push_back("FT_GetQueueStatus");
    // Counted before the handle check, so a query on a closed handle shows in the count yet uses
    // up no script step.
    ++g_module.queries;
    if (qv::DriverStatus s = Check(h)) return s;
    // Copied by value because pop_front destroys the element it came from.
    QueueStep step = g_module.idle;
    if (!g_module.script.empty()) {
        step = g_module.script.front();
        g_module.script.pop_front();
    }
    // Time and bytes take effect before the status is looked at. A step with advance_ms 5, two
    // bytes and a failing status still moves the clock by 5 and leaves both bytes for a later
    // query to report, but *rx is not written.
    g_module.now_ms += step.advance_ms;
    g_module.rx.insert(g_module.rx.end(), step.arrive.begin(), step.arrive.end());
    if (step.status != qv::kStatusOk) return step.status;
    *rx = static_cast<qv::DriverDword>(g_module.rx.size());
    return qv::kStatusOk;
}

qv::DriverStatus QV_DRIVER_CALL Write(qv::DriverHandle h, void* buffer, qv::DriverDword n,
                                      qv::DriverDword* written) {
    g_module.calls.push_back("FT_Write");
    if (qv::DriverStatus s = Check(h)) return s;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    Bytes bytes(p, p + n);
    // Recorded before the hook runs, so the hook finds its own write at the back of writes. Bytes
    // it adds to rx show up in the next successful queue query.
    g_module.writes.push_back(bytes);
    *written = n;
    if (g_module.on_write) g_module.on_write(g_module, bytes);
    return qv::kStatusOk;
}

qv::DriverStatus QV_DRIVER_CALL Read(qv::DriverHandle h, void* buffer, qv::DriverDword n,
                                     qv::DriverDword* got) {
    g_module.calls.push_back("FT_Read");
    if (qv::DriverStatus s = Check(h)) return s;
    if (g_module.read_status != qv::kStatusOk) return g_module.read_status;
    // Hands over what is there and never waits: a request for 5 with 3 queued copies 3, removes
    // them and reports 3.
    const std::size_t k = std::min<std::size_t>(n, g_module.rx.size());
    std::copy_n(g_module.rx.begin(), k, static_cast<std::uint8_t*>(buffer));
    g_module.rx.erase(g_module.rx.begin(), g_module.rx.begin() + static_cast<std::ptrdiff_t>(k));
    *got = static_cast<qv::DriverDword>(k);
    return qv::kStatusOk;
}

qv::DriverStatus QV_DRIVER_CALL BitMode(qv::DriverHandle h, qv::DriverByte, qv::DriverByte) {
    g_module.calls.push_back("FT_SetBitMode");
    return Check(h);
}

}  // namespace

ScriptedModule& Scripted() { return g_module; }

void InstallScripted() {
    // Wipes script, hook and records, so a test has to set them up after this call.
    g_module = ScriptedModule{};
    qv::DriverTable t;
    t.FT_ListDevices = ListDevices;
    t.FT_OpenEx = OpenEx;
    t.FT_Close = Close;
    t.FT_ResetDevice = ResetDev;
    t.FT_SetBaudRate = SetBaud;
    t.FT_GetQueueStatus = QueueStatus;
    t.FT_Write = Write;
    t.FT_Read = Read;
    t.FT_SetBitMode = BitMode;
    qv::InstallDriverTable(t);
    // The clock reads the record at call time, so it stands still until a script step advances it
    // or a test changes now_ms. Yielding is only counted, and a wait loop that never queries the
    // queue sees no time pass.
    qv::SetEngineClock([] { return g_module.now_ms; });
    qv::SetEngineYield([] { ++g_module.yields; });
}

void UninstallScripted() {
    qv::SetEngineClock({});
    qv::SetEngineYield({});
    // The hook may capture a test's local variables, so it is dropped here; the recorded calls and
    // writes stay readable.
    g_module.on_write = nullptr;
}

void AnswerLikeEngine(ScriptedModule& m, std::function<std::uint8_t()> pins) {
    m.on_write = [pins](ScriptedModule& mod, const Bytes& bytes) {
        // Data blocks carry arbitrary bytes; only short command sequences are answered.
        if (!bytes.empty() && bytes[0] == 0x19) return;
        // Each byte is matched by itself, wherever it stands. AA AB queues FA AA FA AB, and 81 87
        // queues one pin byte, since 87 matches no branch.
        for (std::uint8_t b : bytes) {
            if (b == 0xAA || b == 0xAB) {
                mod.rx.push_back(0xFA);
                mod.rx.push_back(b);
            } else if (b == 0x81) {
                mod.rx.push_back(pins());
            }
        }
    };
}

std::string Hex(const Bytes& bytes) {
    std::string out;
    // Two digits, a space and the terminator fill it exactly.
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        out += buf;
    }
    // Drops the space after the last byte, so 0A FF has no tail and can be compared as a whole
    // string.
    if (!out.empty()) out.pop_back();
    return out;
}

std::string DescribeWrites(const std::vector<Bytes>& writes) {
    std::string out;
    for (std::size_t i = 0; i < writes.size(); ++i)
        out += "  [" + std::to_string(i) + "] " + Hex(writes[i]) + "\n";
    return out.empty() ? "  (none)\n" : out;
}

::testing::AssertionResult BytesEqual(const Bytes& expected, const Bytes& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\n  expected: " << Hex(expected)
                                         << "\n  actual:   " << Hex(actual);
}

::testing::AssertionResult WritesEqual(const std::vector<Bytes>& expected,
                                       const std::vector<Bytes>& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    // Finds the first write that differs. If one list is the start of the other, this is the
    // shorter length: three expected and two matching actual writes report index 2.
    std::size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
    return ::testing::AssertionFailure()
           << "writes differ from write [" << i << "]\nexpected:\n"
           << DescribeWrites(expected) << "actual:\n" << DescribeWrites(actual);
}

}  // namespace qvtest
