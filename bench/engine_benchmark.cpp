// A whole configuration run of a synthetic EP4CE6 bitstream against the
// in-process simulated module, on both chip kinds. Reports the wall time per
// run and, per run, the module's modelled time, driver calls, round trips and
// bytes written. The engine's clock follows the modelled clock, as in the
// tests, so the time limits mean the same in both.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "driver_loader.h"
#include "engine_clock.h"
#include "reporter.h"
#include "runs.h"
#include "sim.h"

namespace {

constexpr const char* kDescription = "Quorvane Sim A";
constexpr const char* kFpga = "EP4CE6";

// The bitstream, written once for all runs and removed at exit.
class BitstreamFile {
public:
    BitstreamFile() {
        const auto bytes = qv::sim::SyntheticBitstream(qv::sim::CatalogueBytes(kFpga));
        path_ = (std::filesystem::temp_directory_path() /
                 ("quorvane-bench-" + std::to_string(std::random_device{}()) + ".rbf"))
                    .string();
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path_);
    }
    ~BitstreamFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const BitstreamFile& Bitstream() {
    static const BitstreamFile file;
    return file;
}

void InstallModule(qv::sim::Chip chip) {
    qv::sim::BenchConfig bench;
    qv::sim::ModuleConfig module;
    module.description = kDescription;
    module.chip = chip;
    module.fpga = kFpga;
    bench.modules.push_back(module);
    qv::sim::InstallBench(bench);
    qv::InstallDriverTable(qv::sim::DriverEntryPoints());
}

void ConfigurationRun(benchmark::State& state, qv::sim::Chip chip) {
    const std::string& path = Bitstream().path();
    qv::SetEngineClock([] { return qv::sim::CurrentBench().now_ns() / 1000000; });
    qv::SetEngineYield([] {});
    std::string last_error;
    qv::SetErrorReporter([&](const std::string& m) { last_error = m; });

    double modelled_ns = 0, calls = 0, round_trips = 0, bytes_written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        InstallModule(chip);
        state.ResumeTiming();
        const bool ok = qv::ProgramDevice(kDescription, path);
        state.PauseTiming();
        if (!ok) {
            state.SkipWithError(("run failed: " + last_error).c_str());
            break;
        }
        const qv::sim::Counters c = qv::sim::CurrentBench().module(0).counters();
        modelled_ns += static_cast<double>(c.modelled_ns);
        for (const auto& [name, n] : c.calls) calls += static_cast<double>(n);
        round_trips += static_cast<double>(c.round_trips);
        bytes_written += static_cast<double>(c.bytes_written);
        state.ResumeTiming();
    }
    using benchmark::Counter;
    state.counters["modelled_ms"] = Counter(modelled_ns / 1e6, Counter::kAvgIterations);
    state.counters["driver_calls"] = Counter(calls, Counter::kAvgIterations);
    state.counters["round_trips"] = Counter(round_trips, Counter::kAvgIterations);
    state.counters["bytes_written"] = Counter(bytes_written, Counter::kAvgIterations);
    qv::SetErrorReporter({});
    qv::SetEngineClock({});
    qv::SetEngineYield({});
}

BENCHMARK_CAPTURE(ConfigurationRun, EP4CE6_FullSpeed, qv::sim::Chip::FullSpeed)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConfigurationRun, EP4CE6_HighSpeed, qv::sim::Chip::HighSpeed)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
