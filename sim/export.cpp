// The exported driver library: the nine calls under their driver names, with
// C linkage and the driver's calling convention. The bench comes from the
// file named by QUORVANE_SIM_BENCH, else the default bench; host idle time
// counts as modelled time; QUORVANE_SIM_SUMMARY names a file that receives
// the summary after each close; tracing is off unless QUORVANE_SIM_TRACE=1.
// No exception leaves an exported function.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "driver_calls.h"

#if defined(_WIN32) && !defined(_WIN64)
// 32-bit Windows: the generated ftd2xx.def exports the undecorated names.
#define QV_SIM_EXPORT
#elif defined(_WIN32)
#define QV_SIM_EXPORT __declspec(dllexport)
#else
#define QV_SIM_EXPORT __attribute__((visibility("default")))
#endif

namespace sim = qv::sim::detail;
using qv::DriverStatus;

namespace {

// The calls themselves catch what the model throws; this is the last line,
// for what happens around them (the summary file, say).
template <typename Fn>
DriverStatus Guarded(const char* name, Fn&& fn) noexcept {
    try {
        sim::UseEnvironmentBench();
        return fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvane-sim: %s failed: %s\n", name, e.what());
    } catch (...) {
        std::fprintf(stderr, "quorvane-sim: %s failed\n", name);
    }
    return qv::kStatusOtherError;
}

// Copies `text` like snprintf: NUL-terminated, cut to fit; returns its length.
std::uint32_t CopyOut(const std::string& text, char* buffer, std::uint32_t size) {
    if (buffer && size > 0) {
        const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), UINT32_MAX));
}

// What an exported call does after the model's call: nothing, except that a
// handle that was open closed a module (status 0, or 4 when it had gone) and
// the summary file, if one is asked for, shows the run.
template <auto Call>
DriverStatus Finished(DriverStatus status) {
    return status;
}
template <>
DriverStatus Finished<&sim::Close>(DriverStatus status) {
    if (status != qv::kStatusInvalidHandle)
        sim::WriteSummaryFile();
    return status;
}

}  // namespace

// FT_ListDevices, FT_OpenEx, ...: each hands its arguments to the model.
#define QV_SIM_EXPORT_CALL(name, params, args)                                             \
    QV_SIM_EXPORT DriverStatus QV_DRIVER_CALL FT_##name params {                           \
        return Guarded("FT_" #name, [&] { return Finished<&sim::name>(sim::name args); }); \
    }

extern "C" {

QV_DRIVER_CALLS(QV_SIM_EXPORT_CALL)

// Not a driver call: what the bench's runs cost so far, as JSON (see sim.h).
// 0 and an empty text if it cannot be made.
QV_SIM_EXPORT std::uint32_t QV_DRIVER_CALL quorvane_sim_summary(char* buffer, std::uint32_t size) {
    std::string text;
    Guarded("quorvane_sim_summary", [&] {
        text = qv::sim::SummaryJson();
        return qv::kStatusOk;
    });
    return CopyOut(text, buffer, size);
}

// Not a driver call: why the bench cannot be used, 0 when it can (see sim.h).
QV_SIM_EXPORT std::uint32_t QV_DRIVER_CALL quorvane_sim_bench_problem(char* buffer,
                                                                      std::uint32_t size) {
    std::string text;
    Guarded("quorvane_sim_bench_problem", [&] {
        text = sim::TakeBenchProblem();
        return qv::kStatusOk;
    });
    return CopyOut(text, buffer, size);
}

}  // extern "C"
