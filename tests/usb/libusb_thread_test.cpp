// The libusb transport when the system refuses its event thread: the open of
// a module fails with insufficient resources and says what was refused, the
// device is released and closed, and the next open, with a thread to be had,
// works. The real transport runs here over the stand-in libusb-1.0
// (standin_bus.h), which counts the claims, releases and closes.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "libusb_transport.h"
#include "standin_bus.h"
#include "usb_driver.h"

namespace qv::usb {
namespace {

// What the system does instead of giving a thread.
struct Refusal {
    const char* name;
    std::function<void()> raise;
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class LibusbEventThread : public ::testing::TestWithParam<Refusal> {
  protected:
    void SetUp() override { standin::ResetCounts(); }

    // A transport whose event threads are refused while `refuse` is set,
    // and are real threads otherwise.
    std::shared_ptr<Transport> TransportThatMayRefuse() {
        return MakeLibusbTransport([this](std::function<void()> body) {
            ++starts_;
            if (refuse_.load())
                GetParam().raise();
            return std::thread(std::move(body));
        });
    }

    DriverStatus OpenTheModule(UsbDriver& usb, DriverHandle* handle) {
        return usb.OpenEx(const_cast<char*>(standin::kProduct), kOpenByDescription, handle);
    }

    std::atomic<bool> refuse_{true};
    std::atomic<int> starts_{0};
};

TEST_P(LibusbEventThread, ARefusedThreadFailsTheOpenAndTheNextOpenWorks) {
    UsbDriver usb(TransportThatMayRefuse());
    DriverHandle handle = nullptr;
    EXPECT_EQ(OpenTheModule(usb, &handle), kStatusInsufficientResources);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(starts_.load(), 1);
    const std::string why = usb.WhyNotOpened(standin::kProduct, kOpenByDescription);
    EXPECT_NE(why.find("refused a thread"), std::string::npos) << why;
    EXPECT_NE(why.find(std::string("\"") + standin::kProduct + "\" (USB device 001:004)"),
              std::string::npos)
        << why;

    // Nothing was left out or held: no transfer was submitted, those made
    // are freed, the interface is back and the device closed (the listing's
    // open for the strings included).
    standin::BusCounts n = standin::Counts();
    EXPECT_EQ(n.submitted, 0);
    EXPECT_EQ(n.freed, n.allocated);
    EXPECT_EQ(n.claims, 1);
    EXPECT_EQ(n.releases, 1);
    EXPECT_GE(n.opens, 2);
    EXPECT_EQ(n.closes, n.opens);

    // With a thread to be had, the same driver opens the module, receives
    // on it, and closes it cleanly.
    refuse_ = false;
    ASSERT_EQ(OpenTheModule(usb, &handle), kStatusOk);
    EXPECT_EQ(usb.WhyNotOpened(standin::kProduct, kOpenByDescription), "");
    EXPECT_EQ(starts_.load(), 2);
    n = standin::Counts();
    EXPECT_GT(n.submitted, 0);
    EXPECT_EQ(n.claims, 2);
    EXPECT_EQ(usb.Close(handle), kStatusOk);
    n = standin::Counts();
    EXPECT_EQ(n.handed_back, n.submitted);  // every transfer came back, on the event thread
    EXPECT_EQ(n.freed, n.allocated);
    EXPECT_EQ(n.releases, n.claims);
    EXPECT_EQ(n.closes, n.opens);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, LibusbEventThread,
    ::testing::Values(Refusal{"NoThreadToBeHad",
                              [] {
                                  throw std::system_error(
                                      std::make_error_code(
                                          std::errc::resource_unavailable_try_again),
                                      "thread refused");
                              }},
                      Refusal{"NoMemoryForTheThread", [] { throw std::bad_alloc(); }}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Without a starter of its own the transport starts std::threads: the
// module opens and closes with every transfer handed back.
TEST(LibusbEventThreadDefault, TheTransportStartsItsOwnThread) {
    standin::ResetCounts();
    UsbDriver usb(MakeLibusbTransport());
    DriverHandle handle = nullptr;
    ASSERT_EQ(usb.OpenEx(const_cast<char*>(standin::kProduct), kOpenByDescription, &handle),
              kStatusOk);
    EXPECT_EQ(usb.Close(handle), kStatusOk);
    const standin::BusCounts n = standin::Counts();
    EXPECT_GT(n.submitted, 0);
    EXPECT_EQ(n.handed_back, n.submitted);
    EXPECT_EQ(n.releases, n.claims);
    EXPECT_EQ(n.closes, n.opens);
}

}  // namespace
}  // namespace qv::usb
