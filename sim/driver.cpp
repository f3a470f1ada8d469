// The simulated module as a driver: the nine calls over the bench the driver
// holds, served one at a time under the driver's mutex.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "model.h"

namespace qv::sim {

using namespace detail;

// Carries driver calls to the modelled bench and turns what the model says into status codes,
// trace entries and JSON. A call takes the mutex in Serve, names the module or the bench whose
// clock it runs on, acts on the model and records itself, and any sleep in real time comes after
// the mutex is released. ServeHandle adds the handle lookup and the unplugged check for calls on
// an open module. The bench can be replaced while the driver lives, so code that uses it reads the
// pointer again under the mutex. A stalled write waits on a condition that Close signals.
struct SimulatedDriver::State {
    // Guards the bench and everything below it but the settings.
    mutable std::mutex mutex;
    Settings settings;
    // Handles are opaque numbers, never reused while the driver lives, so a
    // handle of an earlier bench or an earlier open is recognised as not open.
    std::atomic<std::uintptr_t> next_handle{0x5100};
    // Declared after the mutex and settings it is built with, so it is destroyed before them. Keep
    // that order when adding members, because the bench works with this same mutex and not with a
    // copy.
    std::unique_ptr<BenchModel> bench;
    // Why the driver has no usable bench (empty when it has one).
    std::string bench_problem;
    std::atomic<bool> internal_error_reported{false};
    // Woken by each close: a write that waits on an engine that stopped
    // taking data ends when its handle is closed.
    std::condition_variable closed;
    // Write reads this without the mutex, which is why it has to be in place before calls start.
    std::function<void()> stall_hook;  // set before any call

    // Needs no lock, since it only builds a new object. Install and RefuseBench call it first and
    // take the mutex just to swap the result in, so calls on the current bench go on while the new
    // one is made.
    std::unique_ptr<BenchModel> MakeBench(const BenchConfig& resolved) {
        return std::make_unique<BenchModel>(resolved, settings, mutex, next_handle);
    }
};

namespace {

constexpr DriverDword kOpenBySerial = 0x00000001u;
constexpr DriverDword kListModeMask = kListNumberOnly | kListByIndex;

// The longest result, for a 64-bit value, is "0x" with 16 digits and the terminator, 19 bytes of
// the 32.
std::string Hex(std::uintptr_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

// Says on stderr, once for the driver, why a call failed inside the model.
void ReportInternalError(SimulatedDriver::State& state, CallKind kind, const char* what) {
    // Serve gets here from its catch blocks, where the lock guard has already been unwound, so two
    // threads may arrive together. The atomic exchange lets just one of them print.
    if (state.internal_error_reported.exchange(true))
        return;
    std::fprintf(stderr, "quorvane-sim: %s failed inside the simulated module: %s\n",
                 CallName(kind), what);
    std::fflush(stderr);
}

// Where a call runs: on the clock of the module it reached, else on the
// bench's clock. Each call names its place once it knows it.
class Call {
  public:
    explicit Call(BenchModel& bench) : bench_(bench) {}
    BenchModel& bench() { return bench_; }
    void on_module(ModuleModel& m) { begin(&m); }
    void on_bench() { begin(nullptr); }
    ModuleModel* module() const { return module_; }
    bool begun() const { return begun_; }

  private:
    void begin(ModuleModel* m) {
        module_ = m;
        begun_ = true;
        bench_.begin_call(m);
    }
    BenchModel& bench_;
    ModuleModel* module_ = nullptr;
    // Needed beside module_, because a null module_ can mean either that the call was placed on
    // the bench or that it has not been placed yet.
    bool begun_ = false;
};

// Runs one driver call under the lock, with its cost on the modelled clock,
// then paces the caller, outside the lock, if the bench runs in real time.
// No exception leaves a call: one that fails inside the model (out of memory,
// say) returns status 17 and is reported once.
template <typename Fn>
DriverStatus Serve(SimulatedDriver::State& state, CallKind kind, Fn&& fn) {
    std::chrono::steady_clock::time_point wake{};
    DriverStatus status;
    try {
        std::lock_guard<std::mutex> lock(state.mutex);
        BenchModel& bench = *state.bench;
        bench.count_call(kind);
        Call call(bench);
        status = fn(call);
        // A call that returned without naming its place is put on the bench here, so that end_call
        // has a begin_call before it.
        if (!call.begun())
            call.on_bench();
        wake = bench.end_call(call.module());
    } catch (const std::exception& e) {
        ReportInternalError(state, kind, e.what());
        return kStatusOtherError;
    } catch (...) {
        ReportInternalError(state, kind, "an unknown exception");
        return kStatusOtherError;
    }
    // A default time point means that there is nothing to wait for. The sleep stands outside the
    // try block's scope, so other threads can enter the driver while this one is paced.
    if (wake != std::chrono::steady_clock::time_point{})
        std::this_thread::sleep_until(wake);
    return status;
}

// Traces a call with the text `detail()` and the bytes, while tracing is on;
// only counts it otherwise, so a long session without tracing builds no texts.
template <typename Detail>
void Record(ModuleModel& m, CallKind kind, Detail&& detail, DriverStatus status,
            const std::uint8_t* bytes = nullptr, std::size_t n = 0) {
    if (m.tracing())
        m.record(kind, detail(), status, std::vector<std::uint8_t>(bytes, bytes + n));
    else
        m.count(kind);
}

std::string HandleText(DriverHandle handle) {
    return "handle=" + Hex(reinterpret_cast<std::uintptr_t>(handle));
}

// A call on an open handle: status 1 for a handle that is not open, 4 once
// the module is unplugged. `detail` gives the call's arguments for the trace.
template <typename Detail, typename Fn>
DriverStatus ServeHandle(SimulatedDriver::State& state, CallKind kind, DriverHandle handle,
                         Detail&& detail, Fn&& fn) {
    return Serve(state, kind, [&](Call& call) -> DriverStatus {
        ModuleModel* m = call.bench().by_handle(handle);
        // Puts the handle first and the call's own arguments after it, for example "handle=0x5100
        // n=4". An empty detail, as from NoDetail, leaves no trailing space.
        auto args = [&] {
            std::string text = HandleText(handle);
            std::string d = detail();
            if (!d.empty())
                text += " " + d;
            return text;
        };
        if (!m) {
            call.on_bench();
            if (state.settings.tracing_on())
                call.bench().record(kind, args(), kStatusInvalidHandle);
            return kStatusInvalidHandle;
        }
        call.on_module(*m);
        if (!m->count_call()) {
            Record(
                *m, kind, [&] { return args() + " (unplugged)"; }, kStatusIoError);
            return kStatusIoError;
        }
        return fn(*m, args);
    });
}

// Writes at most kMaxListedText characters and then a terminator, so `out` must have room for
// kMaxListedText + 1 bytes. For the text "ABC" it copies three bytes, sets out[3] to NUL and
// returns 3, provided that the limit is at least 3.
std::size_t CopyListed(const std::string& text, char* out) {
    const std::size_t n = std::min(text.size(), kMaxListedText);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n;
}

std::string NoDetail() {
    return {};
}

// A write on the module, FT_Write's (no time limit) or a bulk transfer's,
// traced with the bytes that reached the chip.
template <typename Args>
TransferResult WriteOn(ModuleModel& m, Args&& args, const void* buffer, DriverDword size,
                       std::int64_t timeout_ns, bool wait = true) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const TransferResult r = m.transfer(bytes, size, timeout_ns, wait);
    Record(
        m, CallKind::Write,
        [&] {
            std::string detail = args();
            if (r.taken != size)
                detail += " written=" + std::to_string(r.taken);
            if (r.timed_out)
                detail += " (timed out)";
            return detail;
        },
        r.status, bytes, r.taken);
    return r;
}

// Shared by WriteTransfer and QueuedTransfer, which differ only in `wait`. The status comes from
// ServeHandle and is stored last, so it also covers the ends that never reach WriteOn: a closed
// handle, an unplugged module, a null buffer or an exception in the model. On those that stop
// before the transfer, the other fields keep their defaults. A null buffer is accepted when `size`
// is 0.
TransferResult Transfer(SimulatedDriver::State& state, DriverHandle handle, const void* buffer,
                        DriverDword size, std::int64_t timeout_ns, bool wait) {
    TransferResult result;
    result.status = ServeHandle(
        state, CallKind::Write, handle,
        [&] { return "n=" + std::to_string(size) + " timeout_ns=" + std::to_string(timeout_ns); },
        [&](ModuleModel& m, auto&& args) {
            if (!buffer && size > 0) {
                Record(m, CallKind::Write, args, kStatusInvalidParameter);
                return kStatusInvalidParameter;
            }
            result = WriteOn(m, args, buffer, size, timeout_ns, wait);
            return result.status;
        });
    return result;
}

}  // namespace

// Either branch leaves a bench in place, which is why the other methods dereference state_->bench
// without a null check. A configuration that cannot be used does not make the constructor fail;
// its reason is kept for BenchProblem.
SimulatedDriver::SimulatedDriver(const BenchConfig& config) : state_(std::make_unique<State>()) {
    if (Expected<void> installed = Install(config); !installed)
        RefuseBench(installed.failure().text);
}

// Defined here because State is complete only in this file, and destroying the unique_ptr that
// holds it needs the complete type.
SimulatedDriver::~SimulatedDriver() = default;

// A configuration that does not resolve returns before anything changes, so the present bench and
// its problem text stay as they were. On success the old bench is destroyed under the mutex, so no
// call can be inside it, and handles opened on it are no longer found.
Expected<void> SimulatedDriver::Install(const BenchConfig& config) {
    Expected<BenchConfig> resolved = ResolveBench(config);
    if (!resolved)
        return resolved.failure();
    std::unique_ptr<BenchModel> bench = state_->MakeBench(*resolved);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->bench = std::move(bench);
    state_->bench_problem.clear();
    return Success();
}

// Puts a bench made from a default BenchConfig in place, so that calls still have a model to run
// on, and stores the reason. ListDevices then fails with status 4. The reason must not be empty,
// since empty text is how the state says that the bench is usable.
void SimulatedDriver::RefuseBench(std::string reason) {
    std::unique_ptr<BenchModel> bench = state_->MakeBench(BenchConfig{});
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->bench = std::move(bench);
    state_->bench_problem = std::move(reason);
}

Expected<void> SimulatedDriver::BenchProblem() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->bench_problem.empty())
        return Success();
    return Failure::Input(state_->bench_problem);
}

DriverDword SimulatedDriver::Simulation() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->bench->pace() == Pace::Real ? kSimulatedRealPace : kSimulatedModelPace;
}

// The lock covers only the reading of the pointer. The driver keeps ownership, and a later Install
// or RefuseBench destroys the object, so callers should fetch the reference again after either.
Bench& SimulatedDriver::bench() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return *state_->bench;
}

void SimulatedDriver::SetTracing(bool on) {
    state_->settings.tracing = on;
}

bool SimulatedDriver::Tracing() const {
    return state_->settings.tracing_on();
}

void SimulatedDriver::SetTraceLimits(const TraceLimits& limits) {
    state_->settings.trace_max_events = limits.events;
    state_->settings.trace_max_bytes = limits.bytes;
}

TraceLimits SimulatedDriver::CurrentTraceLimits() const {
    TraceLimits limits;
    limits.events = state_->settings.trace_max_events.load();
    limits.bytes = state_->settings.trace_max_bytes.load();
    return limits;
}

void SimulatedDriver::SetHostIdleAdvancesTime(bool on) {
    state_->settings.host_idle_advances_time = on;
}

void SimulatedDriver::SetLibraryTiming(bool on) {
    state_->settings.library_timing = on;
}

std::int64_t CloseCostNs(std::uint32_t latency_timer_ms) {
    // Through the two measured points: 1.25 ms at 2 ms, 21 ms at 16 ms.
    const std::int64_t ms = std::max<std::int64_t>(latency_timer_ms, kMinLatencyTimerMs);
    // A straight line with slope 19.75 ms over 14 ms of timer. At 16 ms it gives 1250000 + 14 *
    // 19750000 / 14 = 21000000 ns, and at 9 ms it gives 1250000 + 9875000 = 11125000 ns. The
    // multiplication comes before the division so that integer rounding loses less than one
    // nanosecond. Timers under the minimum are priced as the minimum.
    return 1250000 + (ms - 2) * 19750000 / 14;
}

DriverStatus SimulatedDriver::ListDevices(void* arg1, void* arg2, DriverDword flags) {
    return Serve(*state_, CallKind::ListDevices, [&](Call& call) -> DriverStatus {
        call.on_bench();
        BenchModel& bench = call.bench();
        const std::string flag_text = "flags=" + Hex(flags);
        // Each return goes through this helper, so a listing is recorded on the bench whatever its
        // outcome.
        auto done = [&](const std::string& detail, DriverStatus s) {
            bench.record(CallKind::ListDevices, detail, s);
            return s;
        };
        // Checked before the flags, so even a malformed listing reports the unusable bench first.
        if (!state_->bench_problem.empty())
            return done(flag_text + " (no usable bench)", kStatusIoError);
        const std::vector<ModuleModel*> modules = bench.plugged_modules();
        if ((flags & kListModeMask) == kListNumberOnly) {
            if (!arg1)
                return done(flag_text + " count=null", kStatusInvalidParameter);
            // One plugged module with a count fault fails the whole count, and *arg1 is then left
            // untouched.
            for (ModuleModel* m : modules)
                if (m->fails_count())
                    return done(flag_text + " (count fault)", kStatusIoError);
            *static_cast<DriverDword*>(arg1) = static_cast<DriverDword>(modules.size());
            return done(flag_text + " count=" + std::to_string(modules.size()), kStatusOk);
        }
        if ((flags & kListModeMask) == kListByIndex) {
            // In this mode arg1 is not a pointer but the index itself, passed in the pointer's
            // value. It counts plugged modules only, so it can mean another module after one is
            // unplugged.
            const auto index = static_cast<DriverDword>(reinterpret_cast<std::uintptr_t>(arg1));
            const std::string detail = flag_text + " index=" + std::to_string(index);
            const bool description = flags & kOpenByDescription;
            const bool serial = flags & kOpenBySerial;
            // Exactly one of the two text kinds must be asked for. The equality rejects both cases
            // at once: neither bit set (false == false) and both set (true == true).
            if (!arg2 || description == serial)
                return done(detail, kStatusInvalidParameter);
            // The faults are asked for before the range check, and from each plugged module, so a
            // lookup fault can fail an index that belongs to another module or to none.
            for (ModuleModel* m : modules)
                if (m->fails_lookup(index))
                    return done(detail + " (lookup fault)", kStatusDeviceNotFound);
            if (index >= modules.size())
                return done(detail, kStatusDeviceNotFound);
            const ModuleConfig& c = modules[index]->config();
            const std::string& text = description ? c.description : c.serial;
            CopyListed(text, static_cast<char*>(arg2));
            return done(detail + " -> \"" + text + "\"", kStatusOk);
        }
        return done(flag_text + " (not modelled)", kStatusInvalidParameter);
    });
}

DriverStatus SimulatedDriver::OpenEx(void* arg, DriverDword flags, DriverHandle* handle) {
    return Serve(*state_, CallKind::OpenEx, [&](Call& call) -> DriverStatus {
        BenchModel& bench = call.bench();
        const std::string flag_text = "flags=" + Hex(flags);
        // Here the flags must equal one of the two values exactly, unlike ListDevices, which tests
        // single bits. `arg` is read as a NUL-terminated string, so the null check has to come
        // before the name is built.
        if (!arg || !handle || (flags != kOpenByDescription && flags != kOpenBySerial)) {
            call.on_bench();
            bench.record(CallKind::OpenEx, flag_text, kStatusInvalidParameter);
            return kStatusInvalidParameter;
        }
        const std::string name(static_cast<const char*>(arg));
        const std::string detail = flag_text + " \"" + name + "\"";
        // The lookup is by the module's name and not by index.
        ModuleModel* m =
            flags == kOpenByDescription ? bench.by_description(name) : bench.by_serial(name);
        if (!m) {
            call.on_bench();
            bench.record(CallKind::OpenEx, detail, kStatusDeviceNotFound);
            return kStatusDeviceNotFound;
        }
        // The module's clock does not lag the bench's: the host that opens
        // it has lived through the bench's time.
        m->raise_clock_locked(bench.clock_locked());
        call.on_module(*m);
        if (!m->count_call()) {
            Record(
                *m, CallKind::OpenEx, [&] { return detail + " (unplugged)"; }, kStatusIoError);
            return kStatusIoError;
        }
        const DriverStatus s = m->open();
        if (s == kStatusOk) {
            // A new open starts with no time limits and a 16 ms latency timer, so settings made
            // through an earlier handle do not carry over. The call counters beside them are not
            // reset here. *handle is written only on this successful path.
            ModuleModel::HostSettings& host = m->host_settings();
            host.read_ms = host.write_ms = 0;
            host.latency_ms = 16;
            *handle = bench.add_handle(m);
            Record(
                *m, CallKind::OpenEx, [&] { return detail + " -> " + HandleText(*handle); }, s);
        } else {
            Record(
                *m, CallKind::OpenEx, [&] { return detail; }, s);
        }
        return s;
    });
}

DriverStatus SimulatedDriver::Close(DriverHandle handle) {
    // Does not use ServeHandle, because that returns early for an unplugged module and the handle
    // would stay open. The plugged check is made at the end instead and decides only the status:
    // 0, or 4 when the module has gone.
    return Serve(*state_, CallKind::Close, [&](Call& call) -> DriverStatus {
        BenchModel& bench = call.bench();
        ModuleModel* m = bench.by_handle(handle);
        if (!m) {
            call.on_bench();
            bench.record(CallKind::Close, HandleText(handle), kStatusInvalidHandle);
            return kStatusInvalidHandle;
        }
        call.on_module(*m);
        // The handle is released even when the module has gone. The
        // library's close waits for its pending IN request (real pace).
        bench.remove_handle(handle);
        // The cost is taken and charged before m->close(), while the module is still in the state
        // that the open handle left it in.
        m->advance_locked(m->close_cost_ns());
        m->close();
        // The handle must be gone by now, since a waiting Write tests by_handle when it wakes. The
        // waiter goes on once this call has released the mutex.
        state_->closed.notify_all();
        const DriverStatus s = m->count_call() ? kStatusOk : kStatusIoError;
        Record(
            *m, CallKind::Close, [&] { return HandleText(handle); }, s);
        return s;
    });
}

// The model acts first and the call is traced afterwards with the status that came out.
// SetBaudRate and SetBitMode keep the same order.
DriverStatus SimulatedDriver::ResetDevice(DriverHandle handle) {
    return ServeHandle(*state_, CallKind::ResetDevice, handle, NoDetail,
                       [&](ModuleModel& m, auto&& args) {
                           const DriverStatus s = m.reset();
                           Record(m, CallKind::ResetDevice, args, s);
                           return s;
                       });
}

DriverStatus SimulatedDriver::SetBaudRate(DriverHandle handle, DriverDword baud) {
    return ServeHandle(
        *state_, CallKind::SetBaudRate, handle, [&] { return "baud=" + std::to_string(baud); },
        [&](ModuleModel& m, auto&& args) {
            const DriverStatus s = m.set_baud_rate(baud);
            Record(m, CallKind::SetBaudRate, args, s);
            return s;
        });
}

DriverStatus SimulatedDriver::GetQueueStatus(DriverHandle handle, DriverDword* rx_bytes) {
    return ServeHandle(*state_, CallKind::GetQueueStatus, handle, NoDetail,
                       [&](ModuleModel& m, auto&& args) {
                           if (!rx_bytes) {
                               Record(m, CallKind::GetQueueStatus, args, kStatusInvalidParameter);
                               return kStatusInvalidParameter;
                           }
                           const DriverStatus s = m.queue_status(rx_bytes);
                           Record(
                               m, CallKind::GetQueueStatus,
                               [&] {
                                   std::string detail = args();
                                   // The count is read back only after success, so a failed call
                                   // adds no number that the model may not have set.
                                   if (s == kStatusOk)
                                       detail += " rx=" + std::to_string(*rx_bytes);
                                   return detail;
                               },
                               s);
                           return s;
                       });
}

DriverStatus SimulatedDriver::Write(DriverHandle handle, void* buffer, DriverDword to_write,
                                    DriverDword* written) {
    // These carry the outcome out of the locked part. If the call ends early, on a bad handle for
    // instance, they keep their initial values and neither the sleep nor the stall wait below
    // happens.
    bool stalled = false;
    DriverDword limit_ms = 0;
    std::chrono::steady_clock::time_point returns{};
    const DriverStatus status = ServeHandle(
        *state_, CallKind::Write, handle, [&] { return "n=" + std::to_string(to_write); },
        [&](ModuleModel& m, auto&& args) {
            if ((!buffer && to_write > 0) || !written) {
                Record(m, CallKind::Write, args, kStatusInvalidParameter);
                return kStatusInvalidParameter;
            }
            // In real pace the write is one synchronous transfer on the wall
            // clock: the chip takes its bytes at their modelled times and the
            // call returns when its last packet is in the buffer, while the
            // host's clock on the module stays where it is, so calls on the
            // module from the host's other threads (its answers read while
            // the write is inside the driver) are not held up behind it.
            const bool real = state_->bench->pace() == Pace::Real;
            const TransferResult r = WriteOn(m, args, buffer, to_write, 0, !real);
            if (real)
                returns = state_->bench->wall_time_of(r.end_ns);
            *written = r.taken;
            // Only a stall that the model reports with status 0 leads to the wait below; a write
            // that failed outright returns its error at once. *written already holds the bytes
            // taken, so the caller sees the short count after a stall.
            stalled = r.stalled && r.status == kStatusOk;
            if (stalled)
                ++m.host_settings().stalled_writes;
            limit_ms = m.host_settings().write_ms;
            return r.status;
        });
    if (returns != std::chrono::steady_clock::time_point{})
        std::this_thread::sleep_until(returns);
    if (!stalled)
        return status;
    // The engine stopped taking data: the write waits, outside the driver's
    // lock, as the driver library's does, for its time limit, or without one
    // until the handle is closed (or the bound for tests has passed).
    const auto waited = std::chrono::milliseconds(limit_ms > 0 ? limit_ms : kStalledWriteBoundMs);
    // Runs without the mutex, because a hook may call back into the driver. The exported library's
    // hook asks for SummaryJson, which locks the same mutex and would otherwise deadlock.
    if (state_->stall_hook)
        state_->stall_hook();
    std::unique_lock<std::mutex> lock(state_->mutex);
    // wait_for gives up the mutex while it sleeps, which is what lets Close in. The predicate
    // guards against spurious wakes and against closes of other handles, and it also ends the wait
    // at once if the handle was closed before the lock was taken.
    const bool closed = state_->closed.wait_for(
        lock, waited, [&] { return state_->bench->by_handle(handle) == nullptr; });
    // With a limit of 500 ms and no close, the write returns status 0 after 500 ms with a short
    // count. A close within that time gives status 4. Without a limit the result is status 4
    // either way, whether the handle was closed or the bound ran out.
    if (closed || limit_ms == 0)
        return kStatusIoError;
    return kStatusOk;
}

void SimulatedDriver::SetStallHook(std::function<void()> hook) {
    state_->stall_hook = std::move(hook);
}

// Goes round Serve, so it costs no modelled time and is neither counted as a driver call nor
// traced. Write uses the write limit when an engine stalls, and 0 means no limit.
DriverStatus SimulatedDriver::SetTimeouts(DriverHandle handle, DriverDword readMs,
                                          DriverDword writeMs) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ModuleModel* m = state_->bench->by_handle(handle);
    if (!m)
        return kStatusInvalidHandle;
    ModuleModel::HostSettings& host = m->host_settings();
    // Counted before the refusal, so the summary shows refused attempts too. A refusal keeps the
    // earlier limits.
    ++host.timeouts_calls;
    if (m->refuses_timeouts())
        return kStatusIoError;
    host.read_ms = readMs;
    host.write_ms = writeMs;
    return kStatusOk;
}

DriverStatus SimulatedDriver::SetLatencyTimer(DriverHandle handle, DriverByte ms) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ModuleModel* m = state_->bench->by_handle(handle);
    if (!m)
        return kStatusInvalidHandle;
    ModuleModel::HostSettings& host = m->host_settings();
    ++host.latency_calls;
    // A value under the minimum is rejected and not raised to it; the old timer stays, though the
    // attempt has been counted.
    if (ms < kMinLatencyTimerMs)
        return kStatusInvalidParameter;
    host.latency_ms = ms;
    return kStatusOk;
}

DriverStatus SimulatedDriver::Read(DriverHandle handle, void* buffer, DriverDword to_read,
                                   DriverDword* got) {
    return ServeHandle(
        *state_, CallKind::Read, handle, [&] { return "n=" + std::to_string(to_read); },
        [&](ModuleModel& m, auto&& args) {
            if ((!buffer && to_read > 0) || !got) {
                Record(m, CallKind::Read, args, kStatusInvalidParameter);
                return kStatusInvalidParameter;
            }
            auto* bytes = static_cast<std::uint8_t*>(buffer);
            const DriverStatus s = m.read(bytes, to_read, got);
            // The bytes traced are the *got that were delivered, not the number asked for: a read
            // of 64 that finds 10 shows "n=64 got=10". *got is read here whatever the status, so
            // m.read has to set it on its failing paths as well.
            Record(
                m, CallKind::Read, [&] { return args() + " got=" + std::to_string(*got); }, s,
                bytes, *got);
            return s;
        });
}

DriverStatus SimulatedDriver::SetBitMode(DriverHandle handle, DriverByte mask, DriverByte mode) {
    return ServeHandle(
        *state_, CallKind::SetBitMode, handle,
        [&] {
            // The text has a fixed length of 19 characters, since both values are single bytes,
            // and so fits with its terminator.
            char detail[32];
            std::snprintf(detail, sizeof detail, "mask=0x%02X mode=0x%02X", mask, mode);
            return std::string(detail);
        },
        [&](ModuleModel& m, auto&& args) {
            const DriverStatus s = m.set_bit_mode(mask, mode);
            Record(m, CallKind::SetBitMode, args, s);
            return s;
        });
}

TransferResult SimulatedDriver::WriteTransfer(DriverHandle handle, const void* data,
                                              DriverDword size, std::int64_t timeout_ns) {
    return Transfer(*state_, handle, data, size, timeout_ns, true);
}

TransferResult SimulatedDriver::QueuedTransfer(DriverHandle handle, const void* data,
                                               DriverDword size, std::int64_t timeout_ns) {
    return Transfer(*state_, handle, data, size, timeout_ns, false);
}

std::chrono::steady_clock::time_point SimulatedDriver::WallTimeOf(std::int64_t ns) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->bench->wall_time_of(ns);
}

namespace {

nlohmann::json CountersJson(const Counters& c) {
    // Made an object explicitly, because a default json value is null: with no calls the summary
    // then shows {} and readers can count on the type. RunJson does the same.
    nlohmann::json calls = nlohmann::json::object();
    for (const auto& [name, n] : c.calls) calls[name] = n;
    return {{"calls", calls},
            {"bytes_written", c.bytes_written},
            {"bytes_read", c.bytes_read},
            {"round_trips", c.round_trips},
            {"bits_clocked", c.bits_clocked},
            {"clocking_ns", c.clocking_ns},
            {"modelled_ns", c.modelled_ns},
            {"serial_tx_bytes", c.serial_tx_bytes},
            {"bits_ignored", c.bits_ignored}};
}

nlohmann::json RunJson(const RunFigures& r) {
    nlohmann::json calls = nlohmann::json::object();
    for (const auto& [name, n] : r.calls) calls[name] = n;
    return {{"modelled_ns", r.modelled_ns},
            {"bits_clocked", r.bits_clocked},
            {"dclk_hz", r.dclk_hz},
            {"round_trips", r.round_trips},
            {"calls", calls},
            {"bytes_written", r.bytes_written},
            {"bytes_read", r.bytes_read},
            {"serial_tx_bytes", r.serial_tx_bytes},
            {"bits_ignored", r.bits_ignored},
            {"user_mode", r.user_mode},
            {"data_span_ns", r.data_span_ns},
            {"dclk_idle_ns", r.dclk_idle_ns}};
}

}  // namespace

std::string SimulatedDriver::SummaryJson() const {
    // Held for the whole build, so the clocks, counters and modules in one summary belong to the
    // same moment. That is also why the model is read through its _locked methods.
    std::lock_guard<std::mutex> lock(state_->mutex);
    BenchModel& bench = *state_->bench;
    nlohmann::json modules = nlohmann::json::array();
    // Takes in all modules and not just the plugged ones that ListDevices shows, so a run on a
    // module that has since been unplugged still appears. The channel number becomes a letter by
    // offset: 0 is "A", 1 is "B".
    for (ModuleModel* m : bench.all_modules_locked()) {
        const Fpga& f = m->fpga();
        modules.push_back(
            {{"description", m->config().description},
             {"chip", ChipFactsOf(m->config().chip).name},
             {"channel", std::string(1, static_cast<char>('A' + m->channel()))},
             {"mpsse", m->has_mpsse()},
             {"board", DescribeBoard(m->config().board)},
             {"pins", {{"low", m->read_pins(false)}, {"high", m->read_pins(true)}}},
             {"errors", m->errors_locked()},
             {"now_ns", m->clock_locked()},
             {"fpga",
              {{"config_bits", f.config_bits()},
               {"bits_received", f.bits_received()},
               {"captured_crc32", f.captured_crc32()},
               {"conf_done", f.conf_done()},
               {"nstatus", f.nstatus()},
               {"design_resets", f.design_resets()},
               {"clocks_after_conf_done", f.clocks_after_conf_done()},
               {"bits_ignored", f.bits_ignored()},
               {"user_mode", f.user_mode()},
               {"part", m->config().fpga},
               {"tcfg_ns", f.timing().tcfg_ns},
               {"nstatus_delay_us", f.timing().nstatus_delay_us},
               {"init_clocks_needed", f.timing().init_clocks},
               {"nconfig_pulse_ns", f.last_nconfig_pulse_ns()},
               {"nconfig_pulses_ignored", f.nconfig_pulses_ignored()},
               {"clocks_while_nconfig_low", f.clocks_while_nconfig_low()}}},
             {"timeouts",
              {{"read_ms", m->host_settings().read_ms},
               {"write_ms", m->host_settings().write_ms},
               {"calls", m->host_settings().timeouts_calls}}},
             {"latency_timer",
              {{"ms", m->host_settings().latency_ms}, {"calls", m->host_settings().latency_calls}}},
             {"stalled_writes", m->host_settings().stalled_writes},
             {"counters", CountersJson(m->counters_locked())},
             {"last_run", RunJson(m->last_run_locked())},
             {"trace",
              {{"events", m->trace_events_locked()}, {"dropped", m->trace_dropped_locked()}}}});
    }
    // The arguments of dump below ask for one compact line, leave non-ASCII characters unescaped
    // and replace invalid UTF-8; the default error handler would throw on it.
    nlohmann::json out = {{"now_ns", bench.now_locked()},
                          {"tracing", state_->settings.tracing_on()},
                          {"counters", CountersJson(bench.counters_locked())},
                          {"modules", modules}};
    // Descriptions set in-process may hold any bytes: never a reason to throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qv::sim
