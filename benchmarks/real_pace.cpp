// The streamed EP4CE6 run at each chip kind's top DCLK (2232D 6 MHz; 2232H,
// 4232H and 232H 30 MHz), with the module paced in real time, through both
// drivers: the simulated module's own driver calls, and the USB driver built
// into the programs over the simulated module's USB face. For each it prints
// the data phase against the DCLK bound (the file's bits at the DCLK rate),
// the time DCLK stood idle while the FPGA was receiving (the chip's buffer
// empty: the host was late), the run's time outside the data phase, and the
// process's CPU time against the wall time. In real pace a late host really
// drains the chip's buffer, so a busy machine shows in these figures: run it
// once quiet and once beside a load (two `yes > /dev/null`).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "open_and_program.h"
#include "sim.h"
#include "sim_usb_face.h"
#include "transport.h"
#include "usb_driver.h"

namespace {

using qv::sim::Chip;

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Case {
    Chip chip;
    std::uint32_t dclk_hz;
};

struct Figures {
    bool passed = false;
    double data_ms = 0, bound_ms = 0, idle_ms = 0, outside_ms = 0, wall_ms = 0, cpu_ms = 0;
};

Figures Run(const Case& c, bool usb, const std::string& file, std::uint64_t bytes) {
    const qv::sim::ChipFacts& facts = qv::sim::ChipFactsOf(c.chip);
    qv::sim::BenchConfig config;
    config.pace = qv::sim::Pace::Real;
    qv::sim::ModuleConfig m;
    // The USB face lists channel A of a multi-channel chip as "X A".
    m.description = facts.channels > 1 ? "Bench A" : "Bench";
    m.serial = "QVB1";
    m.chip = c.chip;
    m.fpga = "EP4CE6";
    config.modules.push_back(m);
    const auto sim = std::make_shared<qv::sim::SimulatedDriver>(config);
    if (const qv::Expected<void> usable = sim->BenchProblem(); !usable) {
        std::fprintf(stderr, "real_pace: %s\n", usable.failure().text.c_str());
        return {};
    }
    qv::sim::Bench& bench = sim->bench();

    std::shared_ptr<qv::Driver> driver = sim;
    if (usb) {
        auto face = std::make_shared<qv::usb::test::SimUsbFace>(
            sim, qv::usb::test::DevicesFromBench(bench));
        driver = std::make_shared<qv::usb::UsbDriver>(face);
    }
    qv::RunOptions options;
    options.policy = qv::StreamPolicy::Streamed;
    options.dclkHz = c.dclk_hz;

    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const qv::RunResult r = qv::benchmarks::OpenAndProgram(driver, m.description, file, options);
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = CpuSeconds();

    const qv::sim::RunFigures f = bench.module(0).last_run();
    Figures out;
    out.passed = r.passed();
    out.wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    out.cpu_ms = (cpu1 - cpu0) * 1000;
    out.data_ms = static_cast<double>(f.data_span_ns) / 1e6;
    out.idle_ms = static_cast<double>(f.dclk_idle_ns) / 1e6;
    out.bound_ms = static_cast<double>(bytes) * 8 * 1000 / c.dclk_hz;
    out.outside_ms = out.wall_ms - out.data_ms;
    return out;
}

}  // namespace

int main() {
    const auto bytes = qv::sim::SyntheticBitstream(qv::sim::CatalogueBytes("EP4CE6"));
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("quorvane-pace-" + std::to_string(std::random_device{}()) + ".rbf"))
                                 .string();
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    const std::vector<Case> cases = {{Chip::FullSpeed, 6000000},
                                     {Chip::HighSpeed, 30000000},
                                     {Chip::FourChannel, 30000000},
                                     {Chip::OneChannel, 30000000}};
    std::printf("Streamed EP4CE6 run in real pace (%zu bytes)\n\n", bytes.size());
    std::printf(
        "| Chip, DCLK | Driver | Data phase / bound | DCLK idle while receiving | "
        "Outside the data phase | CPU / wall |\n");
    std::printf("|---|---|---|---|---|---|\n");
    int failed = 0;
    for (const Case& c : cases) {
        for (bool usb : {false, true}) {
            const Figures f = Run(c, usb, path, bytes.size());
            if (!f.passed)
                ++failed;
            std::printf(
                "| %s, %u MHz | %s | %.1f ms / %.1f ms = %.3fx | %.2f ms (%.1f%%) | %.1f ms | "
                "%.1f%%%s |\n",
                qv::sim::ChipFactsOf(c.chip).name, c.dclk_hz / 1000000,
                usb ? "built-in USB driver" : "simulated module", f.data_ms, f.bound_ms,
                f.bound_ms > 0 ? f.data_ms / f.bound_ms : 0.0, f.idle_ms,
                f.data_ms > 0 ? 100.0 * f.idle_ms / f.data_ms : 0.0, f.outside_ms,
                f.wall_ms > 0 ? 100.0 * f.cpu_ms / f.wall_ms : 0.0,
                f.passed ? "" : " (run failed)");
        }
    }
    std::filesystem::remove(path);
    return failed == 0 ? 0 : 1;
}
