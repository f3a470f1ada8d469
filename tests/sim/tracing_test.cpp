// What the simulated module keeps: the trace and the captured bytes only while
// tracing is on, the trace within its bounds, and the running CRC-32 of the
// configuration bytes either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "host.h"
#include "sim.h"

namespace qv::sim::test {
namespace {

// CRC-32 bit by bit, straight from the polynomial: a check on the table-driven
// one that does not share its code.
std::uint32_t BitwiseCrc(const Bytes& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// One module with a small FPGA on a driver of its own, opened in MPSSE mode
// with its pins idle. Installed after the driver's tracing switch and bounds
// are set: the FPGA decides then whether it keeps its bytes.
struct OpenModule {
    explicit OpenModule(bool tracing, std::uint64_t config_bits = 8 * 4096,
                        TraceLimits limits = TraceLimits{}) {
        sim.SetTracing(tracing);
        sim.SetTraceLimits(limits);
        EXPECT_EQ(sim.Tracing(), tracing);
        ModuleConfig m;
        m.fpga.clear();
        m.config_bits = config_bits;
        BenchConfig cfg;
        cfg.modules.push_back(m);
        const Expected<void> installed = sim.Install(cfg);
        EXPECT_TRUE(installed) << installed.failure().text;
        bench = &sim.bench();
        host = std::make_unique<Host>(sim);
        EXPECT_EQ(host->open(m.description), kStatusOk);
        EXPECT_EQ(host->enter_mpsse(), kStatusOk);
        EXPECT_EQ(host->write({0x86, 0x00, 0x00, 0x80, kIdle, kDirections}), kStatusOk);
    }
    Module& module() { return bench->module(0); }
    const Fpga& fpga() { return bench->module(0).fpga(); }

    SimulatedDriver sim;
    Bench* bench = nullptr;
    std::unique_ptr<Host> host;
};

TEST(SimCrc32, MatchesTheStandardCheckValueAndCarriesAcrossPieces) {
    const std::string check = "123456789";
    const auto* p = reinterpret_cast<const std::uint8_t*>(check.data());
    EXPECT_EQ(Crc32(p, check.size()), 0xCBF43926u);
    EXPECT_EQ(Crc32Update(Crc32(p, 4), p + 4, 5), 0xCBF43926u);
    EXPECT_EQ(Crc32(p, 0), 0u);
    const Bytes body = SyntheticBitstream(10000, 3);
    EXPECT_EQ(Crc32(body.data(), body.size()), BitwiseCrc(body));
}

// Each way of clocking data into the FPGA: whole bytes either bit order, bit
// by bit on the rising edge, and bit commands that leave a partial byte.
struct Clocking {
    const char* name;
    Bytes command;  // after the nCONFIG pulse
};

class SimCapturedCrc : public ::testing::TestWithParam<Clocking> {};

TEST_P(SimCapturedCrc, IsTheCrcOfTheCapturedBytesWithTracingOnOrOff) {
    std::uint32_t crc_on = 0, crc_off = 1;
    std::uint64_t bits_on = 0, bits_off = 1;
    {
        OpenModule m(true);
        m.host->pulse_nconfig();
        ASSERT_EQ(m.host->write(GetParam().command), kStatusOk);
        const Bytes& captured = m.fpga().captured();
        ASSERT_FALSE(captured.empty());
        EXPECT_EQ(captured.size(), (m.fpga().bits_received() + 7) / 8);
        crc_on = m.fpga().captured_crc32();
        EXPECT_EQ(crc_on, BitwiseCrc(captured)) << HexBytes(captured);
        bits_on = m.fpga().bits_received();
    }
    {
        OpenModule m(false);
        m.host->pulse_nconfig();
        ASSERT_EQ(m.host->write(GetParam().command), kStatusOk);
        EXPECT_TRUE(m.fpga().captured().empty());
        crc_off = m.fpga().captured_crc32();
        bits_off = m.fpga().bits_received();
        // A new configuration starts afresh.
        m.host->pulse_nconfig();
        EXPECT_EQ(m.fpga().captured_crc32(), 0u);
        EXPECT_EQ(m.fpga().bits_received(), 0u);
    }
    EXPECT_EQ(crc_off, crc_on);
    EXPECT_EQ(bits_off, bits_on);
}

Bytes DataCommand(std::uint8_t opcode, const Bytes& data) {
    Bytes cmd(3 + data.size());
    cmd[0] = opcode;
    cmd[1] = static_cast<std::uint8_t>((data.size() - 1) & 0xFF);
    cmd[2] = static_cast<std::uint8_t>((data.size() - 1) >> 8);
    std::copy(data.begin(), data.end(), cmd.begin() + 3);
    return cmd;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SimCapturedCrc,
    ::testing::Values(Clocking{"BytesLsbFirst", DataCommand(0x19, SyntheticBitstream(3000, 5))},
                      Clocking{"BytesMsbFirst", DataCommand(0x11, SyntheticBitstream(700, 6))},
                      Clocking{"RisingEdgeBitByBit", DataCommand(0x18, SyntheticBitstream(300, 7))},
                      // 200 bytes, then 3 bits: the last byte is partial.
                      Clocking{"PartialLastByte",
                               [] {
                                   Bytes c = DataCommand(0x19, SyntheticBitstream(200, 8));
                                   c.insert(c.end(), {0x1B, 0x02, 0x05});
                                   return c;
                               }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimTracing, OffKeepsNoTraceNorBytesButEveryCountAndTheCrc) {
    OpenModule m(false, 8 * 4096);
    const Bytes file = SyntheticBitstream(4096, 9);
    m.host->pulse_nconfig();
    m.host->clock_out(file, 0x19, 512);
    ASSERT_EQ(m.host->write({0x84}), kStatusOk);  // valid but not modelled: an error
    EXPECT_EQ(m.host->read_pins() & (kConfDone | kNStatus), unsigned{kConfDone | kNStatus});

    EXPECT_TRUE(m.module().trace().empty());
    EXPECT_TRUE(m.module().writes().empty());
    EXPECT_TRUE(m.bench->trace().empty());
    EXPECT_TRUE(m.fpga().captured().empty());
    EXPECT_EQ(m.fpga().bits_received(), 4096u * 8);
    EXPECT_EQ(m.fpga().captured_crc32(), BitwiseCrc(file));
    ASSERT_EQ(m.module().errors().size(), 1u);
    EXPECT_NE(m.module().errors()[0].find("0x84"), std::string::npos);
    const Counters c = m.module().counters();
    EXPECT_EQ(c.calls.at("FT_Write"), 2u + 8u + 2u);  // setup, nCONFIG, blocks, 0x84, pin read
    EXPECT_EQ(c.bytes_written, 6u + 44u + 8u * (3u + 512u) + 1u + 2u);
    EXPECT_EQ(m.module().last_run().bytes_read, 1u);
    EXPECT_EQ(m.module().trace_dropped(), 0u);
}

// Tracing and its bounds are a driver's own: two drivers side by side, one
// tracing within a small bound and one not, keep what each was told.
TEST(SimTracing, EachDriverKeepsItsOwnSetting) {
    OpenModule traced(true, 8 * 4096, TraceLimits{50, std::size_t{1} << 20});
    OpenModule untraced(false);
    EXPECT_TRUE(traced.sim.Tracing());
    EXPECT_FALSE(untraced.sim.Tracing());
    EXPECT_EQ(traced.sim.CurrentTraceLimits().events, 50u);
    EXPECT_EQ(untraced.sim.CurrentTraceLimits().events, TraceLimits{}.events);
    for (OpenModule* m : {&traced, &untraced}) {
        m->host->pulse_nconfig();
        for (int i = 0; i < 100; ++i) m->host->clock_out({static_cast<std::uint8_t>(i)});
    }
    EXPECT_EQ(traced.fpga().captured().size(), 100u);
    EXPECT_LE(traced.module().trace().size(), 50u);
    EXPECT_GT(traced.module().trace_dropped(), 0u);
    EXPECT_TRUE(untraced.fpga().captured().empty());
    EXPECT_TRUE(untraced.module().trace().empty());
    EXPECT_EQ(untraced.fpga().captured_crc32(), traced.fpga().captured_crc32());
    EXPECT_NE(traced.sim.SummaryJson().find("\"tracing\":true"), std::string::npos);
    EXPECT_NE(untraced.sim.SummaryJson().find("\"tracing\":false"), std::string::npos);
}

TEST(SimTracing, BoundedByEventsTheOldestDroppedAndCounted) {
    OpenModule m(true, 8 * 4096, TraceLimits{100, std::size_t{1} << 20});
    // open, bit mode, one write: 3 events
    constexpr int kWrites = 1000;
    for (int i = 0; i < kWrites; ++i)
        ASSERT_EQ(m.host->write({0x80, static_cast<std::uint8_t>(i), kDirections}), kStatusOk);
    const std::vector<TraceEvent>& trace = m.module().trace();
    EXPECT_LE(trace.size(), 100u);
    EXPECT_GE(trace.size(), 100u - 100u / 8);
    EXPECT_EQ(m.module().trace_dropped() + trace.size(), 3u + kWrites);
    // The newest events are the ones kept, in order.
    EXPECT_EQ(trace.back().bytes,
              (Bytes{0x80, static_cast<std::uint8_t>(kWrites - 1), kDirections}));
    const std::uint8_t first = trace.front().bytes.at(1);
    for (std::size_t i = 0; i < trace.size(); ++i)
        ASSERT_EQ(trace[i].bytes.at(1), static_cast<std::uint8_t>(first + i)) << i;
    EXPECT_EQ(m.module().counters().calls.at("FT_Write"), 1u + kWrites);
    // Clearing the trace clears the count of dropped events too.
    m.module().clear_trace();
    EXPECT_EQ(m.module().trace_dropped(), 0u);
}

TEST(SimTracing, BoundedByBytes) {
    constexpr std::size_t kBound = 256 * 1024;
    OpenModule m(true, 8 * 1000000, TraceLimits{1000000, kBound});
    m.host->pulse_nconfig();
    const Bytes block = SyntheticBitstream(4096, 4);
    for (int i = 0; i < 200; ++i) m.host->clock_out(block, 0x19, 4096);  // 800 KiB
    std::size_t kept = 0;
    for (const TraceEvent& e : m.module().trace()) kept += e.bytes.size() + e.detail.size();
    EXPECT_LE(kept, kBound);
    EXPECT_GT(kept, kBound / 2);
    EXPECT_GT(m.module().trace_dropped(), 0u);
    EXPECT_EQ(m.module().trace().back().bytes.size(), 3u + block.size());
    // The FPGA's bytes are the configuration's, not the trace's: all of them.
    EXPECT_EQ(m.fpga().captured().size(), 200u * block.size());
}

}  // namespace
}  // namespace qv::sim::test
