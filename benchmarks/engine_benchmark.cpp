// Whole configuration runs against the in-process simulated module: EP4CE6,
// EP4CE22 and EP4CE115 on both chip kinds, with the exact and the streamed
// run, and the streamed run at 30 MHz on the high-speed chip. Each reports the
// module's modelled time, the DCLK bound (the file's bits at the DCLK rate),
// their ratio and that of the data phase alone, the command bytes written per
// byte of the file, the round trips and the host's wall time per byte. The run's
// clock follows the module's modelled clock and its sleeps pass modelled
// time, so the figures are those of the model, not of this machine. Each run
// opens the module first, as the application core does.
//
// A last benchmark runs the streamed EP4CE6 run with the module paced in real
// time and reports the process's CPU time against the wall time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "open_and_program.h"
#include "sim.h"

namespace {

constexpr const char* kDescription = "Quorvane Sim A";

// A bitstream per part, written once and removed at exit.
class BitstreamFile {
  public:
    explicit BitstreamFile(const std::string& fpga) {
        const auto bytes = qv::sim::SyntheticBitstream(qv::sim::CatalogueBytes(fpga));
        size_ = bytes.size();
        path_ = (std::filesystem::temp_directory_path() /
                 ("quorvane-bench-" + fpga + "-" + std::to_string(std::random_device{}()) + ".rbf"))
                    .string();
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path_);
    }
    ~BitstreamFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }

  private:
    std::string path_;
    std::uint64_t size_ = 0;
};

const BitstreamFile& Bitstream(const std::string& fpga) {
    static std::map<std::string, std::unique_ptr<BitstreamFile>> files;
    auto& file = files[fpga];
    if (!file)
        file = std::make_unique<BitstreamFile>(fpga);
    return *file;
}

// A bench of one module of the part, put into the driver.
qv::sim::Module& InstallModule(qv::sim::SimulatedDriver& sim, const std::string& fpga,
                               qv::sim::Chip chip, qv::sim::Pace pace) {
    qv::sim::BenchConfig bench;
    bench.pace = pace;
    qv::sim::ModuleConfig module;
    module.description = kDescription;
    module.chip = chip;
    module.fpga = fpga;
    bench.modules.push_back(module);
    if (const qv::Expected<void> installed = sim.Install(bench); !installed)
        throw std::runtime_error(installed.failure().text);
    return sim.bench().module(0);
}

struct RunCase {
    const char* fpga;
    qv::sim::Chip chip;
    qv::StreamPolicy policy;
    std::uint32_t dclk_hz;
};

void ConfigurationRun(benchmark::State& state, RunCase c) {
    const BitstreamFile& file = Bitstream(c.fpga);
    const auto sim = std::make_shared<qv::sim::SimulatedDriver>();
    qv::sim::Module* module = nullptr;
    qv::RunClock clock;
    clock.now = [&module] { return module->now_ns() / 1000000; };
    clock.yield = [] {};
    clock.sleep = [&module](std::int64_t ms) { module->advance_ns(ms * 1000000); };
    std::string last_error;
    const qv::ErrorReporter reporter = [&](const std::string& m) { last_error = m; };
    qv::RunOptions options;
    options.policy = c.policy;
    options.dclkHz = c.dclk_hz;

    double modelled_ns = 0, data_ns = 0, round_trips = 0, written = 0, wall_ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        module = &InstallModule(*sim, c.fpga, c.chip, qv::sim::Pace::Model);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const qv::RunResult r = qv::benchmarks::OpenAndProgram(sim, kDescription, file.path(),
                                                               options, clock, reporter);
        const auto end = std::chrono::steady_clock::now();
        state.PauseTiming();
        if (!r.passed()) {
            state.SkipWithError(("run failed: " + r.text + " " + last_error).c_str());
            break;
        }
        const qv::sim::RunFigures f = module->last_run();
        modelled_ns += static_cast<double>(f.modelled_ns);
        data_ns += static_cast<double>(f.data_span_ns);
        written += static_cast<double>(f.bytes_written);
        round_trips += static_cast<double>(f.round_trips);
        wall_ns += std::chrono::duration<double, std::nano>(end - start).count();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    if (runs == 0)
        return;
    const double bound_ns =
        static_cast<double>(qv::sim::ClockingTimeNs(file.size() * 8, c.dclk_hz));
    using benchmark::Counter;
    state.counters["modelled_ms"] = modelled_ns / runs / 1e6;
    state.counters["bound_ms"] = bound_ns / 1e6;
    state.counters["ratio"] = modelled_ns / runs / bound_ns;
    state.counters["data_ratio"] = data_ns / runs / bound_ns;
    // Bytes written beyond the file's, per byte of the file: the commands
    // of the whole run (set-up, pin reads, markers, extra clocks and pulses).
    const double fileBytes = static_cast<double>(file.size());
    state.counters["cmd_per_byte"] = (written / runs - fileBytes) / fileBytes;
    state.counters["round_trips"] = round_trips / runs;
    state.counters["host_ns_per_byte"] = wall_ns / runs / static_cast<double>(file.size());
}

// The streamed run with the module paced in real time, the run on the
// system's clock and real sleeps: how much of the run's wall time the process
// spends on the processor (the simulated module included).
void RealPaceCpuShare(benchmark::State& state) {
    const BitstreamFile& file = Bitstream("EP4CE6");
    const auto sim = std::make_shared<qv::sim::SimulatedDriver>();
    std::string last_error;
    const qv::ErrorReporter reporter = [&](const std::string& m) { last_error = m; };
    qv::RunOptions options;
    options.policy = qv::StreamPolicy::Streamed;
    double cpu_s = 0, wall_s = 0;
    for (auto _ : state) {
        InstallModule(*sim, "EP4CE6", qv::sim::Chip::FullSpeed, qv::sim::Pace::Real);
        const std::clock_t cpu_start = std::clock();
        const auto wall_start = std::chrono::steady_clock::now();
        const qv::RunResult r = qv::benchmarks::OpenAndProgram(sim, kDescription, file.path(),
                                                               options, qv::RunClock(), reporter);
        wall_s +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        cpu_s += static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        if (!r.passed()) {
            state.SkipWithError(("run failed: " + r.text + " " + last_error).c_str());
            break;
        }
    }
    state.counters["wall_ms"] = wall_s * 1000 / static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = cpu_s * 1000 / static_cast<double>(state.iterations());
    state.counters["cpu_share"] = wall_s > 0 ? cpu_s / wall_s : 0;
}

using qv::StreamPolicy;
using qv::sim::Chip;

void RegisterAll() {
    for (const char* fpga : {"EP4CE6", "EP4CE22", "EP4CE115"}) {
        for (Chip chip : {Chip::FullSpeed, Chip::HighSpeed}) {
            for (StreamPolicy policy : {StreamPolicy::Exact, StreamPolicy::Streamed}) {
                const std::string name =
                    std::string("Run/") + fpga + "/" +
                    (chip == Chip::FullSpeed ? "full-speed" : "high-speed") + "/" +
                    (policy == StreamPolicy::Exact ? "exact" : "streamed") + "/6MHz";
                benchmark::RegisterBenchmark(name.c_str(), ConfigurationRun,
                                             RunCase{fpga, chip, policy, 6000000})
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(1);
            }
        }
        const std::string fast = std::string("Run/") + fpga + "/high-speed/streamed/30MHz";
        benchmark::RegisterBenchmark(
            fast.c_str(), ConfigurationRun,
            RunCase{fpga, Chip::HighSpeed, StreamPolicy::Streamed, 30000000})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("RealPace/EP4CE6/full-speed/streamed/6MHz", RealPaceCpuShare)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
