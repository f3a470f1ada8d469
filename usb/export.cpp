// The exported driver library: the nine calls under their driver names, and
// the optional entry points beside them, with C linkage, over the library's
// one USB driver. Everything else in the library is hidden.
#include <atomic>
#include <cstdio>
#include <string>

#include "usb_driver.h"

#define QV_USB_EXPORT __attribute__((visibility("default")))

using qv::DriverDword;
using qv::DriverHandle;
using qv::DriverStatus;

namespace {

// Set once the program has asked for the listing's lines
// (quorvane_listing_line): it shows them itself.
std::atomic<bool> g_program_shows_lines{false};

// The one instance, made at the first call over libusb-1.0. Never destroyed:
// a program may still call it while it exits, and no USB work should run
// after that. What its listings leave out is said on stderr, once a line,
// unless the program shows it.
qv::usb::UsbDriver& Instance() {
    static qv::usb::UsbDriver* driver = [] {
        auto* d = new qv::usb::UsbDriver();
        d->SayWith([](const std::string& line) {
            if (g_program_shows_lines.load())
                return;
            std::fprintf(stderr, "quorvane-usb: %s\n", line.c_str());
            std::fflush(stderr);
        });
        return d;
    }();
    return *driver;
}

void Fill(qv::DriverListingLine* out, char kind, const std::string& text) {
    out->kind = kind;
    std::snprintf(out->text, sizeof out->text, "%s", text.c_str());
}

}  // namespace

// FT_ListDevices, FT_OpenEx, ...: each hands its arguments to the driver.
#define QV_USB_EXPORT_CALL(name, params, args)                   \
    QV_USB_EXPORT DriverStatus QV_DRIVER_CALL FT_##name params { \
        return Instance().name args;                             \
    }

extern "C" {

QV_DRIVER_CALLS(QV_USB_EXPORT_CALL)

// ---- optional entry points beside the nine (driver.h) ----

// Where each listed channel is plugged in.
QV_USB_EXPORT DriverStatus QV_DRIVER_CALL quorvane_device_port(DriverDword index,
                                                               qv::DriverPortInfo* info) {
    return Instance().DevicePort(index, info);
}

// Waiting for I/O instead of polling.
QV_USB_EXPORT DriverStatus QV_DRIVER_CALL quorvane_wait_for_io(DriverHandle handle,
                                                               DriverDword timeout_ms,
                                                               DriverDword* events) {
    return Instance().WaitForIo(handle, timeout_ms, events);
}

// The latest listing's report, line by line; the program shows the lines.
QV_USB_EXPORT DriverStatus QV_DRIVER_CALL quorvane_listing_line(DriverDword index,
                                                                qv::DriverListingLine* line) {
    g_program_shows_lines = true;
    if (!line)
        return qv::kStatusOk;
    const qv::ListingReport report = Instance().LastListing();
    std::size_t i = index;
    if (!report.usb_unavailable.empty() && i-- == 0) {
        Fill(line, qv::kListingLineUsbUnavailable, report.usb_unavailable);
        return qv::kStatusOk;
    }
    if (i < report.skipped.size()) {
        Fill(line, qv::kListingLineSkipped, report.skipped[i].reason);
        return qv::kStatusOk;
    }
    i -= report.skipped.size();
    if (i < report.notes.size()) {
        Fill(line, qv::kListingLineNote, report.notes[i]);
        return qv::kStatusOk;
    }
    return qv::kStatusDeviceNotFound;
}

}  // extern "C"
