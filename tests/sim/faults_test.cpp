// Each fault of a module behaves as described, and the counters count a run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "host.h"
#include "sim.h"

namespace qv::sim::test {
namespace {

constexpr char kName[] = "Quorvane Sim A";

class SimFault : public ::testing::Test {
  protected:
    Bench& install(const Faults& faults, std::uint64_t config_bits = 8 * 64,
                   Chip chip = Chip::FullSpeed) {
        BenchConfig cfg;
        cfg.modules.emplace_back();
        cfg.modules[0].faults = faults;
        cfg.modules[0].chip = chip;
        cfg.modules[0].fpga.clear();
        cfg.modules[0].config_bits = config_bits;
        ModuleConfig second;
        second.description = "Quorvane Sim B";
        second.serial = "QVSIM002";
        cfg.modules.push_back(second);
        const Expected<void> installed = sim_.Install(cfg);
        EXPECT_TRUE(installed) << installed.failure().text;
        bench_ = &sim_.bench();
        host_ = std::make_unique<Host>(sim_);
        return *bench_;
    }
    void open_mpsse() {
        ASSERT_EQ(host_->open(kName), kStatusOk);
        ASSERT_EQ(host_->enter_mpsse(), kStatusOk);
        ASSERT_EQ(host_->write({0x80, kIdle, kDirections}), kStatusOk);
    }
    DriverDword count() {
        DriverDword n = 0;
        EXPECT_EQ(sim_.ListDevices(&n, nullptr, kListNumberOnly), kStatusOk);
        return n;
    }
    void TearDown() override { host_.reset(); }

    SimulatedDriver sim_;
    Bench* bench_ = nullptr;
    std::unique_ptr<Host> host_;
};

TEST_F(SimFault, NoAnswerExecutesCommandsButNeverAnswers) {
    Faults f;
    f.no_answer = true;
    Bench& bench = install(f);
    open_mpsse();
    host_->clock_out({0x42});
    ASSERT_EQ(host_->write({0xAA, 0x81, 0x87}), kStatusOk);
    bench.advance_ns(10 * kLatencyTimerNs);
    EXPECT_TRUE(host_->await(1, 3).empty());
    EXPECT_EQ(bench.module(0).fpga().captured(), (Bytes{0x42}));
}

TEST_F(SimFault, EngineGoesSilentAfterTheGivenBytes) {
    Faults f;
    f.silent_after_bytes = 3 + 2 + 4;  // the idle pins, one pin read, then 4 more bytes
    Bench& bench = install(f);
    open_mpsse();
    EXPECT_NE(host_->read_pins(), 0x100u);  // still answering
    host_->clock_out({0x42});               // the 4 bytes that reach the count
    EXPECT_EQ(host_->read_pins(), 0x100u);  // silent from here on
    bench.advance_ns(10 * kLatencyTimerNs);
    EXPECT_TRUE(host_->await(1, 3).empty());
    EXPECT_EQ(bench.module(0).fpga().captured(), (Bytes{0x42}));  // commands still run
}

TEST_F(SimFault, ReplyLatencyDelaysEveryAnswer) {
    Faults f;
    f.reply_latency_us = 2500;
    Bench& bench = install(f);
    open_mpsse();
    ASSERT_EQ(host_->write({0x81, 0x87}), kStatusOk);
    const std::int64_t sent = bench.now_ns();
    const Bytes r = host_->await(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_GE(bench.now_ns() - sent, kFullSpeedReplyLatencyNs + 2500000);
}

TEST_F(SimFault, SplitRepliesArriveAFewBytesAtATime) {
    Faults f;
    f.split_replies = 1;
    Bench& bench = install(f);
    open_mpsse();
    ASSERT_EQ(host_->write({0xAA, 0xAB, 0x87}), kStatusOk);
    Bytes all;
    std::vector<std::size_t> pieces;
    for (int i = 0; i < 100000 && all.size() < 4; ++i) {
        const Bytes r = host_->await(1, 1);
        if (!r.empty())
            pieces.push_back(r.size());
        all.insert(all.end(), r.begin(), r.end());
    }
    EXPECT_EQ(all, (Bytes{0xFA, 0xAA, 0xFA, 0xAB}));
    EXPECT_EQ(pieces, (std::vector<std::size_t>{1, 1, 1, 1}));
    EXPECT_GT(bench.module(0).counters().calls.at("FT_Read"), 3u);
}

TEST_F(SimFault, QueueStatusFailsFromItsNthCall) {
    Faults f;
    f.queue_status_fails_from_call = 3;
    install(f);
    open_mpsse();
    DriverDword n = 77;
    EXPECT_EQ(sim_.GetQueueStatus(host_->handle(), &n), kStatusOk);
    EXPECT_EQ(sim_.GetQueueStatus(host_->handle(), &n), kStatusOk);
    EXPECT_EQ(sim_.GetQueueStatus(host_->handle(), &n), kStatusIoError);
    EXPECT_EQ(sim_.GetQueueStatus(host_->handle(), &n), kStatusIoError);
    // The other module is unaffected.
    Host other(sim_);
    ASSERT_EQ(other.open("Quorvane Sim B"), kStatusOk);
    EXPECT_EQ(sim_.GetQueueStatus(other.handle(), &n), kStatusOk);
}

TEST_F(SimFault, WriteFailsWithTheGivenStatusAndSendsNothing) {
    Faults f;
    f.write_fails_with_status = kStatusFailedToWrite;
    Bench& bench = install(f);
    ASSERT_EQ(host_->open(kName), kStatusOk);
    ASSERT_EQ(host_->enter_mpsse(), kStatusOk);
    std::uint8_t cmd[] = {0x80, kData0, kDirections, 0x81, 0x87};
    DriverDword written = 99;
    EXPECT_EQ(sim_.Write(host_->handle(), cmd, sizeof cmd, &written), kStatusFailedToWrite);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(bench.module(0).fpga().nstatus());  // nCONFIG never went low
    EXPECT_TRUE(bench.module(0).writes().empty());
    EXPECT_EQ(bench.module(0).counters().bytes_written, 0u);
}

TEST_F(SimFault, OpenFails) {
    Faults f;
    f.open_fails = true;
    Bench& bench = install(f);
    EXPECT_EQ(host_->open(kName), kStatusDeviceNotOpened);
    EXPECT_FALSE(bench.module(0).is_open());
    EXPECT_EQ(count(), 2u);  // still listed
}

TEST_F(SimFault, CountFailsButLookupsWork) {
    Faults f;
    f.count_fails = true;
    install(f);
    DriverDword n = 0;
    EXPECT_EQ(sim_.ListDevices(&n, nullptr, kListNumberOnly), kStatusIoError);
    char buf[64];
    EXPECT_EQ(sim_.ListDevices(nullptr, buf, kListByIndexDescription), kStatusOk);
    EXPECT_STREQ(buf, kName);
}

TEST_F(SimFault, LookupFailsForOneIndex) {
    Faults f;
    f.lookup_fails_for_index = 1;
    install(f);
    char buf[64] = "unchanged";
    EXPECT_EQ(
        sim_.ListDevices(reinterpret_cast<void*>(std::uintptr_t{1}), buf, kListByIndexDescription),
        kStatusDeviceNotFound);
    EXPECT_STREQ(buf, "unchanged");
    EXPECT_EQ(sim_.ListDevices(nullptr, buf, kListByIndexDescription), kStatusOk);
    EXPECT_EQ(count(), 2u);
}

struct StuckCase {
    Stuck stuck;
    unsigned after_pulse;     // CONF_DONE after the nCONFIG pulse
    unsigned after_all_data;  // CONF_DONE once every bit arrived
};

class ConfDoneStuck : public SimFault, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(ConfDoneStuck, PinKeepsItsLevel) {
    Faults f;
    f.conf_done_stuck = GetParam().stuck;
    Bench& bench = install(f, 8 * 4);
    open_mpsse();
    host_->pulse_nconfig();
    EXPECT_EQ(host_->read_pins() & kConfDone, GetParam().after_pulse);
    host_->clock_out({1, 2, 3, 4});
    EXPECT_EQ(host_->read_pins() & kConfDone, GetParam().after_all_data);
    EXPECT_EQ(bench.module(0).fpga().bits_received(), 32u);
}

INSTANTIATE_TEST_SUITE_P(Levels, ConfDoneStuck,
                         ::testing::Values(StuckCase{Stuck::None, 0, kConfDone},
                                           StuckCase{Stuck::Low, 0, 0},
                                           StuckCase{Stuck::High, kConfDone, kConfDone}));

TEST_F(SimFault, NStatusFallsAfterTheGivenByte) {
    Faults f;
    f.nstatus_falls_after_byte = 3;
    Bench& bench = install(f, 8 * 16);
    open_mpsse();
    host_->pulse_nconfig();
    host_->clock_out({1, 2});
    EXPECT_EQ(host_->read_pins() & kNStatus, kNStatus);
    host_->clock_out({3});
    EXPECT_EQ(host_->read_pins() & (kNStatus | kConfDone), 0u);
    host_->clock_out({4, 5, 6});  // ignored in the error state
    const Fpga& fpga = bench.module(0).fpga();
    EXPECT_EQ(fpga.captured(), (Bytes{1, 2, 3}));
    // A new nCONFIG pulse restarts configuration; the fault strikes again.
    host_->pulse_nconfig();
    EXPECT_EQ(host_->read_pins() & kNStatus, kNStatus);
    EXPECT_EQ(fpga.bits_received(), 0u);
}

TEST_F(SimFault, UnpluggedModuleFailsEveryLaterCallAndLeavesTheList) {
    Faults f;
    f.unplug_after_calls = 3;  // open, bit mode, one write
    Bench& bench = install(f);
    open_mpsse();
    EXPECT_TRUE(bench.module(0).plugged());
    EXPECT_EQ(count(), 2u);  // listing is no call on the module
    DriverDword n = 0;
    EXPECT_EQ(sim_.GetQueueStatus(host_->handle(), &n), kStatusIoError);
    EXPECT_FALSE(bench.module(0).plugged());
    EXPECT_EQ(host_->write({0x81, 0x87}), kStatusIoError);
    EXPECT_EQ(sim_.ResetDevice(host_->handle()), kStatusIoError);
    EXPECT_EQ(count(), 1u);
    char buf[64];
    ASSERT_EQ(sim_.ListDevices(nullptr, buf, kListByIndexDescription), kStatusOk);
    EXPECT_STREQ(buf, "Quorvane Sim B");
    Host again(sim_);
    EXPECT_EQ(again.open(kName), kStatusDeviceNotFound);
    // Closing releases the handle even so; after that it is simply not open.
    const DriverHandle h = host_->handle();
    EXPECT_EQ(host_->close(), kStatusIoError);
    EXPECT_EQ(sim_.ResetDevice(h), kStatusInvalidHandle);
}

TEST_F(SimFault, UnpluggedAfterBytesDeliversUpToTheCount) {
    Faults f;
    f.unplug_after_bytes = 3 + 6;  // the idle pins, then 6 of 8 bytes of the next write
    Bench& bench = install(f, 8 * 64);
    open_mpsse();
    std::uint8_t cmd[] = {0x19, 0x04, 0x00, 1, 2, 3, 4, 5};
    DriverDword written = 0;
    EXPECT_EQ(sim_.Write(host_->handle(), cmd, sizeof cmd, &written), kStatusIoError);
    EXPECT_EQ(written, 6u);
    EXPECT_FALSE(bench.module(0).plugged());
    EXPECT_EQ(bench.module(0).counters().bytes_written, 9u);
    // The data that reached the chip was clocked out: 3 of the command's 5 bytes.
    EXPECT_EQ(bench.module(0).fpga().bits_received(), 24u);
    DriverDword n = 0;
    EXPECT_EQ(sim_.GetQueueStatus(host_->handle(), &n), kStatusIoError);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(host_->close(), kStatusIoError);
}

TEST_F(SimFault, UnpluggedAfterBytesReachedExactlyByAWrite) {
    Faults f;
    f.unplug_after_bytes = 3 + 5;
    Bench& bench = install(f, 8 * 64);
    open_mpsse();
    // The write that reaches the count succeeds; the module is gone after it.
    EXPECT_EQ(host_->write({0x19, 0x01, 0x00, 0xA5, 0x5A}), kStatusOk);
    EXPECT_EQ(bench.module(0).fpga().captured(), (Bytes{0xA5, 0x5A}));
    EXPECT_FALSE(bench.module(0).plugged());
    DriverDword n = 0;
    EXPECT_EQ(sim_.GetQueueStatus(host_->handle(), &n), kStatusIoError);
    DriverDword written = 99;
    std::uint8_t more[] = {0x81};
    EXPECT_EQ(sim_.Write(host_->handle(), more, 1, &written), kStatusIoError);
}

TEST_F(SimFault, UnplugByHandLeavesTheList) {
    Bench& bench = install(Faults{});
    open_mpsse();
    bench.module(0).unplug();
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(host_->write({0x81}), kStatusIoError);
}

// ---- A stream that loses step, garbled answers, a late nSTATUS ------------------

// The second large write of a session loses bytes on its way to the engine
// (its first and the small writes do not count): the write still reports
// every byte, and the engine decodes what is left. Blocks of 0xFF data show
// it: without its 0x19 they are 512 bad commands, and a data command that
// lost a byte swallows the pin read after it.
struct LoseCase {
    Faults::Where at;
    std::uint32_t count;
    std::size_t reply;   // answer bytes to the damaged write
    std::uint64_t bits;  // bits it clocked into the FPGA
    int last_captured;   // the last byte the FPGA got, -1: none
};

class LoseBytes : public SimFault, public ::testing::WithParamInterface<LoseCase> {};

TEST_P(LoseBytes, TheStreamLosesStepWhileTheWriteReportsEveryByte) {
    const LoseCase& c = GetParam();
    Faults f;
    f.lose_bytes.write = 2;
    f.lose_bytes.at = c.at;
    f.lose_bytes.count = c.count;
    Bench& bench = install(f, 8 * 100000);
    open_mpsse();
    Bytes block{0x19, 0xFF, 0x01};
    block.insert(block.end(), 512, 0xFF);
    block.insert(block.end(), {0x81, 0x87});
    ASSERT_EQ(host_->write(block), kStatusOk);  // whole
    EXPECT_EQ(host_->await(1).size(), 1u);
    EXPECT_NE(host_->read_pins(), 0x100u);  // a small write
    const Module& m = bench.module(0);
    ASSERT_EQ(m.fpga().bits_received(), 4096u);

    DriverDword written = 0;
    ASSERT_EQ(
        sim_.Write(host_->handle(), block.data(), static_cast<DriverDword>(block.size()), &written),
        kStatusOk);
    EXPECT_EQ(written, block.size());
    bench.advance_ns(3 * kLatencyTimerNs);
    const Bytes reply = host_->await(c.reply + 1, 3);
    EXPECT_EQ(reply.size(), c.reply) << HexBytes(reply);
    if (reply.size() >= 2) {
        EXPECT_EQ(reply[0] << 8 | reply[1], 0xFAFF);
    }
    EXPECT_EQ(m.fpga().bits_received() - 4096u, c.bits);
    if (c.last_captured >= 0) {
        EXPECT_EQ(m.fpga().captured().back(), c.last_captured);
    }
    EXPECT_EQ(m.counters().bytes_written, 3u + block.size() + 2u + block.size());
}

INSTANTIATE_TEST_SUITE_P(Where, LoseBytes,
                         ::testing::Values(LoseCase{Faults::Where::Start, 3, 512 * 2 + 1, 0, -1},
                                           LoseCase{Faults::Where::Middle, 1, 0, 4096, 0x81},
                                           LoseCase{Faults::Where::End, 2, 0, 4096, 0xFF},
                                           // More than the write: all of it.
                                           LoseCase{Faults::Where::Middle, 100000, 0, 0, -1}));

// After the honest answers, each answer byte is replaced in turn; as many
// bytes come as the commands asked for. Counted from the module's open.
struct GarbageCase {
    std::int64_t after;
    Bytes bytes;     // empty: the default 0xFF 0xFA
    Bytes expected;  // 0x6E stands for the honest pin byte
};

class GarbageReplies : public SimFault, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(GarbageReplies, ReplaceEveryAnswerByteAfterTheHonestOnes) {
    const GarbageCase& c = GetParam();
    Faults f;
    f.garbage_replies.after = c.after;
    if (!c.bytes.empty())
        f.garbage_replies.bytes = c.bytes;
    install(f);
    for (int session = 0; session < 2; ++session) {
        open_mpsse();
        ASSERT_EQ(host_->write({0xAA, 0x81, 0xAB, 0x81, 0x87}), kStatusOk);
        EXPECT_EQ(host_->await(6), c.expected) << HexBytes(host_->await(6, 1));
        ASSERT_EQ(host_->close(), kStatusOk);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GarbageReplies,
    ::testing::Values(GarbageCase{0, {}, {0xFF, 0xFA, 0xFF, 0xFA, 0xFF, 0xFA}},
                      GarbageCase{2, {}, {0xFA, 0xAA, 0xFF, 0xFA, 0xFF, 0xFA}},
                      GarbageCase{3, {0x12}, {0xFA, 0xAA, 0x6E, 0x12, 0x12, 0x12}},
                      GarbageCase{6, {0x12}, {0xFA, 0xAA, 0x6E, 0xFA, 0xAB, 0x6E}}));

// nSTATUS rises that long after nCONFIG; until then the FPGA is in reset and
// the DCLK cycles are lost. A host that clocks a file of exactly the FPGA's
// size too early leaves it unconfigured; one that waits configures it.
struct DelayCase {
    std::uint32_t delay_us;
    std::int64_t wait_us;  // between the nCONFIG pulse and the data
    bool configured;
};

class NStatusDelay : public SimFault, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(NStatusDelay, ClocksBeforeNStatusRisesAreLost) {
    const DelayCase& c = GetParam();
    Faults f;
    f.nstatus_delay_us = c.delay_us;
    Bench& bench = install(f, 8 * 1024);
    const Module& m = bench.module(0);
    open_mpsse();
    host_->pulse_nconfig();
    if (c.wait_us > 0)
        bench.module(0).advance_ns(c.wait_us * 1000);
    const Bytes file = SyntheticBitstream(1024);
    host_->clock_out(file);
    bench.module(0).advance_ns(6000000);  // nSTATUS has risen by now in every case
    const unsigned pins = host_->read_pins();
    const Fpga& fpga = m.fpga();
    EXPECT_EQ(fpga.user_mode(), c.configured);
    EXPECT_EQ(fpga.conf_done(), c.configured);
    EXPECT_EQ(pins & (kNStatus | kConfDone), c.configured ? kNStatus | kConfDone : kNStatus);
    EXPECT_EQ(fpga.bits_received() + fpga.bits_ignored(), file.size() * 8);
    EXPECT_EQ(fpga.bits_ignored() == 0, c.configured);
    EXPECT_EQ(m.counters().bits_ignored, fpga.bits_ignored());
    EXPECT_EQ(m.last_run().bits_ignored, fpga.bits_ignored());
    EXPECT_EQ(m.last_run().user_mode, c.configured);
    if (c.configured) {
        EXPECT_EQ(fpga.captured(), file);
    }
}

INSTANTIATE_TEST_SUITE_P(Delays, NStatusDelay,
                         ::testing::Values(DelayCase{0, 0, true}, DelayCase{100, 0, false},
                                           DelayCase{100, 200, true}, DelayCase{5000, 0, false},
                                           DelayCase{5000, 4000, false},
                                           DelayCase{5000, 5100, true}));

TEST_F(SimFault, NStatusStaysLowForItsDelayAfterNConfigRises) {
    Faults f;
    f.nstatus_delay_us = 5000;
    Bench& bench = install(f);
    open_mpsse();
    host_->pulse_nconfig();
    EXPECT_EQ(host_->read_pins() & kNStatus, 0u);
    EXPECT_FALSE(bench.module(0).fpga().nstatus());
    bench.module(0).advance_ns(5000000);
    EXPECT_TRUE(bench.module(0).fpga().nstatus());
    EXPECT_EQ(host_->read_pins() & kNStatus, kNStatus);
}

// ---- Counters ------------------------------------------------------------------

TEST(SimCounters, CountCallsBytesAndRoundTrips) {
    SimulatedDriver sim(DefaultBench());
    Bench& bench = sim.bench();
    Host host(sim);
    ASSERT_EQ(host.open(kName), kStatusOk);
    ASSERT_EQ(host.enter_mpsse(), kStatusOk);
    bench.module(0).clear_trace();
    const std::int64_t start = bench.now_ns();

    EXPECT_NE(host.read_pins(), 0x100u);
    EXPECT_NE(host.read_pins(), 0x100u);
    ASSERT_EQ(host.write({0x80, kIdle, kDirections}), kStatusOk);  // no answer awaited

    const Counters c = bench.module(0).counters();
    EXPECT_EQ(c.calls.at("FT_Write"), 3u);
    EXPECT_EQ(c.calls.at("FT_Read"), 2u);
    EXPECT_GE(c.calls.at("FT_GetQueueStatus"), 2u);
    EXPECT_EQ(c.bytes_written, 7u);
    EXPECT_EQ(c.bytes_read, 2u);
    EXPECT_EQ(c.round_trips, 2u);
    EXPECT_EQ(c.modelled_ns, bench.now_ns() - start);
    EXPECT_GE(c.modelled_ns, 2 * kFullSpeedReplyLatencyNs);
    // Repeated empty polls are one trace event with a repeat count.
    std::uint64_t polls = 0;
    for (const auto& e : bench.module(0).trace())
        if (e.call == "FT_GetQueueStatus")
            polls += e.repeat;
    EXPECT_EQ(polls, c.calls.at("FT_GetQueueStatus"));
    EXPECT_LT(bench.module(0).trace().size(), 12u);
}

TEST(SimCounters, LastRunCoversOneOpenToItsClose) {
    BenchConfig cfg;
    cfg.modules.emplace_back();
    cfg.modules[0].chip = Chip::HighSpeed;
    SimulatedDriver sim(cfg);
    Bench& bench = sim.bench();
    const Module& m = bench.module(0);
    {
        // An earlier run that the figures must not include.
        Host host(sim);
        ASSERT_EQ(host.open(kName), kStatusOk);
        ASSERT_EQ(host.enter_mpsse(), kStatusOk);
        EXPECT_NE(host.read_pins(), 0x100u);
    }
    Host host(sim);
    ASSERT_EQ(host.open(kName), kStatusOk);
    const std::int64_t opened = m.now_ns() - kCallCostNs;
    ASSERT_EQ(host.enter_mpsse(), kStatusOk);
    ASSERT_EQ(host.write({0x8A, 0x80, kIdle, kDirections}), kStatusOk);
    host.clock_out(Bytes(100, 0x00));
    EXPECT_NE(host.read_pins(), 0x100u);
    const RunFigures open_run = m.last_run();
    EXPECT_EQ(open_run.modelled_ns, m.now_ns() - opened);  // so far, while open
    EXPECT_EQ(open_run.dclk_hz, 30000000u);
    ASSERT_EQ(host.close(), kStatusOk);
    const std::int64_t closed = m.now_ns();
    bench.advance_ns(50000000);  // after the close: not part of the run

    const RunFigures r = m.last_run();
    EXPECT_EQ(r.modelled_ns, closed - opened);
    EXPECT_EQ(r.bits_clocked, 800u);
    EXPECT_EQ(r.dclk_hz, 30000000u);
    EXPECT_EQ(r.round_trips, 1u);
    EXPECT_EQ(r.bytes_written, 4u + 103u + 2u);
    EXPECT_EQ(r.bytes_read, 1u);
    EXPECT_EQ(r.calls.at("FT_OpenEx"), 1u);
    EXPECT_EQ(r.calls.at("FT_SetBitMode"), 1u);
    EXPECT_EQ(r.calls.at("FT_Write"), 3u);
    EXPECT_EQ(r.calls.at("FT_Read"), 1u);
    EXPECT_EQ(r.calls.at("FT_Close"), 1u);
    EXPECT_GE(r.calls.at("FT_GetQueueStatus"), 1u);
    // The counters, never reset, hold both runs.
    EXPECT_EQ(m.counters().calls.at("FT_OpenEx"), 2u);
    EXPECT_EQ(m.counters().round_trips, 2u);
}

// Each module has its own clock: what one host does costs no time on another.
TEST(SimClocks, ModulesDrivenFromTwoThreadsKeepSeparateClocks) {
    BenchConfig cfg;
    for (const char* name : {"Quorvane Sim A", "Quorvane Sim B"}) {
        ModuleConfig m;
        m.description = name;
        m.channel = 0;  // each the MPSSE channel of a chip of its own
        m.fpga.clear();
        m.config_bits = 8 * 100000;
        cfg.modules.push_back(m);
    }
    SimulatedDriver sim(cfg);
    Bench& bench = sim.bench();
    // A: only cheap calls. B: clocks 4 KiB, then waits for the reply.
    std::thread a([&sim] {
        Host host(sim);
        if (host.open("Quorvane Sim A") != kStatusOk)
            return;
        DriverDword n = 0;
        for (int i = 0; i < 200; ++i) host.driver().GetQueueStatus(host.handle(), &n);
    });
    std::thread b([&sim] {
        Host host(sim);
        if (host.open("Quorvane Sim B") != kStatusOk || host.enter_mpsse() != kStatusOk)
            return;
        host.write({0x86, 0x00, 0x00, 0x80, kIdle, kDirections});
        host.clock_out(Bytes(4096, 0x55));
        host.write({0x81, 0x87});
        std::uint8_t pins = 0;
        DriverDword got = 0;
        host.driver().Read(host.handle(), &pins, 1, &got);
    });
    a.join();
    b.join();
    // Host objects closed their modules: one more call each.
    const std::int64_t a_ns = (1 + 200 + 1) * kCallCostNs;
    // B's setup write returns once its 6 bytes have crossed the link, after
    // three calls; the data command sets off once the first packet of the
    // next write is across and the engine has taken its 3 fixed bytes, and
    // clocks without a pause; the reply follows 0x81 0x87 after the latency;
    // the read waits for it, and the close costs one call.
    const std::int64_t sent = 3 * kCallCostNs + 6 * kFullSpeedWriteNsPerByte;
    const std::int64_t b_ns = sent + kCallCostNs + 64 * kFullSpeedWriteNsPerByte +
                              3 * kFullSpeedCommandNsPerByte + ClockingTimeNs(4096 * 8, 6000000) +
                              2 * kFullSpeedCommandNsPerByte + kFullSpeedReplyLatencyNs +
                              kCallCostNs;
    EXPECT_EQ(bench.module(0).now_ns(), a_ns);
    EXPECT_EQ(bench.module(1).now_ns(), b_ns);
    EXPECT_EQ(bench.now_ns(), std::max(a_ns, b_ns));

    // Waiting on the bench moves every clock to at least the latest one;
    // a module opened later starts no earlier than the bench.
    bench.advance_ns(1000);
    EXPECT_EQ(bench.module(0).now_ns(), b_ns + 1000);
    EXPECT_EQ(bench.module(1).now_ns(), b_ns + 1000);
    bench.module(0).advance_ns(7000);
    EXPECT_EQ(bench.now_ns(), b_ns + 8000);
    EXPECT_EQ(bench.module(1).now_ns(), b_ns + 1000);
}

TEST(SimThreads, ModulesServedFromSeveralThreadsKeepTheirOwnData) {
    BenchConfig cfg;
    for (const char* name : {"Quorvane Sim A", "Quorvane Sim B"}) {
        ModuleConfig m;
        m.description = name;
        m.channel = 0;  // each the MPSSE channel of a chip of its own
        m.fpga.clear();
        m.config_bits = 8 * 2048;
        cfg.modules.push_back(m);
    }
    SimulatedDriver sim(cfg);
    Bench& bench = sim.bench();
    auto run = [&sim](const std::string& name, std::uint32_t seed, unsigned* pins) {
        Host host(sim);
        if (host.open(name) != kStatusOk || host.enter_mpsse() != kStatusOk)
            return;
        host.write({0x80, kIdle, kDirections});
        host.pulse_nconfig();
        host.clock_out(SyntheticBitstream(2048, seed), 0x19, 128);
        *pins = host.read_pins();
    };
    unsigned pins_a = 0, pins_b = 0;
    std::thread a(run, "Quorvane Sim A", 11u, &pins_a);
    std::thread b(run, "Quorvane Sim B", 12u, &pins_b);
    for (int i = 0; i < 1000; ++i) (void)bench.now_ns();  // a reader on a third thread
    a.join();
    b.join();
    EXPECT_EQ(bench.module(0).fpga().captured(), SyntheticBitstream(2048, 11));
    EXPECT_EQ(bench.module(1).fpga().captured(), SyntheticBitstream(2048, 12));
    EXPECT_EQ(pins_a & (kConfDone | kNStatus), unsigned{kConfDone | kNStatus});
    EXPECT_EQ(pins_b & (kConfDone | kNStatus), unsigned{kConfDone | kNStatus});
}

TEST(SimPace, RealPaceKeepsModelledTimeBehindTheWallClock) {
    BenchConfig cfg = DefaultBench();
    cfg.pace = Pace::Real;
    SimulatedDriver sim(cfg);
    Bench& bench = sim.bench();
    Host host(sim);
    ASSERT_EQ(host.open(kName), kStatusOk);
    ASSERT_EQ(host.enter_mpsse(), kStatusOk);
    const auto wall_start = std::chrono::steady_clock::now();
    const std::int64_t model_start = bench.now_ns();
    // An answer without send-immediate takes the 16 ms latency timer.
    ASSERT_EQ(host.write({0xAA}), kStatusOk);
    EXPECT_EQ(host.await(2).size(), 2u);
    const auto wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - wall_start)
                             .count();
    const std::int64_t model_ns = bench.now_ns() - model_start;
    ASSERT_GE(model_ns, kLatencyTimerNs);
    // Pacing lets the host run at most its minimum sleep ahead.
    EXPECT_GE(wall_ns, model_ns - 2000000);
}

// Real pace keeps the driver library's timing: an answer without a
// send-immediate waits the latency timer the host set, and with the
// library's timing a close waits for its pending IN request (the longer, the
// longer the latency timer). Model pace keeps the chip's 16 ms and charges a
// close its call's cost alone.
TEST(SimPace, RealPaceKeepsTheLatencyTimerTheHostSetAndTheLibrarysClose) {
    struct Case {
        Pace pace;
        DriverByte latency_ms;
        std::int64_t answer_at_least_ns;
        std::int64_t answer_below_ns;  // model pace only
        std::int64_t close_at_least_ns;
    };
    const Case cases[] = {
        {Pace::Real, 2, 2000000, 0, CloseCostNs(2)},
        {Pace::Real, 40, 40000000, 0, CloseCostNs(40)},
        {Pace::Model, 2, kLatencyTimerNs, kLatencyTimerNs + 2000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.latency_ms)) + " ms, " +
                     (c.pace == Pace::Real ? "real pace" : "model pace"));
        BenchConfig cfg = DefaultBench();
        cfg.pace = c.pace;
        SimulatedDriver sim(cfg);
        sim.SetLibraryTiming(true);
        Module& m = sim.bench().module(0);
        Host host(sim);
        ASSERT_EQ(host.open(kName), kStatusOk);
        ASSERT_EQ(sim.SetLatencyTimer(host.handle(), c.latency_ms), kStatusOk);
        ASSERT_EQ(host.enter_mpsse(), kStatusOk);
        const std::int64_t asked = m.now_ns();
        ASSERT_EQ(host.write({0xAA}), kStatusOk);
        std::uint8_t answer[2] = {};
        DriverDword got = 0;
        ASSERT_EQ(sim.Read(host.handle(), answer, 2, &got), kStatusOk);  // waits for it
        EXPECT_EQ(got, 2u);
        const std::int64_t answered = m.now_ns() - asked;
        EXPECT_GE(answered, c.answer_at_least_ns);
        // Real pace follows the wall clock, which may run late on a busy
        // machine, never early: only model pace has an upper bound.
        if (c.pace == Pace::Model) {
            EXPECT_LT(answered, c.answer_below_ns);
        }
        const std::int64_t before_close = m.now_ns();
        ASSERT_EQ(host.close(), kStatusOk);
        const std::int64_t closing = m.now_ns() - before_close;
        EXPECT_GE(closing, c.close_at_least_ns);
        if (c.pace == Pace::Model) {
            EXPECT_EQ(closing, kCallCostNs);
        }
    }
    // Without the library's timing (the in-process default) a close in real
    // pace costs what a call costs, whatever the latency timer.
    BenchConfig cfg = DefaultBench();
    cfg.pace = Pace::Real;
    SimulatedDriver sim(cfg);
    Host host(sim);
    ASSERT_EQ(host.open(kName), kStatusOk);
    ASSERT_EQ(sim.SetLatencyTimer(host.handle(), 255), kStatusOk);
    const std::int64_t before_close = sim.bench().module(0).now_ns();
    ASSERT_EQ(host.close(), kStatusOk);
    EXPECT_LT(sim.bench().module(0).now_ns() - before_close, CloseCostNs(255));
}

// Real pace: FT_Write is a synchronous transfer on the wall clock, and the
// host's other threads are not held up behind it: an answer the write's
// first command asked for is read on another thread while the write is
// still inside the driver, clocking out its data.
TEST(SimPace, RealPaceAnswersAreReadWhileAWriteIsInsideTheDriver) {
    BenchConfig cfg;
    cfg.pace = Pace::Real;
    ModuleConfig m;
    m.description = kName;
    m.chip = Chip::HighSpeed;
    cfg.modules.push_back(m);
    SimulatedDriver sim(cfg);
    Host host(sim);
    ASSERT_EQ(host.open(kName), kStatusOk);
    ASSERT_EQ(host.enter_mpsse(), kStatusOk);
    // A pin read answered at once, then 48 KiB of data at 6 MHz: about 60 ms
    // until the write returns with the chip's 4 KiB left in its buffer.
    Bytes write = {0x81, 0x87, 0x19, 0xFF, 0xBF};
    write.resize(write.size() + 0xC000, 0x5A);
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        DriverDword written = 0;
        sim.Write(host.handle(), write.data(), static_cast<DriverDword>(write.size()), &written);
        returned = true;
    });
    DriverDword rx = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (rx == 0 && !returned && std::chrono::steady_clock::now() < give_up)
        ASSERT_EQ(sim.GetQueueStatus(host.handle(), &rx), kStatusOk);
    const bool before_the_write_returned = !returned;
    writer.join();
    EXPECT_EQ(rx, 1u);
    EXPECT_TRUE(before_the_write_returned) << "the answer waited for the write to return";
}

// Real pace: each module keeps up with the wall clock on its own, so two
// modules driven from two threads finish in about the time of one.
TEST(SimPace, RealPaceRunsModulesOnSeveralThreadsInParallel) {
    BenchConfig cfg;
    cfg.pace = Pace::Real;
    for (const char* name : {"Quorvane Sim A", "Quorvane Sim B"}) {
        ModuleConfig m;
        m.description = name;
        m.chip = Chip::HighSpeed;
        cfg.modules.push_back(m);
    }
    SimulatedDriver sim(cfg);
    Bench& bench = sim.bench();
    // Six times 65,536 data-less clock bytes at 6 MHz: about 524 ms each.
    Bytes work;
    for (int i = 0; i < 6; ++i) work.insert(work.end(), {0x8F, 0xFF, 0xFF});
    work.insert(work.end(), {0x81, 0x87});
    const std::int64_t run_ns = 6 * ClockingTimeNs(65536ull * 8, 6000000);
    std::int64_t modelled[2] = {0, 0};
    auto run = [&](const char* name, std::int64_t* spent) {
        Host host(sim);
        if (host.open(name) != kStatusOk || host.enter_mpsse() != kStatusOk)
            return;
        Module& m = *bench.find(name);
        const std::int64_t start = m.now_ns();
        host.write(work);
        std::uint8_t pins = 0;
        DriverDword got = 0;
        host.driver().Read(host.handle(), &pins, 1, &got);  // waits for the reply
        *spent = m.now_ns() - start;
    };
    const auto wall_start = std::chrono::steady_clock::now();
    std::thread a(run, "Quorvane Sim A", &modelled[0]);
    std::thread b(run, "Quorvane Sim B", &modelled[1]);
    a.join();
    b.join();
    const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - wall_start)
                             .count();
    for (std::int64_t spent : modelled) EXPECT_GE(spent, run_ns);
    // Each run took its modelled time in wall time; side by side, not one
    // after the other (that would take twice as long).
    EXPECT_GE(wall_ms, run_ns / 1000000 - 2);
    EXPECT_LT(wall_ms, run_ns * 3 / 2 / 1000000) << "runs did not overlap";
    EXPECT_GE(bench.now_ns(), run_ns);
}

// Host idle time: with it counting, a host that sleeps between two calls on a
// module lets that much modelled time pass on it; without it, only the calls
// cost time. The setting is the driver's.
class SimIdle : public ::testing::TestWithParam<bool> {};

TEST_P(SimIdle, SleepBetweenCallsCountsOnlyWhenSwitchedOn) {
    const bool counts = GetParam();
    SimulatedDriver sim(DefaultBench());
    sim.SetHostIdleAdvancesTime(counts);
    Bench& bench = sim.bench();
    Host host(sim);
    ASSERT_EQ(host.open(kName), kStatusOk);
    DriverDword n = 0;
    const auto wall_before = std::chrono::steady_clock::now();
    ASSERT_EQ(host.driver().GetQueueStatus(host.handle(), &n), kStatusOk);
    const std::int64_t before = bench.module(0).now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(host.driver().GetQueueStatus(host.handle(), &n), kStatusOk);
    const std::int64_t wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - wall_before)
                                     .count();
    const std::int64_t passed = bench.module(0).now_ns() - before;
    if (counts) {
        EXPECT_GE(passed, 5000000 + kCallCostNs);
        EXPECT_LE(passed, wall_ns + kCallCostNs);
    } else {
        EXPECT_EQ(passed, kCallCostNs);
    }
}

INSTANTIATE_TEST_SUITE_P(OnOff, SimIdle, ::testing::Bool());

// ---- an engine that stops taking data -----------------------------------------

// The idle pins (3 bytes) go in, then 4 bytes of the clock-out command's 8.
constexpr std::int64_t kStallAfter = 3 + 4;

TEST_F(SimFault, StalledWriteReturnsTheBytesTakenWithStatusOkAtItsLimit) {
    Faults f;
    f.stall_after_bytes = kStallAfter;
    Bench& bench = install(f);
    open_mpsse();
    ASSERT_EQ(sim_.SetTimeouts(host_->handle(), 300, 200), kStatusOk);
    std::uint8_t cmd[] = {0x19, 0x04, 0x00, 1, 2, 3, 4, 5};
    DriverDword written = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sim_.Write(host_->handle(), cmd, sizeof cmd, &written), kStatusOk);
    // It waited out its limit, as the driver library does.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(bench.module(0).counters().bytes_written, 7u);
    // Nothing more goes in; the module is still there.
    EXPECT_EQ(sim_.Write(host_->handle(), cmd, 1, &written), kStatusOk);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(bench.module(0).plugged());
}

TEST_F(SimFault, StalledWriteWithoutALimitWaitsUntilTheHandleIsClosed) {
    Faults f;
    f.stall_after_bytes = kStallAfter;
    Bench& bench = install(f);
    open_mpsse();
    std::uint8_t cmd[] = {0x19, 0x04, 0x00, 1, 2, 3, 4, 5};
    DriverDword written = 99;
    DriverStatus status = kStatusOk;
    std::atomic<bool> returned{false};
    const DriverHandle handle = host_->handle();
    std::thread writer([&] {
        status = sim_.Write(handle, cmd, sizeof cmd, &written);
        returned = true;
    });
    // The write has taken what it can and waits.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bench.module(0).counters().bytes_written < 7u &&
           std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
    EXPECT_FALSE(returned);
    EXPECT_EQ(sim_.Close(handle), kStatusOk);
    writer.join();
    EXPECT_EQ(status, kStatusIoError);
    EXPECT_EQ(written, 4u);
}

TEST_F(SimFault, LimitsAndLatencyTimerAreKeptPerOpenAndShownInTheSummary) {
    Faults f;
    install(f);
    ASSERT_EQ(host_->open(kName), kStatusOk);
    EXPECT_EQ(sim_.SetTimeouts(host_->handle(), 1500, 1200), kStatusOk);
    EXPECT_EQ(sim_.SetLatencyTimer(host_->handle(), 2), kStatusOk);
    EXPECT_EQ(sim_.SetLatencyTimer(host_->handle(), 1), kStatusInvalidParameter);
    EXPECT_EQ(sim_.SetTimeouts(nullptr, 1, 1), kStatusInvalidHandle);
    const std::string summary = sim_.SummaryJson();
    EXPECT_NE(summary.find(R"("timeouts":{"calls":1,"read_ms":1500,"write_ms":1200})"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find(R"("latency_timer":{"calls":2,"ms":2})"), std::string::npos) << summary;
    // A new open starts without limits and with the chip's 16 ms.
    ASSERT_EQ(host_->close(), kStatusOk);
    ASSERT_EQ(host_->open(kName), kStatusOk);
    const std::string reopened = sim_.SummaryJson();
    EXPECT_NE(reopened.find(R"("read_ms":0,"write_ms":0)"), std::string::npos) << reopened;
    EXPECT_NE(reopened.find(R"("ms":16)"), std::string::npos) << reopened;
}

TEST_F(SimFault, RefusedTimeoutsSetNothing) {
    Faults f;
    f.timeouts_refused = true;
    install(f);
    ASSERT_EQ(host_->open(kName), kStatusOk);
    EXPECT_EQ(sim_.SetTimeouts(host_->handle(), 1500, 1200), kStatusIoError);
    EXPECT_NE(sim_.SummaryJson().find(R"("read_ms":0,"write_ms":0)"), std::string::npos);
}

}  // namespace
}  // namespace qv::sim::test
