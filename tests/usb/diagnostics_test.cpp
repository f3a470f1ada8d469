// What the built-in USB driver has to say beyond a status reaches the person:
// USB that cannot be used, a device it may not open, a setting it ignored, a
// channel another program (or the kernel's USB serial driver) holds. Each is
// a value of the driver, printed by the command line on stderr after its
// name and noted in --json's messages; a listing that could not be made is a
// listing failure, not an empty list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "protocol.h"
#include "run_support.h"
#include "sim.h"
#include "sim_usb_face.h"
#include "transport.h"
#include "usb_driver.h"

namespace qv::usb::test {
namespace {

// The same text serves as what the fake transport answers and as what the tests expect, so the
// driver has to pass it on word for word.
constexpr const char* kCannotStart =
    "USB cannot be used here: libusb-1.0 did not start (LIBUSB_ERROR_OTHER)";

// USB as it is when libusb cannot start (too few file descriptors, say).
class CannotStart final : public Transport {
  public:
    // Clears the list and also fails, so a caller that looked only at the list would take this for
    // a bus with no devices. The result is the one thing that tells the two apart.
    UsbResult Enumerate(const IdFilter&, std::vector<DeviceInfo>* devices) override {
        devices->clear();
        return UsbResult::Other;
    }
    UsbResult Open(const DeviceInfo&, std::unique_ptr<Connection>*) override {
        return UsbResult::Other;
    }
    std::string Unavailable() const override { return kCannotStart; }
};

// A connection whose claims are refused as busy, with what the claim found
// of the kernel's driver; everything else is the face's.
class HeldConnection final : public Connection {
  public:
    HeldConnection(std::unique_ptr<Connection> inner, KernelDriver kernel)
        : inner_(std::move(inner)), kernel_(kernel) {}
    // The claim stops here and is never passed to the inner connection, so the face sees no claim
    // at all. Opening the device still works; only taking the channel fails.
    UsbResult ClaimInterface(int) override { return UsbResult::Busy; }
    // Gives the same answer for whichever interface is asked about. This value decides between the
    // two wordings in the HeldChannel cases.
    KernelDriver KernelDriverAtClaim(int) const override { return kernel_; }
    UsbResult ReleaseInterface(int i) override { return inner_->ReleaseInterface(i); }
    UsbResult ControlOut(std::uint8_t t, std::uint8_t r, std::uint16_t v, std::uint16_t i,
                         unsigned ms) override {
        return inner_->ControlOut(t, r, v, i, ms);
    }
    UsbResult BulkOut(std::uint8_t e, const std::uint8_t* d, std::size_t n, std::size_t* sent,
                      unsigned ms) override {
        return inner_->BulkOut(e, d, n, sent, ms);
    }
    UsbResult StartIn(std::uint8_t e, std::size_t size, int n, InHandler done) override {
        return inner_->StartIn(e, size, n, std::move(done));
    }
    bool StopIn(unsigned ms) override { return inner_->StopIn(ms); }

  private:
    // Owns the face's connection, so destroying the wrapper destroys that one too. The count of
    // open connections in TearDown relies on this.
    std::unique_ptr<Connection> inner_;
    KernelDriver kernel_;
};

// The face, with every claim held by someone else.
class HeldFace final : public Transport {
  public:
    HeldFace(std::shared_ptr<SimUsbFace> face, KernelDriver kernel)
        : face_(std::move(face)), kernel_(kernel) {}
    UsbResult Enumerate(const IdFilter& wanted, std::vector<DeviceInfo>* devices) override {
        return face_->Enumerate(wanted, devices);
    }
    // The base class has a version of its own, since CannotStart does without an override. Leaving
    // this forward out would therefore still compile, but the strings would no longer come from
    // the face.
    UsbResult ReadStrings(DeviceInfo* device) override { return face_->ReadStrings(device); }
    UsbResult Open(const DeviceInfo& device, std::unique_ptr<Connection>* connection) override {
        // The face's connection goes into a local first, so the caller's pointer is set only on
        // success and never receives an unwrapped connection.
        std::unique_ptr<Connection> inner;
        const UsbResult r = face_->Open(device, &inner);
        if (r == UsbResult::Ok)
            *connection = std::make_unique<HeldConnection>(std::move(inner), kernel_);
        return r;
    }

  private:
    // A shared reference: the face stays alive as long as a driver still holds this transport,
    // whatever the fixture does with its own pointer.
    std::shared_ptr<SimUsbFace> face_;
    KernelDriver kernel_;
};

// One module, "Board A", on channel A of a 2232D at 001:002.
class Diagnostics : public ::testing::Test {
  protected:
    void SetUp() override {
        qv::sim::ModuleConfig m;
        m.description = "Board A";
        m.serial = "BD1A";
        m.chip = qv::sim::Chip::FullSpeed;
        m.fpga.clear();
        // 8 * 4096 is 32,768 bits, that is, 4,096 bytes of configuration.
        m.config_bits = 8 * 4096;
        qv::sim::BenchConfig config;
        config.modules = {m};
        sim_ = std::make_shared<qv::sim::SimulatedDriver>(config);
        ASSERT_TRUE(sim_->BenchProblem());
        face_ = std::make_shared<SimUsbFace>(sim_, DevicesFromBench(sim_->bench()));
    }
    void TearDown() override {
        // The environment belongs to the whole process, so a value left set would change the
        // listings of later tests. Clearing it here also covers a test that an ASSERT ended early.
        unsetenv(kDeviceIdsVariable);
        // The drivers are locals of the tests or of Cli and are gone by now, so a connection still
        // counted here was leaked.
        EXPECT_EQ(face_->OpenConnections(), 0u);
    }

    // The command line over a fresh driver on `transport` (nothing said yet).
    Ran Cli(const std::shared_ptr<Transport>& transport, std::vector<std::string> args) {
        // Each call builds its own driver. A test can therefore run the command twice over one
        // transport and expect the same line both times, even if a driver says it only once.
        return CliOverUsb(std::make_shared<UsbDriver>(transport), std::move(args));
    }

    static std::vector<std::string> Messages(const Ran& r) {
        // With false as the last argument a parse error does not throw; it gives a discarded
        // value, for which is_object() is false. Output that is not JSON thus becomes a test
        // failure that prints the run.
        const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_TRUE(doc.is_object()) << r;
        if (!doc.is_object() || !doc["messages"].is_array())
            return {};
        return doc["messages"].get<std::vector<std::string>>();
    }
    // Gives "" when the failure is not a string, which is what a successful case expects.
    // Unparsable output gives "" as well; the call to Messages in the same test is what reports
    // that.
    static std::string FailureWord(const Ran& r) {
        const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        return doc.is_object() && doc["failure"].is_string() ? doc["failure"].get<std::string>()
                                                             : std::string();
    }
    // Compares whole lines, so a message with anything added before or after the expected text
    // does not count.
    static bool Has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::shared_ptr<qv::sim::SimulatedDriver> sim_;
    std::shared_ptr<SimUsbFace> face_;
};

// ---- the listing's lines ----

struct ListingCase {
    // Also becomes the last part of the test's name in gtest, so it must be unique within the
    // suite and use only letters, digits and underscores.
    const char* name;
    // Sets the case up; gives the transport and the line the driver says.
    std::function<std::shared_ptr<Transport>(SimUsbFace& face, std::string* line)> arrange;
    const char* failure;  // --json's failure word; "" for none
    // The exit code, expected alike from the --json run and the plain one.
    int code;
};

// gtest finds this by argument lookup, so it must stay in the namespace of ListingCase. Without it
// a failing case would be shown as raw bytes.
void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.name;
}

// Diagnostics is already a ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ListingLines : public Diagnostics, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingLines, AreSaidOnStderrAndInTheJsonMessages) {
    const ListingCase& c = GetParam();
    std::string line;
    // Has to run before the first command: it sets the refusal or the environment variable and
    // fills in the expected line. It needs the face, so it is called here, after SetUp, and not
    // while the cases are being built.
    const std::shared_ptr<Transport> transport = c.arrange(*face_, &line);
    const Ran json = Cli(transport, {"--json", "list"});
    EXPECT_EQ(json.code, c.code) << json;
    EXPECT_EQ(FailureWord(json), c.failure) << json;
    EXPECT_TRUE(Has(Messages(json), line)) << line << "\n" << json;

    const Ran text = Cli(transport, {"list"});
    EXPECT_EQ(text.code, c.code) << text;
    EXPECT_NE(text.err.find("quorvane-cli: " + line + "\n"), std::string::npos) << line << "\n"
                                                                                << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListingLines,
    ::testing::Values(
        // A listing that could not be made fails as one: it is not "no module".
        ListingCase{"TransportCannotStart",
                    [](SimUsbFace&, std::string* line) -> std::shared_ptr<Transport> {
                        *line = kCannotStart;
                        return std::make_shared<CannotStart>();
                    },
                    "list_failed", 3},
        ListingCase{
            "DeviceWithoutPermission",
            [](SimUsbFace& face, std::string* line) -> std::shared_ptr<Transport> {
                // The listing itself succeeds but its only device is left out, so the word is
                // no_module, where the case above gives list_failed. Both exit with 3; only the
                // word separates them.
                face.RefuseOpen(0, UsbResult::Access);
                *line =
                    "no permission to open USB device " + face.Location(0) +
                    "; the udev rule 70-quorvane.rules gives access (see FILES in quorvane-cli(1))";
                // The deleter does nothing because the fixture's face_ owns the object; an
                // ordinary shared_ptr would delete it a second time.
                return std::shared_ptr<Transport>(&face, [](Transport*) {});
            },
            "no_module", 3},
        ListingCase{"IgnoredDeviceIds",
                    [](SimUsbFace& face, std::string* line) -> std::shared_ptr<Transport> {
                        // "zz" is not hexadecimal, so the pair is refused. The listing goes on
                        // without it and still finds Board A, hence no failure word and exit code
                        // 0.
                        setenv(kDeviceIdsVariable, "12:zz", 1);
                        *line = std::string(kDeviceIdsVariable) +
                                ": \"12:zz\" is not a USB id pair: expected VID:PID in "
                                "hexadecimal, for example 0403:6010; the variable is ignored";
                        return std::shared_ptr<Transport>(&face, [](Transport*) {});
                    },
                    "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Diagnostics, AListingThatCannotBeMadeFailsTheCountAndSaysWhy) {
    UsbDriver usb(std::make_shared<CannotStart>());
    // Starts at a value no listing here would give, so the zero checked below proves that the
    // failing call wrote the count.
    DriverDword count = 0xFFFF;
    EXPECT_EQ(usb.ListDevices(&count, nullptr, kListNumberOnly), kStatusIoError);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(usb.LastListing().usb_unavailable, kCannotStart);
    DriverHandle h = nullptr;
    // An I/O error and not "device not found": with no listing, the driver cannot tell whether the
    // module is there.
    EXPECT_EQ(usb.OpenEx(const_cast<char*>("Board A"), kOpenByDescription, &h), kStatusIoError);
}

// ---- a value too long to repeat ----

TEST_F(Diagnostics, ALongDeviceIdsValueIsCutInItsMessage) {
    // 102,400 characters, far more than a message may repeat.
    const std::string value(100 * 1024, 'a');
    const Expected<std::vector<DeviceId>> parsed = ParseDeviceIds(value);
    ASSERT_FALSE(parsed);
    const std::string shown = "\"" + std::string(kShownEntryCharacters, 'a') + "...\"";
    // rfind with position 0 can match only at the start, so this checks how the message begins
    // without searching the rest.
    EXPECT_EQ(parsed.failure().text.rfind(shown + " is not a USB id pair", 0), 0u)
        << parsed.failure().text.substr(0, 200);
    // A control character is written out; a character is not split.
    const Expected<std::vector<DeviceId>> marked =
        ParseDeviceIds(std::string("\x1b[2J") + std::string(58, 'b') + "\xc3\xa9" + "tail");
    ASSERT_FALSE(marked);
    // The input is ESC, "[2J", 58 b's, a two-byte character and "tail". The message keeps 1 + 3 +
    // 56 = 60 characters of it, and ESC is spelled out as the four characters \x1B.
    EXPECT_EQ(marked.failure().text.rfind("\"\\x1B[2J" + std::string(56, 'b') + "...\"", 0), 0u)
        << marked.failure().text;

    // The same value again, now by way of the environment and the command line, to see that no
    // later step puts the full text back.
    setenv(kDeviceIdsVariable, value.c_str(), 1);
    const Ran r =
        Cli(std::shared_ptr<Transport>(face_.get(), [](Transport*) {}), {"--json", "list"});
    EXPECT_EQ(r.code, 0) << r.err.substr(0, 400);
    const std::vector<std::string> messages = Messages(r);
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages[0].find(shown), std::string::npos) << messages[0];
    // The limit holds for every message, not just the first, and the failure output is cut too, so
    // that a broken build does not flood the log.
    for (const std::string& m : messages) EXPECT_LT(m.size(), 300u) << m.substr(0, 300);
    EXPECT_LT(r.err.size(), 1000u);
}

// ---- a channel someone else holds ----

struct HeldCase {
    const char* name;
    KernelDriver kernel;
    const char* says;  // after "\"Board A\" (USB device 001:002, channel A) "
};

void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.name;
}

class HeldChannel : public Diagnostics, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldChannel, IsSaidAsHeldNotMerelyNotOpened) {
    // Wraps the fixture's face, so the device, its names and its location are the usual ones and
    // only the claim differs.
    const auto held = std::make_shared<HeldFace>(face_, GetParam().kernel);
    const std::string why =
        "\"Board A\" (USB device " + face_->Location(0) + ", channel A) " + GetParam().says;

    UsbDriver usb(held);
    DriverHandle h = nullptr;
    EXPECT_EQ(usb.OpenEx(const_cast<char*>("Board A"), kOpenByDescription, &h),
              kStatusDeviceNotOpened);
    // The reason is kept under the name and the kind of name that was tried. BD1A is the same
    // channel, but no open by that serial number has happened on this driver, so the next check
    // expects nothing.
    EXPECT_EQ(usb.WhyNotOpened("Board A", kOpenByDescription), why);
    EXPECT_EQ(usb.WhyNotOpened("BD1A", kOpenBySerialNumber), "");  // another name, not tried

    // Opens by serial number, yet the reason still names the channel by its description, so one
    // expected text serves both ways of opening.
    const Ran json = Cli(held, {"--json", "reset", "-s", "BD1A"});
    EXPECT_NE(json.code, 0) << json;
    const std::vector<std::string> messages = Messages(json);
    EXPECT_TRUE(Has(messages, why)) << json;
    // The reason comes in addition to the command's usual line about the failed open and does not
    // replace it.
    EXPECT_TRUE(Has(messages, "Open_USB_Device_By_Serial_Number - Device Not Opened...")) << json;
    const Ran text = Cli(held, {"reset", "-d", "Board A"});
    EXPECT_NE(text.err.find("quorvane-cli: " + why + "\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldChannel,
    ::testing::Values(
        HeldCase{"AnotherProgram", KernelDriver::None, "is in use by another program"},
        HeldCase{"NotKnownWho", KernelDriver::Unknown, "is in use by another program"},
        HeldCase{"KernelDriverKept", KernelDriver::NotDetached,
                 "is held by the kernel's USB serial driver, which could not be detached from "
                 "it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Diagnostics, AChannelOpenAlreadyInThisProgramIsNotCalledAnotherProgramsAndAnOpenClears) {
    // Ok means that claims are not refused, so the second open below can fail only because of the
    // first.
    face_->RefuseClaim(0, UsbResult::Ok);
    const auto transport = std::shared_ptr<Transport>(face_.get(), [](Transport*) {});
    UsbDriver usb(transport);
    DriverHandle first = nullptr, second = nullptr;
    ASSERT_EQ(usb.OpenEx(const_cast<char*>("Board A"), kOpenByDescription, &first), kStatusOk);
    // Both opens go through one driver, which knows its own handles and so can tell this case from
    // a channel held elsewhere.
    EXPECT_EQ(usb.OpenEx(const_cast<char*>("Board A"), kOpenByDescription, &second),
              kStatusDeviceNotOpened);
    EXPECT_EQ(usb.WhyNotOpened("Board A", kOpenByDescription),
              "\"Board A\" is open already in this program");
    EXPECT_EQ(usb.Close(first), kStatusOk);
    ASSERT_EQ(usb.OpenEx(const_cast<char*>("Board A"), kOpenByDescription, &second), kStatusOk);
    // The successful open has to wipe the reason left by the earlier failure under the same name;
    // otherwise a stale explanation would remain.
    EXPECT_EQ(usb.WhyNotOpened("Board A", kOpenByDescription), "");
    EXPECT_EQ(usb.Close(second), kStatusOk);
}

}  // namespace
}  // namespace qv::usb::test
