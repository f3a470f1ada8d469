// The USB-level face of the simulated module: a device of each chip kind
// with its descriptors, bulk OUT transfers that the chip takes in whole
// packets as its buffer drains and that end at their time limit with the
// bytes taken, a channel without an engine, and bytes lost on their way to
// the engine.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"
#include "sim_usb_face.h"
#include "transport.h"
#include "usb_driver.h"

namespace qv::usb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::sim::Chip;
using qv::sim::ModuleConfig;

constexpr std::uint8_t kIdle = 0x06;        // DATA0 and nCONFIG high
constexpr std::uint8_t kDirections = 0x87;  // DCLK, DATA0, nCONFIG, USER_RESET out

ModuleConfig Module(const std::string& description, Chip chip) {
    ModuleConfig m;
    m.description = description;
    m.serial = "QVF1";
    m.chip = chip;
    m.fpga.clear();
    m.config_bits = 8 * 100000;
    return m;
}

class Face : public ::testing::Test {
  protected:
    qv::sim::Bench& Start(std::vector<ModuleConfig> modules) {
        qv::sim::BenchConfig config;
        config.modules = std::move(modules);
        sim_ = std::make_shared<qv::sim::SimulatedDriver>(config);
        const Expected<void> usable = sim_->BenchProblem();
        EXPECT_TRUE(usable) << usable.failure().text;
        face_ = std::make_shared<SimUsbFace>(sim_, DevicesFromBench(sim_->bench()));
        usb_ = std::make_shared<qv::usb::UsbDriver>(face_);
        return sim_->bench();
    }
    std::vector<DeviceInfo> Devices() {
        std::vector<DeviceInfo> found;
        EXPECT_EQ(face_->Enumerate([](std::uint16_t, std::uint16_t) { return true; }, &found),
                  UsbResult::Ok);
        return found;
    }
    // The device's channel claimed and in MPSSE mode (as far as it has one).
    std::unique_ptr<Connection> Claim(int interface) {
        const std::vector<DeviceInfo> found = Devices();
        std::unique_ptr<Connection> c;
        if (found.empty() || face_->Open(found[0], &c) != UsbResult::Ok) {
            ADD_FAILURE() << "cannot open the device";
            return nullptr;
        }
        EXPECT_EQ(c->ClaimInterface(interface), UsbResult::Ok);
        const ControlRequest mpsse = BitModeRequest(interface, 0, 0x02);
        EXPECT_EQ(c->ControlOut(mpsse.request_type, mpsse.request, mpsse.value, mpsse.index, 1000),
                  UsbResult::Ok);
        return c;
    }
    UsbResult Out(Connection& c, int interface, const Bytes& bytes, std::size_t* sent,
                  unsigned timeout_ms = 1000) {
        return c.BulkOut(OutEndpoint(interface), bytes.data(), bytes.size(), sent, timeout_ms);
    }
    std::shared_ptr<qv::sim::SimulatedDriver> sim_;
    std::shared_ptr<SimUsbFace> face_;
    std::shared_ptr<qv::usb::UsbDriver> usb_;  // over face_
};

// ---- Devices of each kind ------------------------------------------------------

struct KindCase {
    const char* name;
    Chip chip;
    std::uint16_t product_id;
    std::uint16_t bcd_device;
    std::uint16_t packet;
    std::vector<std::string> modules;  // one per channel, in channel order
    std::vector<std::string> listed;   // those the driver lists: the channels with MPSSE
};

class FaceKinds : public Face, public ::testing::WithParamInterface<KindCase> {};

TEST_P(FaceKinds, OneDeviceOfTheChipsKindWithAnInterfacePerChannel) {
    const KindCase& c = GetParam();
    std::vector<ModuleConfig> modules;
    for (const std::string& d : c.modules) modules.push_back(Module(d, c.chip));
    Start(modules);
    std::vector<DeviceInfo> found = Devices();
    ASSERT_EQ(found.size(), 1u);
    DeviceInfo& d = found[0];
    ASSERT_EQ(face_->ReadStrings(&d), UsbResult::Ok);
    EXPECT_EQ(d.vendor_id, kVendorId);
    EXPECT_EQ(d.product_id, c.product_id);
    EXPECT_EQ(d.bcd_device, c.bcd_device);
    EXPECT_EQ(d.in_packet_sizes, std::vector<std::uint16_t>(c.modules.size(), c.packet));
    EXPECT_EQ(d.product, "Board");
    // The driver lists the bench's descriptions of the channels with an MPSSE
    // engine.
    DriverDword n = 0;
    ASSERT_EQ(usb_->ListDevices(&n, nullptr, kListNumberOnly), kStatusOk);
    std::vector<std::string> listed;
    for (DriverDword i = 0; i < n; ++i) {
        char text[64] = {};
        ASSERT_EQ(usb_->ListDevices(reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)), text,
                                    kListByIndexDescription),
                  kStatusOk);
        listed.emplace_back(text);
    }
    EXPECT_EQ(listed, c.listed);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaceKinds,
                         ::testing::Values(KindCase{"chip2232D",
                                                    Chip::FullSpeed,
                                                    kProductTwoChannel,
                                                    kBcdTwoChannelFullSpeed,
                                                    64,
                                                    {"Board A", "Board B"},
                                                    {"Board A"}},
                                           KindCase{"chip2232H",
                                                    Chip::HighSpeed,
                                                    kProductTwoChannel,
                                                    kBcdTwoChannelHighSpeed,
                                                    512,
                                                    {"Board A", "Board B"},
                                                    {"Board A", "Board B"}},
                                           KindCase{"chip4232H",
                                                    Chip::FourChannel,
                                                    kProductFourChannel,
                                                    kBcdFourChannelHighSpeed,
                                                    512,
                                                    {"Board A", "Board B", "Board C", "Board D"},
                                                    {"Board A", "Board B"}},
                                           KindCase{"chip232H",
                                                    Chip::OneChannel,
                                                    kProductOneChannel,
                                                    kBcdOneChannelHighSpeed,
                                                    512,
                                                    {"Board"},
                                                    {"Board"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Bulk OUT and the chip's buffer ----------------------------------------------

struct OutCase {
    const char* name;
    Chip chip;
    bool times_out;
};

class FaceBulkOut : public Face, public ::testing::WithParamInterface<OutCase> {};

// 16 KiB of data at 120 kHz DCLK (15,000 bytes a second) with a 1000 ms
// limit: a 2232D (384-byte buffer) takes what drains in that second plus
// its buffer, in whole packets, and the transfer times out with the
// modelled clock a second on; a 2232H (4 KiB) takes it all in time.
TEST_P(FaceBulkOut, TheChipTakesWholePacketsAsItsBufferDrains) {
    const OutCase& c = GetParam();
    qv::sim::Module& m = Start({Module("Board A", c.chip)}).module(0);
    const qv::sim::ChipFacts& chip = qv::sim::ChipFactsOf(c.chip);
    std::unique_ptr<Connection> conn = Claim(0);
    ASSERT_TRUE(conn);
    std::size_t sent = 0;
    ASSERT_EQ(Out(*conn, 0, {0x86, 49, 0x00, 0x80, kIdle, kDirections}, &sent), UsbResult::Ok);
    ASSERT_EQ(m.clock_hz(), 120000u);

    Bytes cmd{0x19, 0xFF, 0x3F};
    cmd.insert(cmd.end(), 16384, 0x5A);
    const std::int64_t before = m.now_ns();
    const UsbResult r = Out(*conn, 0, cmd, &sent);
    const std::int64_t waited = m.now_ns() - before;
    if (c.times_out) {
        EXPECT_EQ(r, UsbResult::Timeout);
        EXPECT_EQ(sent % chip.packet_bytes, 0u);
        EXPECT_NEAR(static_cast<double>(sent), 15000.0 + chip.buffer_bytes, chip.packet_bytes);
        EXPECT_EQ(waited, qv::sim::kCallCostNs + 1000000000);
        // The rest, without a time limit.
        const Bytes rest(cmd.begin() + static_cast<std::ptrdiff_t>(sent), cmd.end());
        std::size_t more = 0;
        EXPECT_EQ(Out(*conn, 0, rest, &more, 0), UsbResult::Ok);
        EXPECT_EQ(more, rest.size());
    } else {
        EXPECT_EQ(r, UsbResult::Ok);
        EXPECT_EQ(sent, cmd.size());
        EXPECT_LT(waited, 1000000000);
    }
    EXPECT_EQ(m.fpga().bits_received(), 16384u * 8);
}

INSTANTIATE_TEST_SUITE_P(Chips, FaceBulkOut,
                         ::testing::Values(OutCase{"chip2232D", Chip::FullSpeed, true},
                                           OutCase{"chip2232H", Chip::HighSpeed, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes lost on the way count per bulk OUT transfer: the second large one
// loses one byte in its middle and reports every byte sent; its data
// command swallows the pin read after it.
TEST_F(Face, BytesLostOnTheWayAreLostFromOneTransfer) {
    ModuleConfig module = Module("Board A", Chip::HighSpeed);
    module.faults.lose_bytes.write = 2;
    module.faults.lose_bytes.at = qv::sim::Faults::Where::Middle;
    qv::sim::Module& m = Start({module}).module(0);
    std::unique_ptr<Connection> conn = Claim(0);
    ASSERT_TRUE(conn);
    Bytes block{0x19, 0xFF, 0x01};
    block.insert(block.end(), 512, 0xFF);
    block.insert(block.end(), {0x81, 0x87});
    std::size_t sent = 0;
    ASSERT_EQ(Out(*conn, 0, {0x80, kIdle, kDirections}, &sent), UsbResult::Ok);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Out(*conn, 0, block, &sent), UsbResult::Ok);
        EXPECT_EQ(sent, block.size());
    }
    EXPECT_EQ(m.fpga().bits_received(), 2u * 512 * 8);
    EXPECT_EQ(m.fpga().captured().back(), 0x81);
}

// ---- A channel without an engine -----------------------------------------------

// Channel B of a 2232D: the MPSSE bit mode is taken, the bytes go out of
// the serial transmitter, and the IN endpoint only ever brings status bytes.
TEST_F(Face, AChannelWithoutAnEngineSendsOnlyStatusBytes) {
    qv::sim::Bench& bench =
        Start({Module("Pair A", Chip::FullSpeed), Module("Pair B", Chip::FullSpeed)});
    ASSERT_EQ(Devices().size(), 1u);
    qv::sim::Module& b = bench.module(1);
    const std::uint8_t pins = b.low_pins();
    std::unique_ptr<Connection> conn = Claim(1);
    ASSERT_TRUE(conn);
    std::mutex mutex;
    std::vector<std::size_t> sizes;
    ASSERT_EQ(conn->StartIn(InEndpoint(1), 64, 2,
                            [&](UsbResult, const std::uint8_t*, std::size_t size) {
                                std::lock_guard<std::mutex> lock(mutex);
                                sizes.push_back(size);
                                return true;
                            }),
              UsbResult::Ok);
    const Bytes stream{0x80, 0x02, kDirections, 0xAA, 0x81, 0x87};
    std::size_t sent = 0;
    ASSERT_EQ(Out(*conn, 1, stream, &sent), UsbResult::Ok);
    EXPECT_EQ(sent, stream.size());
    // Beyond the latency timer: the transfers come back with what there is.
    face_->PassTime(40000000);
    for (int i = 0; i < 5000; ++i) {  // a bound only: they come within a frame or two
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (sizes.size() >= 2)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(conn->StopIn(5000));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(sizes.empty());
        for (std::size_t size : sizes) EXPECT_EQ(size, kStatusBytes);
    }
    EXPECT_FALSE(b.mpsse_mode());
    EXPECT_EQ(b.counters().serial_tx_bytes, stream.size());
    EXPECT_EQ(b.low_pins(), pins);
    EXPECT_TRUE(b.fpga().nstatus());
    EXPECT_EQ(bench.module(0).counters().bytes_written, 0u);
}

}  // namespace
}  // namespace qv::usb::test
