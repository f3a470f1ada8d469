// The libusb-1.0 face of the simulated module (libusb-1.0.so.0 from
// tests/support/usb_face/libusb_face.cpp) through libusb's own calls, as a
// driver library built on libusb makes them: what it lists, the kernel's USB
// serial driver on a channel, control requests, IN requests and the event
// handling, and a write that meets an engine that stopped taking data.
// The program links the face in place of libusb-1.0; its bench is set before
// the first libusb_init.
#include <gtest/gtest.h>
#include <libusb.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One module of each chip, one that stalls after 100 bytes, one whose channel
// the kernel's USB serial driver holds, one that takes no byte; devices 0 to
// 6 in that order.
constexpr const char* kBench = R"({"modules": [
  {"description": "Face D A", "serial": "FD1", "chip": "2232D", "config_bits": 65536},
  {"description": "Face H A", "serial": "FH1", "chip": "2232H", "config_bits": 65536},
  {"description": "Face Q A", "serial": "FQ1", "chip": "4232H", "config_bits": 65536},
  {"description": "Face One", "serial": "F11", "chip": "232H", "config_bits": 65536},
  {"description": "Stalls A", "serial": "FS1", "chip": "2232H", "config_bits": 65536,
   "faults": {"stall_after_bytes": 100}},
  {"description": "Held A", "serial": "FK1", "chip": "2232H", "config_bits": 65536},
  {"description": "Stalls Too A", "serial": "FS2", "chip": "2232H", "config_bits": 65536,
   "faults": {"stall_after_bytes": 0}}
]})";

class FaceEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        char dir[] = "/tmp/qv-libusb-face-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::ofstream(dir_ + "/bench.json") << kBench;
        setenv("QUORVANE_SIM_BENCH", (dir_ + "/bench.json").c_str(), 1);
        setenv("QUORVANE_USB_FACE_KERNEL_HELD", "Held A", 1);
        unsetenv("QUORVANE_SIM_SUMMARY");
        log_ = dir_ + "/face.log";
        setenv("QUORVANE_USB_FACE_LOG", log_.c_str(), 1);
        ASSERT_EQ(libusb_init(nullptr), LIBUSB_SUCCESS);
    }
    void TearDown() override {
        std::remove((dir_ + "/bench.json").c_str());
        std::remove(log_.c_str());
        std::remove(dir_.c_str());
    }
    // The face's log of requests.
    static std::string Log() {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    std::string dir_;
    static std::string log_;
};

std::string FaceEnvironment::log_;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FaceEnvironment);

// The device at `address` (device i is at i + 2).
libusb_device* DeviceAt(int address) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n; ++i)
        if (libusb_get_device_address(list[i]) == address)
            found = list[i];
    libusb_free_device_list(list, 1);
    return found;
}

// An open handle, closed at the end of the test.
class Open {
  public:
    explicit Open(int device) {
        libusb_device* dev = DeviceAt(device + 2);
        if (dev)
            result_ = libusb_open(dev, &h_);
    }
    ~Open() {
        if (h_)
            libusb_close(h_);
    }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    libusb_device_handle* get() const { return h_; }
    int result() const { return result_; }

  private:
    libusb_device_handle* h_ = nullptr;
    int result_ = LIBUSB_ERROR_NOT_FOUND;
};

std::string AsciiString(libusb_device_handle* h, std::uint8_t index) {
    unsigned char text[128] = {};
    const int n = libusb_get_string_descriptor_ascii(h, index, text, sizeof text);
    return n < 0 ? "error " + std::to_string(n) : std::string(reinterpret_cast<char*>(text), n);
}

// ---- What the face lists ----

struct ChipCase {
    const char* name;
    int device;
    std::uint16_t product;
    std::uint16_t bcd;
    int interfaces;
    std::uint16_t packet;
    const char* product_string;
};

class Listing : public ::testing::TestWithParam<ChipCase> {};

TEST_P(Listing, TheDeviceHasItsChipsIdsInterfacesEndpointsAndStrings) {
    const ChipCase& c = GetParam();
    libusb_device* dev = DeviceAt(c.device + 2);
    ASSERT_NE(dev, nullptr);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(dev, &d), LIBUSB_SUCCESS);
    EXPECT_EQ(d.idVendor, 0x0403);
    EXPECT_EQ(d.idProduct, c.product);
    EXPECT_EQ(d.bcdDevice, c.bcd);
    EXPECT_EQ(libusb_get_bus_number(dev), 1);

    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &config), LIBUSB_SUCCESS);
    ASSERT_EQ(config->bNumInterfaces, c.interfaces);
    for (int i = 0; i < c.interfaces; ++i) {
        const libusb_interface_descriptor& s = config->interface[i].altsetting[0];
        EXPECT_EQ(s.bInterfaceNumber, i);
        ASSERT_EQ(s.bNumEndpoints, 2);
        EXPECT_EQ(s.endpoint[0].bEndpointAddress, 0x81 + 2 * i);
        EXPECT_EQ(s.endpoint[1].bEndpointAddress, 0x02 + 2 * i);
        EXPECT_EQ(s.endpoint[0].wMaxPacketSize, c.packet);
        EXPECT_EQ(s.endpoint[0].bmAttributes, LIBUSB_TRANSFER_TYPE_BULK);
    }
    libusb_free_config_descriptor(config);

    Open h(c.device);
    ASSERT_EQ(h.result(), LIBUSB_SUCCESS);
    EXPECT_EQ(AsciiString(h.get(), d.iProduct), c.product_string);
    EXPECT_EQ(AsciiString(h.get(), d.iSerialNumber).substr(0, 1), "F");
}

INSTANTIATE_TEST_SUITE_P(Chips, Listing,
                         ::testing::Values(ChipCase{"D2232", 0, 0x6010, 0x0500, 2, 64, "Face D"},
                                           ChipCase{"H2232", 1, 0x6010, 0x0700, 2, 512, "Face H"},
                                           ChipCase{"H4232", 2, 0x6011, 0x0800, 4, 512, "Face Q"},
                                           ChipCase{"H232", 3, 0x6014, 0x0900, 1, 512, "Face One"}),
                         [](const ::testing::TestParamInfo<ChipCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- The kernel's USB serial driver ----

TEST(KernelDriver, HoldsTheChannelUntilDetachedAndGetsItBackAfterAnAutomaticDetach) {
    const int held = 5;
    {
        Open h(held);
        ASSERT_EQ(h.result(), LIBUSB_SUCCESS);
        EXPECT_EQ(libusb_kernel_driver_active(h.get(), 0), 1);
        EXPECT_EQ(libusb_kernel_driver_active(h.get(), 1), 0);  // channel B has no module
        EXPECT_EQ(libusb_claim_interface(h.get(), 0), LIBUSB_ERROR_BUSY);
        EXPECT_EQ(libusb_claim_interface(h.get(), 1), LIBUSB_SUCCESS);
    }
    {
        // Detached for the claim only: released, the kernel's driver has it again.
        Open h(held);
        ASSERT_EQ(libusb_set_auto_detach_kernel_driver(h.get(), 1), LIBUSB_SUCCESS);
        EXPECT_EQ(libusb_claim_interface(h.get(), 0), LIBUSB_SUCCESS);
        EXPECT_EQ(libusb_kernel_driver_active(h.get(), 0), 0);
        EXPECT_EQ(libusb_release_interface(h.get(), 0), LIBUSB_SUCCESS);
        EXPECT_EQ(libusb_kernel_driver_active(h.get(), 0), 1);
    }
    {
        // Detached for good until attached again.
        Open h(held);
        ASSERT_EQ(libusb_detach_kernel_driver(h.get(), 0), LIBUSB_SUCCESS);
        EXPECT_EQ(libusb_claim_interface(h.get(), 0), LIBUSB_SUCCESS);
        EXPECT_EQ(libusb_release_interface(h.get(), 0), LIBUSB_SUCCESS);
        EXPECT_EQ(libusb_kernel_driver_active(h.get(), 0), 0);
        EXPECT_EQ(libusb_attach_kernel_driver(h.get(), 0), LIBUSB_SUCCESS);
        EXPECT_EQ(libusb_claim_interface(h.get(), 0), LIBUSB_ERROR_BUSY);
    }
}

// ---- Control requests and IN transfers ----

// A handle on the 2232H's channel A, claimed, in MPSSE mode.
class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(h_.result(), LIBUSB_SUCCESS);
        ASSERT_EQ(libusb_claim_interface(h_.get(), 0), LIBUSB_SUCCESS);
        ASSERT_EQ(Vendor(0x0B, 0x0200), 0);  // the bit mode: MPSSE
    }
    int Vendor(std::uint8_t request, std::uint16_t value) {
        return libusb_control_transfer(h_.get(), 0x40, request, value, 1, nullptr, 0, 1000);
    }
    // A synchronous IN request until it brings more than the status bytes
    // (each comes back within the latency timer).
    std::vector<unsigned char> ReadData() {
        for (int i = 0; i < 200; ++i) {
            unsigned char buffer[512];
            int got = 0;
            const int r = libusb_bulk_transfer(h_.get(), 0x81, buffer, sizeof buffer, &got, 1000);
            if (r != LIBUSB_SUCCESS || got < 2)
                return {};
            if (got > 2)
                return std::vector<unsigned char>(buffer, buffer + got);
        }
        return {};
    }
    Open h_{1};
};

TEST_F(Engine, AnswersTheReadsOfModemStatusLatencyTimerAndEepromAndStallsOthers) {
    unsigned char answer[2] = {};
    EXPECT_EQ(libusb_control_transfer(h_.get(), 0xC0, 0x05, 0, 1, answer, 2, 1000), 2);
    EXPECT_EQ(answer[0], 0x31);
    EXPECT_EQ(answer[1], 0x60);
    ASSERT_EQ(Vendor(0x09, 5), 0);
    EXPECT_EQ(libusb_control_transfer(h_.get(), 0xC0, 0x0A, 0, 1, answer, 1, 1000), 1);
    EXPECT_EQ(answer[0], 5);
    EXPECT_EQ(libusb_control_transfer(h_.get(), 0xC0, 0x90, 0, 0, answer, 2, 1000), 2);
    EXPECT_EQ(answer[0], 0xFF);
    // Flow control is taken; a request the chip does not know stalls.
    EXPECT_EQ(Vendor(0x02, 0), 0);
    EXPECT_EQ(Vendor(0x55, 0), LIBUSB_ERROR_PIPE);
}

TEST_F(Engine, ASynchronousReadBringsTheEnginesAnswerAfterTheStatusBytes) {
    // A bad command (0xAA): the engine answers 0xFA 0xAA.
    unsigned char command[] = {0xAA, 0x87};
    int sent = 0;
    ASSERT_EQ(libusb_bulk_transfer(h_.get(), 0x02, command, 2, &sent, 1000), LIBUSB_SUCCESS);
    EXPECT_EQ(sent, 2);
    const std::vector<unsigned char> data = ReadData();
    EXPECT_EQ(data, (std::vector<unsigned char>{0x31, 0x60, 0xFA, 0xAA}));
}

struct Callback {
    int calls = 0;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int actual = -1;
};

void LIBUSB_CALL Record(libusb_transfer* t) {
    auto* c = static_cast<Callback*>(t->user_data);
    ++c->calls;
    c->status = t->status;
    c->actual = t->actual_length;
}

// Handles events until the callback has run (at most 10 s).
bool HandleUntilCalled(const Callback& c) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (c.calls == 0 && std::chrono::steady_clock::now() < until) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout(nullptr, &tv);
    }
    return c.calls > 0;
}

TEST_F(Engine, AsynchronousTransfersComeBackThroughTheEventHandlingAndCanBeCancelled) {
    unsigned char buffer[4096];
    Callback in, cancelled, out;
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h_.get(), 0x81, buffer, sizeof buffer, Record, &in, 5000);
    ASSERT_EQ(libusb_submit_transfer(t), LIBUSB_SUCCESS);
    ASSERT_TRUE(HandleUntilCalled(in));
    EXPECT_EQ(in.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_GE(in.actual, 2);
    EXPECT_EQ(buffer[0], 0x31);

    // Four requests out, one cancelled before the chip fills it: the others
    // keep the receive side busy, the last one waits its turn.
    std::vector<Callback> others(3);
    std::vector<libusb_transfer*> more;
    for (Callback& c : others) {
        libusb_transfer* m = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(m, h_.get(), 0x81, static_cast<unsigned char*>(std::malloc(4096)),
                                  4096, Record, &c, 5000);
        m->flags = LIBUSB_TRANSFER_FREE_BUFFER;
        ASSERT_EQ(libusb_submit_transfer(m), LIBUSB_SUCCESS);
        more.push_back(m);
    }
    libusb_fill_bulk_transfer(t, h_.get(), 0x81, buffer, sizeof buffer, Record, &cancelled, 5000);
    ASSERT_EQ(libusb_submit_transfer(t), LIBUSB_SUCCESS);
    if (libusb_cancel_transfer(t) == LIBUSB_SUCCESS) {
        ASSERT_TRUE(HandleUntilCalled(cancelled));
        EXPECT_EQ(cancelled.status, LIBUSB_TRANSFER_CANCELLED);
        EXPECT_EQ(cancelled.actual, 0);
    } else {
        // Filled already: it came back completed.
        ASSERT_TRUE(HandleUntilCalled(cancelled));
        EXPECT_EQ(cancelled.status, LIBUSB_TRANSFER_COMPLETED);
    }
    for (std::size_t i = 0; i < more.size(); ++i) {
        ASSERT_TRUE(HandleUntilCalled(others[i]));
        libusb_free_transfer(more[i]);
    }
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND);  // handed back already

    // An OUT transfer: all its bytes, handed back by the event handling.
    unsigned char command[] = {0x87};
    libusb_fill_bulk_transfer(t, h_.get(), 0x02, command, 1, Record, &out, 1000);
    ASSERT_EQ(libusb_submit_transfer(t), LIBUSB_SUCCESS);
    ASSERT_TRUE(HandleUntilCalled(out));
    EXPECT_EQ(out.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(out.actual, 1);
    libusb_free_transfer(t);
}

// ---- An engine that stops taking data ----

TEST(StalledEngine, AWriteReturnsAfterItsLimitWithTheBytesTaken) {
    Open h(4);
    ASSERT_EQ(libusb_claim_interface(h.get(), 0), LIBUSB_SUCCESS);
    std::vector<unsigned char> data(4096, 0x00);
    int sent = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x02, data.data(), 4096, &sent, 300),
              LIBUSB_ERROR_TIMEOUT);
    // The limit passes in wall time, as on a bus.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // The module takes 100 bytes in the process's life (a repeated test
    // finds them taken).
    static int taken_before = 0;
    EXPECT_EQ(sent, 100 - taken_before);
    taken_before += sent > 0 ? sent : 0;
}

TEST(StalledEngine, AWriteWithoutALimitEndsWhenTheHandleIsClosed) {
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(DeviceAt(6 + 2), &h), LIBUSB_SUCCESS);
    ASSERT_EQ(libusb_claim_interface(h, 0), LIBUSB_SUCCESS);
    std::vector<unsigned char> data(4096, 0x00);
    int sent = -1, result = 0;
    // The face logs each such write as it begins to wait.
    const auto waiting = [] {
        const std::string log = FaceEnvironment::Log();
        const std::string line = "length=4096 stalled after 0 bytes: waiting 30000 ms";
        std::size_t n = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    };
    const std::size_t before = waiting();
    const auto start = std::chrono::steady_clock::now();
    std::thread writer(
        [&] { result = libusb_bulk_transfer(h, 0x02, data.data(), 4096, &sent, 0); });
    // Bounded by the write's own 30 s.
    const auto waits = [&] { return waiting() > before; };
    while (!waits() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(waits()) << FaceEnvironment::Log();
    libusb_close(h);
    writer.join();
    EXPECT_EQ(result, LIBUSB_ERROR_IO) << libusb_error_name(result);
    // The close ended the wait, well before the face's bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

}  // namespace
