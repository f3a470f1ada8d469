// The command channel against a scripted module: command sequences, pin
// reads and the two-phase synchronisation, with exact control over when the
// engine's answers arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "mpsse.h"
#include "reporter.h"
#include "scripted_module.h"

namespace qvtest {
namespace {

const Bytes kEcho = {0xAA};
const Bytes kProbe = {0xAB};
const Bytes kPinRead = {0x81, 0x87};

QueueStep Quiet(std::int64_t advance_ms = 1) {
    return {qv::kStatusOk, {}, advance_ms};
}
QueueStep Arrive(Bytes bytes, std::int64_t advance_ms = 1) {
    return {qv::kStatusOk, std::move(bytes), advance_ms};
}
QueueStep Fail(qv::DriverStatus status = qv::kStatusIoError) {
    return {status, {}, 1};
}

class ChannelTest : public ::testing::Test {
  protected:
    // Also between the cases of a table: a fresh module, device and run.
    void SetUp() override {
        Release();
        InstallScripted();
        errors.clear();
        qv::Expected<qv::Device> opened =
            OpenScripted([this](const std::string& e) { errors.push_back(e); });
        ASSERT_TRUE(opened.ok()) << opened.failure().text;
        device.emplace(std::move(*opened));
        run_ = std::make_unique<qv::RunContext>(*device, ScriptedClock());
        run_->reporter = [this](const std::string& e) { errors.push_back(e); };
        m().writes.clear();
        m().calls.clear();
        m().queries = 0;
        m().now_ms = 0;
    }
    void TearDown() override { Release(); }
    void Release() {
        run_.reset();
        device.reset();
    }
    static ScriptedModule& m() { return Scripted(); }
    qv::RunContext& run() { return *run_; }
    void Script(std::vector<QueueStep> steps) { m().script.assign(steps.begin(), steps.end()); }
    int Count(const Bytes& w) const {
        int n = 0;
        for (const Bytes& b : m().writes) n += b == w;
        return n;
    }
    std::optional<qv::Device> device;
    std::unique_ptr<qv::RunContext> run_;
    std::vector<std::string> errors;
};

// ---- command sequences ----

TEST_F(ChannelTest, FixedSequencesAreSentAsOneWriteEach) {
    AnswerLikeEngine(m(), [] { return std::uint8_t{0x0E}; });  // pins at idle, CONF_DONE low
    qv::SetClockAndPins(run());
    qv::PulseNConfig(run(), qv::kDefaultDclkHz);
    const qv::PinRead start = qv::ReadPins(run(), qv::DrivenPins::Idle);
    EXPECT_TRUE(start.answered());
    EXPECT_FALSE(start.confDone());
    qv::PulseUserReset(run());
    qv::SendExtraClocks(run());
    // nCONFIG is held low while two bytes (16 clocks, 2.7 us at 6 MHz) go out.
    EXPECT_TRUE(WritesEqual(
        {{0x86, 0x00, 0x00, 0x80, 0x06, 0x87},
         {0x80, 0x06, 0x87, 0x80, 0x02, 0x87, 0x19, 0x01, 0x00, 0xFF, 0xFF, 0x80, 0x06, 0x87},
         kPinRead,
         {0x80, 0x06, 0x87, 0x80, 0x86, 0x87, 0x80, 0x06, 0x87},
         {0x19, 0x01, 0x00, 0x06, 0x06}},
        m().writes));
    EXPECT_EQ(run().channel.staged(), 0u);
}

// The clocks that hold nCONFIG low last at least kNConfigLowNs at the DCLK
// rate, and one byte less would not.
TEST(NConfigPulse, ClocksEnoughBytesAtEveryRate) {
    for (const std::uint32_t hz :
         {10000u, 1000000u, 4000000u, 6000000u, 7500000u, 15000000u, 30000000u}) {
        const std::uint32_t bytes = qv::NConfigPulseBytes(hz);
        const double ns = bytes * 8 * 1e9 / hz;
        EXPECT_GE(ns, qv::kNConfigLowNs) << hz << " Hz";
        if (bytes > 1) {
            EXPECT_LT((bytes - 1) * 8 * 1e9 / hz, qv::kNConfigLowNs) << hz << " Hz";
        }
    }
    EXPECT_EQ(qv::NConfigPulseBytes(6000000), 2u);
    EXPECT_EQ(qv::NConfigPulseBytes(30000000), 8u);
}

// The clocks after CONF_DONE: whole bytes, in 0x19 commands of at most
// kMaxInitClockBytesPerWrite bytes, one write each.
struct InitClocksCase {
    std::uint32_t clocks;
    std::vector<std::size_t> writeBytes;  // data bytes of each write's command
};

class InitClocks : public ChannelTest, public ::testing::WithParamInterface<InitClocksCase> {};

TEST_P(InitClocks, GoOutInWholeBytes) {
    const InitClocksCase& c = GetParam();
    ASSERT_TRUE(qv::SendExtraClocks(run(), c.clocks).ok());
    ASSERT_EQ(m().writes.size(), c.writeBytes.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < c.writeBytes.size(); ++i) {
        const Bytes& w = m().writes[i];
        const std::size_t n = c.writeBytes[i];
        ASSERT_EQ(w.size(), n + 3) << "write " << i;
        EXPECT_EQ(w[0], 0x19);
        EXPECT_EQ(w[1] | (w[2] << 8), static_cast<int>(n - 1)) << "write " << i;
        EXPECT_TRUE(std::all_of(w.begin() + 3, w.end(), [](std::uint8_t b) { return b == 0x06; }));
        total += n;
    }
    EXPECT_EQ(total * 8, qv::InitClocksSent(c.clocks));
    EXPECT_GE(total * 8, c.clocks);
    EXPECT_LT(total * 8, c.clocks + 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, InitClocks,
    ::testing::Values(InitClocksCase{16, {2}}, InitClocksCase{1, {1}}, InitClocksCase{17, {3}},
                      InitClocksCase{600, {75}}, InitClocksCase{3192, {399}},
                      InitClocksCase{8576, {1072}}, InitClocksCase{131072, {16384}},
                      InitClocksCase{131073, {16384, 1}},
                      InitClocksCase{qv::kMaxInitClocks,
                                     {16384, 16384, 16384, 16384, 16384, 16384, 16384, 10312}}),
    [](const ::testing::TestParamInfo<InitClocksCase>& info) {
        return std::to_string(info.param.clocks);
    });

TEST_F(ChannelTest, APinReadAfterTheNConfigPulseShowsConfDoneStillHigh) {
    AnswerLikeEngine(m(), [] { return std::uint8_t{0x1E}; });
    qv::PulseNConfig(run(), qv::kDefaultDclkHz);
    const qv::PinRead start = qv::ReadPins(run(), qv::DrivenPins::Idle);
    EXPECT_TRUE(start.answered());
    EXPECT_TRUE(start.confDone());
}

struct ChunkCase {
    std::uint32_t n;
    Bytes header;
};

class ClockOutChunkTest : public ChannelTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ClockOutChunkTest, HeaderCarriesLengthMinusOneThenTheData) {
    const ChunkCase& c = GetParam();
    Bytes data(qv::kChunkSize);
    for (std::uint32_t i = 0; i < qv::kChunkSize; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_TRUE(qv::ClockOutChunk(run(), data.data(), c.n).ok());
    Bytes expected = c.header;
    expected.insert(expected.end(), data.begin(), data.begin() + c.n);
    ASSERT_EQ(m().writes.size(), 1u);
    EXPECT_TRUE(BytesEqual(expected, m().writes[0]));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ClockOutChunkTest,
                         ::testing::Values(ChunkCase{1, {0x19, 0x00, 0x00}},
                                           ChunkCase{256, {0x19, 0xFF, 0x00}},
                                           ChunkCase{257, {0x19, 0x00, 0x01}},
                                           ChunkCase{488, {0x19, 0xE7, 0x01}},
                                           ChunkCase{512, {0x19, 0xFF, 0x01}}));

TEST_F(ChannelTest, ClockOutChunkRefusesLengthsOutsideTheBlock) {
    const Bytes data(qv::kChunkSize + 1, 0x5A);
    EXPECT_FALSE(qv::ClockOutChunk(run(), data.data(), 0).ok());
    EXPECT_FALSE(qv::ClockOutChunk(run(), data.data(), qv::kChunkSize + 1).ok());
    EXPECT_TRUE(m().writes.empty());
    EXPECT_EQ(run().channel.staged(), 0u);
}

TEST_F(ChannelTest, SequenceLongerThanTheStagingBufferIsNeverSent) {
    // A sequence cut off at the end of the buffer would feed the engine half
    // a command: nothing of it goes out, the failure is reported and the run
    // that staged it learns that commands were dropped.
    for (std::size_t i = 0; i <= qv::kOutBufferSize; ++i) qv::AppendCommandByte(run(), 0x87);
    EXPECT_FALSE(qv::SendCommands(run()).ok());
    EXPECT_TRUE(m().writes.empty());
    EXPECT_TRUE(run().channel.dropped());
    EXPECT_EQ(run().channel.staged(), 0u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("staging"), std::string::npos) << errors[0];
    // Nothing more goes out in this run: the engine must not be fed the
    // rest of a sequence whose start it never got.
    EXPECT_FALSE(qv::PulseUserReset(run()).ok());
    EXPECT_TRUE(m().writes.empty());
}

// ---- DCLK ----

struct DclkCase {
    std::uint32_t wanted_hz;
    bool fast_base;
    std::uint16_t divisor;
    std::uint32_t hz;
};

class DclkTest : public ::testing::TestWithParam<DclkCase> {};

TEST_P(DclkTest, FastestRateNotAboveTheWantedOne) {
    const DclkCase& c = GetParam();
    const qv::DclkSetting d = qv::ChooseDclk(c.wanted_hz);
    EXPECT_EQ(d.fastBase, c.fast_base);
    EXPECT_EQ(d.divisor, c.divisor);
    EXPECT_EQ(d.hz, c.hz);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, DclkTest,
    ::testing::Values(DclkCase{6000000, false, 0, 6000000},  // the default: divisor 0
                      DclkCase{3000000, false, 1, 3000000},
                      DclkCase{5000000, false, 1, 3000000},  // between steps: the one below
                      DclkCase{1000000, false, 5, 1000000}, DclkCase{10000, false, 599, 10000},
                      DclkCase{30000000, true, 0, 30000000},  // high-speed chips only
                      DclkCase{15000000, true, 1, 15000000}, DclkCase{12000000, true, 2, 10000000},
                      DclkCase{7000000, true, 4, 6000000}));

TEST_F(ChannelTest, FastClockSwitchesTheBaseBeforeTheDivisor) {
    qv::SetClockAndPins(run(), qv::ChooseDclk(15000000));
    EXPECT_TRUE(WritesEqual({{0x8A, 0x86, 0x01, 0x00, 0x80, 0x06, 0x87}}, m().writes));
}

struct ProbeCase {
    const char* name;
    bool full_speed;  // the engine rejects 0x8A
    bool answers;     // the engine answers at all
    qv::ChipSpeed speed;
};

class ChipProbeTest : public ChannelTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ChipProbeTest, TheAnswerTo0x8ATellsTheChip) {
    const ProbeCase& c = GetParam();
    if (c.answers)
        AnswerLikeEngine(
            m(), [] { return std::uint8_t{0x08}; }, c.full_speed);
    EXPECT_EQ(qv::ProbeChipSpeed(run()).speed, c.speed);
    EXPECT_TRUE(WritesEqual({{0x8A, 0xAB, 0x87}}, m().writes));
    if (!c.answers) {
        EXPECT_GE(m().now_ms, qv::kTimeoutMs);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chips, ChipProbeTest,
    ::testing::Values(ProbeCase{"FullSpeed", true, true, qv::ChipSpeed::FullSpeed},
                      ProbeCase{"HighSpeed", false, true, qv::ChipSpeed::HighSpeed},
                      ProbeCase{"Silent", false, false, qv::ChipSpeed::Unknown}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

// ---- pin reads ----

struct PinCase {
    std::uint8_t level;
    bool conf_done;
    bool nstatus;
};

class PinLevelTest : public ChannelTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinLevelTest, BitsFourAndThreeAreConfDoneAndNStatus) {
    const PinCase c = GetParam();
    AnswerLikeEngine(m(), [c] { return c.level; });
    EXPECT_EQ(qv::ReadConfDone(run(), qv::DrivenPins::Unknown).confDone(), c.conf_done);
    EXPECT_EQ(qv::ReadNStatus(run(), qv::DrivenPins::Unknown).nStatus(), c.nstatus);
    EXPECT_TRUE(WritesEqual({kPinRead, kPinRead}, m().writes));
}

INSTANTIATE_TEST_SUITE_P(Levels, PinLevelTest,
                         ::testing::Values(PinCase{0x18, true, true}, PinCase{0x10, true, false},
                                           PinCase{0x08, false, true},
                                           PinCase{0xE7, false, false}));

TEST_F(ChannelTest, PinReadDiscardsStaleBytesAndWaitsForTheAnswer) {
    m().rx = {0x18, 0x18};  // left over from earlier commands
    Script({Quiet(), Quiet(), Quiet(), Arrive({0x0E})});
    const qv::PinRead read = qv::ReadConfDone(run(), qv::DrivenPins::Idle);
    EXPECT_TRUE(read.answered());
    EXPECT_EQ(read.level, 0x0E);
    EXPECT_TRUE(WritesEqual({kPinRead}, m().writes));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ChannelTest, PinReadGivesUpWhenTheEngineNeverAnswers) {
    const qv::PinRead read = qv::ReadPins(run(), qv::DrivenPins::Idle);
    EXPECT_EQ(read.result, qv::PinRead::Result::NoAnswer);
    EXPECT_EQ(read.level, 0);
    EXPECT_FALSE(read.confDone());
    EXPECT_FALSE(read.nStatus());
    EXPECT_GE(m().now_ms, qv::kTimeoutMs);
    // One query per modelled millisecond: the wait stopped at its limit.
    EXPECT_LE(m().queries, qv::kTimeoutMs + 2);
    EXPECT_TRUE(WritesEqual({kPinRead}, m().writes));
}

// Asked to stop before the data, a pin read waits no longer; during the data
// it waits for the answer, which alone can say whether the block before it
// configured the FPGA.
TEST_F(ChannelTest, PinReadStopsWaitingOnlyBeforeTheData) {
    run().stopRequested = true;
    EXPECT_EQ(qv::ReadPins(run(), qv::DrivenPins::Idle).result, qv::PinRead::Result::Stopped);
    EXPECT_LE(m().queries, 2);
    Script({Quiet(), Quiet(), Quiet(), Arrive({0x1E})});
    const qv::PinRead data = qv::ReadPins(run(), qv::DrivenPins::Data);
    EXPECT_TRUE(data.confDone());
}

TEST_F(ChannelTest, SynchronisationStopsOnRequest) {
    run().stopRequested = true;
    EXPECT_EQ(qv::SynchroniseMpsse(run()).result, qv::SyncResult::Stopped);
    EXPECT_LT(m().now_ms, 100);
}

TEST_F(ChannelTest, PinReadGivesUpWhenAQueryFailsWhileWaiting) {
    Script({Quiet(), Quiet(), Fail()});
    const qv::PinRead read = qv::ReadNStatus(run(), qv::DrivenPins::Data);
    EXPECT_EQ(read.result, qv::PinRead::Result::QueryFailed);
    EXPECT_EQ(m().queries, 3);
    EXPECT_EQ(errors, std::vector<std::string>{"FT_GetQueueStatus - General IO Error..."});
    ASSERT_TRUE(read.failure.has_value());
    EXPECT_EQ(read.failure->text, "FT_GetQueueStatus - General IO Error...");
}

TEST_F(ChannelTest, PinReadThatBringsNoByteFails) {
    Script({Quiet(), Arrive({0x1C})});
    m().read_status = qv::kStatusIoError;
    EXPECT_EQ(qv::ReadConfDone(run(), qv::DrivenPins::Data).result, qv::PinRead::Result::NoAnswer);
}

// An answer counts only when it shows the outputs at the levels driven:
// nCONFIG high, USER_RESET low and DCLK low always, DATA0 high at idle (after
// a 0x19 it holds the last bit clocked). 0xFF and 0xFA, which an engine out
// of step sends, never pass.
struct CheckCase {
    const char* name;
    qv::DrivenPins driven;
    Bytes answer;
    qv::PinRead::Result result;
};

class PinCheckTest : public ChannelTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(PinCheckTest, AnswerIsCheckedAgainstTheOutputsDriven) {
    const CheckCase& c = GetParam();
    Script({Quiet(), Arrive(c.answer)});
    const qv::PinRead read = qv::ReadPins(run(), c.driven);
    EXPECT_EQ(read.result, c.result) << Hex(c.answer);
    EXPECT_EQ(read.answered(), c.result == qv::PinRead::Result::Answered);
    if (!read.answered()) {
        EXPECT_FALSE(read.confDone());
        EXPECT_FALSE(read.nStatus());
    }
    EXPECT_TRUE(WritesEqual({kPinRead}, m().writes));
}

using R = qv::PinRead::Result;
using D = qv::DrivenPins;
INSTANTIATE_TEST_SUITE_P(
    Answers, PinCheckTest,
    ::testing::Values(CheckCase{"IdleConfDoneLow", D::Idle, {0x0E}, R::Answered},
                      CheckCase{"IdleConfDoneHigh", D::Idle, {0x1E}, R::Answered},
                      CheckCase{"IdleNStatusLow", D::Idle, {0x06}, R::Answered},
                      CheckCase{"IdleData0Low", D::Idle, {0x0C}, R::OutOfStep},
                      CheckCase{"IdleNConfigLow", D::Idle, {0x0A}, R::OutOfStep},
                      CheckCase{"IdleDclkHigh", D::Idle, {0x0F}, R::OutOfStep},
                      CheckCase{"IdleUserResetHigh", D::Idle, {0x8E}, R::OutOfStep},
                      CheckCase{"DataData0Low", D::Data, {0x0C}, R::Answered},
                      CheckCase{"DataData0High", D::Data, {0x1E}, R::Answered},
                      CheckCase{"DataUserResetHigh", D::Data, {0x8C}, R::OutOfStep},
                      CheckCase{"DataFF", D::Data, {0xFF}, R::OutOfStep},
                      CheckCase{"DataFA", D::Data, {0xFA}, R::OutOfStep},
                      CheckCase{"DataTwoBytes", D::Data, {0x0C, 0x0C}, R::OutOfStep},
                      CheckCase{"IdleTwoBytes", D::Idle, {0x0E, 0x0E}, R::OutOfStep},
                      // Before the pins are set up the outputs are not known: any one byte.
                      CheckCase{"UnknownFF", D::Unknown, {0xFF}, R::Answered},
                      CheckCase{"UnknownTwoBytes", D::Unknown, {0x18, 0x18}, R::OutOfStep}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST_F(ChannelTest, BytesWaitingDuringTheDataAreOutOfStep) {
    // Every answer the engine owed has been taken before a read during the
    // data: a byte still waiting was never asked for. Nothing is sent then.
    m().rx = {0x1C};
    EXPECT_EQ(qv::ReadPins(run(), qv::DrivenPins::Data).result, qv::PinRead::Result::OutOfStep);
    EXPECT_TRUE(m().writes.empty());
}

TEST_F(ChannelTest, NothingIsSentAfterAWriteThatFailedOrWasShort) {
    // A write cut short may leave the engine inside a command: anything sent
    // after it could be taken as that command's data.
    m().write_fault = [](const Bytes& b) -> std::optional<ScriptedModule::WriteFault> {
        if (b == kPinRead)
            return ScriptedModule::WriteFault{qv::kStatusOk, 1};
        return std::nullopt;
    };
    EXPECT_EQ(qv::ReadPins(run(), qv::DrivenPins::Idle).result, qv::PinRead::Result::WriteFailed);
    EXPECT_EQ(errors, std::vector<std::string>{
                          "the module stopped taking data: FT_Write returned after 1 of 2 bytes"});
    EXPECT_TRUE(run().channel.dropped());
    EXPECT_FALSE(qv::PulseUserReset(run()).ok());
    EXPECT_FALSE(qv::SendExtraClocks(run()).ok());
    EXPECT_FALSE(qv::PulseNConfig(run(), qv::kDefaultDclkHz).ok());
    EXPECT_EQ(m().writes.size(), 1u);
    EXPECT_EQ(m().writes_after_failure, 0);
    EXPECT_EQ(run().channel.staged(), 0u);
}

// ---- synchronisation ----
// Every script starts with the query that drains the receive queue.

TEST_F(ChannelTest, DelayedEchoLeftoversDoNotSpoilSecondPhase) {
    Script({Quiet(),                                          // drain
            Quiet(), Quiet(), Quiet(), Arrive({0xFA, 0xAA}),  // first echo after four 0xAA
            Arrive({0xFA, 0xAA, 0xFA, 0xAA}),                 // late answers to the others
            Arrive({0xFA, 0xAA, 0xFA, 0xAB})});
    EXPECT_EQ(qv::SynchroniseMpsse(run()).result, qv::SyncResult::Synchronised);
    EXPECT_TRUE(WritesEqual({kEcho, kEcho, kEcho, kEcho, kProbe}, m().writes));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ChannelTest, EngineThatNeverAnswersFailsAfterTheLimitWithoutProbe) {
    EXPECT_EQ(qv::SynchroniseMpsse(run()).result, qv::SyncResult::TimedOut);
    EXPECT_EQ(Count(kProbe), 0);
    // One 0xAA per pass, one modelled millisecond per pass, up to the limit.
    EXPECT_EQ(Count(kEcho), static_cast<int>(m().writes.size()));
    EXPECT_EQ(m().writes.size(), static_cast<std::size_t>(qv::kTimeoutMs));
    EXPECT_EQ(m().yields, static_cast<int>(qv::kTimeoutMs));  // yields only when nothing is queued
    EXPECT_TRUE(errors.empty());
}

TEST_F(ChannelTest, ReadEndingInFaDoesNotCountAsEcho) {
    Script({Quiet(), Arrive({0xFA}), Arrive({0xAA}), Arrive({0xFA, 0xAB})});
    EXPECT_EQ(qv::SynchroniseMpsse(run()).result, qv::SyncResult::Synchronised);
    // The read that ended in 0xFA made the next pass send another 0xAA.
    EXPECT_TRUE(WritesEqual({kEcho, kEcho, kProbe}, m().writes));
}

TEST_F(ChannelTest, EchoQueuedBeforeSynchronisationIsDrained) {
    m().rx = {0xFA, 0xAA};
    EXPECT_NE(qv::SynchroniseMpsse(run()).result, qv::SyncResult::Synchronised);
    EXPECT_EQ(Count(kProbe), 0);
}

TEST_F(ChannelTest, PairSplitOverTwoReadsInSecondPhaseIsNotRecognised) {
    Script({Quiet(), Arrive({0xFA, 0xAA}), Arrive({0xFA}), Arrive({0xAB})});
    const std::int64_t begin = m().now_ms;
    EXPECT_NE(qv::SynchroniseMpsse(run()).result, qv::SyncResult::Synchronised);
    EXPECT_TRUE(WritesEqual({kEcho, kProbe}, m().writes));  // the probe is sent once
    EXPECT_GE(m().now_ms - begin, qv::kTimeoutMs);
}

TEST_F(ChannelTest, PromptSynchronisationAsksForEachAnswerAndJoinsSplitPairs) {
    // Answers split across reads, as USB packets may split them: the prompt
    // style takes a pair whose halves arrive in two reads; the documented
    // style, which scans each read by itself, does not.
    const std::vector<QueueStep> split = {Quiet(), Arrive({0xFA}), Arrive({0xAA}),
                                          Arrive({0xFA, 0xAA, 0xFA}), Arrive({0xAB})};
    Script(split);
    EXPECT_EQ(qv::SynchroniseMpsse(run(), qv::SyncStyle::Prompt).result,
              qv::SyncResult::Synchronised);
    EXPECT_TRUE(WritesEqual({{0xAA, 0x87}, {0xAA, 0x87}, {0xAB, 0x87}}, m().writes));

    m().writes.clear();
    Script(split);
    EXPECT_EQ(qv::SynchroniseMpsse(run(), qv::SyncStyle::Documented).result,
              qv::SyncResult::TimedOut);
}

struct BoundaryCase {
    const char* name;
    std::vector<QueueStep> steps;
    bool result;
    bool probe_sent;
};

class SyncBoundaryTest : public ChannelTest, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(SyncBoundaryTest, AnswerInThePassThatSeesTheLimit) {
    const BoundaryCase& c = GetParam();
    Script(c.steps);
    EXPECT_EQ(qv::SynchroniseMpsse(run()).result == qv::SyncResult::Synchronised, c.result);
    EXPECT_EQ(Count(kProbe), c.probe_sent ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SyncBoundaryTest,
    ::testing::Values(
        // First phase: an echo in the pass that sees 1000 ms fails; 999 ms passes.
        BoundaryCase{
            "EchoAt999", {Quiet(), Arrive({0xFA, 0xAA}, 999), Arrive({0xFA, 0xAB})}, true, true},
        BoundaryCase{"EchoAt1000",
                     {Quiet(), Arrive({0xFA, 0xAA}, 1000), Arrive({0xFA, 0xAB})},
                     false,
                     false},
        // Second phase: a pair in the pass that sees 1000 ms still counts.
        BoundaryCase{
            "PairAt1000", {Quiet(), Arrive({0xFA, 0xAA}), Arrive({0xFA, 0xAB}, 1000)}, true, true},
        BoundaryCase{"PairAfterQuietLimit",
                     {Quiet(), Arrive({0xFA, 0xAA}), Quiet(1000), Arrive({0xFA, 0xAB})},
                     false,
                     true}),
    [](const ::testing::TestParamInfo<BoundaryCase>& info) { return info.param.name; });

struct QueryFailureCase {
    const char* name;
    std::vector<QueueStep> steps;
    std::size_t writes;
};

class SyncQueryFailureTest : public ChannelTest,
                             public ::testing::WithParamInterface<QueryFailureCase> {};

TEST_P(SyncQueryFailureTest, FailedQueryEndsTheSynchronisation) {
    const QueryFailureCase& c = GetParam();
    Script(c.steps);
    const qv::SyncOutcome sync = qv::SynchroniseMpsse(run());
    EXPECT_EQ(sync.result, qv::SyncResult::QueryFailed);
    EXPECT_EQ(m().writes.size(), c.writes) << DescribeWrites(m().writes);
    ASSERT_EQ(errors.size(), 1u);  // the failed query, reported once
    ASSERT_TRUE(sync.failure.has_value());
    EXPECT_EQ(sync.failure->text, errors[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SyncQueryFailureTest,
    ::testing::Values(
        QueryFailureCase{"FirstQuery", {Fail()}, 0},
        QueryFailureCase{"FirstPhase", {Quiet(), Quiet(), Fail()}, 2},
        // The echo is there, but the query of the same pass failed.
        QueryFailureCase{"FirstPhaseWithEcho", {Quiet(), {qv::kStatusIoError, {0xFA, 0xAA}, 1}}, 1},
        QueryFailureCase{"SecondPhase", {Quiet(), Arrive({0xFA, 0xAA}), Quiet(), Fail()}, 2}),
    [](const ::testing::TestParamInfo<QueryFailureCase>& info) { return info.param.name; });

TEST_F(ChannelTest, FailedOrShortWriteEndsTheSynchronisationAtOnce) {
    // The second 0xAA fails, in either style; then the 0xAB (prompt style) is
    // short. Nothing is written after it, and the time limit is not waited out.
    for (const qv::SyncStyle style : {qv::SyncStyle::Documented, qv::SyncStyle::Prompt}) {
        SetUp();  // a fresh run: the channel of one whose write failed sends nothing more
        int echoes = 0;
        m().write_status = [&echoes](const Bytes& b) {
            return b[0] == 0xAA && ++echoes == 2 ? qv::kStatusIoError : qv::kStatusOk;
        };
        EXPECT_EQ(qv::SynchroniseMpsse(run(), style).result, qv::SyncResult::WriteFailed);
        EXPECT_EQ(m().writes.size(), 1u);
        EXPECT_EQ(m().writes_after_failure, 0);
        EXPECT_LT(m().now_ms, 10);
    }
    SetUp();
    Script({Quiet(), Arrive({0xFA, 0xAA})});
    m().write_fault = [](const Bytes& b) -> std::optional<ScriptedModule::WriteFault> {
        if (b[0] == 0xAB)
            return ScriptedModule::WriteFault{qv::kStatusOk, 1};
        return std::nullopt;
    };
    EXPECT_EQ(qv::SynchroniseMpsse(run(), qv::SyncStyle::Prompt).result,
              qv::SyncResult::WriteFailed);
    EXPECT_EQ(m().writes_after_failure, 0);
    EXPECT_EQ(errors, std::vector<std::string>{
                          "the module stopped taking data: FT_Write returned after 1 of 2 bytes"});
}

TEST_F(ChannelTest, ChipProbeWhoseWriteFailsGivesUpAtOnce) {
    m().write_status = [](const Bytes&) { return qv::kStatusIoError; };
    const qv::SpeedProbe probe = qv::ProbeChipSpeed(run());
    EXPECT_EQ(probe.speed, qv::ChipSpeed::Unknown);
    ASSERT_TRUE(probe.failure.has_value());
    EXPECT_EQ(probe.failure->text, "FT_Write - General IO Error...");
    EXPECT_LT(m().now_ms, 10);
}

}  // namespace
}  // namespace qvtest
