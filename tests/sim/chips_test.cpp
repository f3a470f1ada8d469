// Chip kinds and channels: which channel a module is, and a channel without
// an MPSSE engine, which takes the MPSSE bit mode without changing anything,
// sends written bytes out of its serial transmitter and never answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host.h"
#include "sim.h"

namespace qv::sim::test {
namespace {

ModuleConfig OnChannel(Chip chip, const std::string& description, int channel = -1) {
    ModuleConfig m;
    m.description = description;
    m.chip = chip;
    m.channel = channel;
    m.fpga.clear();
    m.config_bits = 8 * 1024;
    return m;
}

TEST(SimChips, FactsOfEachKind) {
    struct Row {
        Chip chip;
        const char* name;
        bool high_speed;
        int channels;
        unsigned mpsse;
        std::uint32_t buffer;
        std::uint16_t packet;
    };
    for (const Row& r : {Row{Chip::FullSpeed, "2232D", false, 2, 0x1, 384, 64},
                         Row{Chip::HighSpeed, "2232H", true, 2, 0x3, 4096, 512},
                         Row{Chip::FourChannel, "4232H", true, 4, 0x3, 2048, 512},
                         Row{Chip::OneChannel, "232H", true, 1, 0x1, 1024, 512}}) {
        const ChipFacts& f = ChipFactsOf(r.chip);
        EXPECT_STREQ(f.name, r.name);
        EXPECT_EQ(f.high_speed, r.high_speed) << r.name;
        EXPECT_EQ(f.channels, r.channels) << r.name;
        EXPECT_EQ(f.mpsse_channels, r.mpsse) << r.name;
        EXPECT_EQ(f.buffer_bytes, r.buffer) << r.name;
        EXPECT_EQ(f.packet_bytes, r.packet) << r.name;
        Chip named = Chip::FullSpeed;
        EXPECT_TRUE(ChipFromName(r.name, &named));
        EXPECT_EQ(named, r.chip);
    }
    Chip c = Chip::OneChannel;
    EXPECT_TRUE(ChipFromName("full-speed", &c));
    EXPECT_EQ(c, Chip::FullSpeed);
    EXPECT_TRUE(ChipFromName("high-speed", &c));
    EXPECT_EQ(c, Chip::HighSpeed);
    EXPECT_FALSE(ChipFromName("2232d", &c));
    EXPECT_FALSE(ChipFromName("", &c));
}

struct ChannelCase {
    Chip chip;
    std::string description;
    int key;      // the "channel" key; -1: none
    int channel;  // the channel the module is
};

class SimChannelOf : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(SimChannelOf, FromTheKeyElseTheDescription) {
    const ChannelCase& c = GetParam();
    EXPECT_EQ(ChannelOf(OnChannel(c.chip, c.description, c.key)), c.channel);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimChannelOf,
    ::testing::Values(ChannelCase{Chip::FullSpeed, "Rack A", -1, 0},
                      ChannelCase{Chip::FullSpeed, "Rack B", -1, 1},
                      // A letter the chip has no channel for is part of the name.
                      ChannelCase{Chip::FullSpeed, "Rack C", -1, 0},
                      ChannelCase{Chip::FourChannel, "Quad D", -1, 3},
                      ChannelCase{Chip::FourChannel, "Quad E", -1, 0},
                      ChannelCase{Chip::OneChannel, "Probe B", -1, 0},
                      ChannelCase{Chip::HighSpeed, "RackB", -1, 0},
                      ChannelCase{Chip::HighSpeed, "B", -1, 0},
                      // The key wins over the description.
                      ChannelCase{Chip::HighSpeed, "Rack B", 0, 0},
                      ChannelCase{Chip::FourChannel, "Board", 2, 2}));

TEST(SimChannels, AChannelTheChipDoesNotHaveIsRefusedWhenTheBenchIsInstalled) {
    BenchConfig cfg;
    cfg.modules.push_back(OnChannel(Chip::OneChannel, "Probe", 1));
    SimulatedDriver sim;
    const Expected<void> installed = sim.Install(cfg);
    ASSERT_FALSE(installed) << "installed";
    EXPECT_EQ(installed.failure().kind, FailureKind::Input);
    EXPECT_EQ(installed.failure().text,
              "modules[0].channel: the 232H has no channel B (its channels: A)");
}

struct EngineCase {
    Chip chip;
    int channel;
    bool mpsse;
};

std::string Name(const ::testing::TestParamInfo<EngineCase>& info) {
    return std::string("chip") + ChipFactsOf(info.param.chip).name + "_" +
           static_cast<char>('A' + info.param.channel);
}

class SimChannelEngine : public ::testing::TestWithParam<EngineCase> {
  protected:
    void SetUp() override {
        BenchConfig cfg;
        cfg.modules.push_back(OnChannel(GetParam().chip, "Board", GetParam().channel));
        const Expected<void> installed = sim_.Install(cfg);
        ASSERT_TRUE(installed) << installed.failure().text;
        bench_ = &sim_.bench();
        host_ = std::make_unique<Host>(sim_);
        ASSERT_EQ(host_->open("Board"), kStatusOk);
    }
    void TearDown() override { host_.reset(); }

    SimulatedDriver sim_;
    Bench* bench_ = nullptr;
    std::unique_ptr<Host> host_;
};

// Channels with an engine answer; the others take the bit mode, count what
// they send, and leave the pins and the FPGA alone.
TEST_P(SimChannelEngine, OnlyAChannelWithAnEngineAnswers) {
    const bool mpsse = GetParam().mpsse;
    Module& m = bench_->module(0);
    EXPECT_EQ(m.channel(), GetParam().channel);
    EXPECT_EQ(m.has_mpsse(), mpsse);
    const std::uint8_t before = m.low_pins();
    ASSERT_EQ(host_->enter_mpsse(), kStatusOk);
    EXPECT_EQ(m.mpsse_mode(), mpsse);

    const Bytes stream{0x80, kData0, kDirections,        // nCONFIG low
                       0x19, 0x00,   0x00,        0xA5,  // one data byte
                       0xAA, 0x81,   0x87};
    ASSERT_EQ(host_->write(stream), kStatusOk);
    bench_->advance_ns(3 * kLatencyTimerNs);
    const Bytes answer = host_->await(3, 3);
    if (mpsse) {
        ASSERT_EQ(answer.size(), 3u) << HexBytes(answer);
        EXPECT_EQ(answer[0], 0xFA);
        EXPECT_EQ(m.counters().serial_tx_bytes, 0u);
        // nCONFIG low as driven, DATA0 at the last bit clocked (bit 7 of 0xA5).
        EXPECT_EQ(m.low_pins() & kDirections, unsigned{kData0});
    } else {
        EXPECT_TRUE(answer.empty()) << HexBytes(answer);
        EXPECT_EQ(m.counters().serial_tx_bytes, stream.size());
        EXPECT_EQ(m.last_run().serial_tx_bytes, stream.size());
        EXPECT_EQ(m.low_pins(), before);
        EXPECT_TRUE(m.fpga().nstatus());  // nCONFIG never went low
        EXPECT_EQ(m.fpga().bits_received(), 0u);
        EXPECT_EQ(m.counters().bits_clocked, 0u);
        EXPECT_NE(sim_.SummaryJson().find("\"mpsse\":false"), std::string::npos);
    }
    EXPECT_TRUE(m.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Channels, SimChannelEngine,
                         ::testing::Values(EngineCase{Chip::FullSpeed, 0, true},
                                           EngineCase{Chip::FullSpeed, 1, false},
                                           EngineCase{Chip::HighSpeed, 1, true},
                                           EngineCase{Chip::FourChannel, 1, true},
                                           EngineCase{Chip::FourChannel, 2, false},
                                           EngineCase{Chip::FourChannel, 3, false},
                                           EngineCase{Chip::OneChannel, 0, true}),
                         Name);

// The serial transmitter drains the buffer at the baud rate, ten bits a
// byte: a write of 1,000 bytes to a 2232D's channel B at the power-up 9600
// baud returns once all but its buffer's 384 bytes have gone out.
TEST(SimSerialChannel, DrainsAtTheBaudRate) {
    BenchConfig cfg;
    cfg.modules.push_back(OnChannel(Chip::FullSpeed, "Rack B"));
    SimulatedDriver sim(cfg);
    Bench& bench = sim.bench();
    Host host(sim);
    ASSERT_EQ(host.open("Rack B"), kStatusOk);
    ASSERT_EQ(host.enter_mpsse(), kStatusOk);
    const std::int64_t t0 = bench.module(0).now_ns();
    ASSERT_EQ(host.write(Bytes(1000, 0x55)), kStatusOk);
    // Sending starts once the first 64-byte packet is in; the last packet
    // (40 bytes) fits once byte 1000 - 384 - 1 has started out.
    const std::int64_t first = t0 + kCallCostNs + 64 * kFullSpeedWriteNsPerByte;
    const std::int64_t fits = first + ClockingTimeNs(10 * (1000 - 384 - 1), kPowerUpBaudRate);
    // (Each packet's bytes are timed from their own start: a few ns of rounding.)
    EXPECT_NEAR(static_cast<double>(bench.module(0).now_ns()),
                static_cast<double>(fits + 40 * kFullSpeedWriteNsPerByte), 20.0);

    // A faster baud rate drains it faster.
    ASSERT_EQ(host.driver().SetBaudRate(host.handle(), 3000000), kStatusOk);
    bench.advance_ns(1000000000);
    const std::int64_t t1 = bench.module(0).now_ns();
    ASSERT_EQ(host.write(Bytes(1000, 0x55)), kStatusOk);
    EXPECT_LT(bench.module(0).now_ns() - t1, 5000000);
    EXPECT_EQ(bench.module(0).counters().serial_tx_bytes, 2000u);
}

}  // namespace
}  // namespace qv::sim::test
