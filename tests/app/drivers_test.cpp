// The registry of drivers: which driver each start option word loads and how
// the programs then name it, and what is added when a driver library finds a
// module and cannot open it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers.h"
#include "failure.h"
#include "library_driver.h"
#include "window_options.h"

namespace {

using qv::app::DriverSource;

#if !defined(_WIN32)
// Whether the vendor's library is installed here (the rows that need it
// absent are skipped where it is).
bool VendorLibraryInstalled() {
    return static_cast<bool>(qv::LoadDriverLibrary(std::string()));
}

// Each option word, as the window's start options (and so the command line,
// which takes the same words) read it: the driver it loads, or why it cannot,
// and the sentence -v gives. No option loads the built-in USB driver, with
// no word of the vendor's library.
TEST(DriverChoice, EachOptionWordLoadsItsDriverAndSaysWhichItIs) {
    ASSERT_TRUE(qv::app::HaveUsbDriver());
    struct Row {
        const char* name;
        std::vector<std::string> args;
        DriverSource source;
        std::string inUse;    // when it loads
        std::string failure;  // a part of the failure's text when it cannot
    };
    const std::string noModules = QV_NO_MODULE_LIBRARY;
    const std::vector<Row> rows = {
        {"default", {}, DriverSource::Usb, "using the USB driver built into the program", {}},
        {"usb",
         {"--driver", "usb"},
         DriverSource::Usb,
         "using the USB driver built into the program",
         {}},
        {"vendor",
         {"--driver=vendor"},
         DriverSource::Vendor,
         {},
         "Cannot load the driver library " + std::string(qv::DefaultDriverLibraryName()) + ": "},
        {"path",
         {"--driver", noModules},
         DriverSource::Path,
         "using the driver library " + noModules,
         {}},
        {"simulate", {"--simulate"}, DriverSource::Simulated, "using the simulated module", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.failure.empty() && VendorLibraryInstalled())
            continue;
        std::vector<std::string> args = {"quorvane"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const qv::app::WindowCommandLine parsed = qv::app::ParseWindowCommandLine(args);
        ASSERT_EQ(parsed.outcome, qv::app::WindowCommandLine::Outcome::Run) << parsed.text;
        EXPECT_EQ(parsed.options.driver.source, row.source);
        const qv::Expected<qv::app::LoadedDriver> loaded =
            qv::app::LoadChosenDriver(parsed.options.driver);
        if (!row.failure.empty()) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.failure().kind, qv::FailureKind::Driver);
            const std::string& text = loaded.failure().text;
            EXPECT_EQ(text.rfind(row.failure, 0), 0u) << text;
            // Asked for by name, it is not replaced: the message says how the
            // built-in driver is had instead.
            EXPECT_NE(text.find(". --driver vendor needs the vendor's driver library installed; "
                                "without --driver vendor, the USB driver built into the program "
                                "is used."),
                      std::string::npos)
                << text;
            continue;
        }
        ASSERT_TRUE(loaded) << loaded.failure().text;
        ASSERT_TRUE(loaded->driver);
        EXPECT_EQ(loaded->source, row.source);
        EXPECT_EQ(loaded->InUse(), row.inUse);
        EXPECT_EQ(loaded->InUse().find("not installed"), std::string::npos);
    }
}

// The words name drivers only as a whole value: a file of either name is
// reached by a path, and a word in another letter case is a file too.
TEST(DriverChoice, OnlyTheWholeWordPicksABuiltInChoice) {
    struct Row {
        const char* value;
        DriverSource source;
    };
    for (const Row& row :
         {Row{"usb", DriverSource::Usb}, Row{"vendor", DriverSource::Vendor},
          Row{"./vendor", DriverSource::Path}, Row{"Vendor", DriverSource::Path},
          Row{"./usb", DriverSource::Path}, Row{"vendor.so", DriverSource::Path}}) {
        const qv::app::DriverChoice choice = qv::app::DriverOption(row.value);
        EXPECT_EQ(choice.source, row.source) << row.value;
        EXPECT_EQ(choice.path, row.source == DriverSource::Path ? row.value : "") << row.value;
    }
    EXPECT_EQ(qv::app::DriverChoice().source, DriverSource::Usb);
    // The help says both words and which is the default.
    const std::string help = qv::app::DriverOptionHelp();
    EXPECT_NE(help.find("usb, the USB driver built into the program (the default)"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find(std::string("vendor, the vendor's driver library ") +
                        qv::DefaultDriverLibraryName() + ";"),
              std::string::npos)
        << help;
}
#endif

// ---- a module found and not opened ----

// A driver of nine calls from a table that says why an open failed.
class SaysWhy : public qv::TableDriver {
  public:
    using TableDriver::TableDriver;
    std::string WhyNotOpened(const std::string& name, qv::DriverDword) const override {
        return "\"" + name + "\" is in use by another program";
    }
};

// After an open that failed with "device not opened", a driver library (it
// can say no more than the status) gets the usual causes on Linux; a driver
// that says why is heard instead; other failures, and drivers of our own
// that say nothing, get nothing added.
TEST(NotOpened, ADriverLibraryGetsTheUsualCausesUnlessTheDriverSaysWhy) {
    const qv::Expected<std::shared_ptr<qv::LibraryDriver>> library =
        qv::LoadDriverLibrary(QV_SIM_LIBRARY);
    ASSERT_TRUE(library) << library.failure().text;
    const SaysWhy saysWhy((*library)->table());
    const qv::TableDriver plainTable((*library)->table());
    const qv::Failure notOpened = qv::Failure::Driver(
        "Open_USB_Device_By_Device_Description - Device Not Opened...", qv::kStatusDeviceNotOpened);
#if defined(__linux__)
    const std::string hint = qv::app::kLibraryNotOpenedHint;
#else
    const std::string hint;
#endif
    struct Row {
        const char* name;
        const qv::Driver* driver;
        qv::Failure failure;
        std::string added;
    };
    const std::vector<Row> rows = {
        {"a library, not opened", library->get(), notOpened, hint},
        {"a library, another status",
         library->get(),
         qv::Failure::Driver("Open_USB_Device_By_Device_Description - General IO Error...",
                             qv::kStatusIoError),
         {}},
        {"a library, no status", library->get(), qv::Failure::Driver("the count failed"), {}},
        {"a driver that says why", &saysWhy, notOpened, "\"Board A\" is in use by another program"},
        {"a driver of our own that says nothing", &plainTable, notOpened, {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(qv::app::WhyNotOpened(*row.driver, {"Board A"}, row.failure), row.added)
            << row.name;
#if defined(__linux__)
    // The sentence names both causes and how to clear them.
    for (const char* part :
         {"the kernel's USB serial driver may hold the channel", "--driver usb detaches it itself",
          "unbind the channel", "unload that driver", "70-quorvane.rules"})
        EXPECT_NE(hint.find(part), std::string::npos) << part;
#endif
}

}  // namespace
