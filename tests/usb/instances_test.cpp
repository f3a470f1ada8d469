// Drivers are instances: four of them in one process at once, each with one
// module of its own that bears the same names as the others' modules (two
// simulated modules' drivers used directly, and two USB drivers, each over a
// face of a simulated module's driver of its own), configure four different
// files on four threads. The runs meet a part of the way through their files,
// so all four are under way together. Each FPGA takes exactly its own file,
// and no module is sent a byte of another's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run_support.h"
#include "runs.h"
#include "sim.h"
#include "sim_usb_face.h"
#include "usb_driver.h"

namespace qv::usb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::RunOutcome;
using qv::sim::Chip;

constexpr const char* kDescription = "Quorvane Sim A";
constexpr std::size_t kWindow = 48;  // bytes of a file looked for in a module's writes

// One module on a bench of its own, and the runs of a driver that reaches
// it: the simulated module's driver itself, or a USB driver over a face of
// it. The runs' clock is the module's modelled clock, each look one poll of
// the host a USB frame after the last.
class Instance {
  public:
    Instance(bool over_usb, Chip chip, std::size_t file_bytes) : over_usb_(over_usb) {
        qv::sim::ModuleConfig m;
        m.description = kDescription;
        m.serial = "QVSIM001";
        m.chip = chip;
        m.fpga.clear();
        m.config_bits = 8 * static_cast<std::uint64_t>(file_bytes);
        qv::sim::BenchConfig config;
        config.modules = {m};
        sim_ = std::make_shared<qv::sim::SimulatedDriver>(config);
        const Expected<void> usable = sim_->BenchProblem();
        EXPECT_TRUE(usable) << usable.failure().text;
        module_ = &sim_->bench().module(0);
        qv::sim::Module* module = module_;
        qv::RunClock clock;
        if (over_usb) {
            face_ = std::make_shared<SimUsbFace>(sim_, DevicesFromBench(sim_->bench()));
            runs_ = std::make_unique<ModuleRuns>(std::make_shared<UsbDriver>(face_));
            SimUsbFace* face = face_.get();
            clock.now = [face, module] { return face->PollMs(*module); };
            clock.sleep = [face](std::int64_t ms) { face->PassTime(ms * 1000000); };
        } else {
            runs_ = std::make_unique<ModuleRuns>(sim_);
            const std::int64_t poll = qv::sim::ChipFactsOf(chip).high_speed ? 125000 : 1000000;
            qv::sim::Bench* bench = &sim_->bench();
            clock.now = [bench, poll] {
                bench->advance_ns(poll);
                return bench->now_ns() / 1000000;
            };
            clock.sleep = [bench](std::int64_t ms) { bench->advance_ns(ms * 1000000); };
        }
        clock.yield = [] {};
        runs_->clock = std::move(clock);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    ModuleRuns& runs() { return *runs_; }
    qv::sim::Module& module() { return *module_; }
    bool over_usb() const { return over_usb_; }
    // Everything the run took was given back.
    bool Released() const {
        return !module_->is_open() && !runs_->device.isOpen() &&
               (!face_ || face_->OpenConnections() == 0);
    }
    const std::vector<std::string>& errors() const { return runs_->errors; }
    const std::vector<std::string>& statuses() const { return runs_->statuses; }

  private:
    bool over_usb_;
    std::shared_ptr<qv::sim::SimulatedDriver> sim_;
    qv::sim::Module* module_ = nullptr;  // the one module of sim_'s bench
    std::shared_ptr<SimUsbFace> face_;
    std::unique_ptr<ModuleRuns> runs_;  // over sim_, or a USB driver over face_
};

// Pieces of a file's body, each inside one data block of the run (blocks
// start at every kChunkSize bytes of the file), so that a write carries
// each piece whole.
std::vector<Bytes> Windows(const Bytes& file) {
    const std::size_t blocks = file.size() / qv::kChunkSize;
    std::vector<Bytes> windows;
    for (std::size_t block : {std::size_t{2}, blocks / 2, blocks - 2}) {
        const auto at = file.begin() + static_cast<std::ptrdiff_t>(block * qv::kChunkSize + 64);
        windows.emplace_back(at, at + kWindow);
    }
    return windows;
}

bool Carries(const Bytes& sent, const Bytes& window) {
    return std::search(sent.begin(), sent.end(), window.begin(), window.end()) != sent.end();
}

TEST(DriverInstances, FourAtOnceEachConfigureTheirOwnModuleWithTheirOwnFile) {
    struct Setup {
        bool over_usb;
        Chip chip;
        std::size_t file_bytes;
        std::uint32_t seed;
    };
    // Files of several streamed writes each (63 blocks of 512 bytes a write).
    const std::vector<Setup> setups{{false, Chip::FullSpeed, 64 * 1024, 11},
                                    {false, Chip::HighSpeed, 80 * 1024 + 100, 12},
                                    {true, Chip::FullSpeed, 96 * 1024 + 200, 13},
                                    {true, Chip::HighSpeed, 112 * 1024 + 300, 14}};
    const int runs = static_cast<int>(setups.size());
    std::vector<Bytes> files;
    std::vector<std::unique_ptr<TempFile>> paths;
    std::vector<std::unique_ptr<Instance>> instances;
    for (const Setup& s : setups) {
        files.push_back(qv::sim::SyntheticBitstream(s.file_bytes, s.seed));
        paths.push_back(std::make_unique<TempFile>(files.back()));
        instances.push_back(std::make_unique<Instance>(s.over_usb, s.chip, s.file_bytes));
    }

    // Each run, at its first answered write short of the whole file, waits
    // for the others to get as far (at most a while: modelled time stands
    // still meanwhile).
    std::atomic<int> arrived{0};
    std::vector<int> met(setups.size(), 0);
    for (int i = 0; i < runs; ++i) {
        instances[i]->runs().progress = [&arrived, &met, i, runs](std::uint64_t sent,
                                                                  std::uint64_t total) {
            if (met[i] || sent == 0 || sent >= total)
                return;
            ++arrived;
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (arrived < runs && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            met[i] = arrived.load();
        };
    }

    qv::RunOptions options;
    options.policy = qv::StreamPolicy::Streamed;
    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    std::vector<qv::RunResult> results(setups.size());
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
        threads.emplace_back([&, i] {
            results[i] = Bounded([&] {
                started.wait();
                return instances[i]->runs().Program(kDescription, paths[i]->path(), options);
            });
        });
    }
    go.set_value();
    for (std::thread& t : threads) t.join();

    std::vector<Bytes> sent(setups.size());
    for (int i = 0; i < runs; ++i) {
        for (const Bytes& w : instances[i]->module().writes())
            sent[i].insert(sent[i].end(), w.begin(), w.end());
    }
    for (int i = 0; i < runs; ++i) {
        Instance& in = *instances[i];
        SCOPED_TRACE(std::string(in.over_usb() ? "USB driver" : "simulated module's driver") +
                     " with file " + std::to_string(i));
        const qv::RunResult& r = results[i];
        EXPECT_EQ(r.outcome, RunOutcome::Passed) << r.text;
        EXPECT_EQ(r.fileBytes, files[i].size());
        EXPECT_EQ(met[i], runs);  // every run was under way while this one was
        EXPECT_EQ(in.statuses(), std::vector<std::string>{qv::kOutcomePassed});
        EXPECT_TRUE(in.errors().empty()) << in.errors().front();
        EXPECT_TRUE(in.Released());

        const qv::sim::Fpga& fpga = in.module().fpga();
        EXPECT_TRUE(fpga.captured() == files[i])
            << fpga.captured().size() << " bytes captured of " << files[i].size();
        EXPECT_EQ(fpga.captured_crc32(), qv::sim::Crc32(files[i].data(), files[i].size()));
        EXPECT_EQ(fpga.bits_received(), 8 * files[i].size());
        EXPECT_TRUE(fpga.user_mode());
        EXPECT_TRUE(in.module().errors().empty());

        // Its own file's bytes went to it, and none of the others'.
        for (int j = 0; j < runs; ++j) {
            for (const Bytes& window : Windows(files[j]))
                EXPECT_EQ(Carries(sent[i], window), i == j) << "a piece of file " << j;
        }
    }
}

}  // namespace
}  // namespace qv::usb::test
