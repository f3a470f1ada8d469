// The driver calls of the simulated module and the installed bench.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "driver_calls.h"
#include "model.h"
#include "simulated_driver.h"

namespace qv::sim {
namespace detail {
namespace {

constexpr DriverDword kOpenBySerial = 0x00000001u;
constexpr DriverDword kListModeMask = kListNumberOnly | kListByIndex;
// Descriptions and serials handed out are at most this long plus their NUL.
constexpr std::size_t kMaxListedText = 63;

std::unique_ptr<BenchModel> g_bench;      // guarded by SimMutex()
std::string g_bench_error;                // why the environment's bench is unusable
std::atomic<bool> g_use_environment{false};

std::string Hex(std::uintptr_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

BenchModel& BenchLocked() {
    if (!g_bench) {
        BenchConfig config = DefaultBench();
        if (g_use_environment) {
            const char* path = std::getenv(kBenchVariable);
            if (path && *path) {
                try {
                    config = LoadBenchFile(path);
                    g_bench = std::make_unique<BenchModel>(config);
                } catch (const BenchError& e) {
                    g_bench_error = e.what();
                    g_bench = std::make_unique<BenchModel>(BenchConfig{});
                }
            }
        }
        if (!g_bench) g_bench = std::make_unique<BenchModel>(config);
    }
    return *g_bench;
}

// Runs one driver call under the lock, with its cost on the modelled clock,
// then paces the caller if the bench runs in real time.
template <typename Fn>
DriverStatus Serve(const char* name, Fn&& fn) {
    std::chrono::steady_clock::time_point wake{};
    DriverStatus status;
    {
        std::lock_guard<std::mutex> lock(SimMutex());
        BenchModel& bench = BenchLocked();
        bench.advance_locked(kCallCostNs);
        bench.count_call(name);
        status = fn(bench);
        if (bench.pace() == Pace::Real) wake = bench.pace_wake_time();
    }
    if (wake != std::chrono::steady_clock::time_point{}) std::this_thread::sleep_until(wake);
    return status;
}

// A call on an open handle: status 1 for a handle that is not open, 4 once
// the module is unplugged.
template <typename Fn>
DriverStatus ServeHandle(const char* name, DriverHandle handle, const std::string& detail,
                         Fn&& fn) {
    return Serve(name, [&](BenchModel& bench) -> DriverStatus {
        ModuleModel* m = bench.by_handle(handle);
        const std::string where = "handle=" + Hex(reinterpret_cast<std::uintptr_t>(handle));
        const std::string args = detail.empty() ? where : where + " " + detail;
        if (!m) {
            bench.record(name, args, kStatusInvalidHandle);
            return kStatusInvalidHandle;
        }
        if (!m->count_call()) {
            m->record(name, args + " (unplugged)", kStatusIoError);
            return kStatusIoError;
        }
        return fn(bench, *m, args);
    });
}

std::size_t CopyListed(const std::string& text, char* out) {
    const std::size_t n = std::min(text.size(), kMaxListedText);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n;
}

}  // namespace

void UseEnvironmentBench() { g_use_environment = true; }

DriverStatus QV_DRIVER_CALL ListDevices(void* arg1, void* arg2, DriverDword flags) {
    return Serve("FT_ListDevices", [&](BenchModel& bench) -> DriverStatus {
        const std::string flag_text = "flags=" + Hex(flags);
        auto done = [&](const std::string& detail, DriverStatus s) {
            bench.record("FT_ListDevices", detail, s);
            return s;
        };
        if (!g_bench_error.empty()) {
            std::fprintf(stderr, "quorvane-sim: %s\n", g_bench_error.c_str());
            std::fflush(stderr);
            return done(flag_text + " (no usable bench)", kStatusIoError);
        }
        const std::vector<ModuleModel*> modules = bench.plugged_modules();
        if ((flags & kListModeMask) == kListNumberOnly) {
            if (!arg1) return done(flag_text + " count=null", kStatusInvalidParameter);
            for (ModuleModel* m : modules)
                if (m->fails_count()) return done(flag_text + " (count fault)", kStatusIoError);
            *static_cast<DriverDword*>(arg1) = static_cast<DriverDword>(modules.size());
            return done(flag_text + " count=" + std::to_string(modules.size()), kStatusOk);
        }
        if ((flags & kListModeMask) == kListByIndex) {
            const auto index = static_cast<DriverDword>(reinterpret_cast<std::uintptr_t>(arg1));
            const std::string detail = flag_text + " index=" + std::to_string(index);
            const bool description = flags & kOpenByDescription;
            const bool serial = flags & kOpenBySerial;
            if (!arg2 || description == serial)
                return done(detail, kStatusInvalidParameter);
            for (ModuleModel* m : modules)
                if (m->fails_lookup(index)) return done(detail + " (lookup fault)", kStatusDeviceNotFound);
            if (index >= modules.size()) return done(detail, kStatusDeviceNotFound);
            const ModuleConfig& c = modules[index]->config();
            const std::string& text = description ? c.description : c.serial;
            CopyListed(text, static_cast<char*>(arg2));
            return done(detail + " -> \"" + text + "\"", kStatusOk);
        }
        return done(flag_text + " (not modelled)", kStatusInvalidParameter);
    });
}

DriverStatus QV_DRIVER_CALL OpenEx(void* arg, DriverDword flags, DriverHandle* handle) {
    return Serve("FT_OpenEx", [&](BenchModel& bench) -> DriverStatus {
        const std::string flag_text = "flags=" + Hex(flags);
        if (!arg || !handle || (flags != kOpenByDescription && flags != kOpenBySerial)) {
            bench.record("FT_OpenEx", flag_text, kStatusInvalidParameter);
            return kStatusInvalidParameter;
        }
        const std::string name(static_cast<const char*>(arg));
        const std::string detail = flag_text + " \"" + name + "\"";
        ModuleModel* m = flags == kOpenByDescription ? bench.by_description(name)
                                                       : bench.by_serial(name);
        if (!m) {
            bench.record("FT_OpenEx", detail, kStatusDeviceNotFound);
            return kStatusDeviceNotFound;
        }
        if (!m->count_call()) {
            m->record("FT_OpenEx", detail + " (unplugged)", kStatusIoError);
            return kStatusIoError;
        }
        const DriverStatus s = m->open();
        if (s == kStatusOk) {
            *handle = bench.add_handle(m);
            m->record("FT_OpenEx",
                      detail + " -> handle=" + Hex(reinterpret_cast<std::uintptr_t>(*handle)), s);
        } else {
            m->record("FT_OpenEx", detail, s);
        }
        return s;
    });
}

DriverStatus QV_DRIVER_CALL Close(DriverHandle handle) {
    return Serve("FT_Close", [&](BenchModel& bench) -> DriverStatus {
        ModuleModel* m = bench.by_handle(handle);
        const std::string detail = "handle=" + Hex(reinterpret_cast<std::uintptr_t>(handle));
        if (!m) {
            bench.record("FT_Close", detail, kStatusInvalidHandle);
            return kStatusInvalidHandle;
        }
        // The handle is released even when the module has gone.
        bench.remove_handle(handle);
        m->close();
        const DriverStatus s = m->count_call() ? kStatusOk : kStatusIoError;
        m->record("FT_Close", detail, s);
        return s;
    });
}

DriverStatus QV_DRIVER_CALL ResetDevice(DriverHandle handle) {
    return ServeHandle("FT_ResetDevice", handle, "",
                       [&](BenchModel&, ModuleModel& m, const std::string& args) {
                           const DriverStatus s = m.reset();
                           m.record("FT_ResetDevice", args, s);
                           return s;
                       });
}

DriverStatus QV_DRIVER_CALL SetBaudRate(DriverHandle handle, DriverDword baud) {
    return ServeHandle("FT_SetBaudRate", handle, "baud=" + std::to_string(baud),
                       [&](BenchModel&, ModuleModel& m, const std::string& args) {
                           const DriverStatus s = m.set_baud_rate(baud);
                           m.record("FT_SetBaudRate", args, s);
                           return s;
                       });
}

DriverStatus QV_DRIVER_CALL GetQueueStatus(DriverHandle handle, DriverDword* rx_bytes) {
    return ServeHandle("FT_GetQueueStatus", handle, "",
                       [&](BenchModel&, ModuleModel& m, const std::string& args) {
                           if (!rx_bytes) {
                               m.record("FT_GetQueueStatus", args, kStatusInvalidParameter);
                               return kStatusInvalidParameter;
                           }
                           const DriverStatus s = m.queue_status(rx_bytes);
                           m.record("FT_GetQueueStatus",
                                    s == kStatusOk ? args + " rx=" + std::to_string(*rx_bytes)
                                                   : args,
                                    s);
                           return s;
                       });
}

DriverStatus QV_DRIVER_CALL Write(DriverHandle handle, void* buffer, DriverDword to_write,
                                  DriverDword* written) {
    return ServeHandle(
        "FT_Write", handle, "n=" + std::to_string(to_write),
        [&](BenchModel&, ModuleModel& m, const std::string& args) {
            if ((!buffer && to_write > 0) || !written) {
                m.record("FT_Write", args, kStatusInvalidParameter);
                return kStatusInvalidParameter;
            }
            const auto* bytes = static_cast<const std::uint8_t*>(buffer);
            const DriverStatus s = m.write(bytes, to_write, written);
            std::vector<std::uint8_t> copy;
            if (s == kStatusOk && to_write > 0) copy.assign(bytes, bytes + to_write);
            m.record("FT_Write", args, s, std::move(copy));
            return s;
        });
}

DriverStatus QV_DRIVER_CALL Read(DriverHandle handle, void* buffer, DriverDword to_read,
                                 DriverDword* got) {
    return ServeHandle("FT_Read", handle, "n=" + std::to_string(to_read),
                       [&](BenchModel&, ModuleModel& m, const std::string& args) {
                           if ((!buffer && to_read > 0) || !got) {
                               m.record("FT_Read", args, kStatusInvalidParameter);
                               return kStatusInvalidParameter;
                           }
                           auto* bytes = static_cast<std::uint8_t*>(buffer);
                           const DriverStatus s = m.read(bytes, to_read, got);
                           m.record("FT_Read", args + " got=" + std::to_string(*got), s,
                                    std::vector<std::uint8_t>(bytes, bytes + *got));
                           return s;
                       });
}

DriverStatus QV_DRIVER_CALL SetBitMode(DriverHandle handle, DriverByte mask, DriverByte mode) {
    char detail[32];
    std::snprintf(detail, sizeof detail, "mask=0x%02X mode=0x%02X", mask, mode);
    return ServeHandle("FT_SetBitMode", handle, detail,
                       [&](BenchModel&, ModuleModel& m, const std::string& args) {
                           const DriverStatus s = m.set_bit_mode(mask, mode);
                           m.record("FT_SetBitMode", args, s);
                           return s;
                       });
}

}  // namespace detail

Bench& InstallBench(const BenchConfig& config) {
    auto bench = std::make_unique<detail::BenchModel>(config);  // may throw; old bench stays
    std::lock_guard<std::mutex> lock(detail::SimMutex());
    detail::g_bench = std::move(bench);
    detail::g_bench_error.clear();
    return *detail::g_bench;
}

Bench& CurrentBench() {
    std::lock_guard<std::mutex> lock(detail::SimMutex());
    return detail::BenchLocked();
}

namespace {

nlohmann::json CountersJson(const Counters& c) {
    nlohmann::json calls = nlohmann::json::object();
    for (const auto& [name, n] : c.calls) calls[name] = n;
    return {{"calls", calls},
            {"bytes_written", c.bytes_written},
            {"bytes_read", c.bytes_read},
            {"round_trips", c.round_trips},
            {"bits_clocked", c.bits_clocked},
            {"clocking_ns", c.clocking_ns},
            {"modelled_ns", c.modelled_ns}};
}

}  // namespace

std::string SummaryJson() {
    Bench& bench = CurrentBench();
    nlohmann::json modules = nlohmann::json::array();
    for (std::size_t i = 0; i < bench.size(); ++i) {
        Module& m = bench.module(i);
        std::lock_guard<std::mutex> lock(detail::SimMutex());
        const Fpga& f = m.fpga();
        modules.push_back({{"description", m.config().description},
                           {"fpga",
                            {{"config_bits", f.config_bits()},
                             {"bits_received", f.bits_received()},
                             {"conf_done", f.conf_done()},
                             {"nstatus", f.nstatus()},
                             {"design_resets", f.design_resets()}}}});
    }
    for (std::size_t i = 0; i < bench.size(); ++i)
        modules[i]["counters"] = CountersJson(bench.module(i).counters());
    nlohmann::json out = {{"now_ns", bench.now_ns()},
                          {"counters", CountersJson(bench.counters())},
                          {"modules", modules}};
    return out.dump();
}

DriverTable DriverEntryPoints() {
    DriverTable t;
    t.FT_ListDevices = &detail::ListDevices;
    t.FT_OpenEx = &detail::OpenEx;
    t.FT_Close = &detail::Close;
    t.FT_ResetDevice = &detail::ResetDevice;
    t.FT_SetBaudRate = &detail::SetBaudRate;
    t.FT_GetQueueStatus = &detail::GetQueueStatus;
    t.FT_Write = &detail::Write;
    t.FT_Read = &detail::Read;
    t.FT_SetBitMode = &detail::SetBitMode;
    return t;
}

}  // namespace qv::sim
