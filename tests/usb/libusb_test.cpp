// The driver over the real libusb-1.0 transport on this machine, and the
// driver library as a program loads it. Machines that build and test this
// project usually have no USB modules (often no USB bus at all): listing must
// then come back empty, or say why USB cannot be used, without crashing or
// hanging.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <future>
#include <string>

#include "library_driver.h"
#include "driver_port.h"
#include "libusb_transport.h"
#include "transport.h"
#include "usb_driver.h"

namespace qv::usb {
namespace {

template <typename Fn>
auto Bounded(Fn&& fn) {
    auto f = std::async(std::launch::async, std::forward<Fn>(fn));
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not return";
        std::abort();
    }
    return f.get();
}

TEST(LibusbTransport, EnumeratesOrSaysWhyUsbCannotBeUsed) {
    const std::shared_ptr<Transport> transport = MakeLibusbTransport();
    std::vector<DeviceInfo> devices;
    const UsbResult r = Bounded([&] {
        return transport->Enumerate([](std::uint16_t, std::uint16_t) { return true; }, &devices);
    });
    if (r == UsbResult::Ok) {
        EXPECT_TRUE(transport->Unavailable().empty());
    } else {
        EXPECT_TRUE(devices.empty());
        EXPECT_NE(transport->Unavailable().find("libusb"), std::string::npos)
            << transport->Unavailable();
    }
}

TEST(LibusbTransport, TheNineCallsFindNoModuleWhereThereIsNone) {
    UseTransport(nullptr);  // the default: libusb
    const DriverTable t = DriverEntryPoints();
    DriverDword count = 0xFFFF;
    ASSERT_EQ(Bounded([&] { return t.FT_ListDevices(&count, nullptr, kListNumberOnly); }),
              kStatusOk);
    const ListingReport report = LastListingReport();
    if (!report.usb_unavailable.empty()) {
        EXPECT_EQ(count, 0u);
    }
    // Whatever is attached is listed by index, and nothing past it.
    char text[64];
    for (DriverDword i = 0; i < count; ++i)
        EXPECT_EQ(t.FT_ListDevices(reinterpret_cast<void*>(std::uintptr_t{i}), text,
                                   kListByIndexDescription),
                  kStatusOk);
    EXPECT_EQ(t.FT_ListDevices(reinterpret_cast<void*>(std::uintptr_t{count}), text,
                               kListByIndexDescription),
              kStatusDeviceNotFound);
    DriverHandle h = nullptr;
    EXPECT_EQ(Bounded([&] {
                  return t.FT_OpenEx(const_cast<char*>("No Such Quorvane Module"),
                                     kOpenByDescription, &h);
              }),
              kStatusDeviceNotFound);
}

TEST(DriverLibrary, ExportsTheNineCallsAndHidesTheRest) {
    void* lib = dlopen(QV_USB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    DriverTable t;
#define QV_RESOLVE(name)                                     \
    t.name = reinterpret_cast<name##_fn>(dlsym(lib, #name)); \
    EXPECT_NE(t.name, nullptr) << #name " is not exported";
    QV_RESOLVE(FT_ListDevices)
    QV_RESOLVE(FT_OpenEx)
    QV_RESOLVE(FT_Close)
    QV_RESOLVE(FT_ResetDevice)
    QV_RESOLVE(FT_SetBaudRate)
    QV_RESOLVE(FT_GetQueueStatus)
    QV_RESOLVE(FT_Write)
    QV_RESOLVE(FT_Read)
    QV_RESOLVE(FT_SetBitMode)
#undef QV_RESOLVE
    // The C++ interface stays inside.
    EXPECT_EQ(dlsym(lib, "_ZN2qv3usb17DriverEntryPointsEv"), nullptr);
    ASSERT_TRUE(t.complete());
    DriverDword count = 0xFFFF;
    EXPECT_EQ(Bounded([&] { return t.FT_ListDevices(&count, nullptr, kListNumberOnly); }),
              kStatusOk);
    EXPECT_NE(count, 0xFFFFu);
    dlclose(lib);
}

// The optional entry point beside the nine: the driver library has it and
// the loader finds it by name; the simulated module's library, shaped as
// the vendor's, does not.
TEST(DriverLibrary, OffersWhereModulesArePluggedInBesideTheNine) {
    qv::Driver usb;
    std::string error;
    ASSERT_TRUE(qv::LoadDriver(QV_USB_LIBRARY, &usb, &error)) << error;
    const qv::DevicePort_fn port = qv::PortEntryPoint(usb);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port(0, nullptr), kStatusInvalidParameter);
    DriverDword count = 0;
    ASSERT_EQ(Bounded([&] { return usb.table().FT_ListDevices(&count, nullptr, kListNumberOnly); }),
              kStatusOk);
    qv::DriverPortInfo info{};
    EXPECT_EQ(port(count, &info), kStatusDeviceNotFound);  // past the list

    qv::Driver sim;
    ASSERT_TRUE(qv::LoadDriver(QV_SIM_LIBRARY, &sim, &error)) << error;
    EXPECT_FALSE(qv::DriverKnowsPorts(sim));
}

// A driver library with its own copy of libusb-1.0, loaded into this
// program, which links the system's: the library's calls reach its own copy.
TEST(DriverLoader, ALibraryWithItsOwnLibusbKeepsIt) {
    if (!DriverLibrariesUseTheirOwnSymbols())
        GTEST_SKIP() << "this build loads driver libraries without RTLD_DEEPBIND "
                        "(AddressSanitizer refuses it)";
    ASSERT_NE(dlsym(RTLD_DEFAULT, "libusb_init"), nullptr)
        << "this test needs the program's own libusb-1.0 to be loaded";
    Driver driver;
    std::string error;
    ASSERT_TRUE(LoadDriver(QV_STANDIN_DRIVER, &driver, &error)) << error;
    DriverDword count = 0xFFFF;
    ASSERT_EQ(driver.table().FT_ListDevices(&count, nullptr, kListNumberOnly), kStatusOk);
    EXPECT_EQ(count, 1u) << "the library's call to libusb_init reached the program's libusb-1.0";
}

}  // namespace
}  // namespace qv::usb
