// The script runner of fuzz_usb_receive, without the fuzzer: its seeds and
// every input in fuzz/corpus/fuzz_usb_receive and receive-inputs/ replay against the
// USB driver's receive queue without a finding, the seeds reach what the
// queue has to get right, and the checks find a queue that gets it wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "receive_script.h"
#include "replay_files.h"

namespace qv::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;
using usb::UsbResult;

std::string Joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : "; ") + t;
    return out;
}

Bytes Seed(const std::string& name) {
    for (const auto& [n, bytes] : ReceiveSeeds())
        if (n == name)
            return bytes;
    ADD_FAILURE() << "no seed " << name;
    return {};
}

// ---- The seeds -----------------------------------------------------------------------

// Each seed plays without a finding, and the committed corpus holds it as
// written (quorvane-fuzz-receive-seeds fuzz/corpus/fuzz_usb_receive).
TEST(ReceiveSeeds, PlayCleanAndAreCommittedAsWritten) {
    for (const auto& [name, bytes] : ReceiveSeeds()) {
        SCOPED_TRACE(name);
        const ReceiveOutcome out = RunReceiveScript(bytes.data(), bytes.size());
        EXPECT_TRUE(out.findings.empty()) << Joined(out.findings);
        EXPECT_EQ(ReadFile((std::filesystem::path(QV_FUZZ_RECEIVE_CORPUS) / name).string()), bytes)
            << "fuzz/corpus/fuzz_usb_receive/" << name << " differs from the seed";
    }
}

// Together the seeds give the fuzzer a start on every path of the queue.
TEST(ReceiveSeeds, ReachWhatTheQueueHasToGetRight) {
    ReceiveOutcome sum;
    std::set<std::size_t> packet_sizes;
    std::set<std::size_t> capacities;
    bool big_queue_overflowed = false, gone_with_data = false;
    for (const auto& [name, bytes] : ReceiveSeeds()) {
        const ReceiveOutcome out = RunReceiveScript(bytes.data(), bytes.size());
        packet_sizes.insert(out.packet_size);
        sum.empty_transfers += out.empty_transfers;
        sum.short_packets += out.short_packets;
        sum.timeouts_with_data += out.timeouts_with_data;
        sum.failed_transfers += out.failed_transfers;
        sum.failed_reads += out.failed_reads;
        sum.taken += out.taken;
        sum.dropped += out.dropped;
        sum.gave_up |= out.gave_up;
        sum.gone |= out.gone;
        sum.closed |= out.closed;
        capacities.insert(out.capacity);
        big_queue_overflowed |= out.capacity >= 65536 && out.dropped > 0;
        gone_with_data |= out.gone && out.data_in > out.taken;
    }
    EXPECT_EQ(packet_sizes, (std::set<std::size_t>{0, 2, 3, 64, 100, 512}));
    EXPECT_GT(sum.empty_transfers, 0u);
    EXPECT_GT(sum.short_packets, 0u);
    EXPECT_GT(sum.timeouts_with_data, 0u);
    EXPECT_GT(sum.failed_transfers, 8u);
    EXPECT_GT(sum.failed_reads, 0u);
    EXPECT_GT(sum.taken, 0u);
    EXPECT_TRUE(big_queue_overflowed);
    EXPECT_EQ(capacities.count(usb::kReceiveCapacity), 1u);
    EXPECT_EQ(capacities.count(100), 1u);
    EXPECT_TRUE(sum.gave_up);
    EXPECT_TRUE(gone_with_data);
    EXPECT_TRUE(sum.closed);
}

// Made by hand: data that arrives in order comes out in order, status bytes
// dropped, whatever the read sizes.
TEST(ReceiveScript, ReadsTheDataOfEveryPacketInOrder) {
    // Two 5-byte packets and a short 4-byte one: 3 + 3 + 2 data bytes.
    const Bytes script =
        ReceiveScriptWriter(5)
            .raw({0x31, 0x60, 'a', 'b', 'c', 0x31, 0x60, 'd', 'e', 'f', 0x31, 0x60, 'g', 'h'})
            .size()
            .take(2)
            .take(0xF0)
            .bytes();
    const ReceiveOutcome out = RunReceiveScript(script.data(), script.size());
    EXPECT_TRUE(out.findings.empty()) << Joined(out.findings);
    EXPECT_EQ(out.packet_size, 5u);
    EXPECT_EQ(out.data_in, 8u);
    EXPECT_EQ(out.taken, 8u);
    EXPECT_EQ(out.short_packets, 1u);
}

// ---- The checks find a queue that gets it wrong ---------------------------------------------

// The real queue, with one thing done wrong.
class Faulty : public ReceiveSide {
  public:
    Faulty(std::size_t packet_size, std::size_t capacity)
        : real_(RealReceiveQueue(packet_size, capacity)) {}
    bool OnTransfer(UsbResult result, const std::uint8_t* data, std::size_t size) override {
        return real_->OnTransfer(result, data, size);
    }
    DriverStatus Size(DriverDword* bytes) override { return real_->Size(bytes); }
    DriverStatus Take(std::uint8_t* out, std::size_t want, std::size_t* got) override {
        return real_->Take(out, want, got);
    }
    void Clear() override { real_->Clear(); }
    void MarkGone() override { real_->MarkGone(); }
    void Close() override { real_->Close(); }
    bool gone() const override { return real_->gone(); }

  protected:
    std::unique_ptr<ReceiveSide> real_;
};

// Strips the status bytes of a transfer's first packet only.
class StripsTheFirstPacketOnly final : public Faulty {
  public:
    StripsTheFirstPacketOnly(std::size_t, std::size_t capacity) : Faulty(1 << 16, capacity) {}
};

// Drops two bytes of each packet, but its last two: as many data bytes, with
// the status bytes among them.
class LeaksStatusBytes final : public Faulty {
  public:
    LeaksStatusBytes(std::size_t packet_size, std::size_t capacity)
        : Faulty(packet_size, capacity), packet_size_(packet_size) {}
    bool OnTransfer(UsbResult result, const std::uint8_t* data, std::size_t size) override {
        std::vector<std::uint8_t> moved(data, data + size);
        for (std::size_t at = 0; packet_size_ > 2 && at < size; at += packet_size_) {
            const std::size_t end = std::min(size, at + packet_size_);
            if (end - at > 2)
                std::rotate(moved.begin() + at, moved.begin() + at + 2, moved.begin() + end);
        }
        return Faulty::OnTransfer(result, moved.data(), moved.size());
    }

  private:
    std::size_t packet_size_;
};

// Has twice the room it says, so it never overflows where it should.
class ForgetsTheOverflow final : public Faulty {
  public:
    ForgetsTheOverflow(std::size_t packet_size, std::size_t capacity)
        : Faulty(packet_size, capacity * 2) {}
};

// Lets failed transfers pass unnoticed.
class IgnoresFailedTransfers final : public Faulty {
  public:
    using Faulty::Faulty;
    bool OnTransfer(UsbResult result, const std::uint8_t* data, std::size_t size) override {
        if (result != UsbResult::Ok && result != UsbResult::Timeout &&
            result != UsbResult::NoDevice)
            return true;
        return Faulty::OnTransfer(result, data, size);
    }
};

// Keeps submitting after the device has gone.
class ResubmitsAfterTheDeviceWent final : public Faulty {
  public:
    using Faulty::Faulty;
    bool OnTransfer(UsbResult result, const std::uint8_t* data, std::size_t size) override {
        Faulty::OnTransfer(result, data, size);
        return true;
    }
};

// Counts one byte too many.
class CountsOneTooMany final : public Faulty {
  public:
    using Faulty::Faulty;
    DriverStatus Size(DriverDword* bytes) override {
        const DriverStatus s = Faulty::Size(bytes);
        if (s == kStatusOk)
            ++*bytes;
        return s;
    }
};

// Says it returned one byte more than it was asked for.
class ClaimsMoreThanAsked final : public Faulty {
  public:
    using Faulty::Faulty;
    DriverStatus Take(std::uint8_t* out, std::size_t want, std::size_t* got) override {
        const DriverStatus s = Faulty::Take(out, want, got);
        if (s == kStatusOk && want > 0 && *got == want)
            ++*got;
        return s;
    }
};

struct FaultCase {
    const char* name;
    ReceiveSideMaker make;
    const char* seed;
    const char* finding;  // part of the first finding
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

template <typename Side>
ReceiveSideMaker Make() {
    return [](std::size_t packet_size, std::size_t capacity) -> std::unique_ptr<ReceiveSide> {
        return std::make_unique<Side>(packet_size, capacity);
    };
}

class ReceiveChecks : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ReceiveChecks, FindAQueueThatGetsItWrong) {
    const FaultCase& c = GetParam();
    const Bytes script = Seed(c.seed);
    const ReceiveOutcome out = RunReceiveScript(script.data(), script.size(), c.make);
    ASSERT_EQ(out.findings.size(), 1u) << Joined(out.findings);
    EXPECT_NE(out.findings[0].find(c.finding), std::string::npos) << out.findings[0];
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReceiveChecks,
    ::testing::Values(
        FaultCase{"LeaksStatusBytes", Make<LeaksStatusBytes>(), "full-speed-packets",
                  "FT_Read of 1 after 0 bytes read: byte 0 is 0x00, expected 0xFA"},
        FaultCase{"StripsTheFirstPacketOnly", Make<StripsTheFirstPacketOnly>(),
                  "full-speed-packets", "bytes queued, more than arrived and was not read"},
        FaultCase{"ForgetsTheOverflow", Make<ForgetsTheOverflow>(), "overflow-small",
                  "186 bytes queued, above the capacity of 100"},
        FaultCase{"IgnoresFailedTransfers", Make<IgnoresFailedTransfers>(),
                  "failures-then-giving-up",
                  "FT_GetQueueStatus after 0 bytes read: status 0, expected 4"},
        FaultCase{"ResubmitsAfterTheDeviceWent", Make<ResubmitsAfterTheDeviceWent>(), "device-gone",
                  "(NoDevice, 0 bytes): submitted again, expected the opposite"},
        FaultCase{"CountsOneTooMany", Make<CountsOneTooMany>(), "full-speed-packets",
                  "bytes queued, more than arrived and was not read"},
        FaultCase{"ClaimsMoreThanAsked", Make<ClaimsMoreThanAsked>(), "full-speed-packets",
                  "FT_Read of 1 after 0 bytes read: returned 2 bytes, more than asked"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Replays -------------------------------------------------------------------------------

class ReceiveReplayed : public ::testing::TestWithParam<std::string> {};

TEST_P(ReceiveReplayed, FindsNothing) {
    const Bytes script = ReadFile(GetParam());
    const ReceiveOutcome out = RunReceiveScript(script.data(), script.size());
    EXPECT_TRUE(out.findings.empty()) << Joined(out.findings);
}

std::vector<std::string> ReplayedFiles() {
    std::vector<std::string> files = FilesIn(QV_FUZZ_RECEIVE_INPUTS);
    const std::vector<std::string> seeds = FilesIn(QV_FUZZ_RECEIVE_CORPUS);
    files.insert(files.end(), seeds.begin(), seeds.end());
    return files;
}

INSTANTIATE_TEST_SUITE_P(Inputs, ReceiveReplayed, ::testing::ValuesIn(ReplayedFiles()),
                         [](const auto& info) { return TestNameOf(info.param); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ReceiveReplayed);

}  // namespace
}  // namespace qv::fuzz
