// The streamed EP4CE6 run at each chip kind's top DCLK (2232D 6 MHz; 2232H,
// 4232H and 232H 30 MHz), with the module paced in real time, through each
// driver: the simulated module's own calls (in-process, with the driver
// library's timing), the vendor path (the simulated driver library loaded as
// a driver library, as the vendor's is: synchronous writes from the run's
// writer thread) and the USB driver built into the programs over the
// simulated module's USB face. Each is run quiet and beside two CPU hogs
// (busy-loop processes the bench starts and ends). For each it prints the
// data phase against the DCLK bound (the file's bits at the DCLK rate), the
// time DCLK stood idle while the FPGA was receiving (the chip's buffer
// empty: the host was late), the run's time outside the data phase (open,
// synchronisation, set-up, the end of the run and the close), and the
// process's CPU time against the wall time, of the median of three runs
// (with the worst run's data phase beside it). In real pace a late host
// really drains the chip's buffer, so a busy machine shows in these figures.
//
// QUORVANE_VENDOR_LIBRARY=PATH (the vendor's driver library) adds that library:
// its first listed module is programmed at its chip's top clock (the wall
// time and the outcome only: the data phase is seen on the simulated module
// alone). Without it the table says the library is not present.
//
// Then, on the simulated module in model pace: the streamed run's command
// bytes per data byte, and its data phase against the bound at 6 and 30 MHz.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library_driver.h"
#include "modules.h"
#include "open_and_program.h"
#include "sim.h"
#include "sim_usb_face.h"
#include "simulated_driver.h"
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

enum class Path { InProcess, Vendor, BuiltIn };

const char* PathName(Path p) {
    switch (p) {
        case Path::InProcess:
            return "simulated module";
        case Path::Vendor:
            return "vendor path (simulated library)";
        case Path::BuiltIn:
            return "built-in USB driver";
    }
    return "";
}

struct Figures {
    bool ran = false;
    bool passed = false;
    std::string text;
    double data_ms = 0, bound_ms = 0, idle_ms = 0, outside_ms = 0, wall_ms = 0, cpu_ms = 0;
};

// Two busy-loop processes for as long as the object lives; ended (and
// waited for) when it goes.
class CpuHogs {
  public:
    CpuHogs() {
        for (int i = 0; i < 2; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (volatile unsigned long n = 0;; n = n + 1) {
                }
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~CpuHogs() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    CpuHogs(const CpuHogs&) = delete;
    CpuHogs& operator=(const CpuHogs&) = delete;

  private:
    std::vector<pid_t> pids_;
};

qv::RunOptions Streamed(std::uint32_t dclk_hz) {
    qv::RunOptions options;
    options.policy = qv::StreamPolicy::Streamed;
    options.dclkHz = dclk_hz;
    return options;
}

// Times one run of `file` on `description` through `driver`; the data
// figures come from `last_run` once it has ended.
template <typename LastRun>
Figures Timed(const std::shared_ptr<qv::Driver>& driver, const std::string& description,
              const Case& c, const std::string& file, std::uint64_t bytes, LastRun&& last_run) {
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const qv::RunResult r =
        qv::benchmarks::OpenAndProgram(driver, description, file, Streamed(c.dclk_hz));
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = CpuSeconds();
    const qv::sim::RunFigures f = last_run();
    Figures out;
    out.ran = true;
    out.passed = r.passed();
    out.text = r.text;
    out.wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    out.cpu_ms = (cpu1 - cpu0) * 1000;
    out.data_ms = static_cast<double>(f.data_span_ns) / 1e6;
    out.idle_ms = static_cast<double>(f.dclk_idle_ns) / 1e6;
    out.bound_ms = static_cast<double>(bytes) * 8 * 1000 / c.dclk_hz;
    out.outside_ms = out.wall_ms - out.data_ms;
    return out;
}

// The module config of a case; a multi-channel chip's module is its channel A.
qv::sim::ModuleConfig ModuleOf(const Case& c, const std::string& name) {
    const qv::sim::ChipFacts& facts = qv::sim::ChipFactsOf(c.chip);
    qv::sim::ModuleConfig m;
    m.description = facts.channels > 1 ? name + " A" : name;
    m.serial = "QVB" + std::string(facts.name);
    m.chip = c.chip;
    m.fpga = "EP4CE6";
    return m;
}

Figures RunInProcess(const Case& c, bool usb, const std::string& file, std::uint64_t bytes) {
    qv::sim::BenchConfig config;
    config.pace = qv::sim::Pace::Real;
    const qv::sim::ModuleConfig m = ModuleOf(c, "Bench");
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
    } else {
        // The simulated module's own calls stand for the driver library's.
        sim->SetLibraryTiming(true);
    }
    return Timed(driver, m.description, c, file, bytes,
                 [&bench] { return bench.module(0).last_run(); });
}

// The simulated driver library, loaded once over a bench of every case's
// module in real pace.
struct VendorPath {
    std::shared_ptr<qv::LibraryDriver> driver;
    std::string problem;
    using SummaryFn = std::uint32_t(QV_DRIVER_CALL*)(char*, std::uint32_t);
    SummaryFn summary = nullptr;

    qv::sim::RunFigures LastRun(const std::string& description) const {
        qv::sim::RunFigures f;
        if (!summary)
            return f;
        std::string text(summary(nullptr, 0) + 1, '\0');
        summary(text.data(), static_cast<std::uint32_t>(text.size()));
        const nlohmann::json j = nlohmann::json::parse(text.c_str(), nullptr, false);
        if (j.is_discarded())
            return f;
        for (const auto& m : j["modules"]) {
            if (m.value("description", "") != description)
                continue;
            const auto& run = m["last_run"];
            f.data_span_ns = run.value("data_span_ns", std::int64_t{0});
            f.dclk_idle_ns = run.value("dclk_idle_ns", std::int64_t{0});
        }
        return f;
    }
};

// A case's module on the vendor path: named after its chip, so the one bench
// of the library holds every case's.
qv::sim::ModuleConfig VendorModuleOf(const Case& c) {
    return ModuleOf(c, "Vendor " + std::string(qv::sim::ChipFactsOf(c.chip).name));
}

VendorPath LoadVendorPath(const std::vector<Case>& cases, const std::string& bench_path) {
    nlohmann::json modules = nlohmann::json::array();
    for (const Case& c : cases) {
        const qv::sim::ModuleConfig m = VendorModuleOf(c);
        modules.push_back({{"description", m.description},
                           {"serial", m.serial},
                           {"chip", qv::sim::ChipFactsOf(c.chip).name},
                           {"fpga", m.fpga}});
    }
    std::ofstream(bench_path) << nlohmann::json{{"pace", "real"}, {"modules", modules}}.dump(2);
    VendorPath v;
    qv::Expected<std::shared_ptr<qv::LibraryDriver>> loaded =
        qv::sim::LoadSimulatedDriver(bench_path);
    if (!loaded) {
        v.problem = loaded.failure().text;
        return v;
    }
    v.driver = *loaded;
    v.summary =
        reinterpret_cast<VendorPath::SummaryFn>(v.driver->FindEntryPoint("quorvane_sim_summary"));
    return v;
}

Figures RunVendorPath(const VendorPath& v, const Case& c, const std::string& file,
                      std::uint64_t bytes) {
    const std::string description = VendorModuleOf(c).description;
    return Timed(v.driver, description, c, file, bytes, [&] { return v.LastRun(description); });
}

// Each row is run kRunsPerRow times: the figures of the median run by data
// phase, and the worst run's data phase beside them (a late wake-up of the
// writer thread on a busy machine shows there).
constexpr int kRunsPerRow = 3;

void PrintRow(const Case& c, const char* driver, const char* load, const Figures& f,
              const Figures& worst) {
    std::printf(
        "| %s, %u MHz | %s | %s | %.1f ms / %.1f ms = %.4fx (worst %.4fx) | %.2f ms (%.2f%%) | "
        "%.1f ms | %.1f%%%s |\n",
        qv::sim::ChipFactsOf(c.chip).name, c.dclk_hz / 1000000, driver, load, f.data_ms, f.bound_ms,
        f.bound_ms > 0 ? f.data_ms / f.bound_ms : 0.0,
        worst.bound_ms > 0 ? worst.data_ms / worst.bound_ms : 0.0, f.idle_ms,
        f.data_ms > 0 ? 100.0 * f.idle_ms / f.data_ms : 0.0, f.outside_ms,
        f.wall_ms > 0 ? 100.0 * f.cpu_ms / f.wall_ms : 0.0,
        f.passed ? "" : (" (run failed: " + f.text + ")").c_str());
}

// The vendor's own library, when QUORVANE_VENDOR_LIBRARY names one: its
// first listed module programmed at the top clock of its chip (30 MHz, or
// 6 MHz when the chip refuses it).
void RealVendorRow(const std::string& file) {
    const char* path = std::getenv("QUORVANE_VENDOR_LIBRARY");
    if (!path || !*path) {
        std::printf(
            "| - | vendor's library | - | not present (set QUORVANE_VENDOR_LIBRARY) |||||\n");
        return;
    }
    qv::Expected<std::shared_ptr<qv::LibraryDriver>> loaded = qv::LoadDriverLibrary(path);
    if (!loaded) {
        std::printf("| - | vendor's library | - | not loaded: %s |||||\n",
                    loaded.failure().text.c_str());
        return;
    }
    std::shared_ptr<qv::Driver> driver = *loaded;
    const qv::AttachedModules list = qv::ListModules(*driver, qv::ErrorReporter());
    if (list.modules.empty() || !list.modules[0].described) {
        std::printf("| - | vendor's library | - | no module attached |||||\n");
        return;
    }
    const std::string description = list.modules[0].description;
    for (std::uint32_t hz : {30000000u, 6000000u}) {
        const auto t0 = std::chrono::steady_clock::now();
        const qv::RunResult r =
            qv::benchmarks::OpenAndProgram(driver, description, file, Streamed(hz));
        const double wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        if (r.outcome == qv::RunOutcome::ClockNotSupported)
            continue;
        std::printf(
            "| \"%s\", %u MHz | vendor's library | quiet | whole run %.1f ms (bound "
            "%.1f ms): %s |||||\n",
            description.c_str(), hz / 1000000, wall,
            static_cast<double>(r.fileBytes) * 8 * 1000 / hz, r.text.c_str());
        return;
    }
}

// The streamed run on the simulated module in model pace: its command bytes
// per data byte, and its data phase against the bound.
void ModelPaceFigures(const std::string& file, std::uint64_t bytes) {
    std::printf("\nStreamed EP4CE6 run on the simulated module in model pace (2232H)\n\n");
    std::printf(
        "Goals: below 1 command byte in 4,096 data bytes; the data phase within 1.0005x of "
        "the bound.\n\n| DCLK | Command bytes per data byte, whole file | In the bulk (before "
        "the tail) | Data phase / bound |\n|---|---|---|---|\n");
    for (std::uint32_t hz : {6000000u, 30000000u}) {
        qv::sim::BenchConfig config;
        const qv::sim::ModuleConfig m = ModuleOf({Chip::HighSpeed, hz}, "Model");
        config.modules.push_back(m);
        const auto sim = std::make_shared<qv::sim::SimulatedDriver>(config);
        qv::sim::Bench& bench = sim->bench();
        qv::RunClock clock;
        clock.now = [&bench] { return bench.now_ns() / 1000000; };
        clock.yield = [] {};
        clock.sleep = [&bench](std::int64_t ms) { bench.advance_ns(ms * 1000000); };
        const qv::RunResult r =
            qv::benchmarks::OpenAndProgram(sim, m.description, file, Streamed(hz), clock);
        // The data writes: those that begin with 0x19 and end with the
        // marker and a send-immediate; those of one data command are the
        // bulk's (the tail goes in commands of 512 bytes, the exact run's
        // blocks).
        std::uint64_t written = 0, bulk_written = 0, bulk_data = 0;
        for (const std::vector<std::uint8_t>& w : bench.module(0).writes()) {
            if (w.size() < 3 || w[0] != 0x19 || w[w.size() - 2] != 0xAB || w.back() != 0x87)
                continue;
            written += w.size();
            const std::uint64_t n = (w[1] | (std::uint64_t{w[2]} << 8)) + 1;
            if (w.size() == n + 6) {
                bulk_written += w.size();
                bulk_data += n;
            }
        }
        const double whole = static_cast<double>(bytes) / static_cast<double>(written - bytes);
        const double bulk =
            static_cast<double>(bulk_data) /
            static_cast<double>(std::max<std::uint64_t>(1, bulk_written - bulk_data));
        const qv::sim::RunFigures f = bench.module(0).last_run();
        const double data_ms = static_cast<double>(f.data_span_ns) / 1e6;
        const double bound_ms = static_cast<double>(bytes) * 8 * 1000 / hz;
        std::printf("| %u MHz | 1 in %.0f | 1 in %.0f | %.3f ms / %.3f ms = %.5fx%s |\n",
                    hz / 1000000, whole, bulk, data_ms, bound_ms, data_ms / bound_ms,
                    r.passed() ? "" : " (run failed)");
    }
}

}  // namespace

int main() {
    const auto bytes = qv::sim::SyntheticBitstream(qv::sim::CatalogueBytes("EP4CE6"));
    const std::string stem = (std::filesystem::temp_directory_path() /
                              ("quorvane-pace-" + std::to_string(std::random_device{}())))
                                 .string();
    const std::string path = stem + ".rbf";
    const std::string bench_path = stem + "-bench.json";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    const std::vector<Case> cases = {{Chip::FullSpeed, 6000000},
                                     {Chip::HighSpeed, 30000000},
                                     {Chip::FourChannel, 30000000},
                                     {Chip::OneChannel, 30000000}};
    const VendorPath vendor = LoadVendorPath(cases, bench_path);
    if (!vendor.driver)
        std::fprintf(stderr, "real_pace: the vendor path cannot be run: %s\n",
                     vendor.problem.c_str());

    std::printf("Streamed EP4CE6 run in real pace (%zu bytes)\n\n", bytes.size());
    std::printf(
        "| Chip, DCLK | Driver | Load | Data phase / bound (median of 3) | DCLK idle while "
        "receiving | "
        "Outside the data phase | CPU / wall |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    int failed = 0;
    // Outside the data phase, quiet: per case, the built-in driver's and the
    // vendor path's.
    std::vector<std::pair<double, double>> outside(cases.size());
    for (bool busy : {false, true}) {
        std::unique_ptr<CpuHogs> hogs;
        if (busy)
            hogs = std::make_unique<CpuHogs>();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            for (Path p : {Path::InProcess, Path::Vendor, Path::BuiltIn}) {
                if (p == Path::Vendor && !vendor.driver)
                    continue;
                std::vector<Figures> runs;
                for (int n = 0; n < kRunsPerRow; ++n) {
                    runs.push_back(p == Path::Vendor
                                       ? RunVendorPath(vendor, c, path, bytes.size())
                                       : RunInProcess(c, p == Path::BuiltIn, path, bytes.size()));
                    if (!runs.back().passed)
                        ++failed;
                }
                std::sort(runs.begin(), runs.end(),
                          [](const Figures& a, const Figures& b) { return a.data_ms < b.data_ms; });
                const Figures& f = runs[runs.size() / 2];
                PrintRow(c, PathName(p), busy ? "two CPU hogs" : "quiet", f, runs.back());
                if (!busy && p == Path::BuiltIn)
                    outside[i].first = f.outside_ms;
                if (!busy && p == Path::Vendor)
                    outside[i].second = f.outside_ms;
            }
        }
    }
    RealVendorRow(path);

    std::printf(
        "\nOutside the data phase, quiet: vendor path against the built-in driver "
        "(goal within 30 ms)\n\n| Chip | Built-in | Vendor path | Difference |\n"
        "|---|---|---|---|\n");
    for (std::size_t i = 0; i < cases.size(); ++i)
        std::printf("| %s | %.1f ms | %.1f ms | %+.1f ms |\n",
                    qv::sim::ChipFactsOf(cases[i].chip).name, outside[i].first, outside[i].second,
                    outside[i].second - outside[i].first);

    ModelPaceFigures(path, bytes.size());
    std::filesystem::remove(path);
    std::filesystem::remove(bench_path);
    return failed == 0 ? 0 : 1;
}
