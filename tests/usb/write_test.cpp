// FT_Write over a transport whose bulk OUT transfers follow a script: a chip
// that takes bytes only as fast as its engine works through them (transfers
// that end on their time limit part-way), one that stops taking them, a
// device pulled out mid-write. The write goes on while bytes are taken, ends
// short only when a transfer took nothing, and counts exactly what was taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "printers.h"
#include "transport.h"
#include "usb_driver.h"

namespace qv::usb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What one bulk OUT transfer does: takes `take` bytes (at most those asked
// for) and ends with `result`.
struct Step {
    std::size_t take = 0;
    UsbResult result = UsbResult::Ok;
};
// The step for the transfer numbered `call` (from 0) that asks for `asked` bytes.
using OutScript = std::function<Step(int call, std::size_t asked)>;

struct Transfer {
    std::size_t asked = 0;
    unsigned timeout_ms = 0;
};

struct Wire {
    OutScript script;
    std::vector<Transfer> transfers;
    Bytes taken;  // every byte a transfer took, in order
};

class ScriptedConnection final : public Connection {
  public:
    explicit ScriptedConnection(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
    UsbResult ClaimInterface(int) override { return UsbResult::Ok; }
    UsbResult ReleaseInterface(int) override { return UsbResult::Ok; }
    UsbResult ControlOut(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
                         unsigned) override {
        return UsbResult::Ok;
    }
    UsbResult BulkOut(std::uint8_t, const std::uint8_t* data, std::size_t size, std::size_t* sent,
                      unsigned timeout_ms) override {
        const int call = static_cast<int>(wire_->transfers.size());
        wire_->transfers.push_back({size, timeout_ms});
        const Step step = wire_->script ? wire_->script(call, size) : Step{size, UsbResult::Ok};
        *sent = std::min(step.take, size);
        wire_->taken.insert(wire_->taken.end(), data, data + *sent);
        return step.result;
    }
    // Nothing ever comes in.
    UsbResult StartIn(std::uint8_t, std::size_t, int, InHandler) override { return UsbResult::Ok; }
    bool StopIn(unsigned) override { return true; }

  private:
    std::shared_ptr<Wire> wire_;
};

// One single-channel high-speed device, "Writer".
class ScriptedTransport final : public Transport {
  public:
    explicit ScriptedTransport(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
    UsbResult Enumerate(const IdFilter& wanted, std::vector<DeviceInfo>* devices) override {
        devices->clear();
        DeviceInfo d;
        d.bus = 200;
        d.address = 2;
        d.vendor_id = kVendorId;
        d.product_id = kProductOneChannel;
        d.bcd_device = kBcdOneChannelHighSpeed;
        d.in_packet_sizes = {kHighSpeedPacketSize};
        d.product = "Writer";
        d.serial = "W1";
        if (wanted(d.vendor_id, d.product_id))
            devices->push_back(d);
        return UsbResult::Ok;
    }
    UsbResult Open(const DeviceInfo&, std::unique_ptr<Connection>* connection) override {
        *connection = std::make_unique<ScriptedConnection>(wire_);
        return UsbResult::Ok;
    }

  private:
    std::shared_ptr<Wire> wire_;
};

class UsbWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(usb_->OpenEx(const_cast<char*>("Writer"), kOpenByDescription, &h_), kStatusOk);
    }
    void TearDown() override {
        if (h_)
            usb_->Close(h_);
    }
    DriverStatus Write(const Bytes& bytes, DriverDword* written) {
        *written = 0xDEAD;
        return usb_->Write(h_, const_cast<std::uint8_t*>(bytes.data()),
                           static_cast<DriverDword>(bytes.size()), written);
    }

    std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
    std::shared_ptr<UsbDriver> usb_ =
        std::make_shared<UsbDriver>(std::make_shared<ScriptedTransport>(wire_));
    DriverHandle h_ = nullptr;
};

Bytes Pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

struct WriteCase {
    const char* name;
    std::size_t size;
    OutScript script;
    DriverStatus status;
    std::size_t written;  // what the chip took and the write counts
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

// The steps in order; past them every transfer takes all it is given.
OutScript Steps(std::vector<Step> steps) {
    return [steps](int call, std::size_t asked) {
        return call < static_cast<int>(steps.size()) ? steps[static_cast<std::size_t>(call)]
                                                     : Step{asked, UsbResult::Ok};
    };
}

// A chip whose engine works through at most `per_limit` bytes in a
// transfer's time limit (a slow DCLK): every larger transfer ends on it.
OutScript SlowChip(std::size_t per_limit) {
    return [per_limit](int, std::size_t asked) {
        return asked <= per_limit ? Step{asked, UsbResult::Ok}
                                  : Step{per_limit, UsbResult::Timeout};
    };
}

class Writes : public UsbWrite, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Writes, CountExactlyWhatTheChipTook) {
    const WriteCase& c = GetParam();
    wire_->script = c.script;
    const Bytes data = Pattern(c.size);
    DriverDword written = 0;
    EXPECT_EQ(Write(data, &written), c.status);
    EXPECT_EQ(written, c.written);
    // Each transfer started where the one before stopped: what the chip took
    // is the start of the data, in order.
    ASSERT_EQ(wire_->taken.size(), c.written);
    EXPECT_TRUE(std::equal(wire_->taken.begin(), wire_->taken.end(), data.begin()));
    for (const Transfer& t : wire_->transfers) {
        EXPECT_LE(t.asked, 16384u);
        // The limit and the time its bytes take at the slowest DCLK a run
        // uses (10 kHz).
        EXPECT_GE(t.timeout_ms, kWriteTimeoutMs + t.asked * 8 * 1000 / 10000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Writes,
    ::testing::Values(
        WriteCase{"WholeAtOnce", 40000, nullptr, kStatusOk, 40000},
        // Transfers that end on their time limit having taken some bytes.
        WriteCase{"PartialTimeoutsGoOn", 40000,
                  Steps({{5000, UsbResult::Timeout}, {1, UsbResult::Timeout}}), kStatusOk, 40000},
        // 16 KiB transfers to a chip that gets through 1000 bytes per limit.
        WriteCase{"ChipSlowerThanTheLimit", 100000, SlowChip(1000), kStatusOk, 100000},
        // A transfer that took nothing within its limit ends the write.
        WriteCase{
            "NoProgressEndsIt", 40000,
            Steps({{16384, UsbResult::Ok}, {3000, UsbResult::Timeout}, {0, UsbResult::Timeout}}),
            kStatusFailedToWrite, 19384},
        WriteCase{"NothingTakenAtAll", 100, Steps({{0, UsbResult::Timeout}}), kStatusFailedToWrite,
                  0},
        WriteCase{"TransferFailsPartWay", 40000,
                  Steps({{16384, UsbResult::Ok}, {1200, UsbResult::Io}}), kStatusIoError, 17584},
        WriteCase{"StalledEndpoint", 100, Steps({{0, UsbResult::Pipe}}), kStatusIoError, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbWrite, DeviceGoneMidWriteFailsWithTheCountAndEveryWriteAfter) {
    wire_->script = Steps({{16384, UsbResult::Ok}, {700, UsbResult::NoDevice}});
    const Bytes data = Pattern(40000);
    DriverDword written = 0;
    EXPECT_EQ(Write(data, &written), kStatusIoError);
    EXPECT_EQ(written, 17084u);
    EXPECT_EQ(wire_->taken.size(), 17084u);

    const std::size_t transfers = wire_->transfers.size();
    EXPECT_EQ(Write(Bytes{0xAA}, &written), kStatusIoError);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(wire_->transfers.size(), transfers);  // nothing more was tried
}

TEST_F(UsbWrite, ZeroLengthWritesSendNothing) {
    DriverDword written = 0xDEAD;
    EXPECT_EQ(Write(Bytes{}, &written), kStatusOk);
    EXPECT_EQ(written, 0u);
    written = 0xDEAD;
    EXPECT_EQ(usb_->Write(h_, nullptr, 0, &written), kStatusOk);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(wire_->transfers.empty());
}

}  // namespace
}  // namespace qv::usb::test
