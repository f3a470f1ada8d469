/*
 * Plays a byte script in the role of the USB driver while the core runs against it. Play decodes
 * the header into a ScriptSetup and puts a Player on the stack; the table's functions reach it
 * through g_player and take their answers from the script bytes, in the order the calls come.
 * RunSetup drives one or two runs over a simulated clock, and broken rules are collected as
 * findings in the ScriptOutcome. The table may be called only while Play is running, as g_player
 * is null outside it. ScriptWriter builds the byte forms that the Player reads back.
 */
#include "script_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "device.h"
#include "driver.h"
#include "modules.h"
#include "run_context.h"

// Reads of the receive buffer past what the driver returned are caught by
// marking those bytes unaddressable, where AddressSanitizer is there to see it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QV_FUZZ_ASAN 1
#endif
#if defined(QV_FUZZ_ASAN)
#include <sanitizer/asan_interface.h>
#define QV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Both arguments are still evaluated, so callers compile the same way with and without
// AddressSanitizer.
#define QV_POISON(p, n) ((void)(p), (void)(n))
#define QV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace qv::fuzz {
namespace {

// The mode is compared under both bits together, so other flags such as kBySerialFlag do not
// disturb the comparison.
constexpr DriverDword kListModeMask = kListNumberOnly | kListByIndex;
constexpr DriverDword kBySerialFlag = 0x00000001u;
constexpr std::size_t kListedBuffer = 64;  // the driver writes at most 63 characters and a NUL
// Not zero, so that no handle given out is mistaken for the null handle, which Usable refuses
// without a finding.
constexpr std::uintptr_t kFirstHandle = 0x7100;
constexpr std::size_t kReportsKept = 100;

// The script being played, and what the driver has seen of the run.
struct Player {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // The next unread script byte. It starts behind the header, is shared by all calls and carries
    // on from the first run into the second; it never passes size.
    std::size_t at = 0;
    ScriptSetup setup;
    // Simulated time: moved by Tick for each call and by the run clock's sleep, which reaches it
    // through RunEnvironment::now_ms.
    std::int64_t now_ms = 0;
    std::uint64_t calls_this_run = 0;
    bool over_limit = false;
    // Closed handles stay in the map as false, which is how Usable tells use after close from a
    // handle that never existed.
    std::map<std::uintptr_t, bool> handles;  // handed out: true while open
    std::uintptr_t next_handle = kFirstHandle;
    std::uint8_t* poisoned = nullptr;  // the receive buffer's bytes past the last read
    std::size_t poisoned_bytes = 0;
    ScriptOutcome* out = nullptr;
    bool list_calls = false;

    // A used-up script goes on answering with zeros, so the calls need no end check of their own.
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    // The low byte is read in a statement of its own: within one expression the order of the two
    // byte() calls would not be fixed. The bytes 2C 01 give 0x012C, which is 300.
    std::uint32_t u16() {
        const std::uint32_t lo = byte();
        return lo | (std::uint32_t{byte()} << 8);
    }
    std::uint32_t u32() {
        const std::uint32_t lo = u16();
        return lo | (u16() << 16);
    }
    // Takes exactly one byte. Values below kFirstFailingStatusByte mean success; the rest wrap
    // around the table, so kFirstFailingStatusByte + 1 picks kScriptStatuses[1] and no byte value
    // is out of range.
    DriverStatus status() {
        const std::uint8_t s = byte();
        return s < kFirstFailingStatusByte
                   ? kStatusOk
                   : kScriptStatuses[(s - kFirstFailingStatusByte) % kScriptStatusCount];
    }
    // Keeps the first 20 and drops the rest. Finding() fills the same list under the same cap, so
    // the two share the 20 places.
    void finding(const std::string& what) {
        if (out->findings.size() < 20)
            out->findings.push_back(what);
    }
    // Lifts exactly the range that Read marked, and does nothing when there is none. It has to run
    // before that memory is written again.
    void unpoison() {
        if (poisoned)
            QV_UNPOISON(poisoned, poisoned_bytes);
        poisoned = nullptr;
        poisoned_bytes = 0;
    }
};

// The driver's functions have no parameter that could carry the player, hence a global. Play sets
// and clears it, so only one script can be played at a time.
Player* g_player = nullptr;

// Every call moves the clock; false once the run has made too many calls (it
// is then a finding, and every call fails so the run ends).
bool Tick(const char* call) {
    Player& p = *g_player;
    // The clock moves even for a call that is then refused, so a wait in the core that polls the
    // driver sees time pass.
    p.now_ms += p.setup.ms_per_call;
    ++p.out->call_count;
    if (p.list_calls)
        p.out->calls.push_back(call);
    // Call number kMaxCallsPerRun is still answered and the next one is refused. over_limit keeps
    // the finding to one per run. Refused calls return before they read the script, so they use up
    // none of its bytes.
    if (++p.calls_this_run > kMaxCallsPerRun && !p.over_limit) {
        p.over_limit = true;
        p.finding(std::string("the run does not end: more than ") +
                  std::to_string(kMaxCallsPerRun) + " driver calls");
    }
    return !p.over_limit;
}

// Whether a call may act on `handle`: an open one. The null handle (no module
// open) is refused quietly; any other handle that is not open is a finding.
bool Usable(DriverHandle handle, const char* call) {
    // Callers turn false into kStatusInvalidHandle; the finding, if there is one, has been
    // recorded here already.
    const auto h = reinterpret_cast<std::uintptr_t>(handle);
    if (h == 0)
        return false;
    Player& p = *g_player;
    const auto it = p.handles.find(h);
    if (it == p.handles.end()) {
        p.finding(std::string(call) + " on a handle never handed out");
        return false;
    }
    if (!it->second) {
        p.finding(std::string(call) + " on a handle after it was closed");
        return false;
    }
    return true;
}

// Reads the status byte first, then one byte that is the count or the choice of text, depending on
// the flags. With unknown flags only the status byte is used up.
DriverStatus QV_DRIVER_CALL ListDevices(void* arg1, void* arg2, DriverDword flags) {
    if (!Tick("FT_ListDevices"))
        return kStatusIoError;
    Player& p = *g_player;
    const DriverStatus s = p.status();
    if ((flags & kListModeMask) == kListNumberOnly) {
        const std::uint8_t n = p.byte();
        if (!arg1)
            p.finding("FT_ListDevices without a place for the count");
        else if (s == kStatusOk)
            *static_cast<DriverDword*>(arg1) = n;
        return s;
    }
    if ((flags & kListModeMask) == kListByIndex) {
        // Four kinds of text: 0 the name the module really has, 1 a different name, 2 an empty
        // text, 3 one of the longest length. A byte of 7 gives choice 3.
        const std::uint8_t choice = p.byte() % 4;
        if (!arg2) {
            p.finding("FT_ListDevices without a buffer for the text");
            return s;
        }
        if (s != kStatusOk)
            return s;
        std::string text;
        switch (choice) {
            case 0:
                text = (flags & kBySerialFlag) ? kModuleSerial : kModuleDescription;
                break;
            case 1:
                text = "Another Module";
                break;
            case 2:
                break;
            default:
                text.assign(kListedBuffer - 1, 'Q');
                break;
        }
        // The terminating NUL is copied too: the 63 letters of choice 3 and their NUL fill the 64
        // bytes of kListedBuffer exactly.
        std::memcpy(arg2, text.c_str(), text.size() + 1);
        return s;
    }
    p.finding("FT_ListDevices with flags it does not know");
    return kStatusInvalidParameter;
}

DriverStatus QV_DRIVER_CALL OpenEx(void* arg, DriverDword, DriverHandle* handle) {
    if (!Tick("FT_OpenEx"))
        return kStatusIoError;
    Player& p = *g_player;
    const DriverStatus s = p.status();
    // The search stops after 64 bytes, so a name without a NUL is reported instead of being read
    // on and on. The name is not compared with anything: the script's status alone decides whether
    // the open succeeds.
    if (!arg || !std::memchr(arg, '\0', kListedBuffer)) {
        p.finding("FT_OpenEx without a NUL-terminated name");
        return kStatusInvalidParameter;
    }
    if (!handle) {
        p.finding("FT_OpenEx without a place for the handle");
        return kStatusInvalidParameter;
    }
    // A failed open leaves the caller's handle untouched. Numbers are never reused (0x7100,
    // 0x7110, ...), so a stale handle cannot pass for a newer open one.
    if (s == kStatusOk) {
        const std::uintptr_t h = p.next_handle;
        p.next_handle += 0x10;
        p.handles[h] = true;
        *handle = reinterpret_cast<DriverHandle>(h);
    }
    return s;
}

DriverStatus QV_DRIVER_CALL Close(DriverHandle handle) {
    if (!Tick("FT_Close"))
        return kStatusIoError;
    if (!Usable(handle, "FT_Close"))
        return kStatusInvalidHandle;
    Player& p = *g_player;
    // A second FT_Close on this handle is therefore a finding, even if the first one returned a
    // failure.
    p.handles[reinterpret_cast<std::uintptr_t>(handle)] = false;  // gone, whatever the status
    return p.status();
}

// Like the next two calls, takes one script byte, and only once Tick and Usable have let it
// through; a refused call leaves the script where it was.
DriverStatus QV_DRIVER_CALL ResetDevice(DriverHandle handle) {
    if (!Tick("FT_ResetDevice"))
        return kStatusIoError;
    if (!Usable(handle, "FT_ResetDevice"))
        return kStatusInvalidHandle;
    return g_player->status();
}

DriverStatus QV_DRIVER_CALL SetBaudRate(DriverHandle handle, DriverDword) {
    if (!Tick("FT_SetBaudRate"))
        return kStatusIoError;
    if (!Usable(handle, "FT_SetBaudRate"))
        return kStatusInvalidHandle;
    return g_player->status();
}

DriverStatus QV_DRIVER_CALL SetBitMode(DriverHandle handle, DriverByte, DriverByte) {
    if (!Tick("FT_SetBitMode"))
        return kStatusIoError;
    if (!Usable(handle, "FT_SetBitMode"))
        return kStatusInvalidHandle;
    return g_player->status();
}

DriverStatus QV_DRIVER_CALL GetQueueStatus(DriverHandle handle, DriverDword* rx) {
    if (!Tick("FT_GetQueueStatus"))
        return kStatusIoError;
    if (!Usable(handle, "FT_GetQueueStatus"))
        return kStatusInvalidHandle;
    Player& p = *g_player;
    const DriverStatus s = p.status();
    const std::uint8_t c = p.byte();
    // Below 0x80 the byte is the count; 0x80 to 0xFE stand for 256 to 32512 in steps of 256; 0xFF
    // is followed by a full 32-bit count. The count is not tied to what later reads return, and it
    // is stored even when the status is a failure.
    const std::uint32_t n = c < 0x80 ? c : c < 0xFF ? (c - 0x7Fu) * 256u : p.u32();
    if (!rx)
        p.finding("FT_GetQueueStatus without a place for the count");
    else
        *rx = n;
    return s;
}

DriverStatus QV_DRIVER_CALL Write(DriverHandle handle, void* buffer, DriverDword to_write,
                                  DriverDword* written) {
    if (!Tick("FT_Write"))
        return kStatusIoError;
    if (!Usable(handle, "FT_Write"))
        return kStatusInvalidHandle;
    Player& p = *g_player;
    const DriverStatus s = p.status();
    const std::uint8_t w = p.byte();
    // Below 0x80 all bytes count as written; 0x80 to 0xFE give 0 to 126 parts of 127, so 0x81 with
    // 254 bytes asked gives 2. The product is formed in 64 bits because it can exceed 32. After
    // 0xFF comes any count, which may be larger than to_write.
    const std::uint32_t n =
        w < 0x80   ? to_write
        : w < 0xFF ? static_cast<std::uint32_t>(std::uint64_t{to_write} * (w - 0x80u) / 127u)
                   : p.u32();
    if (!buffer && to_write > 0) {
        p.finding("FT_Write of " + std::to_string(to_write) + " bytes from no buffer");
        return kStatusInvalidParameter;
    }
    // The driver takes every byte it was given (AddressSanitizer checks that
    // they are there).
    const auto* bytes = static_cast<const volatile std::uint8_t*>(buffer);
    // The sum is not used; the volatile reads are what keeps the compiler from dropping the loop.
    // With to_write 0 a null buffer is allowed and never touched.
    std::uint8_t sum = 0;
    for (DriverDword i = 0; i < to_write; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    (void)sum;
    if (!written)
        p.finding("FT_Write without a place for the count");
    else
        *written = n;
    return s;
}

DriverStatus QV_DRIVER_CALL Read(DriverHandle handle, void* buffer, DriverDword to_read,
                                 DriverDword* got) {
    if (!Tick("FT_Read"))
        return kStatusIoError;
    if (!Usable(handle, "FT_Read"))
        return kStatusInvalidHandle;
    Player& p = *g_player;
    // Must come before the copy below: the caller may pass the same buffer again, and writing into
    // its marked bytes would itself be reported.
    p.unpoison();
    const DriverStatus s = p.status();
    const std::uint8_t k = p.byte();
    // Below 0xF0 the byte is the length, 0xF0 to 0xFE stand for 64 to 960 in steps of 64, and 0xFF
    // is followed by a 16-bit length.
    std::uint32_t n = k < 0xF0 ? k : k < 0xFF ? (k - 0xEFu) * 64u : p.u16();
    // Limited by what was asked and by what the script still holds, after the length bytes have
    // been taken. 0xF1 means 128, but with 100 asked and 40 bytes left the read returns 40.
    n = static_cast<std::uint32_t>(std::min<std::size_t>({n, to_read, p.size - p.at}));
    if (!buffer && to_read > 0) {
        p.finding("FT_Read of " + std::to_string(to_read) + " bytes into no buffer");
        return kStatusInvalidParameter;
    }
    if (!got) {
        p.finding("FT_Read without a place for the count");
        return kStatusInvalidParameter;
    }
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    // With nothing asked for, the buffer may be null, and memcpy must not be given a null pointer
    // even for no bytes.
    if (n > 0)
        std::memcpy(bytes, p.data + p.at, n);
    // The data bytes are used up, and the count is stored, even when the status returned is a
    // failure.
    p.at += n;
    *got = n;
    // The rest of what was asked for must not be looked at.
    if (to_read > n) {
        // The range is remembered so that unpoison() can lift the same bytes at the next read or
        // after the run. At most kPoisonedBytes are marked, so a very large request is covered
        // only at its start.
        p.poisoned = bytes + n;
        p.poisoned_bytes = std::min<std::size_t>(to_read - n, kPoisonedBytes);
        QV_POISON(p.poisoned, p.poisoned_bytes);
    }
    return s;
}

DriverTable ScriptTable() {
    DriverTable table;
    // The macro takes no arguments, so it relies on the local variable being called table.
    QV_FILL_DRIVER_TABLE()
    return table;
}

// The script driver: its calls answer from the script being played. One for
// the process, as the player is.
const std::shared_ptr<Driver>& ScriptDriver() {
    // Can be shared by all scripts because the functions behind the table keep their state in the
    // current Player.
    static const std::shared_ptr<Driver> driver = std::make_shared<TableDriver>(ScriptTable());
    return driver;
}

unsigned long ProcessId() {
#if defined(_WIN32)
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// The file of this process's runs, written afresh for each script.
std::string WriteScriptFile(const ScriptSetup& setup) {
    // The process number in the name keeps fuzzing processes that run side by side from
    // overwriting each other's file.
    static const std::string path = (std::filesystem::temp_directory_path() /
                                     ("quorvane-fuzz-" + std::to_string(ProcessId()) + ".rbf"))
                                        .string();
    // The static initialiser registers the removal once per process. It is registered after path
    // was constructed, so at exit it runs before path is destroyed. The error_code form of remove
    // does not throw if the file is already gone.
    static const bool removed_at_exit = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        });
        return true;
    }();
    (void)removed_at_exit;
    const std::vector<std::uint8_t> bytes = ScriptFileBytes(setup);
    // Truncation matters when a script's file is shorter than the previous one, whose tail would
    // otherwise remain.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open ends up here as well, since writing to a stream that did not open leaves it
    // failed. This is trouble with the machine and not a finding, so the process stops.
    if (!out) {
        std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
        std::abort();
    }
    return path;
}

std::string FileName(const ScriptSetup& setup) {
    // The empty name is more than a bad path: RunOnce takes it as the sign not to open a module
    // for a configuration run.
    switch (setup.file) {
        case FileKind::NoName:
            return "";
        case FileKind::Missing:
            return (std::filesystem::temp_directory_path() / "quorvane-fuzz-no-such-file.rbf")
                .string();
        case FileKind::Present:
            break;
    }
    return WriteScriptFile(setup);
}

void Finding(ScriptOutcome& out, const std::string& what) {
    if (out.findings.size() < 20)
        out.findings.push_back(what);
}

// The run itself, on a module opened for it (or, for a configuration run
// without a file name, on none: the core opens nothing then).
RunResult RunOn(Device& device, const ScriptSetup& setup, const RunClock& clock,
                const ErrorReporter& reporter, RunKind kind, const std::string& file,
                ScriptOutcome& out) {
    RunContext run(device, clock);
    run.reporter = reporter;
    std::uint64_t last_sent = 0;
    // Called by the core during the run. The total must be the script's file size, and the bytes
    // sent must neither pass it nor go down between calls.
    run.progress = [&](std::uint64_t sent, std::uint64_t total) {
        if (total != setup.file_bytes)
            Finding(out, "progress of a file of " + std::to_string(total) + " bytes; it has " +
                             std::to_string(setup.file_bytes));
        if (sent > total)
            Finding(out, "progress " + std::to_string(sent) + " beyond the file's " +
                             std::to_string(total));
        if (sent < last_sent)
            Finding(out, "progress went back from " + std::to_string(last_sent) + " to " +
                             std::to_string(sent));
        last_sent = sent;
        // Counts in blocks of 512 bytes: a value of 3 asks for the stop once 1536 bytes are sent,
        // and 0 never asks. The request only sets a flag, which the run has to notice itself.
        if (setup.stop_after_blocks > 0 && sent >= setup.stop_after_blocks * 512u)
            run.stopRequested = true;
    };
    RunOptions options;
    options.policy = setup.policy;
    options.dclkHz = setup.dclk_hz;
    return kind == RunKind::Program ? ProgramDevice(run, file, options) : ResetUserDesign(run);
}

// One run, the module opened as the core opens it, and the checks that hold
// after any run.
void RunOnce(const ScriptSetup& setup, const RunEnvironment& env, const RunClock& clock,
             const ErrorReporter& reporter, RunKind kind, const ModuleName& name,
             const std::string& file, ScriptOutcome& out) {
    if (env.before_run)
        env.before_run();
    RunResult r;
    // Outlives the run, so that what the run left open is seen here.
    Device device;
    try {
        bool opened = true;
        // A reset needs the module whatever the file is; a configuration run without a file name
        // goes on to RunOn with the unopened device.
        if (kind == RunKind::Reset || !file.empty()) {
            Expected<Device> open = OpenModule(env.driver, name, reporter);
            if (open) {
                device = std::move(*open);
            } else {
                // Not opened: the run ends with the open's failure, and a
                // module that is not attached is said for a configuration
                // run (the open's own failures were reported as they came).
                opened = false;
                r.outcome = RunOutcome::DriverError;
                r.text = open.failure().text;
                if (open.failure().kind == FailureKind::Module && kind == RunKind::Program)
                    reporter(r.text);
            }
        }
        if (opened)
            r = RunOn(device, setup, clock, reporter, kind, file, out);
    } catch (const std::exception& e) {
        // An exception becomes a finding and does not end the process, so the checks below and the
        // after_run hook still take place.
        Finding(out, std::string("an exception left the run: ") + e.what());
    } catch (...) {
        Finding(out, "an exception left the run");
    }
    if (device.isOpen()) {
        Finding(out, "the run returned with its module still open");
        // Closed here, so that the driver's checks after the run do not say
        // it again.
        device.Close();
    }
    // Comes after the Close above, because Play's hook reports each handle that is still marked
    // open.
    if (env.after_run)
        env.after_run();
    if (r.bytesSent > r.fileBytes)
        Finding(out, "the result says " + std::to_string(r.bytesSent) + " bytes of " +
                         std::to_string(r.fileBytes) + " were sent");
    if (r.text.empty())
        Finding(out, "the result has no text");
    // Added for failed runs as well, so the first result belongs to the first run and the second
    // to the second.
    out.results.push_back(r);
}

}  // namespace

// The inverse of DecodeSetup, which must change along with it. Only the header is written; the
// answers to the driver calls are appended behind it.
std::vector<std::uint8_t> ScriptSetup::Encode() const {
    std::vector<std::uint8_t> b(kHeaderBytes);
    const unsigned file_bits = file == FileKind::NoName ? 1u : file == FileKind::Missing ? 2u : 0u;
    // Bit 0 is the run, bit 1 the policy, bits 2-3 the clock choice, bits 4-5 the file and bits
    // 6-7 the milliseconds per call less one. A streamed reset with choice 2, a missing file and 3
    // ms gives 1 + 2 + 8 + 32 + 128 = 0xAB.
    b[0] = static_cast<std::uint8_t>((run == RunKind::Reset ? 1u : 0u) |
                                     (policy == StreamPolicy::Streamed ? 2u : 0u) |
                                     ((dclk_choice & 3u) << 2) | (file_bits << 4) |
                                     ((static_cast<unsigned>(ms_per_call - 1) & 3u) << 6));
    b[1] = static_cast<std::uint8_t>(file_bytes & 0xFF);
    // Only 14 bits of the size are kept: 0x4001 would come back as 1.
    b[2] = static_cast<std::uint8_t>((file_bytes >> 8) & 0x3F);
    b[3] = file_seed;
    b[4] = static_cast<std::uint8_t>((second_run ? 1u : 0u) | (by_serial ? 2u : 0u) |
                                     ((stop_after_blocks & 0x3Fu) << 2));
    // The other three choices stand for fixed frequencies, so a dclk_hz set by hand is lost unless
    // the choice is 3.
    if ((dclk_choice & 3u) == 3u)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(dclk_hz >> (8 * i)));
    return b;
}

// Accepts any input, even none: missing bytes read as 0, which gives an exact configuration run
// with an empty file that is present, the default clock and 1 ms per call.
ScriptSetup DecodeSetup(const std::uint8_t* data, std::size_t size, std::size_t* used) {
    auto at = [&](std::size_t i) -> std::uint8_t { return i < size ? data[i] : 0; };
    ScriptSetup s;
    const std::uint8_t b0 = at(0);
    s.run = (b0 & 1u) ? RunKind::Reset : RunKind::Program;
    s.policy = (b0 & 2u) ? StreamPolicy::Streamed : StreamPolicy::Exact;
    s.dclk_choice = (b0 >> 2) & 3u;
    // The value 3, which Encode does not write, also means a file that is present.
    const unsigned file_bits = (b0 >> 4) & 3u;
    s.file = file_bits == 1   ? FileKind::NoName
             : file_bits == 2 ? FileKind::Missing
                              : FileKind::Present;
    s.ms_per_call = ((b0 >> 6) & 3u) + 1;
    s.file_bytes = (at(1) | (std::uint32_t{at(2)} << 8)) & kMaxFileBytes;
    s.file_seed = at(3);
    s.second_run = at(4) & 1u;
    s.by_serial = at(4) & 2u;
    s.stop_after_blocks = at(4) >> 2;
    std::size_t n = kHeaderBytes;
    switch (s.dclk_choice) {
        case 0:
            s.dclk_hz = kDefaultDclkHz;
            break;
        case 1:
            s.dclk_hz = kHighSpeedMaxDclkHz;
            break;
        case 2:
            s.dclk_hz = kMinDclkHz;
            break;
        default:
            // These fixed offsets lie right behind a header of five bytes; if kHeaderBytes
            // changes, they must change with it.
            s.dclk_hz = at(5) | (std::uint32_t{at(6)} << 8) | (std::uint32_t{at(7)} << 16) |
                        (std::uint32_t{at(8)} << 24);
            // The four extra bytes count as header only here. Below, the sum is clipped to size,
            // so a script cut short inside them leaves the player at its end and not beyond it.
            n += 4;
            break;
    }
    *used = std::min(n, size);
    return s;
}

std::vector<std::uint8_t> ScriptFileBytes(const ScriptSetup& setup) {
    std::vector<std::uint8_t> bytes(setup.file_bytes);
    // The generator below would stay at zero for ever if it started there. No seed leads to that:
    // the product's low 24 bits are at most 255 * 0x193 = 102765, while the constant's are
    // 0x3779B9.
    std::uint32_t x = 0x9E3779B9u ^ (std::uint32_t{setup.file_seed} * 0x01000193u);
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The same setup gives the same bytes each time, so a script replays with an identical
        // file.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

void RunSetup(const ScriptSetup& setup, const RunEnvironment& env, ScriptOutcome& out) {
    const ModuleName name{setup.by_serial ? kModuleSerial : kModuleDescription, setup.by_serial};
    // Made once, before the first run; both runs are given the same name.
    const std::string file = FileName(setup);
    RunClock clock;
    // All time comes from the environment's counter. Sleeping adds to it and returns at once, so
    // long waits in the core cost no real time.
    clock.now = [&env] { return *env.now_ms; };
    clock.yield = [] {};
    clock.sleep = [&env](std::int64_t ms) {
        // A sleep of zero or less must not turn the clock back.
        if (ms <= 0)
            return;
        *env.now_ms += ms;
        if (env.slept)
            env.slept(ms);
    };
    const ErrorReporter reporter = [&out](const std::string& m) {
        if (out.reports.size() < kReportsKept)
            out.reports.push_back(m);
    };
    RunOnce(setup, env, clock, reporter, setup.run, name, file, out);
    // The second run is of the other kind. Under Play it continues with the script bytes, clock
    // and handle numbers that the first one left.
    if (setup.second_run)
        RunOnce(setup, env, clock, reporter,
                setup.run == RunKind::Program ? RunKind::Reset : RunKind::Program, name, file, out);
}

namespace {

// Plays `data` to what `body` does with the player's environment.
template <typename Body>
ScriptOutcome Play(const std::uint8_t* data, std::size_t size, bool list_calls, Body&& body) {
    ScriptOutcome out;
    Player player;
    player.list_calls = list_calls;
    player.data = data;
    player.size = size;
    // Also sets player.at, so the first driver call reads the byte after the header.
    player.setup = DecodeSetup(data, size, &player.at);
    player.out = &out;
    g_player = &player;
    RunEnvironment env;
    env.driver = ScriptDriver();
    env.now_ms = &player.now_ms;
    // Only the call limit starts afresh for each run. The handles are kept, so a handle from the
    // first run that is used in the second is still recognised as closed.
    env.before_run = [&player] {
        player.calls_this_run = 0;
        player.over_limit = false;
    };
    env.after_run = [&player] {
        // The last read's buffer may be gone by now, and its memory must be usable again by
        // whatever gets it next.
        player.unpoison();
        // Any handle still open is a leak; later calls on it are findings too.
        for (auto& [h, open] : player.handles) {
            if (open)
                player.finding("a module was left open after the run");
            // Marking it closed also keeps the hook after a second run from reporting the same
            // leak again.
            open = false;
        }
    };
    body(player.setup, env, out);
    // The player is a local and ends with this function, so the pointer must not outlast it.
    g_player = nullptr;
    return out;
}

}  // namespace

ScriptOutcome RunScript(const std::uint8_t* data, std::size_t size, bool list_calls) {
    return Play(data, size, list_calls,
                [](const ScriptSetup& setup, const RunEnvironment& env, ScriptOutcome& out) {
                    RunSetup(setup, env, out);
                });
}

// Gives the table straight to the caller instead of going through the core. The hooks that RunOnce
// would call are therefore called here, so the call limit and the leak check apply as in a run.
ScriptOutcome PlayScript(const std::uint8_t* data, std::size_t size,
                         const std::function<void(const DriverTable&)>& caller) {
    return Play(data, size, false,
                [&](const ScriptSetup&, const RunEnvironment& env, ScriptOutcome&) {
                    env.before_run();
                    caller(ScriptTable());
                    env.after_run();
                });
}

// ---- Writing scripts ------------------------------------------------------------

void ScriptWriter::u32(std::uint32_t v) {
    // Low byte first, as Player::u32 reads it.
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void ScriptWriter::status(DriverStatus s) {
    if (s == kStatusOk) {
        bytes_.push_back(0x00);
        return;
    }
    // The byte is the table index added to the first failing value, so the third entry becomes
    // kFirstFailingStatusByte + 2, which Player::status turns back into that entry.
    std::size_t i = 0;
    while (i < kScriptStatusCount && kScriptStatuses[i] != s) ++i;
    if (i == kScriptStatusCount)
        i = 8;  // 17, "other error", for a status a script cannot give
    bytes_.push_back(static_cast<std::uint8_t>(kFirstFailingStatusByte + i));
}

// Written after the status byte of FT_GetQueueStatus. The short form in steps of 256 is not used,
// so every count from 0x80 up takes five bytes: 300 becomes FF 2C 01 00 00.
void ScriptWriter::queue_count(std::uint32_t n) {
    if (n < 0x80) {
        bytes_.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    bytes_.push_back(0xFF);
    u32(n);
}

// A full write is stored as "everything asked for" and not as a number, so on replay it follows
// whatever length the core then asks to write.
void ScriptWriter::written(std::uint32_t asked, std::uint32_t n) {
    if (n == asked) {
        bytes_.push_back(0x00);
        return;
    }
    bytes_.push_back(0xFF);
    u32(n);
}

// The length goes first and the data directly after it, as Read expects: 256 bytes become FF 00 01
// and then the data. If the replayed call asks for fewer than n bytes, the remainder stays in the
// script and is taken as the answers to the calls that follow.
void ScriptWriter::read(const std::uint8_t* data, std::uint32_t n) {
    // The long form has 16 bits for the length, so anything beyond 65535 bytes is cut off.
    n = std::min<std::uint32_t>(n, 0xFFFF);
    if (n < 0xF0) {
        bytes_.push_back(static_cast<std::uint8_t>(n));
    } else {
        bytes_.push_back(0xFF);
        bytes_.push_back(static_cast<std::uint8_t>(n & 0xFF));
        bytes_.push_back(static_cast<std::uint8_t>(n >> 8));
    }
    bytes_.insert(bytes_.end(), data, data + n);
}

}  // namespace qv::fuzz
