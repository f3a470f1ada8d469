// The exported driver library: the nine calls under their driver names (and
// FT_SetTimeouts and FT_SetLatencyTimer beside them), with
// C linkage and the driver's calling convention, over the library's one
// simulated driver. Its bench comes from the file named by QUORVANE_SIM_BENCH,
// else the default bench, read at the first call; host idle time counts as
// modelled time; QUORVANE_SIM_SUMMARY names a file that receives the summary
// after each close and when a write begins to wait on an engine that stopped
// taking data; tracing is off unless QUORVANE_SIM_TRACE=1. No exception
// leaves an exported function.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "sim.h"
#include "simulated_driver.h"
#include "summary_file.h"
#include "unicode.h"

#if defined(_WIN32) && !defined(_WIN64)
// 32-bit Windows: the generated quorvane-sim.def exports the undecorated names.
#define QV_SIM_EXPORT
#elif defined(_WIN32)
#define QV_SIM_EXPORT __declspec(dllexport)
#else
#define QV_SIM_EXPORT __attribute__((visibility("default")))
#endif

using qv::DriverStatus;

namespace {

// What the library is: one simulated driver with the bench the environment
// names, and the summary file.
struct Library {
    qv::sim::SimulatedDriver driver;
    qv::sim::SummaryFile summary;
    // The bench's problem has been said on stderr, or handed to a caller
    // who shows it.
    std::atomic<bool> problemTold{false};

    Library() {
        driver.SetHostIdleAdvancesTime(true);
        driver.SetLibraryTiming(true);
        driver.SetStallHook([this] { summary.Write([this] { return driver.SummaryJson(); }); });
        const char* trace = std::getenv(qv::sim::kTraceVariable);
        driver.SetTracing(trace && std::strcmp(trace, "1") == 0);
        const std::optional<std::string> bench =
            qv::platform::EnvironmentValue(qv::sim::kBenchVariable);
        if (!bench || bench->empty())
            return;
        qv::Expected<qv::sim::BenchConfig> config = qv::sim::LoadBenchFile(*bench);
        qv::Expected<void> installed =
            config ? driver.Install(*config) : qv::Expected<void>(config.failure());
        if (!installed)
            driver.RefuseBench(installed.failure().text);
    }
};

// The one instance, made at the first call.
Library& Instance() {
    static Library library;
    return library;
}

// The calls themselves catch what the model throws; this is the last line,
// for what happens around them (the summary file, say).
template <typename Fn>
DriverStatus Guarded(const char* name, Fn&& fn) noexcept {
    try {
        return fn(Instance());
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

// What an exported call does after the driver's call: nothing, except that a
// listing that fails for want of a bench says why on stderr (once, unless the
// program asked for the problem and shows it itself), and a handle that was
// open closed a module (status 0, or 4 when it had gone), after which the
// summary file, if one is asked for, shows the run.
DriverStatus AfterListing(Library& library, DriverStatus status) {
    if (status == qv::kStatusOk)
        return status;
    const qv::Expected<void> problem = library.driver.BenchProblem();
    if (!problem && !library.problemTold.exchange(true)) {
        std::fprintf(stderr, "quorvane-sim: %s\n", problem.failure().text.c_str());
        std::fflush(stderr);
    }
    return status;
}

DriverStatus AfterClose(Library& library, DriverStatus status) {
    if (status != qv::kStatusInvalidHandle)
        library.summary.Write([&] { return library.driver.SummaryJson(); });
    return status;
}

DriverStatus Then(Library& library, const char* name, DriverStatus status) {
    if (std::strcmp(name, "ListDevices") == 0)
        return AfterListing(library, status);
    if (std::strcmp(name, "Close") == 0)
        return AfterClose(library, status);
    return status;
}

}  // namespace

// FT_ListDevices, FT_OpenEx, ...: each hands its arguments to the driver.
#define QV_SIM_EXPORT_CALL(name, params, args)                     \
    QV_SIM_EXPORT DriverStatus QV_DRIVER_CALL FT_##name params {   \
        return Guarded("FT_" #name, [&](Library& library) {        \
            return Then(library, #name, library.driver.name args); \
        });                                                        \
    }

extern "C" {

QV_DRIVER_CALLS(QV_SIM_EXPORT_CALL)

// The driver library's time limits and latency timer (see SimulatedDriver).
QV_SIM_EXPORT DriverStatus QV_DRIVER_CALL FT_SetTimeouts(qv::DriverHandle handle,
                                                         qv::DriverDword read_ms,
                                                         qv::DriverDword write_ms) {
    return Guarded("FT_SetTimeouts", [&](Library& library) {
        return library.driver.SetTimeouts(handle, read_ms, write_ms);
    });
}

QV_SIM_EXPORT DriverStatus QV_DRIVER_CALL FT_SetLatencyTimer(qv::DriverHandle handle,
                                                             qv::DriverByte ms) {
    return Guarded("FT_SetLatencyTimer",
                   [&](Library& library) { return library.driver.SetLatencyTimer(handle, ms); });
}

// Not a driver call: the modules are simulated, in model or in real pace.
QV_SIM_EXPORT std::uint32_t QV_DRIVER_CALL quorvane_simulation() {
    std::uint32_t pace = qv::kSimulatedModelPace;
    Guarded("quorvane_simulation", [&](Library& library) {
        pace = library.driver.Simulation();
        return qv::kStatusOk;
    });
    return pace;
}

// Not a driver call: what the bench's runs cost so far, as JSON (see sim.h).
// 0 and an empty text if it cannot be made.
QV_SIM_EXPORT std::uint32_t QV_DRIVER_CALL quorvane_sim_summary(char* buffer, std::uint32_t size) {
    std::string text;
    Guarded("quorvane_sim_summary", [&](Library& library) {
        text = library.driver.SummaryJson();
        return qv::kStatusOk;
    });
    return CopyOut(text, buffer, size);
}

// Not a driver call: why the bench cannot be used, 0 when it can (see sim.h).
QV_SIM_EXPORT std::uint32_t QV_DRIVER_CALL quorvane_sim_bench_problem(char* buffer,
                                                                      std::uint32_t size) {
    std::string text;
    Guarded("quorvane_sim_bench_problem", [&](Library& library) {
        if (const qv::Expected<void> problem = library.driver.BenchProblem(); !problem) {
            library.problemTold = true;
            text = problem.failure().text;
        }
        return qv::kStatusOk;
    });
    return CopyOut(text, buffer, size);
}

}  // extern "C"
