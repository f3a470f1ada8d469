/*
 * Words the messages of a program that configures FPGAs over a driver, and loads that driver.
 * LoadChosenDriver turns a DriverChoice into a loaded Driver; the USB functions then explain why a
 * wanted module is not there, and AfterRunNote and PassedLine word the end of a run. The USB
 * functions recognise the built-in driver by its name and read the report its latest listing left
 * behind: UsbListingProblem and ChannelsWithoutMpsseNotes need a listing made before them, while
 * ChannelWithoutMpsseProblem makes its own. The checks and notes return an empty string when there
 * is nothing to say.
 */
#include "front.h"

#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>

#include "bitstream.h"
#include "config_file.h"
#include "device.h"
#include "mpsse.h"
#include "session.h"
#include "run_inputs.h"
#include "simulated_driver.h"

#if defined(QUORVANE_HAVE_USB_DRIVER)
#include "usb_driver.h"
#endif

namespace qv::front {

const char* const kSimulateHelp =
    "Use the simulated module beside the program. As --simulate=BENCH, with the modules "
    "of the bench file BENCH; without BENCH, the bench named by QUORVANE_SIM_BENCH, else "
    "one module.";
const char* const kDriverHelp =
    "Load the driver library at PATH (a bare name is a file in the current folder); "
    "--driver usb: the USB driver built into the program.";
const char* const kClockHelp = "DCLK in MHz (default 6; up to 30 on a high-speed chip).";

// Looks at the text of the value alone; whether it names a usable file is found out later, in
// LoadChosenDriver.
std::string CheckBenchValue(const std::string& bench) {
    if (bench.empty()) return "--simulate=BENCH needs the path of a bench file.";
    return {};
}

std::string CheckDriverValue(const std::string& path) {
    if (path.empty()) return "--driver needs the path of a driver library.";
    return {};
}

// Leaves `*hz` untouched when the text is refused, so the caller's earlier rate survives a bad
// value.
std::string CheckClockValue(const std::string& text, std::uint32_t* hz) {
    ClockRequest request;
    std::string problem = CheckClockRequest(text, &request);
    if (problem.empty()) *hz = request.hz;
    return problem;
}

std::string DriverLibraryPath(const std::string& value) {
#if defined(_WIN32)
    // The loader makes every named library a full path in the current folder.
    return value;
#else
    // A POSIX loader searches the system's library folders for a name without a slash, so "./" is
    // put before a bare name: "libx.so" becomes "./libx.so", while "lib/libx.so" stays as it is.
    if (value.find('/') != std::string::npos) return value;
    return "./" + value;
#endif
}

namespace {

// Serves as message text and as identity: LoadUsbDriver gives it to the driver as its name, and
// the USB functions below compare driver.name() with it to tell whether a listing report applies.
constexpr const char* kUsbDriverTitle = "the USB driver built into the program";

// In a build without the USB driver this fails with a text and leaves `*driver` as it was.
bool LoadUsbDriver(Driver* driver, std::string* error) {
#if defined(QUORVANE_HAVE_USB_DRIVER)
    (void)error;
    *driver = Driver::FromTable(usb::DriverEntryPoints(), kUsbDriverTitle);
    return true;
#else
    if (error) *error = "This program has no USB driver of its own on this platform.";
    return false;
#endif
}

}  // namespace

bool HaveUsbDriver() {
#if defined(QUORVANE_HAVE_USB_DRIVER)
    return true;
#else
    return false;
#endif
}

// The comparison is exact, so a library file that happens to have the name kUsbDriverName can
// still be reached by writing a folder before it.
DriverChoice DriverOption(const std::string& value) {
    DriverChoice choice;
    if (value == kUsbDriverName) {
        choice.source = DriverSource::Usb;
    } else {
        choice.source = DriverSource::Path;
        choice.path = value;
    }
    return choice;
}

#if defined(QUORVANE_HAVE_USB_DRIVER)
namespace {

std::string Quoted(const std::string& text) { return "\"" + Printable(text) + "\""; }

// "x", "x and y", "x, y and z" (with `last` for "and").
std::string Enumeration(const std::vector<std::string>& items, const char* last = " and ") {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
    return out;
}

// One line per device on its channels without an MPSSE engine (the report
// has a device's channels one after another).
std::vector<std::string> DeviceNotes(const usb::ListingReport& report) {
    std::vector<std::string> notes;
    const auto& channels = report.without_mpsse;
    // Takes one run of neighbouring entries with the same location per turn. The inner loop starts
    // at `first` and matches it at once, so `last` moves on by at least one and the outer loop
    // ends. Two channels at one location followed by one at another give two notes. Entries of a
    // device that were not neighbours would be split over several notes.
    for (std::size_t first = 0, last = 0; first < channels.size(); first = last) {
        std::vector<std::string> names, letters;
        for (last = first; last < channels.size() && channels[last].location == channels[first].location;
             ++last) {
            names.push_back(Quoted(channels[last].names.description));
            letters.emplace_back(1, channels[last].names.channel);
        }
        const bool one = names.size() == 1;
        notes.push_back(Enumeration(names) + " (channel" + (one ? " " : "s ") + Enumeration(letters) +
                        " of a " + channels[first].chip + ") " + (one ? "has" : "have") +
                        " no MPSSE engine and cannot configure an FPGA");
    }
    return notes;
}

}  // namespace
#endif

// The causes are tried from the most general down: USB unusable as a whole hides everything else,
// then come skipped devices, which are told even when modules were listed, then channels without
// an engine, and last the plain advice to check the plug.
std::string UsbListingProblem(const Driver& driver, std::size_t modulesListed) {
#if defined(QUORVANE_HAVE_USB_DRIVER)
    if (driver.name() != kUsbDriverTitle) return {};
    const usb::ListingReport report = usb::LastListingReport();
    if (!report.usb_unavailable.empty()) return "USB cannot be used: " + report.usb_unavailable;
    std::string text;
    for (const usb::SkippedDevice& d : report.skipped)
        text += (text.empty() ? "" : "; ") + d.reason;
    // A channel that cannot configure is no problem while some module was listed, so it is
    // mentioned only when the list came out empty.
    if (modulesListed == 0 && !report.without_mpsse.empty()) {
        const std::vector<std::string> notes = DeviceNotes(report);
        text += (text.empty() ? "" : "; ") +
                std::string("No module with an MPSSE engine was found on USB: ") +
                Enumeration(notes, "; ") + ".";
    }
    if (text.empty() && modulesListed == 0)
        text = std::string("No module was found on USB by ") + kUsbDriverTitle +
               ". Check that it is plugged in and that you may open it (see the README's Real "
               "modules section).";
    return text;
#else
    (void)driver;
    (void)modulesListed;
    return {};
#endif
}

std::string ChannelWithoutMpsseProblem(const Driver& driver, const std::string& name,
                                       bool bySerial) {
#if defined(QUORVANE_HAVE_USB_DRIVER)
    // An empty name names no channel, and another driver leaves no report to look into.
    if (driver.name() != kUsbDriverTitle || name.empty()) return {};
    // A fresh listing; a listed module of that name is the one meant.
    Session session(driver);
    // This call makes the listing that LastListingReport returns further down, so it has to stay
    // ahead of it.
    if (GetFTDeviceCount(session) != kStatusOk) return {};
    for (std::uint32_t i = 0; i < session.DeviceCount; ++i) {
        std::string listed;
        if (bySerial) {
            if (GetDeviceSerialByIndex(session, i, &listed) != kStatusOk) continue;
        } else {
            if (GetDeviceDescriptionByIndex(session, i) != kStatusOk) continue;
            listed = session.DeviceDescription;
        }
        // A wanted name longer than kMaxDescriptionLength also matches a listed name equal to its
        // first kMaxDescriptionLength characters. A match means that the name belongs to a listed
        // module, so there is nothing to explain.
        if (listed == name || (name.size() > kMaxDescriptionLength &&
                               listed == name.substr(0, kMaxDescriptionLength)))
            return {};
    }
    const usb::ListingReport report = usb::LastListingReport();
    const usb::ChannelWithoutMpsse* c = usb::FindChannelWithoutMpsse(report, name, bySerial);
    if (!c) return {};
    auto named = [bySerial](const usb::ChannelNames& n) {
        return bySerial ? "serial number " + Quoted(n.serial) : Quoted(n.description);
    };
    // Reads `the serial number "X" belongs to channel C of a ...` by serial number and `"X" is
    // channel C of a ...` by description.
    std::string text = (bySerial ? "the " + named(c->names) + " belongs to"
                                 : named(c->names) + " is") +
                       " channel " + c->names.channel + " of a " + c->chip +
                       ": that channel has no MPSSE engine and cannot configure an FPGA";
    std::vector<std::string> instead;
    for (const usb::ChannelNames& n : c->with_mpsse)
        instead.push_back(std::string("channel ") + n.channel + " (" + named(n) + ")");
    if (!instead.empty()) text += "; use " + Enumeration(instead, " or ");
    return text;
#else
    (void)driver;
    (void)name;
    (void)bySerial;
    return {};
#endif
}

// Unlike UsbListingProblem, gives the notes whether or not modules were listed too. It makes no
// listing itself.
std::vector<std::string> ChannelsWithoutMpsseNotes(const Driver& driver) {
#if defined(QUORVANE_HAVE_USB_DRIVER)
    if (driver.name() != kUsbDriverTitle) return {};
    return DeviceNotes(usb::LastListingReport());
#else
    (void)driver;
    return {};
#endif
}

bool LoadChosenDriver(const DriverChoice& choice, Driver* driver, std::string* error,
                      bool* benchProblem, std::string* inUse) {
    // Cleared first, so that a value left from an earlier call cannot pass for a bench failure of
    // this one.
    if (benchProblem) *benchProblem = false;
    switch (choice.source) {
        case DriverSource::Vendor: {
            // Kept apart from `error`: a failed attempt with the built-in driver may write its own
            // text there, and the person is to read why the vendor's library did not load.
            std::string vendorError;
            if (LoadDriver(std::string(), driver, &vendorError)) {
                if (inUse) *inUse = std::string("using the driver library ") + DefaultDriverLibraryName();
                return true;
            }
            // Linux and macOS: without the vendor's library, the program's own.
            if (HaveUsbDriver() && LoadUsbDriver(driver, error)) {
                if (inUse)
                    *inUse = std::string("the driver library ") + DefaultDriverLibraryName() +
                             " is not installed; using " + kUsbDriverTitle;
                return true;
            }
            if (error) *error = vendorError;
            return false;
        }
        case DriverSource::Usb:
            if (!LoadUsbDriver(driver, error)) return false;
            if (inUse) *inUse = std::string("using ") + kUsbDriverTitle;
            return true;
        case DriverSource::Simulated:
            // A bench named here must be a regular file: looked at without
            // opening it, so a FIFO cannot keep the program from starting.
            if (!choice.bench.empty()) {
                if (std::string problem = RegularFileProblem(choice.bench, "bench file", false);
                    !problem.empty()) {
                    if (error) *error = problem;
                    if (benchProblem) *benchProblem = true;
                    return false;
                }
            }
            // Set before loading, here and for a path, so `inUse` holds a text even if the load
            // then fails; it describes the driver in use only when the function returns true.
            if (inUse) *inUse = "using the simulated module";
            return sim::LoadSimulatedDriver(choice.bench, driver, error, benchProblem);
        case DriverSource::Path:
            if (inUse) *inUse = "using the driver library " + DriverLibraryPath(choice.path);
            return LoadDriver(DriverLibraryPath(choice.path), driver, error);
    }
    // Each case above returns, so this is reached only by a value outside the enumeration.
    return false;
}

// A file whose facts cannot be read gives no warning, and the reason is dropped.
std::string FileWarning(const std::string& path) {
    bitstream::FileFacts facts;
    std::string error;
    if (!ReadFileFacts(path, &facts, &error)) return {};
    return bitstream::WarningFor(facts, path);
}

namespace {

// The parts whose uncompressed size CONF_DONE rising after `bytesSent` bytes
// fits, as a sentence; empty when none does. The run sees CONF_DONE after
// each block, so the FPGA took its last byte within the block that ends at
// `bytesSent`; a block of slack above allows for trailing padding the FPGA
// did not need.
std::string PartsConfiguredBy(std::uint64_t bytesSent) {
    // The subtraction is unsigned and would wrap for a run within the first block, hence the lower
    // bound of 1. Were kChunkSize 1000, a run of 5000 bytes would ask for sizes from 4001 to 5999,
    // and one of 600 bytes for sizes from 1 to 1599.
    const std::uint64_t low = bytesSent > kChunkSize ? bytesSent - kChunkSize + 1 : 1;
    const auto dies = bitstream::DiesWithin(low, bytesSent + kChunkSize - 1);
    if (dies.empty()) return {};
    return " That many bytes configure " + bitstream::NameParts(dies) + ".";
}

// The parts a file of `fileBytes` bytes has the uncompressed size of, as a
// sentence; empty when none.
std::string PartsOfFileSize(std::uint64_t fileBytes) {
    const auto dies = bitstream::DiesOfSize(fileBytes);
    if (dies.empty()) return {};
    return " The file has the size of one for " + bitstream::NameParts(dies) + ".";
}

}  // namespace

// The tests build on their order: a run without file bytes has nothing to compare, and the case of
// no byte sent comes before the general one.
std::string AfterRunNote(const RunResult& r) {
    using bitstream::GroupThousands;
    if (r.fileBytes == 0) return {};
    // Up to one block left over is accepted without a note, because the run looks at CONF_DONE
    // after whole blocks and a file may end in padding.
    if (r.outcome == RunOutcome::Passed && r.fileBytes - r.bytesSent > kChunkSize)
        return "CONF_DONE rose after " + GroupThousands(r.bytesSent) + " of " +
               GroupThousands(r.fileBytes) + " bytes: is this the file for this FPGA?" +
               PartsConfiguredBy(r.bytesSent) + PartsOfFileSize(r.fileBytes);
    // Has to come before the next test, which would otherwise report that all 0 bytes were sent.
    if (r.outcome == RunOutcome::RanOutOfFile && r.bytesSent == 0)
        return "CONF_DONE stayed high after the nCONFIG pulse: the FPGA did not start "
               "configuration, and no data was sent";
    if (r.outcome == RunOutcome::RanOutOfFile)
        return "All " + GroupThousands(r.bytesSent) +
               " bytes were sent and CONF_DONE stayed low: is this the file for this FPGA?" +
               PartsOfFileSize(r.fileBytes);
    if (r.outcome == RunOutcome::LostStep || r.outcome == RunOutcome::NStatusStayedLow)
        return r.text;
    // Reached also by a pass that used the file up to its last block, which needs no remark.
    return {};
}

std::string PassedLine(const RunResult& r, double seconds) {
    char text[96];
    // A run too short for the clock to measure shows 0 MB/s instead of dividing by zero. MB is a
    // million bytes: 3,000,000 bytes in 1.5 s give "Programmed OK in 1.50 s, 2.00 MB/s".
    const double mbPerSecond = seconds > 0 ? r.bytesSent / seconds / 1e6 : 0;
    std::snprintf(text, sizeof text, "%s in %.2f s, %.2f MB/s", kProgrammedOk, seconds, mbPerSecond);
    return text;
}

}  // namespace qv::front
