// The bench: the attached modules, their handles and the modelled clocks.
#include <atomic>

#include "model.h"

namespace qv::sim::detail {
namespace {

// Handles are opaque numbers, a step apart.
constexpr std::uintptr_t kHandleStep = 0x10;

// An explicit config_bits wins over the FPGA name. With config_bits at 0 the size comes from the
// catalogue, in bytes, times 8; otherwise the name is dropped, so FpgaTimingOf() finds no part and
// applies no family timing.
Expected<ModuleConfig> Resolved(const ModuleConfig& config, std::size_t index) {
    ModuleConfig m = config;
    if (m.config_bits == 0) {
        const std::uint64_t bytes = CatalogueBytes(m.fpga);
        if (bytes == 0)
            return Failure::Input("module " + std::to_string(index) + " (\"" + m.description +
                                  "\"): unknown FPGA \"" + m.fpga + "\" and no config_bits");
        m.config_bits = bytes * 8;
    } else {
        m.fpga.clear();
    }
    // Has to follow the clearing above: a module with both an FPGA name and its own config_bits
    // has lost the name by now, so InitClock::Dclk is refused for it too.
    if (m.init_clock == InitClock::Dclk && m.fpga.empty())
        return Failure::Input("module " + std::to_string(index) + " (\"" + m.description +
                              "\"): a design initialised from DCLK needs an FPGA of the catalogue, "
                              "whose family gives the count of clocks, not config_bits");
    if (Expected<void> channel = CheckChannel(m, "modules[" + std::to_string(index) + "]");
        !channel)
        return channel.failure();
    return m;
}

// Real pace: a caller whose modelled time is less than this ahead of the wall
// clock goes on at once; a sleep that short is not worth a system call.
constexpr auto kPaceMinSleep = std::chrono::milliseconds(1);

// The order must follow CallKind, whose values index this table in CallName() and CallMap(). A
// name too few would leave a null pointer at the end.
constexpr const char* kCallNames[kCallKinds] = {
    "FT_ListDevices",    "FT_OpenEx", "FT_Close", "FT_ResetDevice", "FT_SetBaudRate",
    "FT_GetQueueStatus", "FT_Write",  "FT_Read",  "FT_SetBitMode"};

}  // namespace

// Stops at the first module that fails and returns that failure, so a caller gets either a fully
// resolved bench or none. The BenchModel constructor does not repeat these checks.
Expected<BenchConfig> ResolveBench(const BenchConfig& config) {
    BenchConfig resolved;
    resolved.pace = config.pace;
    for (std::size_t i = 0; i < config.modules.size(); ++i) {
        Expected<ModuleConfig> m = Resolved(config.modules[i], i);
        if (!m)
            return m.failure();
        resolved.modules.push_back(std::move(*m));
    }
    return resolved;
}

// ---- Trace -------------------------------------------------------------------

std::size_t TraceLog::Cost(const TraceEvent& e) {
    return sizeof(TraceEvent) + e.detail.size() + e.bytes.size();
}

void TraceLog::add(TraceEvent event) {
    // Costed before the move, which may leave the event's detail and bytes empty.
    bytes_ += Cost(event);
    events_.push_back(std::move(event));
    // Both limits are read anew for each event, so a changed setting takes effect at the next add.
    // The floor of 1 keeps room for the newest event.
    const std::size_t max_events = std::max<std::size_t>(settings_.trace_max_events.load(), 1);
    const std::size_t max_bytes = settings_.trace_max_bytes.load();
    if (events_.size() <= max_events && bytes_ <= max_bytes)
        return;
    // Down to seven eighths of both bounds, the newest event kept in any case.
    const std::size_t keep_events = max_events - max_events / 8;
    const std::size_t keep_bytes = max_bytes - max_bytes / 8;
    std::size_t drop = 0;
    // Dropping below the limit, not just to it, spares an erase at the front on every add. With
    // max_events 1000, event 1001 brings the count down to 875 by dropping 126. The drop + 1 test
    // spares the newest event even if it alone exceeds the byte limit.
    while (drop + 1 < events_.size() &&
           (events_.size() - drop > keep_events || bytes_ > keep_bytes)) {
        bytes_ -= Cost(events_[drop]);
        ++drop;
    }
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(drop));
    dropped_ += drop;
}

void TraceLog::clear() {
    events_.clear();
    bytes_ = 0;
    dropped_ = 0;
}

const char* CallName(CallKind kind) {
    return kCallNames[static_cast<std::size_t>(kind)];
}

// Kinds that were not called are left out, so a missing key means a count of zero.
std::map<std::string, std::uint64_t> CallMap(const std::array<std::uint64_t, kCallKinds>& calls) {
    std::map<std::string, std::uint64_t> out;
    for (std::size_t i = 0; i < kCallKinds; ++i)
        if (calls[i] > 0)
            out[kCallNames[i]] = calls[i];
    return out;
}

Counters ToCounters(const Tally& t, std::int64_t modelled_ns) {
    Counters c;
    c.calls = CallMap(t.calls);
    c.bytes_written = t.bytes_written;
    c.bytes_read = t.bytes_read;
    c.round_trips = t.round_trips;
    c.bits_clocked = t.bits_clocked;
    c.clocking_ns = t.clocking_ns;
    c.modelled_ns = modelled_ns;
    c.serial_tx_bytes = t.serial_tx_bytes;
    c.bits_ignored = t.bits_ignored;
    return c;
}

// The mutex and the handle counter are references to objects owned outside, which must outlive the
// bench. Modules sit behind unique_ptr, so the raw pointers given out by the lookups and kept in
// handles_ survive growth of the vector.
BenchModel::BenchModel(const BenchConfig& config, const Settings& settings, std::mutex& mutex,
                       std::atomic<std::uintptr_t>& next_handle)
    : settings_(settings),
      mutex_(mutex),
      next_handle_(next_handle),
      pace_(config.pace),
      trace_(settings) {
    for (const ModuleConfig& m : config.modules)
        modules_.push_back(std::make_unique<ModuleModel>(*this, m));
}

Module& BenchModel::module(std::size_t index) {
    if (index >= modules_.size())
        throw std::out_of_range("bench has " + std::to_string(modules_.size()) +
                                " module(s), no index " + std::to_string(index));
    return *modules_[index];
}

// Finds unplugged modules too, unlike by_description().
Module* BenchModel::find(const std::string& description) {
    for (auto& m : modules_)
        if (m->config().description == description)
            return m.get();
    return nullptr;
}

// Takes the mutex, which is not recursive; code that already holds it must call now_locked().
std::int64_t BenchModel::now_ns() const {
    std::lock_guard<std::mutex> lock(mutex());
    return now_locked();
}

// The bench and each module keep clocks of their own, and the furthest one is the present. With
// the bench at 500 and modules at 800 and 300, this gives 800.
std::int64_t BenchModel::now_locked() const {
    std::int64_t t = bench_ns_;
    for (const auto& m : modules_) t = std::max(t, m->clock_locked());
    return t;
}

// Counts from the furthest clock and brings all the others up to the same instant: clocks at 500,
// 800 and 300 advanced by 100 all reach 900. A negative ns counts as 0 but still levels the
// clocks.
void BenchModel::advance_ns(std::int64_t ns) {
    std::lock_guard<std::mutex> lock(mutex());
    const std::int64_t t = now_locked() + std::max<std::int64_t>(ns, 0);
    bench_ns_ = t;
    for (auto& m : modules_) m->raise_clock_locked(t);
}

Counters BenchModel::counters() const {
    std::lock_guard<std::mutex> lock(mutex());
    return counters_locked();
}

Counters BenchModel::counters_locked() const {
    Tally sum;
    // Calls are counted by the bench itself; the loop adds up the other figures and leaves the
    // modules' own call counts out.
    sum.calls = calls_;
    for (const auto& m : modules_) {
        const Tally& t = m->tally_locked();
        sum.bytes_written += t.bytes_written;
        sum.bytes_read += t.bytes_read;
        sum.round_trips += t.round_trips;
        sum.bits_clocked += t.bits_clocked;
        sum.clocking_ns += t.clocking_ns;
        sum.serial_tx_bytes += t.serial_tx_bytes;
        sum.bits_ignored += t.bits_ignored;
    }
    return ToCounters(sum, now_locked());
}

std::vector<ModuleModel*> BenchModel::all_modules_locked() {
    std::vector<ModuleModel*> out;
    for (auto& m : modules_) out.push_back(m.get());
    return out;
}

std::vector<ModuleModel*> BenchModel::plugged_modules() {
    std::vector<ModuleModel*> out;
    for (auto& m : modules_)
        if (m->plugged_locked())
            out.push_back(m.get());
    return out;
}

// Only plugged modules match. Where descriptions are equal, the first in configuration order wins.
ModuleModel* BenchModel::by_description(const std::string& description) {
    for (auto& m : modules_)
        if (m->plugged_locked() && m->config().description == description)
            return m.get();
    return nullptr;
}

ModuleModel* BenchModel::by_serial(const std::string& serial) {
    for (auto& m : modules_)
        if (m->plugged_locked() && m->config().serial == serial)
            return m.get();
    return nullptr;
}

// fetch_add returns the value before the step, so a counter at 0x10 yields handle 0x10 and moves
// to 0x20. The handle is a key into handles_, not an address, and must never be dereferenced.
DriverHandle BenchModel::add_handle(ModuleModel* module) {
    const std::uintptr_t h = next_handle_.fetch_add(kHandleStep);
    handles_[h] = module;
    return reinterpret_cast<DriverHandle>(h);
}

// A handle that was never issued here, or was removed, gives null.
ModuleModel* BenchModel::by_handle(DriverHandle handle) {
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == handles_.end() ? nullptr : it->second;
}

void BenchModel::remove_handle(DriverHandle handle) {
    handles_.erase(reinterpret_cast<std::uintptr_t>(handle));
}

void BenchModel::record(CallKind call, const std::string& detail, DriverStatus status) {
    if (!settings_.tracing_on())
        return;
    TraceEvent e;
    e.call = CallName(call);
    e.detail = detail;
    e.status = status;
    e.time_ns = bench_ns_;
    trace_.add(std::move(e));
}

std::uint64_t BenchModel::trace_dropped() const {
    std::lock_guard<std::mutex> lock(mutex());
    return trace_.dropped();
}

// ---- Host time -------------------------------------------------------------------

void BenchModel::begin_call(ModuleModel* module) {
    if (pace_ == Pace::Real) {
        // The module's clock (or the bench's) catches up with the wall clock:
        // whatever the host did since its last call took that long. One
        // anchor serves the whole bench, so every module keeps the same pace.
        const auto wall = std::chrono::steady_clock::now();
        // The first call ties the wall clock to the modelled time reached so far, so time modelled
        // before it is not slept through later.
        if (!anchored_) {
            anchored_ = true;
            wall_anchor_ = wall;
            model_anchor_ns_ = now_locked();
        }
        // With the anchor at 5 ms modelled and 20 ms of wall time since, this is 25 ms. A bench
        // clock already at 30 ms stays there, as clocks do not run backwards.
        const std::int64_t caught =
            model_anchor_ns_ +
            std::chrono::duration_cast<std::chrono::nanoseconds>(wall - wall_anchor_).count();
        if (module)
            module->raise_clock_locked(caught);
        else
            bench_ns_ = std::max(bench_ns_, caught);
    } else if (module && settings_.host_idle()) {
        module->idle_gap_locked(std::chrono::steady_clock::now());
    }
    // Charged after the catching up, so the cost of the call comes on top of the host's own time.
    if (module)
        module->advance_locked(kCallCostNs);
    else
        bench_ns_ += kCallCostNs;
}

// Does not sleep but returns the time to wait for; a default time_point means go on at once. Needs
// begin_call() first, which sets the anchor. A lead too short to sleep is not lost: it stays in
// the modelled clock and adds up over calls until it exceeds kPaceMinSleep.
std::chrono::steady_clock::time_point BenchModel::end_call(ModuleModel* module) {
    if (pace_ == Pace::Real) {
        const std::int64_t clock = module ? module->clock_locked() : bench_ns_;
        const auto target = wall_anchor_ + std::chrono::nanoseconds(clock - model_anchor_ns_);
        return target > std::chrono::steady_clock::now() + kPaceMinSleep
                   ? target
                   : std::chrono::steady_clock::time_point{};
    }
    if (module && settings_.host_idle())
        module->call_ended_locked(std::chrono::steady_clock::now());
    return {};
}

std::chrono::steady_clock::time_point BenchModel::wall_time_of(std::int64_t ns) const {
    // Without real pace, or before the first call has set the anchor, modelled time has no wall
    // time to map to.
    if (pace_ != Pace::Real || !anchored_)
        return {};
    return wall_anchor_ + std::chrono::nanoseconds(ns - model_anchor_ns_);
}

}  // namespace qv::sim::detail
