// The command channel against a scripted module: command sequences, pin
// reads and the two-phase synchronisation, with exact control over when the
// engine's answers arrive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device.h"
#include "device_list.h"
#include "mpsse.h"
#include "reporter.h"
#include "scripted_driver.h"

namespace qvtest {
namespace {

const Bytes kEcho = {0xAA};
const Bytes kProbe = {0xAB};
const Bytes kPinRead = {0x81, 0x87};

QueueStep Quiet(std::int64_t advance_ms = 1) { return {qv::kStatusOk, {}, advance_ms}; }
QueueStep Arrive(Bytes bytes, std::int64_t advance_ms = 1) {
    return {qv::kStatusOk, std::move(bytes), advance_ms};
}
QueueStep Fail(qv::DriverStatus status = qv::kStatusIoError) { return {status, {}, 1}; }

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallScripted();
        qv::SetErrorReporter([this](const std::string& m) { errors.push_back(m); });
        ASSERT_TRUE(qv::OpenDeviceByName(m().description));
        m().writes.clear();
        m().calls.clear();
        m().queries = 0;
        m().now_ms = 0;
    }
    void TearDown() override {
        qv::CloseDeviceIfOpen();
        qv::DeviceHandle = nullptr;
        qv::CommandLength = 0;
        UninstallScripted();
        qv::SetErrorReporter({});
    }
    static ScriptedModule& m() { return Scripted(); }
    void Script(std::vector<QueueStep> steps) { m().script.assign(steps.begin(), steps.end()); }
    int Count(const Bytes& w) const {
        int n = 0;
        for (const Bytes& b : m().writes) n += b == w;
        return n;
    }
    std::vector<std::string> errors;
};

// ---- command sequences ----

TEST_F(ChannelTest, FixedSequencesAreSentAsOneWriteEach) {
    AnswerLikeEngine(m(), [] { return std::uint8_t{0x08}; });  // CONF_DONE low
    qv::SetClockAndPins();
    EXPECT_TRUE(qv::StartConfiguration());
    qv::PulseUserReset();
    qv::SendExtraClocks();
    EXPECT_TRUE(WritesEqual({{0x86, 0x00, 0x00, 0x80, 0x06, 0x87},
                             {0x80, 0x06, 0x87, 0x80, 0x02, 0x87, 0x80, 0x06, 0x87},
                             kPinRead,
                             {0x80, 0x06, 0x87, 0x80, 0x86, 0x87, 0x80, 0x06, 0x87},
                             {0x19, 0x01, 0x00, 0x06, 0x06}},
                            m().writes));
    EXPECT_EQ(qv::CommandLength, 0u);
}

TEST_F(ChannelTest, StartConfigurationFailsWhileConfDoneStaysHigh) {
    AnswerLikeEngine(m(), [] { return std::uint8_t{0x18}; });
    EXPECT_FALSE(qv::StartConfiguration());
    EXPECT_TRUE(qv::LastPinReadOk);
}

struct ChunkCase {
    std::uint32_t n;
    Bytes header;
};

class ClockOutChunkTest : public ChannelTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ClockOutChunkTest, HeaderCarriesLengthMinusOneThenTheData) {
    const ChunkCase& c = GetParam();
    for (std::uint32_t i = 0; i < qv::kChunkSize; ++i) qv::ChunkBuffer[i] = static_cast<std::uint8_t>(i * 7 + 1);
    qv::ClockOutChunk(c.n);
    Bytes expected = c.header;
    expected.insert(expected.end(), qv::ChunkBuffer, qv::ChunkBuffer + c.n);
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
    qv::ClockOutChunk(0);
    qv::ClockOutChunk(qv::kChunkSize + 1);
    EXPECT_TRUE(m().writes.empty());
    EXPECT_EQ(qv::CommandLength, 0u);
}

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
    EXPECT_EQ(qv::ReadConfDone(), c.conf_done);
    EXPECT_EQ(qv::ReadNStatus(), c.nstatus);
    EXPECT_TRUE(WritesEqual({kPinRead, kPinRead}, m().writes));
}

INSTANTIATE_TEST_SUITE_P(Levels, PinLevelTest,
                         ::testing::Values(PinCase{0x18, true, true}, PinCase{0x10, true, false},
                                           PinCase{0x08, false, true}, PinCase{0xE7, false, false}));

TEST_F(ChannelTest, PinReadDiscardsStaleBytesAndWaitsForTheAnswer) {
    m().rx = {0x18, 0x18};  // left over from earlier commands
    Script({Quiet(), Quiet(), Quiet(), Arrive({0x08})});
    EXPECT_FALSE(qv::ReadConfDone());
    EXPECT_TRUE(qv::LastPinReadOk);
    EXPECT_TRUE(WritesEqual({kPinRead}, m().writes));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ChannelTest, PinReadGivesUpWhenTheEngineNeverAnswers) {
    std::uint8_t level = 0xFF;
    EXPECT_FALSE(qv::ReadPins(level));
    EXPECT_EQ(level, 0);
    EXPECT_FALSE(qv::LastPinReadOk);
    EXPECT_GE(m().now_ms, qv::kTimeoutMs);
    // One query per modelled millisecond: the wait stopped at its limit.
    EXPECT_LE(m().queries, qv::kTimeoutMs + 2);
    EXPECT_TRUE(WritesEqual({kPinRead}, m().writes));
}

TEST_F(ChannelTest, PinReadGivesUpWhenAQueryFailsWhileWaiting) {
    Script({Quiet(), Quiet(), Fail()});
    EXPECT_FALSE(qv::ReadNStatus());
    EXPECT_FALSE(qv::LastPinReadOk);
    EXPECT_EQ(m().queries, 3);
    EXPECT_EQ(errors, std::vector<std::string>{"FT_GetQueueStatus - General IO Error..."});
}

TEST_F(ChannelTest, PinReadThatBringsNoByteFails) {
    Script({Quiet(), Arrive({0x18})});
    m().read_status = qv::kStatusIoError;
    EXPECT_FALSE(qv::ReadConfDone());
    EXPECT_FALSE(qv::LastPinReadOk);
}

// ---- synchronisation ----
// Every script starts with the query that drains the receive queue.

TEST_F(ChannelTest, DelayedEchoLeftoversDoNotSpoilSecondPhase) {
    Script({Quiet(),                                        // drain
            Quiet(), Quiet(), Quiet(), Arrive({0xFA, 0xAA}),  // first echo after four 0xAA
            Arrive({0xFA, 0xAA, 0xFA, 0xAA}),               // late answers to the others
            Arrive({0xFA, 0xAA, 0xFA, 0xAB})});
    EXPECT_TRUE(qv::SynchroniseMpsse());
    EXPECT_TRUE(WritesEqual({kEcho, kEcho, kEcho, kEcho, kProbe}, m().writes));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ChannelTest, EngineThatNeverAnswersFailsAfterTheLimitWithoutProbe) {
    EXPECT_FALSE(qv::SynchroniseMpsse());
    EXPECT_EQ(Count(kProbe), 0);
    // One 0xAA per pass, one modelled millisecond per pass, up to the limit.
    EXPECT_EQ(Count(kEcho), static_cast<int>(m().writes.size()));
    EXPECT_EQ(m().writes.size(), static_cast<std::size_t>(qv::kTimeoutMs));
    EXPECT_EQ(m().yields, static_cast<int>(qv::kTimeoutMs));  // yields only when nothing is queued
    EXPECT_TRUE(errors.empty());
}

TEST_F(ChannelTest, ReadEndingInFaDoesNotCountAsEcho) {
    Script({Quiet(), Arrive({0xFA}), Arrive({0xAA}), Arrive({0xFA, 0xAB})});
    EXPECT_TRUE(qv::SynchroniseMpsse());
    // The read that ended in 0xFA made the next pass send another 0xAA.
    EXPECT_TRUE(WritesEqual({kEcho, kEcho, kProbe}, m().writes));
}

TEST_F(ChannelTest, EchoQueuedBeforeSynchronisationIsDrained) {
    m().rx = {0xFA, 0xAA};
    EXPECT_FALSE(qv::SynchroniseMpsse());
    EXPECT_EQ(Count(kProbe), 0);
}

TEST_F(ChannelTest, PairSplitOverTwoReadsInSecondPhaseIsNotRecognised) {
    Script({Quiet(), Arrive({0xFA, 0xAA}), Arrive({0xFA}), Arrive({0xAB})});
    const std::int64_t begin = m().now_ms;
    EXPECT_FALSE(qv::SynchroniseMpsse());
    EXPECT_TRUE(WritesEqual({kEcho, kProbe}, m().writes));  // the probe is sent once
    EXPECT_GE(m().now_ms - begin, qv::kTimeoutMs);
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
    EXPECT_EQ(qv::SynchroniseMpsse(), c.result);
    EXPECT_EQ(Count(kProbe), c.probe_sent ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SyncBoundaryTest,
    ::testing::Values(
        // First phase: an echo in the pass that sees 1000 ms fails; 999 ms passes.
        BoundaryCase{"EchoAt999", {Quiet(), Arrive({0xFA, 0xAA}, 999), Arrive({0xFA, 0xAB})}, true, true},
        BoundaryCase{"EchoAt1000", {Quiet(), Arrive({0xFA, 0xAA}, 1000), Arrive({0xFA, 0xAB})}, false, false},
        // Second phase: a pair in the pass that sees 1000 ms still counts.
        BoundaryCase{"PairAt1000", {Quiet(), Arrive({0xFA, 0xAA}), Arrive({0xFA, 0xAB}, 1000)}, true, true},
        BoundaryCase{"PairAfterQuietLimit",
                     {Quiet(), Arrive({0xFA, 0xAA}), Quiet(1000), Arrive({0xFA, 0xAB})}, false, true}),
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
    EXPECT_FALSE(qv::SynchroniseMpsse());
    EXPECT_EQ(m().writes.size(), c.writes) << DescribeWrites(m().writes);
    EXPECT_EQ(errors.size(), 1u);  // the failed query, reported once
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SyncQueryFailureTest,
    ::testing::Values(QueryFailureCase{"FirstQuery", {Fail()}, 0},
                      QueryFailureCase{"FirstPhase", {Quiet(), Quiet(), Fail()}, 2},
                      // The echo is there, but the query of the same pass failed.
                      QueryFailureCase{"FirstPhaseWithEcho",
                                       {Quiet(), {qv::kStatusIoError, {0xFA, 0xAA}, 1}}, 1},
                      QueryFailureCase{"SecondPhase", {Quiet(), Arrive({0xFA, 0xAA}), Quiet(), Fail()}, 2}),
    [](const ::testing::TestParamInfo<QueryFailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qvtest
