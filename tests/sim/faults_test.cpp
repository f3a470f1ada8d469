// Each fault of a module behaves as described, and the counters count a run.
#include <gtest/gtest.h>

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
        bench_ = &InstallBench(cfg);
        host_ = std::make_unique<Host>(t_);
        return *bench_;
    }
    void open_mpsse() {
        ASSERT_EQ(host_->open(kName), kStatusOk);
        ASSERT_EQ(host_->enter_mpsse(), kStatusOk);
        ASSERT_EQ(host_->write({0x80, kIdle, kDirections}), kStatusOk);
    }
    DriverDword count() {
        DriverDword n = 0;
        EXPECT_EQ(t_.FT_ListDevices(&n, nullptr, kListNumberOnly), kStatusOk);
        return n;
    }
    void TearDown() override { host_.reset(); }

    DriverTable t_ = DriverEntryPoints();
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
        if (!r.empty()) pieces.push_back(r.size());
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
    EXPECT_EQ(t_.FT_GetQueueStatus(host_->handle(), &n), kStatusOk);
    EXPECT_EQ(t_.FT_GetQueueStatus(host_->handle(), &n), kStatusOk);
    EXPECT_EQ(t_.FT_GetQueueStatus(host_->handle(), &n), kStatusIoError);
    EXPECT_EQ(t_.FT_GetQueueStatus(host_->handle(), &n), kStatusIoError);
    // The other module is unaffected.
    Host other(t_);
    ASSERT_EQ(other.open("Quorvane Sim B"), kStatusOk);
    EXPECT_EQ(t_.FT_GetQueueStatus(other.handle(), &n), kStatusOk);
}

TEST_F(SimFault, WriteFailsWithTheGivenStatusAndSendsNothing) {
    Faults f;
    f.write_fails_with_status = kStatusFailedToWrite;
    Bench& bench = install(f);
    ASSERT_EQ(host_->open(kName), kStatusOk);
    ASSERT_EQ(host_->enter_mpsse(), kStatusOk);
    std::uint8_t cmd[] = {0x80, kData0, kDirections, 0x81, 0x87};
    DriverDword written = 99;
    EXPECT_EQ(t_.FT_Write(host_->handle(), cmd, sizeof cmd, &written), kStatusFailedToWrite);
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
    EXPECT_EQ(t_.FT_ListDevices(&n, nullptr, kListNumberOnly), kStatusIoError);
    char buf[64];
    EXPECT_EQ(t_.FT_ListDevices(nullptr, buf, kListByIndexDescription), kStatusOk);
    EXPECT_STREQ(buf, kName);
}

TEST_F(SimFault, LookupFailsForOneIndex) {
    Faults f;
    f.lookup_fails_for_index = 1;
    install(f);
    char buf[64] = "unchanged";
    EXPECT_EQ(t_.FT_ListDevices(reinterpret_cast<void*>(std::uintptr_t{1}), buf,
                                kListByIndexDescription),
              kStatusDeviceNotFound);
    EXPECT_STREQ(buf, "unchanged");
    EXPECT_EQ(t_.FT_ListDevices(nullptr, buf, kListByIndexDescription), kStatusOk);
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
    EXPECT_EQ(t_.FT_GetQueueStatus(host_->handle(), &n), kStatusIoError);
    EXPECT_FALSE(bench.module(0).plugged());
    EXPECT_EQ(host_->write({0x81, 0x87}), kStatusIoError);
    EXPECT_EQ(t_.FT_ResetDevice(host_->handle()), kStatusIoError);
    EXPECT_EQ(count(), 1u);
    char buf[64];
    ASSERT_EQ(t_.FT_ListDevices(nullptr, buf, kListByIndexDescription), kStatusOk);
    EXPECT_STREQ(buf, "Quorvane Sim B");
    Host again(t_);
    EXPECT_EQ(again.open(kName), kStatusDeviceNotFound);
    // Closing releases the handle even so; after that it is simply not open.
    const DriverHandle h = host_->handle();
    EXPECT_EQ(host_->close(), kStatusIoError);
    EXPECT_EQ(t_.FT_ResetDevice(h), kStatusInvalidHandle);
}

TEST_F(SimFault, UnplugByHandLeavesTheList) {
    Bench& bench = install(Faults{});
    open_mpsse();
    bench.module(0).unplug();
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(host_->write({0x81}), kStatusIoError);
}

// ---- Counters ------------------------------------------------------------------

TEST(SimCounters, CountCallsBytesAndRoundTrips) {
    Bench& bench = InstallBench(DefaultBench());
    Host host(DriverEntryPoints());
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
        if (e.call == "FT_GetQueueStatus") polls += e.repeat;
    EXPECT_EQ(polls, c.calls.at("FT_GetQueueStatus"));
    EXPECT_LT(bench.module(0).trace().size(), 12u);
}

TEST(SimThreads, ModulesServedFromSeveralThreadsKeepTheirOwnData) {
    BenchConfig cfg;
    for (const char* name : {"Quorvane Sim A", "Quorvane Sim B"}) {
        ModuleConfig m;
        m.description = name;
        m.fpga.clear();
        m.config_bits = 8 * 2048;
        cfg.modules.push_back(m);
    }
    Bench& bench = InstallBench(cfg);
    auto run = [](const std::string& name, std::uint32_t seed, unsigned* pins) {
        Host host(DriverEntryPoints());
        if (host.open(name) != kStatusOk || host.enter_mpsse() != kStatusOk) return;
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
    Bench& bench = InstallBench(cfg);
    Host host(DriverEntryPoints());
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

}  // namespace
}  // namespace qv::sim::test
