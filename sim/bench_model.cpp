// The bench: the attached modules, their handles and the modelled clock.
#include <atomic>

#include "model.h"

namespace qv::sim::detail {
namespace {

// Handles are opaque numbers, never reused, so a handle of an earlier bench
// or an earlier open is recognised as not open.
std::atomic<std::uintptr_t> g_next_handle{0x5100};
constexpr std::uintptr_t kHandleStep = 0x10;

ModuleConfig Resolved(const ModuleConfig& config, std::size_t index) {
    ModuleConfig m = config;
    if (m.config_bits == 0) {
        const std::uint64_t bytes = CatalogueBytes(m.fpga);
        if (bytes == 0)
            throw BenchError("module " + std::to_string(index) + " (\"" + m.description +
                             "\"): unknown FPGA \"" + m.fpga + "\" and no config_bits");
        m.config_bits = bytes * 8;
    } else {
        m.fpga.clear();
    }
    return m;
}

// Pacing: modelled time may lag wall-clock time by this much before the
// pacing lets it go (the host was busy or idle); sleeps shorter than the
// minimum are not worth a system call.
constexpr auto kPaceMaxLag = std::chrono::milliseconds(20);
constexpr auto kPaceMinSleep = std::chrono::milliseconds(1);

}  // namespace

std::mutex& SimMutex() {
    static std::mutex mutex;
    return mutex;
}

std::chrono::steady_clock::time_point BenchModel::pace_wake_time() {
    const auto wall = std::chrono::steady_clock::now();
    if (!anchored_) {
        anchored_ = true;
        wall_anchor_ = wall;
        model_anchor_ns_ = now_ns_;
    }
    const auto target = wall_anchor_ + std::chrono::nanoseconds(now_ns_ - model_anchor_ns_);
    if (target + kPaceMaxLag < wall) {
        wall_anchor_ = wall;
        model_anchor_ns_ = now_ns_;
        return {};
    }
    return target > wall + kPaceMinSleep ? target : std::chrono::steady_clock::time_point{};
}

BenchModel::BenchModel(const BenchConfig& config) : pace_(config.pace) {
    for (std::size_t i = 0; i < config.modules.size(); ++i)
        modules_.push_back(std::make_unique<ModuleModel>(*this, Resolved(config.modules[i], i)));
}

Module& BenchModel::module(std::size_t index) {
    if (index >= modules_.size())
        throw std::out_of_range("bench has " + std::to_string(modules_.size()) +
                                " module(s), no index " + std::to_string(index));
    return *modules_[index];
}

Module* BenchModel::find(const std::string& description) {
    for (auto& m : modules_)
        if (m->config().description == description) return m.get();
    return nullptr;
}

std::int64_t BenchModel::now_ns() const {
    std::lock_guard<std::mutex> lock(mutex());
    return now_ns_;
}

void BenchModel::advance_ns(std::int64_t ns) {
    std::lock_guard<std::mutex> lock(mutex());
    if (ns > 0) now_ns_ += ns;
}

Counters BenchModel::counters() const {
    std::lock_guard<std::mutex> lock(mutex());
    Counters c = counters_;
    for (const auto& m : modules_) {
        const Counters& mc = m->counters_locked();
        c.bytes_written += mc.bytes_written;
        c.bytes_read += mc.bytes_read;
        c.round_trips += mc.round_trips;
        c.bits_clocked += mc.bits_clocked;
        c.clocking_ns += mc.clocking_ns;
    }
    c.modelled_ns = now_ns_;
    return c;
}

void BenchModel::count_call(const std::string& name) { ++counters_.calls[name]; }

std::vector<ModuleModel*> BenchModel::plugged_modules() {
    std::vector<ModuleModel*> out;
    for (auto& m : modules_)
        if (m->plugged_locked()) out.push_back(m.get());
    return out;
}

ModuleModel* BenchModel::by_description(const std::string& description) {
    for (auto& m : modules_)
        if (m->plugged_locked() && m->config().description == description) return m.get();
    return nullptr;
}

ModuleModel* BenchModel::by_serial(const std::string& serial) {
    for (auto& m : modules_)
        if (m->plugged_locked() && m->config().serial == serial) return m.get();
    return nullptr;
}

DriverHandle BenchModel::add_handle(ModuleModel* module) {
    const std::uintptr_t h = g_next_handle.fetch_add(kHandleStep);
    handles_[h] = module;
    return reinterpret_cast<DriverHandle>(h);
}

ModuleModel* BenchModel::by_handle(DriverHandle handle) {
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == handles_.end() ? nullptr : it->second;
}

void BenchModel::remove_handle(DriverHandle handle) {
    handles_.erase(reinterpret_cast<std::uintptr_t>(handle));
}

void BenchModel::record(const std::string& call, const std::string& detail, DriverStatus status) {
    TraceEvent e;
    e.call = call;
    e.detail = detail;
    e.status = status;
    e.time_ns = now_ns_;
    trace_.push_back(std::move(e));
}

}  // namespace qv::sim::detail
