// How late nSTATUS may rise after nCONFIG for each run still to configure
// the FPGA, on each kind of chip of the simulated module: the longest
// nstatus_delay_us (tCF2ST1) at which a run passes, found by bisection.
// Both runs read the pins after the pulse until nSTATUS is high, up to
// their limit (kNStatusWaitMs), so each margin is that limit.
//
// The run's clock follows the module's modelled clock and its sleeps pass
// modelled time, as in engine_benchmark: the figures are those of the model,
// not of this machine. Each run opens the module as the application core does.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "open_and_program.h"
#include "sim.h"

namespace {

constexpr const char* kDescription = "Quorvane Sim A";
constexpr std::size_t kFileBytes = 4096;
constexpr std::uint32_t kLongestUs = 100000;  // beyond every run's margin

std::string WriteFile() {
    const auto bytes = qv::sim::SyntheticBitstream(kFileBytes);
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("quorvane-margin-" + std::to_string(std::random_device{}()) + ".rbf"))
            .string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "nstatus_margin: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

// Whether a run configures the FPGA when nSTATUS rises `delay_us` after nCONFIG.
bool Configures(const std::string& path, qv::sim::Chip chip, qv::StreamPolicy policy,
                std::uint32_t dclk_hz, std::uint32_t delay_us) {
    qv::sim::BenchConfig bench;
    qv::sim::ModuleConfig m;
    m.description = kDescription;
    m.chip = chip;
    m.fpga.clear();
    m.config_bits = 8 * kFileBytes;
    m.faults.nstatus_delay_us = delay_us;
    bench.modules.push_back(m);
    const auto sim = std::make_shared<qv::sim::SimulatedDriver>(bench);
    if (const qv::Expected<void> usable = sim->BenchProblem(); !usable) {
        std::fprintf(stderr, "nstatus_margin: %s\n", usable.failure().text.c_str());
        std::exit(1);
    }
    qv::sim::Module& module = sim->bench().module(0);

    qv::RunClock clock;
    clock.now = [&module] { return module.now_ns() / 1000000; };
    clock.yield = [] {};
    clock.sleep = [&module](std::int64_t ms) { module.advance_ns(ms * 1000000); };
    qv::RunOptions options;
    options.policy = policy;
    options.dclkHz = dclk_hz;
    const qv::RunResult r = qv::benchmarks::OpenAndProgram(sim, kDescription, path, options, clock);
    return r.passed() && module.fpga().user_mode() && module.fpga().bits_ignored() == 0;
}

// The longest delay in whole microseconds at which the run configures; -1
// when it does not even without a delay.
long Margin(const std::string& path, qv::sim::Chip chip, qv::StreamPolicy policy,
            std::uint32_t dclk_hz) {
    if (!Configures(path, chip, policy, dclk_hz, 0))
        return -1;
    std::uint32_t good = 0, bad = kLongestUs;
    if (Configures(path, chip, policy, dclk_hz, bad))
        return static_cast<long>(bad);
    while (bad - good > 1) {
        const std::uint32_t mid = good + (bad - good) / 2;
        (Configures(path, chip, policy, dclk_hz, mid) ? good : bad) = mid;
    }
    return static_cast<long>(good);
}

std::string Figure(long us) {
    if (us < 0)
        return "does not configure";
    std::string digits = std::to_string(us);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
    return digits + " us";
}

}  // namespace

int main() {
    using qv::sim::Chip;
    const std::string path = WriteFile();
    std::printf("Longest nSTATUS delay after nCONFIG at which a run configures\n");
    std::printf("%-6s %-7s %-22s %-22s\n", "Chip", "DCLK", "Exact run", "Streamed run");
    for (Chip chip : {Chip::FullSpeed, Chip::HighSpeed, Chip::FourChannel, Chip::OneChannel}) {
        const qv::sim::ChipFacts& facts = qv::sim::ChipFactsOf(chip);
        std::vector<std::uint32_t> rates{6000000};
        if (facts.high_speed)
            rates.push_back(30000000);
        for (std::uint32_t hz : rates) {
            const long exact = Margin(path, chip, qv::StreamPolicy::Exact, hz);
            const long streamed = Margin(path, chip, qv::StreamPolicy::Streamed, hz);
            std::printf("%-6s %-7s %-22s %-22s\n", facts.name,
                        (std::to_string(hz / 1000000) + " MHz").c_str(), Figure(exact).c_str(),
                        Figure(streamed).c_str());
        }
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return 0;
}
