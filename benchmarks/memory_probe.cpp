// Memory of a long use of the simulated module: many configuration runs of
// the engine in one process, on one module, each opening it as the
// application core does, the way a window that stays open for a day uses the
// driver library. Prints the process's peak and current resident size after
// the first run, and again as the runs go on; a process whose memory stays
// flat shows the same figures after run 1 and run 100.
//
//     quorvane-sim-memory-probe [--runs N] [--fpga NAME] [--trace] [--exact]
//
// Tracing is off, as in the driver library without QUORVANE_SIM_TRACE=1;
// --trace switches it on (bounded). The run's clock follows the module's
// modelled clock and its sleeps pass modelled time, so a run takes no longer
// than the model needs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "open_and_program.h"
#include "sim.h"

namespace {

constexpr const char* kDescription = "Quorvane Sim A";

// Peak and current resident set size in MiB (0 where the system does not tell).
double PeakRssMiB() {
#if defined(__linux__)
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
#else
    return 0;
#endif
}

double CurrentRssMiB() {
#if defined(__linux__)
    std::ifstream statm("/proc/self/statm");
    long pages_total = 0, pages_resident = 0;
    statm >> pages_total >> pages_resident;
    return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
#else
    return 0;
#endif
}

int Usage() {
    std::fprintf(stderr,
                 "usage: quorvane-sim-memory-probe [--runs N] [--fpga NAME] [--trace] [--exact]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 100;
    std::string fpga = "EP4CE115";
    bool trace = false;
    qv::StreamPolicy policy = qv::StreamPolicy::Streamed;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--fpga") && i + 1 < argc)
            fpga = argv[++i];
        else if (!std::strcmp(argv[i], "--trace"))
            trace = true;
        else if (!std::strcmp(argv[i], "--exact"))
            policy = qv::StreamPolicy::Exact;
        else
            return Usage();
    }
    const std::uint64_t bytes = qv::sim::CatalogueBytes(fpga);
    if (runs < 1 || bytes == 0)
        return Usage();

    // The module's bench is installed below, once tracing is set.
    const auto sim = std::make_shared<qv::sim::SimulatedDriver>(qv::sim::BenchConfig{});
    sim->SetTracing(trace);
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("quorvane-memory-probe-" + std::to_string(std::random_device{}()) + ".rbf"))
            .string();
    std::uint32_t expected_crc = 0;
    {
        const auto data = qv::sim::SyntheticBitstream(bytes);
        expected_crc = qv::sim::Crc32(data.data(), data.size());
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }

    qv::sim::BenchConfig bench;
    qv::sim::ModuleConfig module_config;
    module_config.description = kDescription;
    module_config.fpga = fpga;
    bench.modules.push_back(module_config);
    if (const qv::Expected<void> installed = sim->Install(bench); !installed) {
        std::fprintf(stderr, "%s\n", installed.failure().text.c_str());
        return 1;
    }
    qv::sim::Module& module = sim->bench().module(0);

    qv::RunClock clock;
    clock.now = [&module] { return module.now_ns() / 1000000; };
    clock.yield = [] {};
    clock.sleep = [&module](std::int64_t ms) { module.advance_ns(ms * 1000000); };
    std::string error;
    const qv::ErrorReporter reporter = [&error](const std::string& m) { error = m; };
    qv::RunOptions options;
    options.policy = policy;

    std::printf("%d %s runs (%llu bytes each), %s, tracing %s\n", runs, fpga.c_str(),
                static_cast<unsigned long long>(bytes),
                policy == qv::StreamPolicy::Streamed ? "streamed" : "exact", trace ? "on" : "off");
    std::printf("%8s %14s %14s %12s\n", "after", "peak RSS MiB", "now RSS MiB", "trace events");
    std::printf("%8s %14.1f %14.1f %12s\n", "start", PeakRssMiB(), CurrentRssMiB(), "-");
    int failed = 0;
    for (int run = 1; run <= runs; ++run) {
        const qv::RunResult r =
            qv::benchmarks::OpenAndProgram(sim, kDescription, path, options, clock, reporter);
        if (!r.passed() || module.fpga().captured_crc32() != expected_crc) {
            ++failed;
            std::fprintf(stderr, "run %d did not configure the FPGA: %s %s\n", run, r.text.c_str(),
                         error.c_str());
        }
        if (run == 1 || run == 2 || run == 10 || run % 25 == 0 || run == runs)
            std::printf("%8d %14.1f %14.1f %12zu\n", run, PeakRssMiB(), CurrentRssMiB(),
                        module.trace().size());
    }
    std::filesystem::remove(path);
    return failed == 0 ? 0 : 1;
}
