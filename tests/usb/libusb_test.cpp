// The driver over the real libusb-1.0 transport on this machine, and the
// driver library as a program loads it. Machines that build and test this
// project usually have no USB modules (often no USB bus at all): listing must
// then come back empty, or say why USB cannot be used, without crashing or
// hanging.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "library_driver.h"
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
    const auto usb = std::make_shared<UsbDriver>();  // the default: libusb
    DriverDword count = 0xFFFF;
    const DriverStatus listed =
        Bounded([&] { return usb->ListDevices(&count, nullptr, kListNumberOnly); });
    // Where USB cannot be used the count fails (and says why); else it works.
    const ListingReport report = usb->LastListing();
    if (!report.usb_unavailable.empty()) {
        EXPECT_NE(listed, kStatusOk);
        EXPECT_EQ(count, 0u);
    } else {
        ASSERT_EQ(listed, kStatusOk);
    }
    // Whatever is attached is listed by index, and nothing past it.
    char text[64];
    for (DriverDword i = 0; i < count; ++i)
        EXPECT_EQ(usb->ListDevices(reinterpret_cast<void*>(std::uintptr_t{i}), text,
                                   kListByIndexDescription),
                  kStatusOk);
    EXPECT_EQ(usb->ListDevices(reinterpret_cast<void*>(std::uintptr_t{count}), text,
                               kListByIndexDescription),
              kStatusDeviceNotFound);
    DriverHandle h = nullptr;
    EXPECT_EQ(Bounded([&] {
                  return usb->OpenEx(const_cast<char*>("No Such Quorvane Module"),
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
    EXPECT_EQ(dlsym(lib, "_ZN2qv3usb9UsbDriverC1ESt10shared_ptrINS0_9TransportEE"), nullptr);
    EXPECT_EQ(dlsym(lib, "_ZN2qv3usb9UsbDriver11ListDevicesEPvS2_j"), nullptr);
    ASSERT_TRUE(t.complete());
    DriverDword count = 0xFFFF;
    EXPECT_EQ(Bounded([&] { return t.FT_ListDevices(&count, nullptr, kListNumberOnly); }),
              kStatusOk);
    EXPECT_NE(count, 0xFFFFu);
    dlclose(lib);
}

// The optional entry points beside the nine: the driver library has them
// and the loader finds them by name; the simulated module's library, shaped
// as the vendor's, does not.
TEST(DriverLibrary, OffersWhereModulesArePluggedInBesideTheNine) {
    const Expected<std::shared_ptr<LibraryDriver>> usb = qv::LoadDriverLibrary(QV_USB_LIBRARY);
    ASSERT_TRUE(usb) << usb.failure().text;
    const std::shared_ptr<Driver> driver = *usb;
    ASSERT_TRUE(driver->KnowsPorts());
    EXPECT_NE((*usb)->FindEntryPoint(kDevicePortSymbol), nullptr);
    EXPECT_EQ(driver->DevicePort(0, nullptr), kStatusInvalidParameter);
    DriverDword count = 0;
    ASSERT_EQ(Bounded([&] { return driver->ListDevices(&count, nullptr, kListNumberOnly); }),
              kStatusOk);
    qv::DriverPortInfo info{};
    EXPECT_EQ(driver->DevicePort(count, &info), kStatusDeviceNotFound);  // past the list
    EXPECT_TRUE(driver->CanWait());

    const Expected<std::shared_ptr<LibraryDriver>> sim = qv::LoadDriverLibrary(QV_SIM_LIBRARY);
    ASSERT_TRUE(sim) << sim.failure().text;
    EXPECT_FALSE((*sim)->KnowsPorts());
}

// No devices at all, and USB usable.
class NoDevices final : public Transport {
  public:
    UsbResult Enumerate(const IdFilter&, std::vector<DeviceInfo>* devices) override {
        devices->clear();
        return UsbResult::Ok;
    }
    UsbResult Open(const DeviceInfo&, std::unique_ptr<Connection>*) override {
        return UsbResult::NoDevice;
    }
};

// What a listing leaves out, and a setting it ignores (an id list it cannot
// read: no device is needed for that), goes to a built-in driver's sink once
// for the driver's life and nowhere else. The driver library hands the same
// lines to a program that asks for them (the loader does), which shows them
// itself; to one that does not ask, it prints them on stderr, after
// "quorvane-usb: ", once for the library's life.
TEST(DriverLibrary, HandsTheListingsLinesToTheProgramOrPrintsThemOnStderr) {
    // A value of its own each time: the library's one driver says a line
    // only once.
    static int round = 0;
    const std::string ids = "no-id-" + std::to_string(++round);
    setenv(kDeviceIdsVariable, ids.c_str(), 1);

    const auto built_in = std::make_shared<UsbDriver>(std::make_shared<NoDevices>());
    std::vector<std::string> said;
    built_in->SayWith([&said](const std::string& line) { said.push_back(line); });
    DriverDword count = 0xFFFF;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(built_in->ListDevices(&count, nullptr, kListNumberOnly), kStatusOk);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    built_in->SayWith(nullptr);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(kDeviceIdsVariable), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(ids), std::string::npos) << said[0];
    EXPECT_EQ(built_in->LastListing().notes, said);

    const Expected<std::shared_ptr<LibraryDriver>> library = qv::LoadDriverLibrary(QV_USB_LIBRARY);
    ASSERT_TRUE(library) << library.failure().text;
    std::vector<std::string> heard;
    (*library)->SayWith([&heard](const std::string& line) { heard.push_back(line); });
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(
            Bounded([&] { return (*library)->ListDevices(&count, nullptr, kListNumberOnly); }),
            kStatusOk);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    (*library)->SayWith(nullptr);
    EXPECT_EQ(heard, said);
    EXPECT_EQ((*library)->LastListing().notes, said);

    // A program that only calls the nine: this test again, in a process of
    // its own, where nothing asked the library for its lines.
    const std::string command = "QV_USB_ONLY_THE_NINE=1 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=DriverLibrary.OnlyTheNine 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string err;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;)
        err.append(buffer, n);
    EXPECT_EQ(pclose(child), 0) << err;
    unsetenv(kDeviceIdsVariable);
    const std::string line = "quorvane-usb: " + said[0] + "\n";
    const std::size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_TRUE(at == 0 || err[at - 1] == '\n') << err;           // a line of its own
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;  // once
}

// The child of the test above: lists three times through the library's own
// entry points, nothing else.
TEST(DriverLibrary, OnlyTheNine) {
    if (!std::getenv("QV_USB_ONLY_THE_NINE"))
        GTEST_SKIP() << "run by HandsTheListingsLinesToTheProgramOrPrintsThemOnStderr";
    void* lib = dlopen(QV_USB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const auto list = reinterpret_cast<FT_ListDevices_fn>(dlsym(lib, "FT_ListDevices"));
    ASSERT_NE(list, nullptr);
    DriverDword count = 0;
    for (int i = 0; i < 3; ++i) Bounded([&] { return list(&count, nullptr, kListNumberOnly); });
}

// A driver library with its own copy of libusb-1.0, loaded into this
// program, which links the system's: the library's calls reach its own copy.
TEST(DriverLoader, ALibraryWithItsOwnLibusbKeepsIt) {
    if (!DriverLibrariesUseTheirOwnSymbols())
        GTEST_SKIP() << "this build loads driver libraries without RTLD_DEEPBIND "
                        "(AddressSanitizer refuses it)";
    ASSERT_NE(dlsym(RTLD_DEFAULT, "libusb_init"), nullptr)
        << "this test needs the program's own libusb-1.0 to be loaded";
    const Expected<std::shared_ptr<LibraryDriver>> driver = LoadDriverLibrary(QV_STANDIN_DRIVER);
    ASSERT_TRUE(driver) << driver.failure().text;
    DriverDword count = 0xFFFF;
    ASSERT_EQ((*driver)->ListDevices(&count, nullptr, kListNumberOnly), kStatusOk);
    EXPECT_EQ(count, 1u) << "the library's call to libusb_init reached the program's libusb-1.0";
}

}  // namespace
}  // namespace qv::usb
