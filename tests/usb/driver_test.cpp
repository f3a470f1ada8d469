// The nine calls of the USB driver against the USB-level face of the
// simulated module: listing, opening, MPSSE traffic into the simulated FPGA,
// both channels of a two-channel chip, and the faults a bus has (unplugging,
// failing transfers, status-only packets, replies split across packets).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "sim.h"
#include "sim_usb_face.h"
#include "transport.h"
#include "usb_driver.h"

namespace qv::usb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::sim::Chip;
using qv::sim::ModuleConfig;

// Pins of the module's low byte (see the simulated module).
constexpr std::uint8_t kData0 = 0x02;
constexpr std::uint8_t kIdle = 0x06;        // DATA0 and nCONFIG high
constexpr std::uint8_t kDirections = 0x87;  // DCLK, DATA0, nCONFIG, USER_RESET out

// A call that must come back: fails the test instead of hanging it.
template <typename Fn>
auto Bounded(Fn&& fn, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto f = std::async(std::launch::async, std::forward<Fn>(fn));
    if (f.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "a driver call did not return";
        std::abort();  // the call is stuck: nothing else can be trusted
    }
    return f.get();
}

ModuleConfig Module(const std::string& description, const std::string& serial,
                    Chip chip = Chip::FullSpeed) {
    ModuleConfig m;
    m.description = description;
    m.serial = serial;
    m.chip = chip;
    m.fpga.clear();
    m.config_bits = 8 * 4096;
    return m;
}

class UsbDriver : public ::testing::Test {
  protected:
    void Start(std::vector<ModuleConfig> modules) {
        qv::sim::BenchConfig config;
        config.modules = std::move(modules);
        Install(config);
        StartFace(DevicesFromBench(*bench_));
    }
    // The simulated module's driver over a bench of `config`.
    void Install(const qv::sim::BenchConfig& config) {
        sim_ = std::make_shared<qv::sim::SimulatedDriver>(config);
        const Expected<void> usable = sim_->BenchProblem();
        EXPECT_TRUE(usable) << usable.failure().text;
        bench_ = &sim_->bench();
    }
    // A face of these devices (their modules on the bench; none installed:
    // an empty one), and a USB driver over it.
    void StartFace(std::vector<FaceDevice> devices) {
        if (!sim_)
            Install(qv::sim::BenchConfig{});
        CloseAll();
        face_ = std::make_shared<SimUsbFace>(sim_, std::move(devices));
        usb_ = std::make_shared<qv::usb::UsbDriver>(face_);
    }
    // A fresh USB driver over the same face: nothing known of the devices,
    // nothing said yet.
    void Restart() {
        CloseAll();
        usb_ = std::make_shared<qv::usb::UsbDriver>(face_);
    }
    // The driver's lines go to said_.
    void Hear() {
        usb_->SayWith([this](const std::string& line) { said_.push_back(line); });
    }
    void CloseAll() {
        for (DriverHandle h : open_) usb_->Close(h);
        open_.clear();
    }
    void TearDown() override {
        if (usb_)
            CloseAll();
        if (face_) {
            EXPECT_EQ(face_->IncompleteInTransfers(), 0u);
        }
    }

    DriverStatus Open(const std::string& name, DriverHandle* h,
                      DriverDword flags = kOpenByDescription) {
        const DriverStatus s = usb_->OpenEx(const_cast<char*>(name.c_str()), flags, h);
        if (s == kStatusOk)
            open_.push_back(*h);
        return s;
    }
    DriverHandle OpenOk(const std::string& name, DriverDword flags = kOpenByDescription) {
        DriverHandle h = nullptr;
        EXPECT_EQ(Open(name, &h, flags), kStatusOk) << name;
        return h;
    }
    DriverStatus Close(DriverHandle h) {
        open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
        return usb_->Close(h);
    }

    DriverDword Count() {
        DriverDword n = 0xFFFF;
        EXPECT_EQ(usb_->ListDevices(&n, nullptr, kListNumberOnly), kStatusOk);
        return n;
    }
    // Every listed description (flags kOpenByDescription) or serial number.
    std::vector<std::string> List(DriverDword what = kOpenByDescription) {
        std::vector<std::string> out;
        const DriverDword n = Count();
        for (DriverDword i = 0; i < n; ++i) {
            char text[64] = {};
            EXPECT_EQ(usb_->ListDevices(reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)),
                                        text, kListByIndex | what),
                      kStatusOk);
            out.emplace_back(text);
        }
        return out;
    }

    DriverStatus Write(DriverHandle h, const Bytes& bytes) {
        DriverDword written = 0;
        const DriverStatus s = usb_->Write(h, const_cast<std::uint8_t*>(bytes.data()),
                                           static_cast<DriverDword>(bytes.size()), &written);
        if (s == kStatusOk) {
            EXPECT_EQ(written, bytes.size());
        }
        return s;
    }
    // Reads until `n` bytes came (each read waits up to the driver's limit),
    // or a read fails or a few come back empty.
    Bytes Read(DriverHandle h, std::size_t n, DriverStatus* status = nullptr) {
        Bytes out;
        DriverStatus s = kStatusOk;
        for (int empty = 0; out.size() < n && empty < 5;) {
            Bytes part(n - out.size());
            DriverDword got = 0;
            s = usb_->Read(h, part.data(), static_cast<DriverDword>(part.size()), &got);
            if (s != kStatusOk)
                break;
            if (got == 0)
                ++empty;
            out.insert(out.end(), part.begin(), part.begin() + got);
        }
        if (status)
            *status = s;
        return out;
    }
    Bytes Exchange(DriverHandle h, const Bytes& command, std::size_t reply) {
        EXPECT_EQ(Write(h, command), kStatusOk);
        return Read(h, reply);
    }
    DriverDword Queued(DriverHandle h) {
        DriverDword n = 0;
        EXPECT_EQ(usb_->GetQueueStatus(h, &n), kStatusOk);
        return n;
    }

    std::shared_ptr<qv::sim::SimulatedDriver> sim_;
    qv::sim::Bench* bench_ = nullptr;  // sim_'s
    std::shared_ptr<SimUsbFace> face_;
    std::shared_ptr<qv::usb::UsbDriver> usb_;  // over face_
    std::vector<DriverHandle> open_;
    std::vector<std::string> said_;  // the lines usb_ said (Hear)
};

// ---- Listing ---------------------------------------------------------------

TEST_F(UsbDriver, ListsEveryChannelByDescriptionAndSerial) {
    Start({Module("Quorvane Sim A", "QV01A", Chip::HighSpeed),
           Module("Quorvane Sim B", "QV01B", Chip::HighSpeed),
           Module("Bench HS", "QVHS", Chip::HighSpeed)});
    // Two modules "X A" and "X B" are one two-channel device (a 2232H: an
    // MPSSE engine on both channels).
    EXPECT_EQ(List(), (std::vector<std::string>{"Quorvane Sim A", "Quorvane Sim B", "Bench HS A",
                                                "Bench HS B"}));
    EXPECT_EQ(List(kOpenBySerialNumber),
              (std::vector<std::string>{"QV01A", "QV01B", "QVHSA", "QVHSB"}));
    EXPECT_TRUE(usb_->LastListing().skipped.empty());
    EXPECT_TRUE(usb_->LastListing().usb_unavailable.empty());
}

TEST_F(UsbDriver, ListsFourChannelAndSingleChannelChipsAndOnlyKnownIds) {
    FaceDevice quad{kVendorId, kProductFourChannel, kBcdFourChannelHighSpeed, 512, "Quad",
                    "Q4",      {-1, -1, -1, -1}};
    FaceDevice single{kVendorId, kProductOneChannel, kBcdOneChannelHighSpeed, 512, "Solo", "S1",
                      {-1}};
    FaceDevice lettered{
        kVendorId, kProductTwoChannel, kBcdTwoChannelHighSpeed, 512, "Cable B", "C2", {-1, -1}};
    FaceDevice own_ids{0x1234, 0x5678, kBcdOneChannelHighSpeed, 512, "Own", "O1", {-1}};
    StartFace({quad, single, lettered, own_ids});
    // The 4232H's channels C and D have no MPSSE engine.
    const std::vector<std::string> known{"Quad A", "Quad B", "Solo", "Cable B A", "Cable B B"};
    EXPECT_EQ(List(), known);
    EXPECT_EQ(List(kOpenBySerialNumber),
              (std::vector<std::string>{"Q4A", "Q4B", "S1", "C2A", "C2B"}));

    // Ids from the environment, and from the program.
    setenv(kDeviceIdsVariable, "1234:5678", 1);
    std::vector<std::string> with_env = known;
    with_env.push_back("Own");
    EXPECT_EQ(List(), with_env);
    unsetenv(kDeviceIdsVariable);
    EXPECT_EQ(List(), known);
    // A chip behind ids of their own is not known: every channel is listed,
    // even of one whose release is a 2232D's.
    FaceDevice added{0xABCD, 0x0001, kBcdTwoChannelFullSpeed, 64, "Added", "AD", {-1, -1}};
    StartFace({quad, single, lettered, own_ids, added});
    usb_->AddDeviceIds({{0xABCD, 0x0001}});
    std::vector<std::string> with_added = known;
    with_added.insert(with_added.end(), {"Added A", "Added B"});
    EXPECT_EQ(List(), with_added);
}

// Channel B of a 2232D and channels C and D of a 4232H, each with a module
// wired to it, are not listed, not found by name, and never reached: no
// control request, no claim, no byte.
TEST_F(UsbDriver, ChannelsWithoutMpsseAreLeftOutAndNeverTouched) {
    qv::sim::BenchConfig config;
    config.modules = {Module("Board A", "-"),
                      Module("Board B", "-"),
                      Module("Quad A", "-", Chip::HighSpeed),
                      Module("Quad B", "-", Chip::HighSpeed),
                      Module("Quad C", "-", Chip::HighSpeed),
                      Module("Quad D", "-", Chip::HighSpeed)};
    Install(config);
    StartFace(
        {FaceDevice{
             kVendorId, kProductTwoChannel, kBcdTwoChannelFullSpeed, 64, "Board", "BD1", {0, 1}},
         FaceDevice{kVendorId,
                    kProductFourChannel,
                    kBcdFourChannelHighSpeed,
                    512,
                    "Quad",
                    "Q4",
                    {2, 3, 4, 5}}});
    EXPECT_EQ(List(), (std::vector<std::string>{"Board A", "Quad A", "Quad B"}));
    EXPECT_EQ(List(kOpenBySerialNumber), (std::vector<std::string>{"BD1A", "Q4A", "Q4B"}));

    const ListingReport report = usb_->LastListing();
    ASSERT_EQ(report.without_mpsse.size(), 3u);
    const ChannelWithoutMpsse& b = report.without_mpsse[0];
    EXPECT_EQ(b.names.description, "Board B");
    EXPECT_EQ(b.names.serial, "BD1B");
    EXPECT_EQ(b.names.channel, 'B');
    EXPECT_EQ(b.chip, "2232D");
    EXPECT_EQ(b.location, face_->Location(0));
    ASSERT_EQ(b.with_mpsse.size(), 1u);
    EXPECT_EQ(b.with_mpsse[0].description, "Board A");
    const ChannelWithoutMpsse& d = report.without_mpsse[2];
    EXPECT_EQ(d.names.description, "Quad D");
    EXPECT_EQ(d.names.channel, 'D');
    EXPECT_EQ(d.chip, "4232H");
    ASSERT_EQ(d.with_mpsse.size(), 2u);
    EXPECT_EQ(d.with_mpsse[1].serial, "Q4B");
    EXPECT_EQ(FindChannelWithoutMpsse(report, "Q4C", true), &report.without_mpsse[1]);
    EXPECT_EQ(FindChannelWithoutMpsse(report, "Quad C", true), nullptr);
    EXPECT_EQ(FindChannelWithoutMpsse(report, "Quad A", false), nullptr);

    // Channel A of the 2232D opens; its channel B is never found.
    DriverHandle a = OpenOk("Board A");
    ASSERT_EQ(usb_->SetBitMode(a, 0, kBitModeMpsse), kStatusOk);
    DriverHandle h = nullptr;
    for (const char* name : {"Board B", "Quad C", "Quad D"})
        EXPECT_EQ(Open(name, &h), kStatusDeviceNotFound) << name;
    for (const char* serial : {"BD1B", "Q4C", "Q4D"})
        EXPECT_EQ(Open(serial, &h, kOpenBySerialNumber), kStatusDeviceNotFound) << serial;
    EXPECT_EQ(face_->Claimed(0), std::vector<int>{0});
    EXPECT_TRUE(face_->Claimed(1).empty());
    EXPECT_EQ(face_->OpenConnections(), 1u);
    for (const ControlRequest& q : face_->Controls(0)) EXPECT_EQ(q.index & 0xFF, 1);
    EXPECT_TRUE(face_->Controls(1).empty());
    for (std::size_t m : {1, 4, 5}) {
        EXPECT_FALSE(bench_->module(m).is_open()) << m;
        EXPECT_FALSE(bench_->module(m).mpsse_mode()) << m;
        EXPECT_TRUE(bench_->module(m).writes().empty()) << m;
        EXPECT_TRUE(bench_->module(m).trace().empty()) << m;  // no call reached it at all
    }
}

TEST_F(UsbDriver, ListingArgumentsAreChecked) {
    Start({Module("Quorvane Sim A", "QV01")});
    char text[64];
    void* index0 = nullptr;
    void* index9 = reinterpret_cast<void*>(std::uintptr_t{9});
    EXPECT_EQ(usb_->ListDevices(nullptr, nullptr, kListNumberOnly), kStatusInvalidParameter);
    EXPECT_EQ(usb_->ListDevices(index0, nullptr, kListByIndexDescription), kStatusInvalidParameter);
    EXPECT_EQ(
        usb_->ListDevices(index0, text, kListByIndex | kOpenByDescription | kOpenBySerialNumber),
        kStatusInvalidParameter);
    EXPECT_EQ(usb_->ListDevices(index0, text, kListByIndex), kStatusInvalidParameter);
    EXPECT_EQ(usb_->ListDevices(index0, text, 0x20000000u), kStatusInvalidParameter);
    EXPECT_EQ(Count(), 1u);  // channel A of a 2232D: B has no MPSSE engine
    EXPECT_EQ(usb_->ListDevices(index9, text, kListByIndexDescription), kStatusDeviceNotFound);
}

TEST_F(UsbDriver, LongDescriptionsAreCutTo63CharactersAndStillOpen) {
    const std::string product(70, 'x');
    StartFace({FaceDevice{
        kVendorId, kProductOneChannel, kBcdOneChannelHighSpeed, 512, product, "L1", {-1}}});
    const std::vector<std::string> listed = List();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], product.substr(0, 63));
    DriverHandle h = OpenOk(listed[0]);
    EXPECT_EQ(Close(h), kStatusOk);
}

struct SkipCase {
    const char* name;
    UsbResult result;
    const char* reason;  // %s: the device's location
};

void PrintTo(const SkipCase& c, std::ostream* os) {
    *os << c.name;
}

class SkippedDevices : public UsbDriver, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkippedDevices, AreLeftOutWithOneMessage) {
    Start({Module("Quorvane Sim A", "QV01"), Module("Other A", "QV02", Chip::HighSpeed)});
    face_->RefuseOpen(0, GetParam().result);
    char reason[200];
    std::snprintf(reason, sizeof reason, GetParam().reason, face_->Location(0).c_str());

    Hear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(List(), (std::vector<std::string>{"Other A", "Other B"}));
    EXPECT_EQ(List(), (std::vector<std::string>{"Other A", "Other B"}));
    // Once, for all listings, to the driver's sink; nothing on stderr (only
    // the driver library prints there).
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(said_, std::vector<std::string>{reason});

    const ListingReport report = usb_->LastListing();
    ASSERT_EQ(report.skipped.size(), 1u);
    EXPECT_EQ(report.skipped[0].location, face_->Location(0));
    EXPECT_EQ(report.skipped[0].reason, reason);
    DriverHandle h;
    EXPECT_EQ(Open("Quorvane Sim A", &h), kStatusDeviceNotFound);

    // Once per driver: another driver says it again, once.
    Restart();
    said_.clear();
    Hear();
    EXPECT_EQ(List(), (std::vector<std::string>{"Other A", "Other B"}));
    EXPECT_EQ(List(), (std::vector<std::string>{"Other A", "Other B"}));
    EXPECT_EQ(said_, std::vector<std::string>{reason});
    EXPECT_EQ(usb_->LastListing().skipped.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, SkippedDevices,
    ::testing::Values(SkipCase{"Permission", UsbResult::Access,
                               "no permission to open USB device %s; the udev rule "
                               "70-quorvane.rules gives access (see FILES in quorvane-cli(1))"},
                      SkipCase{"Busy", UsbResult::Busy,
                               "USB device %s is busy: another program holds it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbDriver, EachDevicesStringsAreReadOnceWhileItStaysAttached) {
    Start({Module("Quorvane Sim A", "QV01A", Chip::HighSpeed),
           Module("Quorvane Sim B", "QV01B", Chip::HighSpeed), Module("Other", "QV02")});
    // A program's way to a run: the list, then a count and the lookups again
    // to find the module, then the open by description, and by serial number.
    EXPECT_EQ(List().size(), 3u);
    EXPECT_EQ(List(kOpenBySerialNumber).size(), 3u);
    EXPECT_EQ(Close(OpenOk("Quorvane Sim B")), kStatusOk);
    EXPECT_EQ(Close(OpenOk("QV02A", kOpenBySerialNumber)), kStatusOk);
    EXPECT_EQ(face_->StringReads(0), 1u);
    EXPECT_EQ(face_->StringReads(1), 1u);

    // A device that could not be opened is asked again by the next listing,
    // and listed once it answers.
    face_->RefuseOpen(1, UsbResult::Busy);
    Restart();  // a fresh driver: nothing known of the devices
    EXPECT_EQ(List(), (std::vector<std::string>{"Quorvane Sim A", "Quorvane Sim B"}));
    face_->RefuseOpen(1, UsbResult::Ok);
    EXPECT_EQ(List().size(), 3u);
    EXPECT_EQ(List().size(), 3u);
    EXPECT_EQ(face_->StringReads(0), 2u);
    EXPECT_EQ(face_->StringReads(1), 3u);
}

// ---- Opening and closing ---------------------------------------------------

TEST_F(UsbDriver, OpenClaimsTheChannelResetsPurgesAndSetsTheLatencyTimer) {
    Start({Module("Quorvane Sim A", "QV01A", Chip::HighSpeed),
           Module("Quorvane Sim B", "QV01B", Chip::HighSpeed)});
    DriverHandle a = OpenOk("Quorvane Sim A");
    EXPECT_EQ(face_->Claimed(0), std::vector<int>{0});
    EXPECT_EQ(face_->Controls(0),
              (std::vector<ControlRequest>{
                  {0x40, 0x00, 0, 1}, {0x40, 0x00, 1, 1}, {0x40, 0x00, 2, 1}, {0x40, 0x09, 2, 1}}));
    EXPECT_EQ(face_->LatencyTimer(0, 0), 2);
    EXPECT_TRUE(bench_->module(0).is_open());
    EXPECT_FALSE(bench_->module(1).is_open());

    // Channel B by its serial number: interface 1, addressed as 2.
    face_->ClearControls(0);
    DriverHandle b = OpenOk("QV01B", kOpenBySerialNumber);
    EXPECT_EQ(face_->Claimed(0), (std::vector<int>{0, 1}));
    EXPECT_EQ(face_->Controls(0),
              (std::vector<ControlRequest>{
                  {0x40, 0x00, 0, 2}, {0x40, 0x00, 1, 2}, {0x40, 0x00, 2, 2}, {0x40, 0x09, 2, 2}}));
    EXPECT_TRUE(bench_->module(1).is_open());

    // A channel already open is busy.
    DriverHandle again;
    EXPECT_EQ(Open("Quorvane Sim A", &again), kStatusDeviceNotOpened);

    EXPECT_EQ(Close(a), kStatusOk);
    EXPECT_EQ(face_->Claimed(0), std::vector<int>{1});
    EXPECT_FALSE(bench_->module(0).is_open());
    EXPECT_EQ(Close(b), kStatusOk);
    EXPECT_TRUE(face_->Claimed(0).empty());
    EXPECT_EQ(face_->OpenConnections(), 0u);
    EXPECT_EQ(usb_->Close(b), kStatusInvalidHandle);
}

TEST_F(UsbDriver, OpenFailures) {
    Start({Module("Quorvane Sim A", "QV01")});
    DriverHandle h;
    EXPECT_EQ(Open("Nothing Like It", &h), kStatusDeviceNotFound);
    EXPECT_EQ(Open("QV01", &h), kStatusDeviceNotFound);  // a serial is not a description
    EXPECT_EQ(usb_->OpenEx(nullptr, kOpenByDescription, &h), kStatusInvalidParameter);
    EXPECT_EQ(usb_->OpenEx(const_cast<char*>("Quorvane Sim A"), kOpenByDescription, nullptr),
              kStatusInvalidParameter);
    EXPECT_EQ(Open("Quorvane Sim A", &h, 0x4), kStatusInvalidParameter);

    face_->RefuseClaim(0, UsbResult::Busy);  // the kernel's driver or another program has it
    EXPECT_EQ(Open("Quorvane Sim A", &h), kStatusDeviceNotOpened);
    face_->RefuseClaim(0, UsbResult::Ok);

    face_->FailControl(0, 1, UsbResult::Pipe);  // the reset at open is refused
    EXPECT_EQ(Open("Quorvane Sim A", &h), kStatusIoError);
    EXPECT_TRUE(face_->Claimed(0).empty());
    EXPECT_EQ(face_->OpenConnections(), 0u);
    EXPECT_EQ(Open("Quorvane Sim A", &h), kStatusOk);
}

TEST_F(UsbDriver, CallsOnHandlesThatAreNotOpenFail) {
    Start({Module("Quorvane Sim A", "QV01")});
    DriverHandle bogus = reinterpret_cast<DriverHandle>(std::uintptr_t{0x7777});
    Bytes buf(4);
    DriverDword n = 0;
    EXPECT_EQ(usb_->Close(bogus), kStatusInvalidHandle);
    EXPECT_EQ(usb_->ResetDevice(bogus), kStatusInvalidHandle);
    EXPECT_EQ(usb_->SetBaudRate(bogus, 3000000), kStatusInvalidHandle);
    EXPECT_EQ(usb_->GetQueueStatus(bogus, &n), kStatusInvalidHandle);
    EXPECT_EQ(usb_->Write(bogus, buf.data(), 4, &n), kStatusInvalidHandle);
    EXPECT_EQ(usb_->Read(bogus, buf.data(), 4, &n), kStatusInvalidHandle);
    EXPECT_EQ(usb_->SetBitMode(bogus, 0, kBitModeMpsse), kStatusInvalidHandle);

    DriverHandle h = OpenOk("Quorvane Sim A");
    EXPECT_EQ(usb_->GetQueueStatus(h, nullptr), kStatusInvalidParameter);
    EXPECT_EQ(usb_->Write(h, buf.data(), 4, nullptr), kStatusInvalidParameter);
    EXPECT_EQ(usb_->Read(h, nullptr, 4, &n), kStatusInvalidParameter);
}

// ---- MPSSE traffic ---------------------------------------------------------

struct ChipCase {
    const char* name;
    Chip chip;
    ControlRequest baud_3m;  // what 3,000,000 baud is on this chip
};

void PrintTo(const ChipCase& c, std::ostream* os) {
    *os << c.name;
}

class MpsseTraffic : public UsbDriver, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(MpsseTraffic, EchoesPinReadsAndADataBlockIntoTheFpga) {
    Start({Module("Quorvane Sim A", "QV01", GetParam().chip)});
    DriverHandle h = OpenOk("Quorvane Sim A");
    face_->ClearControls(0);
    ASSERT_EQ(usb_->ResetDevice(h), kStatusOk);
    ASSERT_EQ(usb_->SetBaudRate(h, 3000000), kStatusOk);
    ASSERT_EQ(usb_->SetBitMode(h, 0x00, kBitModeReset), kStatusOk);
    ASSERT_EQ(usb_->SetBitMode(h, 0x00, kBitModeMpsse), kStatusOk);
    EXPECT_EQ(face_->Controls(0), (std::vector<ControlRequest>{{0x40, 0x00, 0x0000, 0x0001},
                                                               GetParam().baud_3m,
                                                               {0x40, 0x0B, 0x0000, 0x0001},
                                                               {0x40, 0x0B, 0x0200, 0x0001}}));
    EXPECT_TRUE(bench_->module(0).mpsse_mode());

    // Bad commands are answered 0xFA and the command.
    EXPECT_EQ(Exchange(h, {0xAA, 0x87}, 2), (Bytes{0xFA, 0xAA}));
    EXPECT_EQ(Exchange(h, {0xAB, 0x87}, 2), (Bytes{0xFA, 0xAB}));
    EXPECT_EQ(Queued(h), 0u);

    // Pins: idle levels, then a read of the low byte.
    ASSERT_EQ(Write(h, {0x86, 0x00, 0x00, 0x80, kIdle, kDirections}), kStatusOk);
    const Bytes pins = Exchange(h, {0x81, 0x87}, 1);
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0], bench_->module(0).low_pins());

    // An nCONFIG pulse, then a block clocked out LSB first on the falling edge.
    ASSERT_EQ(
        Write(h, {0x80, kIdle, kDirections, 0x80, kData0, kDirections, 0x80, kIdle, kDirections}),
        kStatusOk);
    Bytes block(512);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 37 + 11);
    Bytes command{0x19, 0xFF, 0x01};
    command.insert(command.end(), block.begin(), block.end());
    ASSERT_EQ(Write(h, command), kStatusOk);
    // A pin read after the block comes back only once the block has been clocked.
    EXPECT_EQ(Exchange(h, {0x81, 0x87}, 1).size(), 1u);
    EXPECT_EQ(bench_->module(0).fpga().captured(), block);
    EXPECT_TRUE(bench_->module(0).errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Chips, MpsseTraffic,
    ::testing::Values(ChipCase{"FullSpeed", Chip::FullSpeed, {0x40, 0x03, 0x0000, 0x0001}},
                      ChipCase{"HighSpeed", Chip::HighSpeed, {0x40, 0x03, 0x0004, 0x0201}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbDriver, BothChannelsOfATwoChannelChipWorkAtOnce) {
    // The 2232H: an MPSSE engine on each channel.
    Start({Module("Pair A", "P1A", Chip::HighSpeed), Module("Pair B", "P1B", Chip::HighSpeed)});
    DriverHandle a = OpenOk("Pair A");
    DriverHandle b = OpenOk("Pair B");
    ASSERT_EQ(usb_->SetBitMode(a, 0, kBitModeMpsse), kStatusOk);
    ASSERT_EQ(usb_->SetBitMode(b, 0, kBitModeMpsse), kStatusOk);
    ASSERT_EQ(Write(a, {0xAA, 0x87}), kStatusOk);
    ASSERT_EQ(Write(b, {0xAB, 0x87}), kStatusOk);
    EXPECT_EQ(Read(b, 2), (Bytes{0xFA, 0xAB}));
    EXPECT_EQ(Read(a, 2), (Bytes{0xFA, 0xAA}));
    // Each channel's bytes reached its own module.
    EXPECT_EQ(bench_->module(0).writes().back(), (Bytes{0xAA, 0x87}));
    EXPECT_EQ(bench_->module(1).writes().back(), (Bytes{0xAB, 0x87}));
}

TEST_F(UsbDriver, ResetDropsWhatWasReceivedAndRefusedBaudRatesSendNothing) {
    Start({Module("Quorvane Sim A", "QV01")});
    DriverHandle h = OpenOk("Quorvane Sim A");
    ASSERT_EQ(usb_->SetBitMode(h, 0, kBitModeMpsse), kStatusOk);
    ASSERT_EQ(Write(h, {0xAA, 0x87}), kStatusOk);
    Bytes one(1);
    DriverDword got = 0;
    ASSERT_EQ(usb_->Read(h, one.data(), 1, &got), kStatusOk);  // the reply has arrived
    ASSERT_EQ(Queued(h), 1u);
    ASSERT_EQ(usb_->ResetDevice(h), kStatusOk);
    EXPECT_EQ(Queued(h), 0u);

    face_->ClearControls(0);
    EXPECT_EQ(usb_->SetBaudRate(h, 0), kStatusInvalidBaudRate);
    EXPECT_EQ(usb_->SetBaudRate(h, 10000000), kStatusInvalidBaudRate);  // not on a full-speed chip
    EXPECT_TRUE(face_->Controls(0).empty());
}

// ---- Faults ----------------------------------------------------------------

TEST_F(UsbDriver, UnpluggedMidTrafficEveryCallFailsWithoutHanging) {
    Start({Module("Quorvane Sim A", "QV01")});
    DriverHandle h = OpenOk("Quorvane Sim A");
    ASSERT_EQ(usb_->SetBitMode(h, 0, kBitModeMpsse), kStatusOk);
    ASSERT_EQ(Exchange(h, {0xAA, 0x87}, 2), (Bytes{0xFA, 0xAA}));

    // A reader is waiting for bytes that will never come when the device goes.
    auto reader = std::async(std::launch::async, [&] {
        Bytes buf(64);
        DriverDword got = 0;
        DriverStatus s = kStatusOk;
        for (int i = 0; i < 100 && s == kStatusOk; ++i) s = usb_->Read(h, buf.data(), 64, &got);
        return s;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    face_->Unplug(0);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(reader.get(), kStatusIoError);

    Bytes buf{0xAA, 0x87};
    DriverDword n = 0;
    Bounded([&] {
        EXPECT_EQ(usb_->Write(h, buf.data(), 2, &n), kStatusIoError);
        EXPECT_EQ(usb_->Read(h, buf.data(), 2, &n), kStatusIoError);
        EXPECT_EQ(usb_->GetQueueStatus(h, &n), kStatusIoError);
        EXPECT_EQ(usb_->SetBitMode(h, 0, kBitModeMpsse), kStatusIoError);
        EXPECT_EQ(usb_->SetBaudRate(h, 3000000), kStatusIoError);
        EXPECT_EQ(usb_->ResetDevice(h), kStatusIoError);
        EXPECT_EQ(Close(h), kStatusIoError);  // the handle is released all the same
        return 0;
    });
    EXPECT_EQ(usb_->Close(h), kStatusInvalidHandle);
    EXPECT_EQ(face_->OpenConnections(), 0u);
    EXPECT_EQ(Count(), 0u);
}

TEST_F(UsbDriver, AModulePulledOutBehindTheFaceIsAnUnplugToo) {
    ModuleConfig m = Module("Quorvane Sim A", "QV01");
    // The face's own polls of the module count too, so which call meets the
    // unplug varies; every call after it fails.
    m.faults.unplug_after_calls = 200;
    Start({m});
    DriverHandle h = OpenOk("Quorvane Sim A");
    DriverStatus s = usb_->SetBitMode(h, 0, kBitModeMpsse);
    Bounded([&] {
        for (int i = 0; i < 200 && s == kStatusOk; ++i) {
            s = Write(h, {0xAA, 0x87});
            if (s == kStatusOk)
                Read(h, 2, &s);
        }
        return 0;
    });
    EXPECT_EQ(s, kStatusIoError);
    DriverDword n = 0;
    EXPECT_EQ(usb_->GetQueueStatus(h, &n), kStatusIoError);
    EXPECT_EQ(Write(h, {0xAB}), kStatusIoError);
}

// ---- Writing ahead ----------------------------------------------------------

// A write returns once its bytes are handed to transfers; the transfers end
// later, in the order of the writes, and the bytes reach the chip in it.
TEST_F(UsbDriver, WritesReturnWhileTheirTransfersAreOutAndArriveInOrder) {
    Start({Module("Quorvane Sim A", "QV01", Chip::HighSpeed)});
    DriverHandle h = OpenOk("Quorvane Sim A");
    ASSERT_EQ(usb_->SetBitMode(h, 0, kBitModeMpsse), kStatusOk);
    const std::uint64_t before = bench_->module(0).counters().bytes_written;
    face_->HoldOut(0, true);
    EXPECT_EQ(Write(h, {0xAA}), kStatusOk);
    EXPECT_EQ(Write(h, {0xAB}), kStatusOk);
    EXPECT_EQ(Write(h, {0x87}), kStatusOk);
    EXPECT_EQ(face_->OutTransfersWaiting(0), 3u);
    EXPECT_EQ(bench_->module(0).counters().bytes_written, before);
    DriverDword events = 0;
    EXPECT_EQ(usb_->WaitForIo(h, 0, &events), kStatusOk);
    EXPECT_EQ(events & kDriverWaitAllSent, 0u);

    face_->HoldOut(0, false);
    EXPECT_EQ(Read(h, 4), (Bytes{0xFA, 0xAA, 0xFA, 0xAB}));
    Bounded([&] {
        while (usb_->WaitForIo(h, 1000, &events) == kStatusOk && !(events & kDriverWaitAllSent)) {
        }
        return 0;
    });
    EXPECT_EQ(events & kDriverWaitAllSent, kDriverWaitAllSent);
    EXPECT_EQ(bench_->module(0).counters().bytes_written, before + 3);
}

// At most kMaxBytesInFlight bytes are out: a write beyond waits for room.
TEST_F(UsbDriver, AWriteBeyondTheBytesInFlightWaitsForRoom) {
    Start({Module("Quorvane Sim A", "QV01", Chip::HighSpeed)});
    DriverHandle h = OpenOk("Quorvane Sim A");
    ASSERT_EQ(usb_->SetBitMode(h, 0, kBitModeMpsse), kStatusOk);
    // Two clock-out commands of 65,536 bytes each.
    Bytes data;
    for (int i = 0; i < 2; ++i) {
        data.insert(data.end(), {0x19, 0xFF, 0xFF});
        data.insert(data.end(), 65536, 0x5A);
    }
    ASSERT_GT(data.size(), kMaxBytesInFlight);
    face_->HoldOut(0, true);
    auto write = std::async(std::launch::async, [&] { return Write(h, data); });
    const std::size_t most = kMaxBytesInFlight / 16384;  // the driver's transfers of 16 KiB
    Bounded([&] {
        while (face_->OutTransfersWaiting(0) < most) std::this_thread::yield();
        return 0;
    });
    EXPECT_EQ(write.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(face_->OutTransfersWaiting(0), most);
    face_->HoldOut(0, false);
    EXPECT_EQ(Bounded([&] { return write.get(); }), kStatusOk);
}

struct WaitCase {
    const char* name;
    Bytes command;  // written before the wait
    bool hold;      // its transfer waits until the wait has begun
    DriverDword timeout_ms;
    DriverDword woken_by;  // the events the wait must show (of Received and Sent)
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

class EventWait : public UsbDriver, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(EventWait, WakesOnAnAnswerOrAnEndedTransferOrRunsOut) {
    const WaitCase& c = GetParam();
    Start({Module("Quorvane Sim A", "QV01", Chip::HighSpeed)});
    DriverHandle h = OpenOk("Quorvane Sim A");
    ASSERT_EQ(usb_->SetBitMode(h, 0, kBitModeMpsse), kStatusOk);
    DriverDword events = 0;
    ASSERT_EQ(usb_->WaitForIo(h, 0, &events), kStatusOk);  // nothing ended before
    face_->HoldOut(0, c.hold);
    if (!c.command.empty()) {
        ASSERT_EQ(Write(h, c.command), kStatusOk);
    }
    // A wait ends at the first event: the write's transfer may end before
    // its answer comes, so a few waits in a row gather what happened.
    auto wait = std::async(std::launch::async, [&] {
        DriverDword all = 0;
        DriverStatus st = kStatusOk;
        for (int round = 0; round < 4; ++round) {
            DriverDword e = 0;
            st = usb_->WaitForIo(h, c.timeout_ms, &e);
            all |= e;
            if (st != kStatusOk || c.woken_by == 0 || (all & c.woken_by) == c.woken_by)
                break;
        }
        return std::make_pair(st, all);
    });
    face_->HoldOut(0, false);
    const auto [status, woken] = Bounded([&] { return wait.get(); });
    EXPECT_EQ(status, kStatusOk);
    EXPECT_EQ(woken & (kDriverWaitReceived | kDriverWaitSent) & c.woken_by, c.woken_by);
    if (c.woken_by == 0) {
        EXPECT_EQ(woken & (kDriverWaitReceived | kDriverWaitSent), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Events, EventWait,
                         ::testing::Values(
                             // An answer: the echo of a bad command, sent at once.
                             WaitCase{"Answer", {0xAA, 0x87}, false, 5000, kDriverWaitReceived},
                             // A transfer that ends (a pin command: no answer).
                             WaitCase{
                                 "TransferEnded", {0x80, 0x00, 0x00}, true, 5000, kDriverWaitSent},
                             WaitCase{"NothingHappens", {}, false, 20, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Closing cancels the transfers still out at once rather than waiting for
// them: nothing of theirs reaches the chip.
TEST_F(UsbDriver, CloseCancelsTheTransfersStillOut) {
    Start({Module("Quorvane Sim A", "QV01", Chip::HighSpeed)});
    DriverHandle h = OpenOk("Quorvane Sim A");
    ASSERT_EQ(usb_->SetBitMode(h, 0, kBitModeMpsse), kStatusOk);
    const std::uint64_t before = bench_->module(0).counters().bytes_written;
    face_->HoldOut(0, true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Write(h, {0xAA, 0x87}), kStatusOk);
    EXPECT_EQ(Bounded([&] { return Close(h); }), kStatusOk);
    EXPECT_EQ(face_->OutTransfersCancelled(0), 3u);
    EXPECT_EQ(face_->OpenConnections(), 0u);
    EXPECT_EQ(bench_->module(0).counters().bytes_written, before);
}

struct FailedOut {
    const char* name;
    UsbResult result;
    DriverStatus status;
};

void PrintTo(const FailedOut& c, std::ostream* os) {
    *os << c.name;
}

class FailingBulkOut : public UsbDriver, public ::testing::WithParamInterface<FailedOut> {};

// A write returns once its bytes are on their way; the transfer that fails
// later makes every later call fail with its status, and nothing more is
// sent (the engine may have been left inside a command).
TEST_P(FailingBulkOut, FailsTheNextCallsAndSendsNothingMore) {
    Start({Module("Quorvane Sim A", "QV01")});
    DriverHandle h = OpenOk("Quorvane Sim A");
    ASSERT_EQ(usb_->SetBitMode(h, 0, kBitModeMpsse), kStatusOk);
    const std::uint64_t written = bench_->module(0).counters().bytes_written;
    face_->FailOut(0, 1, GetParam().result);
    const DriverStatus first = Write(h, {0xAA, 0x87});
    EXPECT_TRUE(first == kStatusOk || first == GetParam().status) << first;
    DriverDword events = 0;
    EXPECT_EQ(Bounded([&] { return usb_->WaitForIo(h, 5000, &events); }), GetParam().status);
    DriverDword n = 0;
    EXPECT_EQ(usb_->GetQueueStatus(h, &n), GetParam().status);
    Bytes in(2);
    DriverDword got = 0;
    EXPECT_EQ(usb_->Read(h, in.data(), 2, &got), GetParam().status);
    EXPECT_EQ(Write(h, {0xAB, 0x87}), GetParam().status);
    EXPECT_EQ(bench_->module(0).counters().bytes_written, written);
    EXPECT_EQ(Close(h), kStatusOk);
}

INSTANTIATE_TEST_SUITE_P(Results, FailingBulkOut,
                         ::testing::Values(FailedOut{"Io", UsbResult::Io, kStatusIoError},
                                           FailedOut{"Stall", UsbResult::Pipe, kStatusIoError},
                                           // Nothing taken within the limit.
                                           FailedOut{"Timeout", UsbResult::Timeout,
                                                     kStatusFailedToWrite}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbDriver, AFailedInTransferIsReportedOnceThenTrafficGoesOn) {
    Start({Module("Quorvane Sim A", "QV01")});
    DriverHandle h = OpenOk("Quorvane Sim A");
    ASSERT_EQ(usb_->SetBitMode(h, 0, kBitModeMpsse), kStatusOk);
    face_->FailIn(0, 1, UsbResult::Io);
    Bytes buf(2);
    DriverDword got = 0;
    // The next read or queue query says data may have been lost ...
    EXPECT_EQ(Bounded([&] { return usb_->Read(h, buf.data(), 2, &got); }), kStatusIoError);
    // ... and receiving goes on.
    EXPECT_EQ(Exchange(h, {0xAA, 0x87}, 2), (Bytes{0xFA, 0xAA}));
}

TEST_F(UsbDriver, AStalledInEndpointFailsReadsForGoodAndStillCloses) {
    Start({Module("Quorvane Sim A", "QV01")});
    DriverHandle h = OpenOk("Quorvane Sim A");
    face_->FailIn(0, 1000000, UsbResult::Pipe);
    Bytes buf(2);
    DriverDword got = 0;
    Bounded([&] {
        for (int i = 0; i < 3; ++i) {
            // The first may still see data-less transfers; after that, failures.
            const DriverStatus s = usb_->Read(h, buf.data(), 2, &got);
            if (i > 0) {
                EXPECT_EQ(s, kStatusIoError);
            }
        }
        EXPECT_EQ(Close(h), kStatusOk);
        return 0;
    });
}

TEST_F(UsbDriver, StatusOnlyPacketsGiveNoBytesUntilDataComes) {
    Start({Module("Quorvane Sim A", "QV01")});
    DriverHandle h = OpenOk("Quorvane Sim A");
    ASSERT_EQ(usb_->SetBitMode(h, 0, kBitModeMpsse), kStatusOk);
    face_->StatusOnly(0, true);
    ASSERT_EQ(Write(h, {0xAA, 0x87}), kStatusOk);
    Bytes buf(2);
    DriverDword got = 99;
    EXPECT_EQ(usb_->Read(h, buf.data(), 2, &got), kStatusOk);  // after the driver's time limit
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(Queued(h), 0u);
    EXPECT_GT(face_->StatusOnlyTransfers(0), 0u);
    face_->StatusOnly(0, false);
    EXPECT_EQ(Read(h, 2), (Bytes{0xFA, 0xAA}));
}

struct SplitCase {
    const char* name;
    std::size_t face_split;   // data bytes per IN packet (0: as many as fit)
    std::uint32_t sim_split;  // the module's replies become visible this many bytes at a time
    Chip chip;
    std::size_t commands;  // bad commands sent at once: 2 reply bytes each
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class SplitReplies : public UsbDriver, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitReplies, ArriveWholeAndInOrder) {
    const SplitCase& c = GetParam();
    ModuleConfig m = Module("Quorvane Sim A", "QV01", c.chip);
    m.faults.split_replies = c.sim_split;
    Start({m});
    face_->SplitReplies(0, c.face_split);
    DriverHandle h = OpenOk("Quorvane Sim A");
    ASSERT_EQ(usb_->SetBitMode(h, 0, kBitModeMpsse), kStatusOk);
    Bytes command, reply;
    for (std::size_t i = 0; i < c.commands; ++i) {
        const std::uint8_t op = i % 2 ? 0xAB : 0xAA;
        command.push_back(op);
        reply.insert(reply.end(), {0xFA, op});
    }
    command.push_back(0x87);
    EXPECT_EQ(Exchange(h, command, reply.size()), reply);
    EXPECT_EQ(Queued(h), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitReplies,
    ::testing::Values(SplitCase{"OneBytePerPacket", 1, 0, Chip::FullSpeed, 2},
                      SplitCase{"ThreeBytesPerPacket", 3, 0, Chip::HighSpeed, 5},
                      SplitCase{"ByTheModule", 0, 1, Chip::FullSpeed, 3},
                      // 400 bytes: several full 64-byte packets in one transfer.
                      SplitCase{"ManyFullSpeedPackets", 0, 0, Chip::FullSpeed, 200},
                      SplitCase{"ManyHighSpeedPackets", 0, 0, Chip::HighSpeed, 700}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::usb::test
