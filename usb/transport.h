// The driver's only way to USB: a small transport interface. The real one
// runs over libusb-1.0 (libusb_transport.h); tests put a USB-level face of
// the simulated module in its place, so framing and encodings are checked
// without a bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv::usb {

// Outcomes of USB operations, after libusb's errors.
enum class UsbResult {
    Ok,
    Io,  // the transfer failed
    InvalidParam,
    Access,    // no permission to open the device
    NoDevice,  // the device is gone (unplugged)
    NotFound,  // no such device, or the interface is not claimed
    Busy,      // another program has the device or interface
    Timeout,
    Overflow,  // the device sent more than asked for
    Pipe,      // the endpoint stalled, or the request is not supported
    NoMemory,
    NotSupported,
    Cancelled,  // an asynchronous transfer was cancelled before it ended
    Other,
};

const char* UsbResultName(UsbResult result);

// A device as enumeration finds it, with what its descriptors and strings say.
struct DeviceInfo {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t bcd_device = 0;
    // The IN endpoint's wMaxPacketSize of each interface, interface 0 first;
    // the number of entries is the number of interfaces.
    std::vector<std::uint16_t> in_packet_sizes;
    // The same nonzero value in two listings: the same device, attached all
    // along (0: the transport cannot tell).
    std::uint64_t instance = 0;
    // Whether the device could be opened to read its strings, and if not, why.
    UsbResult strings_result = UsbResult::Ok;
    // Its strings, once read (a listing may leave them to ReadStrings).
    bool strings_read = false;
    std::string product;
    std::string serial;
    // The port numbers from the root hub down (port_path.h); empty when not
    // known.
    std::vector<std::uint8_t> port_numbers;

    // "BUS:ADDR", as in "001:004".
    std::string location() const;
};

// What the latest claim of an interface found of the kernel's USB serial
// driver on it.
enum class KernelDriver {
    Unknown,      // the transport cannot tell
    None,         // no kernel driver had the interface
    Detached,     // the kernel's driver had it and was detached for the claim
    NotDetached,  // the kernel's driver had it and could not be detached
};

// An opened device.
class Connection {
  public:
    virtual ~Connection() = default;  // closes the device (after StopIn)

    // Claims an interface, detaching the kernel's driver from it for as long
    // as it is claimed. Busy: another program, or the kernel's driver that
    // could not be detached, has it (KernelDriverAtClaim tells which).
    virtual UsbResult ClaimInterface(int interface) = 0;
    // What the latest ClaimInterface of `interface` found of the kernel's
    // driver, whether the claim worked or not.
    virtual KernelDriver KernelDriverAtClaim(int /*interface*/) const {
        return KernelDriver::Unknown;
    }
    // Releases it; the kernel's driver gets it back.
    virtual UsbResult ReleaseInterface(int interface) = 0;

    // A control request without a data stage.
    virtual UsbResult ControlOut(std::uint8_t request_type, std::uint8_t request,
                                 std::uint16_t value, std::uint16_t index, unsigned timeout_ms) = 0;
    // A bulk OUT transfer; `sent` receives the bytes that went out, also on
    // failure and on Timeout (the time limit ended the transfer after part
    // of the data).
    virtual UsbResult BulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size,
                              std::size_t* sent, unsigned timeout_ms) = 0;

    // An asynchronous bulk OUT transfer of `data` (kept alive until `done`
    // has run). Transfers on an endpoint go out in the order submitted, each
    // after the one before has ended, however many are submitted at once.
    // `done` runs once per transfer, on the transport's event thread (or,
    // for a transport without one, before SubmitOut returns), with the
    // bytes that went out: Ok (all), Timeout (its time limit, counted from
    // the submission, ended it after `sent`), Cancelled (CancelOut), or why
    // it failed. Not Ok: `done` is never called.
    using OutHandler = std::function<void(UsbResult result, std::size_t sent)>;
    virtual UsbResult SubmitOut(std::uint8_t endpoint,
                                std::shared_ptr<const std::vector<std::uint8_t>> data,
                                unsigned timeout_ms, OutHandler done) {
        std::size_t sent = 0;
        const UsbResult r = BulkOut(endpoint, data->data(), data->size(), &sent, timeout_ms);
        done(r, sent);
        return UsbResult::Ok;
    }
    // Cancels the OUT transfers still out and waits at most `timeout_ms` for
    // their `done` to have run; true when none is left.
    virtual bool CancelOut(unsigned /*timeout_ms*/) { return true; }

    // The receive side: keeps `transfers` bulk IN transfers of
    // `transfer_size` bytes each submitted on `endpoint`, and hands each one
    // that completes to `done` on the transport's event thread, with the
    // bytes as they arrived (status bytes included). A transfer that timed
    // out without a failure is handed over as Ok with what it got. `done`
    // returns whether to submit that transfer again. Transfers cancelled by
    // StopIn are not handed over.
    using InHandler =
        std::function<bool(UsbResult result, const std::uint8_t* data, std::size_t size)>;
    virtual UsbResult StartIn(std::uint8_t endpoint, std::size_t transfer_size, int transfers,
                              InHandler done) = 0;
    // Cancels the IN transfers and waits at most `timeout_ms` for them to
    // finish and the event thread to stop. True when they all finished; after
    // that `done` is never called again. False when some did not: they are
    // abandoned, still holding what `done` refers to, and the device stays
    // open for them.
    virtual bool StopIn(unsigned timeout_ms) = 0;
};

class Transport {
  public:
    virtual ~Transport() = default;

    // Lists the attached devices that `wanted` accepts (by vendor and product
    // id), with their descriptors; a transport that gets the strings without
    // opening a device gives them too (strings_read). A result other than Ok
    // means USB itself cannot be used here.
    using IdFilter = std::function<bool(std::uint16_t vendor, std::uint16_t product)>;
    virtual UsbResult Enumerate(const IdFilter& wanted, std::vector<DeviceInfo>* devices) = 0;
    // Opens a device of the latest listing once to read its product string
    // and serial number, and closes it; sets strings_read, or strings_result
    // to why it could not (opening it may be refused). Returns strings_result.
    virtual UsbResult ReadStrings(DeviceInfo* device) {
        device->strings_read = true;
        return device->strings_result;
    }
    // Opens a device that Enumerate found (by its bus and address).
    virtual UsbResult Open(const DeviceInfo& device, std::unique_ptr<Connection>* connection) = 0;
    // Why the transport cannot be used at all (empty when it can).
    virtual std::string Unavailable() const { return {}; }
};

}  // namespace qv::usb
