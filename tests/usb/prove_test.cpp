// Nothing ends "passed" unless the FPGA took every bit: whole configuration
// runs, exact and streamed, through both drivers (the simulated module's
// driver in-process, and the built-in USB driver over the USB-level face of
// the simulated module), at slow DCLK rates on both kinds of chip, with bytes
// lost on their way to the engine, answers turned to garbage, and nSTATUS
// rising late after nCONFIG. A run that passed must have handed the FPGA
// exactly the file, with no clock lost in reset and the FPGA in user mode;
// any other run must end in a clear failure, and no "passed" text may reach
// the status sink. Also: channels without an MPSSE engine never pass, and a
// module pulled out at any byte of a run ends as the module's failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "modules.h"
#include "run_support.h"
#include "runs.h"
#include "sim.h"
#include "sim_usb_face.h"
#include "transport.h"
#include "usb_driver.h"

namespace qv::usb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::RunOutcome;
using qv::StreamPolicy;
using qv::sim::Chip;
using qv::sim::Faults;
using qv::sim::ModuleConfig;

constexpr const char* kDescription = "Proof A";

// Which driver the run goes through.
enum class Via {
    Library,  // the simulated module's own driver calls, in-process
    Usb,      // the built-in USB driver over the USB-level face
};

const char* NameOf(Via via) {
    return via == Via::Library ? "Library" : "Usb";
}
const char* NameOf(StreamPolicy p) {
    return p == StreamPolicy::Exact ? "Exact" : "Streamed";
}
const char* NameOf(Chip chip) {
    return qv::sim::ChipFactsOf(chip).name;
}

// The text a configuration run hands to the status sink for a failure it
// may end with; null for outcomes that are no clear failure of the run.
const char* FailureText(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::NStatus:
            return qv::kOutcomeNStatus;
        case RunOutcome::NStatusStayedLow:
            return qv::kOutcomeNStatusStayedLow;
        case RunOutcome::RanOutOfFile:
            return qv::kOutcomeRanOut;
        case RunOutcome::EngineNotAnswering:
            return qv::kOutcomeNotAnswering;
        case RunOutcome::LostStep:
            return qv::kOutcomeLostStep;
        case RunOutcome::DriverError:
            return qv::kOutcomeDriverError;
        default:
            return nullptr;
    }
}

// One module on a bench of its own, reached through the chosen driver by
// runs whose clock is the module's modelled clock.
class Rig {
  public:
    Rig(Via via, const ModuleConfig& module) {
        qv::sim::BenchConfig config;
        config.modules = {module};
        sim_ = std::make_shared<qv::sim::SimulatedDriver>(config);
        const Expected<void> usable = sim_->BenchProblem();
        EXPECT_TRUE(usable) << usable.failure().text;
        bench_ = &sim_->bench();
        module_ = &bench_->module(0);
        // Each look at the clock is a poll of the host, one USB frame apart:
        // time limits pass in as many polls, not in real time.
        const std::int64_t poll = qv::sim::ChipFactsOf(module.chip).high_speed ? 125000 : 1000000;
        qv::RunClock clock;
        if (via == Via::Usb) {
            face_ = std::make_shared<SimUsbFace>(sim_, DevicesFromBench(*bench_), 160);
            runs_ = std::make_unique<ModuleRuns>(std::make_shared<UsbDriver>(face_));
            qv::sim::Module* m = module_;
            SimUsbFace* face = face_.get();
            clock.now = [m, face] { return face->PollMs(*m); };
            clock.sleep = [face](std::int64_t ms) { face->PassTime(ms * 1000000); };
        } else {
            runs_ = std::make_unique<ModuleRuns>(sim_);
            qv::sim::Bench* bench = bench_;
            clock.now = [bench, poll] {
                bench->advance_ns(poll);
                return bench->now_ns() / 1000000;
            };
            clock.sleep = [bench](std::int64_t ms) { bench->advance_ns(ms * 1000000); };
        }
        clock.yield = [] {};
        runs_->clock = std::move(clock);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    qv::RunResult Program(const std::string& path, StreamPolicy policy, std::uint32_t dclk_hz) {
        qv::RunOptions options;
        options.policy = policy;
        options.dclkHz = dclk_hz;
        return ProgramNamed(kDescription, path, options);
    }
    qv::RunResult ProgramNamed(const std::string& description, const std::string& path,
                               const qv::RunOptions& options) {
        ModuleRuns& runs = *runs_;
        return Bounded([&] { return runs.Program(description, path, options); });
    }

    // Everything the run took was given back.
    bool Released() const {
        return !module_->is_open() && !runs_->device.isOpen() &&
               (!face_ || face_->OpenConnections() == 0);
    }

    qv::sim::Module& module() { return *module_; }
    SimUsbFace* face() { return face_.get(); }
    // Why the last run's module could not be opened; none when it was.
    const std::optional<qv::Failure>& notOpened() const { return runs_->notOpened; }
    const std::vector<std::string>& errors() const { return runs_->errors; }
    const std::vector<std::string>& statuses() const { return runs_->statuses; }

  private:
    std::shared_ptr<qv::sim::SimulatedDriver> sim_;
    qv::sim::Bench* bench_ = nullptr;  // sim_'s
    qv::sim::Module* module_ = nullptr;
    std::shared_ptr<SimUsbFace> face_;  // Via::Usb
    std::unique_ptr<ModuleRuns> runs_;  // over sim_, or a USB driver over face_
};

// The outcome and what the FPGA got, for failure messages.
std::string Describe(const qv::RunResult& r, Rig& rig) {
    const qv::sim::Fpga& fpga = rig.module().fpga();
    return std::string(qv::OutcomeName(r.outcome)) + " (" + r.text + "), " +
           std::to_string(r.bytesSent) + " of " + std::to_string(r.fileBytes) +
           " bytes answered for; the FPGA got " + std::to_string(fpga.bits_received()) +
           " bits and ignored " + std::to_string(fpga.bits_ignored()) + " in reset";
}

// What must hold after any run: it passed only if the FPGA took exactly
// the file up to CONF_DONE, lost no clock in reset and is in user mode;
// otherwise it ended in a clear failure whose text, if any, is the only
// one the status sink saw.
void ExpectBelievable(const qv::RunResult& r, Rig& rig, const Bytes& file) {
    const qv::sim::Fpga& fpga = rig.module().fpga();
    if (r.passed()) {
        EXPECT_EQ(fpga.bits_received(), 8 * file.size());
        EXPECT_EQ(fpga.captured_crc32(), qv::sim::Crc32(file.data(), file.size()));
        EXPECT_TRUE(fpga.captured() == file)
            << fpga.captured().size() << " bytes captured of " << file.size();
        EXPECT_EQ(fpga.bits_ignored(), 0u);
        EXPECT_TRUE(fpga.user_mode());
        EXPECT_EQ(rig.statuses(), std::vector<std::string>{qv::kOutcomePassed});
        EXPECT_EQ(r.bytesSent, file.size());
    } else {
        const char* text = FailureText(r.outcome);
        EXPECT_NE(text, nullptr) << qv::OutcomeName(r.outcome)
                                 << " is no clear failure: " << r.text;
        for (const std::string& s : rig.statuses()) EXPECT_EQ(s, text ? text : "(none)");
        EXPECT_LE(rig.statuses().size(), 1u);
    }
    EXPECT_TRUE(rig.Released());
}

// ---- the table ---------------------------------------------------------------

// Where answers turn to garbage.
enum class Garbage {
    None,
    FromTheStart,  // every answer: synchronisation never succeeds
    InTheData,     // about half-way through the answers to the data
};

struct ProveCase {
    std::string name;
    Via via;
    StreamPolicy policy;
    Chip chip;
    std::uint32_t dclk_hz;
    std::size_t file_bytes;  // the FPGA takes exactly this many bytes
    Faults faults;
    Garbage garbage;
    std::vector<RunOutcome> allowed;  // the outcomes this case may end with
};

void PrintTo(const ProveCase& c, std::ostream* os) {
    *os << c.name;
}

ModuleConfig ModuleFor(const ProveCase& c) {
    ModuleConfig m;
    m.description = kDescription;
    m.serial = "PRF1";
    m.chip = c.chip;
    m.fpga.clear();
    m.config_bits = 8 * static_cast<std::uint64_t>(c.file_bytes);
    m.faults = c.faults;
    return m;
}

// Answers a healthy run of the file gets to its data: a pin read after the
// nCONFIG pulse, and per block two (exact), or per data command one and per
// write the marker's echo (streamed).
std::uint64_t DataAnswers(StreamPolicy policy, std::size_t file_bytes, std::uint32_t dclk_hz) {
    const std::uint64_t blocks = (file_bytes + qv::kChunkSize - 1) / qv::kChunkSize;
    if (policy == StreamPolicy::Exact)
        return 1 + 2 * blocks;
    const qv::StreamCounts streamed = qv::StreamCountsFor(file_bytes, dclk_hz);
    return 1 + streamed.dataCommands + 2 * streamed.writes;
}

// Whether a 16 KiB transfer of a streamed write takes the chip longer than
// 1 s: it takes the bytes beyond its buffer only as DCLK clocks them out.
bool TransfersTakeLong(const ProveCase& c) {
    if (c.via != Via::Usb || c.policy != StreamPolicy::Streamed)
        return false;
    constexpr std::uint64_t kTransferBytes = 16384;  // the driver's largest bulk OUT transfer
    const std::uint64_t beyond = kTransferBytes - qv::sim::ChipFactsOf(c.chip).buffer_bytes;
    return beyond * 8 * 1000 > std::uint64_t{c.dclk_hz} * kWriteTimeoutMs;
}

class Prove : public ::testing::TestWithParam<ProveCase> {};

TEST_P(Prove, PassedOnlyWithEveryBitOfTheFile) {
    const ProveCase& c = GetParam();
    ModuleConfig m = ModuleFor(c);
    const Bytes file = qv::sim::SyntheticBitstream(c.file_bytes, 7);
    TempFile rbf(file);
    if (c.garbage == Garbage::FromTheStart)
        m.faults.garbage_replies.after = 0;
    if (c.garbage == Garbage::InTheData) {
        // How many answers a healthy run gets depends on how long the
        // synchronisation waited: count them in one.
        Rig healthy(c.via, ModuleFor(c));
        ASSERT_TRUE(healthy.Program(rbf.path(), c.policy, c.dclk_hz).passed());
        const std::uint64_t answers = healthy.module().last_run().bytes_read;
        const std::uint64_t data = DataAnswers(c.policy, c.file_bytes, c.dclk_hz);
        ASSERT_GT(answers, data);
        m.faults.garbage_replies.after = static_cast<std::int64_t>(answers - data / 2);
    }
    Rig rig(c.via, m);

    const qv::RunResult r = rig.Program(rbf.path(), c.policy, c.dclk_hz);
    SCOPED_TRACE(Describe(r, rig));
    ExpectBelievable(r, rig, file);
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), r.outcome), c.allowed.end())
        << qv::OutcomeName(r.outcome) << ": " << r.text;
    // A transfer's time limit covers its bytes and those queued ahead of it
    // at the slowest DCLK, however long the chip takes for them.
    if (TransfersTakeLong(c)) {
        EXPECT_EQ(rig.face()->TimedOutTransfers(0), 0u);
    }
}

constexpr std::size_t kStreamedFile = 64 * 1024;  // writes of 24 KiB: beyond a 16 KiB transfer
constexpr std::size_t kExactFile = 8 * 1024;      // the exact run's writes are 515 bytes anyway

std::vector<ProveCase> Cases() {
    using O = RunOutcome;
    const Faults healthy;
    std::vector<ProveCase> cases;
    for (Via via : {Via::Library, Via::Usb}) {
        for (StreamPolicy policy : {StreamPolicy::Exact, StreamPolicy::Streamed}) {
            const bool streamed = policy == StreamPolicy::Streamed;
            const std::size_t bytes = streamed ? kStreamedFile : kExactFile;
            for (Chip chip : {Chip::FullSpeed, Chip::HighSpeed}) {
                const std::string stem = std::string(NameOf(via)) + "_" + NameOf(policy) + "_" +
                                         "chip" + NameOf(chip) + "_";
                auto add = [&](const std::string& what, std::uint32_t dclk, const Faults& faults,
                               Garbage garbage, std::vector<RunOutcome> allowed) {
                    cases.push_back(ProveCase{stem + what, via, policy, chip, dclk, bytes, faults,
                                              garbage, std::move(allowed)});
                };
                // Slow DCLK: a streamed write of 24 KiB takes seconds to clock
                // out, and the USB driver's 16 KiB transfers end part-way.
                for (std::uint32_t khz : {50u, 100u, 120u})
                    add("Dclk" + std::to_string(khz) + "kHz", khz * 1000, healthy, Garbage::None,
                        {O::Passed});

                // Bytes lost on their way to the engine, in the fifth block's
                // write (exact) or the second large write (streamed). A data
                // command without its first byte leaves its length and data
                // to be taken for commands; one that lost a data byte takes
                // the pin read behind it for data, and the answer never
                // comes. The last byte of a streamed write is its
                // send-immediate: without it the answers come a little later.
                const std::int64_t write = streamed ? 2 : 5;
                auto lose = [&](Faults::Where at, std::uint32_t count) {
                    Faults f = healthy;
                    f.lose_bytes.write = write;
                    f.lose_bytes.at = at;
                    f.lose_bytes.count = count;
                    return f;
                };
                add("LoseByteAtStart", qv::kDefaultDclkHz, lose(Faults::Where::Start, 1),
                    Garbage::None, {O::LostStep});
                add("LoseByteInTheMiddle", qv::kDefaultDclkHz, lose(Faults::Where::Middle, 1),
                    Garbage::None, {streamed ? O::LostStep : O::EngineNotAnswering});
                add("LoseByteAtEnd", qv::kDefaultDclkHz, lose(Faults::Where::End, 1), Garbage::None,
                    {streamed ? O::Passed : O::EngineNotAnswering});
                if (streamed)
                    add("LoseFourBytesAtEnd", qv::kDefaultDclkHz, lose(Faults::Where::End, 4),
                        Garbage::None, {O::LostStep});

                // Garbage answers: 0xFF, 0xFA, ... show USER_RESET high, and
                // never make an echo.
                add("GarbageFromTheStart", qv::kDefaultDclkHz, healthy, Garbage::FromTheStart,
                    {O::EngineNotAnswering});
                add("GarbageInTheData", qv::kDefaultDclkHz, healthy, Garbage::InTheData,
                    {O::LostStep});

                // nSTATUS rising late after nCONFIG: both runs wait for it
                // and configure.
                for (std::uint32_t us : {0u, 230u, 1500u, 3000u}) {
                    Faults f = healthy;
                    f.nstatus_delay_us = us;
                    add("NStatusAfter" + std::to_string(us) + "us", qv::kDefaultDclkHz, f,
                        Garbage::None, {O::Passed});
                }
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, Prove, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// ---- channels without an MPSSE engine ---------------------------------------------

// Channel B of a 2232D, channels C and D of a 4232H. The built-in USB driver
// does not list them and refuses to open them: not a byte reaches them. The
// simulated module's driver cannot know: it opens the channel, takes the MPSSE bit mode
// and sends what is written out of the serial port, and the engine never
// answers, so the run ends when the synchronisation's time limit passes.
struct ChannelCase {
    std::string name;
    Via via;
    StreamPolicy policy;
    Chip chip;
    int channel;
};

void PrintTo(const ChannelCase& c, std::ostream* os) {
    *os << c.name;
}

class WithoutEngine : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(WithoutEngine, NeverPassesAndTheFpgaIsNotTouched) {
    const ChannelCase& c = GetParam();
    // Named by its channel, as a driver that listed it would name it.
    const std::string description = std::string("Proof ") + static_cast<char>('A' + c.channel);
    ModuleConfig m;
    m.description = description;
    m.serial = "PRF1";
    m.chip = c.chip;
    m.channel = c.channel;
    m.fpga.clear();
    m.config_bits = 8 * 4096;
    Rig rig(c.via, m);
    TempFile rbf(qv::sim::SyntheticBitstream(4096, 7));
    qv::RunOptions options;
    options.policy = c.policy;
    const qv::RunResult r = rig.ProgramNamed(description, rbf.path(), options);

    EXPECT_FALSE(r.passed());
    EXPECT_TRUE(rig.statuses().empty());
    EXPECT_EQ(rig.module().fpga().bits_received(), 0u);
    EXPECT_EQ(rig.module().counters().bits_clocked, 0u);
    if (c.via == Via::Usb) {
        // Not listed, not found, not opened: the run ends before it begins.
        ASSERT_TRUE(rig.notOpened().has_value()) << r.text;
        EXPECT_EQ(rig.notOpened()->kind, FailureKind::Module);
        EXPECT_EQ(rig.notOpened()->text, qv::NotAttachedText({description}));
        EXPECT_EQ(r.outcome, RunOutcome::DriverError) << r.text;
        EXPECT_TRUE(rig.module().trace().empty());
        EXPECT_EQ(rig.module().counters().bytes_written, 0u);
    } else {
        EXPECT_EQ(r.outcome, RunOutcome::EngineNotAnswering) << r.text;
        EXPECT_EQ(r.text, qv::kTextEngineSilent);
        EXPECT_GT(rig.module().counters().serial_tx_bytes, 0u);  // out of the serial port
    }
    EXPECT_TRUE(rig.Released());
}

std::vector<ChannelCase> ChannelCases() {
    std::vector<ChannelCase> cases;
    for (Via via : {Via::Library, Via::Usb})
        for (StreamPolicy policy : {StreamPolicy::Exact, StreamPolicy::Streamed})
            for (auto [chip, channel] :
                 {std::pair{Chip::FullSpeed, 1}, std::pair{Chip::FourChannel, 2},
                  std::pair{Chip::FourChannel, 3}})
                cases.push_back({std::string(NameOf(via)) + "_" + NameOf(policy) + "_chip" +
                                     NameOf(chip) + "_channel" + static_cast<char>('A' + channel),
                                 via, policy, chip, channel});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Channels, WithoutEngine, ::testing::ValuesIn(ChannelCases()),
                         [](const auto& info) { return info.param.name; });

// ---- the module pulled out ----------------------------------------------------------

// The module goes once N bytes have been written to it, for N across every
// phase of a run: the synchronisation, the clock and pins, the nCONFIG
// pulse, the data, the extra clocks, the USER_RESET pulse. No such run may
// pass with bits missing or blame the FPGA: it passes with the whole file,
// or ends as the module's failure with the driver's message.
// QUORVANE_FULL_UNPLUG_SWEEP=1 takes every byte.
struct UnplugCase {
    std::string name;
    Via via;
    StreamPolicy policy;
};

void PrintTo(const UnplugCase& c, std::ostream* os) {
    *os << c.name;
}

class UnplugByBytes : public ::testing::TestWithParam<UnplugCase> {};

// Byte counts at which to pull the module out: at, just inside, half-way
// into and at the last byte of each write, for the first two and the last
// writes of each kind (the synchronisation and the pin reads repeat the same
// writes many times over), and after the last byte.
std::set<std::uint64_t> UnplugPoints(const std::vector<Bytes>& writes) {
    std::map<Bytes, std::vector<std::size_t>> kinds;
    for (std::size_t i = 0; i < writes.size(); ++i) kinds[writes[i]].push_back(i);
    std::set<std::size_t> chosen;
    for (const auto& [bytes, at] : kinds) {
        chosen.insert(at.front());
        if (at.size() > 1)
            chosen.insert(at[1]);
        chosen.insert(at.back());
    }
    std::vector<std::uint64_t> starts(writes.size() + 1, 0);
    for (std::size_t i = 0; i < writes.size(); ++i) starts[i + 1] = starts[i] + writes[i].size();
    std::set<std::uint64_t> points{starts.back()};
    if (const char* full = std::getenv("QUORVANE_FULL_UNPLUG_SWEEP"); full && *full == '1') {
        for (std::uint64_t n = 0; n <= starts.back(); ++n) points.insert(n);
        return points;
    }
    for (std::size_t i : chosen) {
        const std::uint64_t n = writes[i].size();
        for (std::uint64_t into : {std::uint64_t{0}, std::uint64_t{1}, n / 2, n - 1})
            if (into < n)
                points.insert(starts[i] + into);
    }
    return points;
}

TEST_P(UnplugByBytes, EndsAsTheModulesFailureOrPassesWithTheWholeFile) {
    const UnplugCase& c = GetParam();
    // Two writes of data in the streamed run, six blocks in the exact one.
    const std::size_t bytes = c.policy == StreamPolicy::Streamed ? 30000 : 3000;
    const Bytes file = qv::sim::SyntheticBitstream(bytes, 7);
    TempFile rbf(file);
    ModuleConfig m;
    m.description = kDescription;
    m.serial = "PRF1";
    m.chip = Chip::FullSpeed;
    m.fpga.clear();
    m.config_bits = 8 * static_cast<std::uint64_t>(bytes);

    std::vector<Bytes> writes;
    {
        Rig healthy(c.via, m);
        ASSERT_TRUE(healthy.Program(rbf.path(), c.policy, qv::kDefaultDclkHz).passed());
        writes = healthy.module().writes();
    }
    const std::set<std::uint64_t> points = UnplugPoints(writes);
    std::size_t passed = 0;
    for (std::uint64_t n : points) {
        SCOPED_TRACE("unplugged after " + std::to_string(n) + " bytes");
        ModuleConfig unplugged = m;
        unplugged.faults.unplug_after_bytes = static_cast<std::int64_t>(n);
        Rig rig(c.via, unplugged);
        const qv::RunResult r = rig.Program(rbf.path(), c.policy, qv::kDefaultDclkHz);
        SCOPED_TRACE(Describe(r, rig));
        ExpectBelievable(r, rig, file);
        if (r.passed()) {
            ++passed;
        } else {
            EXPECT_EQ(r.outcome, RunOutcome::DriverError);
            EXPECT_FALSE(r.text.empty());
            EXPECT_FALSE(rig.errors().empty());
        }
        for (const std::string& status : rig.statuses()) EXPECT_NE(status, qv::kOutcomeNStatus);
        if (HasFailure())
            break;
    }
    // Only a module that goes after the last byte (at the close) leaves a
    // run that can pass.
    EXPECT_LE(passed, 1u);
    RecordProperty("unplug_points", static_cast<int>(points.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UnplugByBytes,
    ::testing::Values(UnplugCase{"LibraryExact", Via::Library, StreamPolicy::Exact},
                      UnplugCase{"LibraryStreamed", Via::Library, StreamPolicy::Streamed},
                      UnplugCase{"UsbExact", Via::Usb, StreamPolicy::Exact},
                      UnplugCase{"UsbStreamed", Via::Usb, StreamPolicy::Streamed}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qv::usb::test
