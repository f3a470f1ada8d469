/*
 * Answers driver calls from one global record that a test fills in beforehand and inspects
 * afterwards. A write is recorded and handed to the `on_write` hook, which may put answers in `rx`
 * or, through Deliver(), in `later`; a queue query moves the clock and releases what has come due,
 * and a read then drains `rx`. Time is modelled: only queue queries and the run clock's sleeps
 * advance it here. The record outlives a single test, so InstallScripted() has to come before a
 * test's own setup. Nothing locks it, so it must be used from one thread at a time.
 */
#include "scripted_module.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "library_driver.h"
#include "modules.h"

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
    // In this form the pointer argument itself carries the device index; 0 is the only one that
    // exists.
    if (reinterpret_cast<std::uintptr_t>(arg1) != 0)
        return qv::kStatusDeviceNotFound;
    std::strcpy(static_cast<char*>(arg2), g_module.description.c_str());
    return qv::kStatusOk;
}

qv::DriverStatus QV_DRIVER_CALL OpenEx(void* arg, qv::DriverDword, qv::DriverHandle* handle) {
    g_module.calls.push_back("FT_OpenEx");
    if (g_module.description != static_cast<const char*>(arg))
        return qv::kStatusDeviceNotFound;
    g_module.open = true;
    *handle = kHandle;
    return qv::kStatusOk;
}

// The handle value is the same after each open, so it is the `open` flag that makes a handle stale
// once it is closed.
qv::DriverStatus Check(qv::DriverHandle h) {
    return h == kHandle && g_module.open ? qv::kStatusOk : qv::kStatusInvalidHandle;
}

qv::DriverStatus QV_DRIVER_CALL Close(qv::DriverHandle h) {
    g_module.calls.push_back("FT_Close");
    qv::DriverStatus s = Check(h);
    if (s == qv::kStatusOk)
        g_module.open = false;
    return s;
}

qv::DriverStatus QV_DRIVER_CALL ResetDevice(qv::DriverHandle h) {
    g_module.calls.push_back("FT_ResetDevice");
    return Check(h);
}

qv::DriverStatus QV_DRIVER_CALL SetBaudRate(qv::DriverHandle h, qv::DriverDword) {
    g_module.calls.push_back("FT_SetBaudRate");
    return Check(h);
}

// The order matters: the query is counted even when it fails, then the clock moves, then bytes
// arrive, and only then is the status decided.
qv::DriverStatus QV_DRIVER_CALL GetQueueStatus(qv::DriverHandle h, qv::DriverDword* rx) {
    g_module.calls.push_back("FT_GetQueueStatus");
    ++g_module.queries;
    if (qv::DriverStatus s = Check(h))
        return s;
    // The clock still moves, by the idle step, so a caller polling against a time limit can reach
    // it. The script is not consumed.
    if (g_module.unplugged) {
        g_module.now_ms += g_module.idle.advance_ms;
        return qv::kStatusIoError;
    }
    // A copy, because pop_front() destroys the scripted step it came from.
    QueueStep step = g_module.idle;
    if (!g_module.script.empty()) {
        step = g_module.script.front();
        g_module.script.pop_front();
    }
    g_module.now_ms += step.advance_ms;
    g_module.rx.insert(g_module.rx.end(), step.arrive.begin(), step.arrive.end());
    // Runs after the clock has moved: at 4 ms with a step of 1, an answer due at 5 becomes
    // readable in this very query. Only the front is examined, so `later` has to be in order of
    // due time; an early entry behind a late one would wait for it.
    while (!g_module.later.empty() && g_module.later.front().first <= g_module.now_ms) {
        const Bytes& due = g_module.later.front().second;
        g_module.rx.insert(g_module.rx.end(), due.begin(), due.end());
        g_module.later.pop_front();
    }
    // Bytes that arrived with a failing step stay in `rx` for a later query or read.
    if (step.status != qv::kStatusOk)
        return step.status;
    *rx = static_cast<qv::DriverDword>(g_module.rx.size());
    return qv::kStatusOk;
}

qv::DriverStatus QV_DRIVER_CALL Write(qv::DriverHandle h, void* buffer, qv::DriverDword n,
                                      qv::DriverDword* written) {
    g_module.calls.push_back("FT_Write");
    // Tested before this write can fail, so the first failing write does not count itself.
    if (g_module.failed_writes > 0)
        ++g_module.writes_after_failure;
    if (qv::DriverStatus s = Check(h))
        return s;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    Bytes bytes(p, p + n);
    if (g_module.unplugged) {
        ++g_module.failed_writes;
        *written = 0;
        return qv::kStatusIoError;
    }
    if (g_module.write_status) {
        if (const qv::DriverStatus s = g_module.write_status(bytes)) {
            ++g_module.failed_writes;
            *written = 0;
            return s;
        }
    }
    qv::DriverStatus status = qv::kStatusOk;
    // Reached only if `write_status` let the write through. With 10 bytes and a fault of `written`
    // 4, four bytes are recorded and reported along with the fault's status. A fault whose status
    // is OK still counts as failed: it models a short write.
    if (g_module.write_fault) {
        if (const auto fault = g_module.write_fault(bytes)) {
            ++g_module.failed_writes;
            status = fault->status;
            // The minimum keeps resize() from padding the write with zeros when `written` exceeds
            // its length.
            bytes.resize(std::min(bytes.size(), fault->written));
        }
    }
    if (!bytes.empty())
        g_module.writes.push_back(bytes);
    *written = static_cast<qv::DriverDword>(bytes.size());
    // Runs after the write is recorded, so the hook finds it as the last entry of `writes`.
    if (g_module.on_write && !bytes.empty())
        g_module.on_write(g_module, bytes);
    return status;
}

qv::DriverStatus QV_DRIVER_CALL Read(qv::DriverHandle h, void* buffer, qv::DriverDword n,
                                     qv::DriverDword* got) {
    g_module.calls.push_back("FT_Read");
    if (qv::DriverStatus s = Check(h))
        return s;
    if (g_module.unplugged)
        return qv::kStatusIoError;
    if (g_module.read_status != qv::kStatusOk)
        return g_module.read_status;
    // Never waits: it hands over what is readable now, possibly 0 bytes with an OK status. Delayed
    // answers are not released here, only by a queue query.
    const std::size_t k = std::min<std::size_t>(n, g_module.rx.size());
    std::copy_n(g_module.rx.begin(), k, static_cast<std::uint8_t*>(buffer));
    g_module.rx.erase(g_module.rx.begin(), g_module.rx.begin() + static_cast<std::ptrdiff_t>(k));
    *got = static_cast<qv::DriverDword>(k);
    return qv::kStatusOk;
}

qv::DriverStatus QV_DRIVER_CALL SetBitMode(qv::DriverHandle h, qv::DriverByte, qv::DriverByte) {
    g_module.calls.push_back("FT_SetBitMode");
    return Check(h);
}

}  // namespace

ScriptedModule& Scripted() {
    return g_module;
}

void InstallScripted() {
    // Assigns in place, so references from Scripted() stay valid, while hooks, script and clock
    // all return to their defaults.
    g_module = ScriptedModule{};
}

std::shared_ptr<qv::Driver> ScriptedDriver() {
    qv::DriverTable table;
    QV_FILL_DRIVER_TABLE()
    return std::make_shared<qv::TableDriver>(table);
}

qv::Expected<qv::Device> OpenScripted(qv::ErrorReporter reporter) {
    return qv::OpenModule(ScriptedDriver(), {g_module.description}, std::move(reporter));
}

qv::RunClock ScriptedClock() {
    qv::RunClock clock;
    clock.now = [] { return g_module.now_ms; };
    // A yield leaves the time alone, so a loop that only yields never reaches a time limit.
    clock.yield = [] { ++g_module.yields; };
    clock.sleep = [](std::int64_t ms) {
        ++g_module.sleeps;
        g_module.now_ms += ms;
    };
    return clock;
}

void Deliver(ScriptedModule& m, const Bytes& bytes) {
    if (m.answer_delay_ms <= 0) {
        m.rx.insert(m.rx.end(), bytes.begin(), bytes.end());
        return;
    }
    // At 10 ms with a delay of 5, the bytes are due at 15.
    m.later.emplace_back(m.now_ms + m.answer_delay_ms, bytes);
}

void ForEachCommand(const Bytes& write,
                    const std::function<void(std::uint8_t op, const Bytes& args)>& command) {
    std::size_t at = 0;
    while (at < write.size()) {
        const std::uint8_t op = write[at];
        std::size_t n = 0;  // bytes after the opcode
        // The length is low byte first and one less than the data count: 19 02 00 is followed by
        // three data bytes, so n = 2 + 2 + 1 = 5. Opcodes not listed here are taken to stand
        // alone.
        if (op == 0x19 && at + 2 < write.size())
            n = 2 + (write[at + 1] | (write[at + 2] << 8)) + 1u;
        else if (op == 0x80 || op == 0x82 || op == 0x86)
            n = 2;
        // A command cut off by the end of the write is passed on with the bytes it has.
        n = std::min(n, write.size() - at - 1);
        command(op, Bytes(write.begin() + static_cast<std::ptrdiff_t>(at + 1),
                          write.begin() + static_cast<std::ptrdiff_t>(at + 1 + n)));
        at += 1 + n;
    }
}

void FollowOutputs(ScriptedModule& m, std::uint8_t op, const Bytes& args) {
    if (op == 0x80 && args.size() == 2) {
        m.out_value = args[0];
        m.out_direction = args[1];
    } else if (op == 0x19 && args.size() > 2) {
        const bool last_bit = (args.back() & 0x80) != 0;
        // Bit 0 is cleared and bit 1 takes the last data bit: 0x0D with a last byte of 0x80
        // becomes 0x0E.
        m.out_value = static_cast<std::uint8_t>((m.out_value & ~0x03) | (last_bit ? 0x02 : 0x00));
    }
}

std::uint8_t DrivenOutputs(const ScriptedModule& m) {
    return static_cast<std::uint8_t>(m.out_value & m.out_direction);
}

void AnswerLikeEngine(ScriptedModule& m, std::function<std::uint8_t()> pins, bool full_speed) {
    // Replaces any earlier hook and keeps its own copy of `pins`; whatever that refers to must
    // live as long as the hook. Answers go straight to `rx`, so `answer_delay_ms` does not apply.
    m.on_write = [pins, full_speed](ScriptedModule& mod, const Bytes& bytes) {
        ForEachCommand(bytes, [&](std::uint8_t op, const Bytes&) {
            if (op == 0xAA || op == 0xAB || (full_speed && op == 0x8A)) {
                mod.rx.push_back(0xFA);
                mod.rx.push_back(op);
            } else if (op == 0x81) {
                mod.rx.push_back(pins());
            }
        });
    };
}

std::string Hex(const Bytes& bytes) {
    std::string out;
    // Two digits, a space and the terminating null.
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        out += buf;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

std::string DescribeWrites(const std::vector<Bytes>& writes) {
    std::string out;
    for (std::size_t i = 0; i < writes.size(); ++i)
        out += "  [" + std::to_string(i) + "] " + Hex(writes[i]) + "\n";
    return out.empty() ? "  (none)\n" : out;
}

::testing::AssertionResult BytesEqual(const Bytes& expected, const Bytes& actual) {
    if (expected == actual)
        return ::testing::AssertionSuccess();
    // From a little before the first difference, at most 32 bytes of each.
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    // A difference at index 20 shows indexes 12 to 43.
    const std::size_t from = at > 8 ? at - 8 : 0;
    auto piece = [from](const Bytes& b) {
        // `from` is 0 or lies before the difference, so this holds only for an empty sequence.
        if (from >= b.size())
            return std::string("(end)");
        const std::size_t to = std::min(b.size(), from + 32);
        return Hex(Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                         b.begin() + static_cast<std::ptrdiff_t>(to))) +
               (to < b.size() ? " ..." : "");
    };
    return ::testing::AssertionFailure()
           << "bytes differ at index " << at << " (expected " << expected.size() << " bytes, got "
           << actual.size() << "); from index " << from << ":\n  expected: " << piece(expected)
           << "\n  actual:   " << piece(actual);
}

::testing::AssertionResult WritesEqual(const std::vector<Bytes>& expected,
                                       const std::vector<Bytes>& actual) {
    if (expected == actual)
        return ::testing::AssertionSuccess();
    // When one list is the beginning of the other, this ends at the shorter one's length.
    std::size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
    return ::testing::AssertionFailure() << "writes differ from write [" << i << "]\nexpected:\n"
                                         << DescribeWrites(expected) << "actual:\n"
                                         << DescribeWrites(actual);
}

}  // namespace qvtest
