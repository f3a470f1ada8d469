// The stand-in libusb-1.0 (standin_bus.h): the calls the libusb transport
// makes, with libusb's own declarations. One 232H is attached at 001:004;
// control requests and synchronous bulk OUT transfers succeed at once, an
// asynchronous transfer stays out until it is cancelled, and the event
// handling hands cancelled transfers back to their callbacks, as libusb's
// does, on the thread that handles events.
#include "standin_bus.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

// Completes libusb's opaque types and keeps one mutex-guarded record of the bus, which the calls
// that open, claim, allocate and transfer all update. A transfer is filed in `out` on submission,
// joins `cancelled` when it is cancelled, and leaves both when the event handling takes it for its
// callback. Cancelling only marks the transfer and wakes the waiter, so some thread must keep
// handling events for a callback to run. Descriptors come from constants, and the counters let a
// test compare opens with closes, claims with releases and allocations with frees.
struct libusb_context {};
struct libusb_device {};
struct libusb_device_handle {
    bool claimed = false;
};

namespace qv::usb::standin {
namespace {

constexpr std::uint8_t kProductIndex = 2;
constexpr std::uint8_t kSerialIndex = 3;

// `mutex` guards every other field and is the one `changed` waits with. It is not recursive, so no
// transfer callback may run while it is held.
struct Bus {
    std::mutex mutex;
    std::condition_variable changed;  // a transfer cancelled, or an interrupt
    BusCounts counts;
    std::vector<libusb_transfer*> out;        // submitted, not handed back
    std::vector<libusb_transfer*> cancelled;  // of those, the cancelled ones
    // Stays set until the event handling next wakes, so an interrupt sent while no thread waits
    // still ends the next wait at once.
    bool interrupted = false;
};

Bus& TheBus() {
    // Built on first use, and C++ makes that initialisation safe when several threads arrive
    // together.
    static Bus bus;
    return bus;
}

libusb_context the_context;
libusb_device the_module;

// Bit 7 of an endpoint address gives the direction: 0x81 is IN endpoint 1, 0x02 is OUT endpoint 2.
// Both are bulk with 512-byte packets, the high-speed size.
const libusb_endpoint_descriptor kEndpoints[] = {
    {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, 0x81, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, 0, 0,
     nullptr, 0},
    {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, 0x02, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, 0, 0,
     nullptr, 0},
};
// The first 2 is the endpoint count and must match the length of `kEndpoints`, since readers index
// the array by it. Class 0xFF means vendor-specific.
const libusb_interface_descriptor kAltSetting = {LIBUSB_DT_INTERFACE_SIZE,
                                                 LIBUSB_DT_INTERFACE,
                                                 0,
                                                 0,
                                                 2,
                                                 0xFF,
                                                 0xFF,
                                                 0xFF,
                                                 2,
                                                 kEndpoints,
                                                 nullptr,
                                                 0};
const libusb_interface kInterface = {&kAltSetting, 1};

}  // namespace

// Returns a copy taken under the lock, so the numbers belong to one moment and do not change in
// the caller's hands.
BusCounts Counts() {
    Bus& b = TheBus();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.counts;
}

void ResetCounts() {
    Bus& b = TheBus();
    std::lock_guard<std::mutex> lock(b.mutex);
    // Only the counters are cleared; transfers in `out` and `cancelled` stay. Claims are judged
    // from these counters too, so clearing them also makes the interface claimable.
    b.counts = BusCounts{};
}

}  // namespace qv::usb::standin

using qv::usb::standin::TheBus;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    if (ctx)
        *ctx = &qv::usb::standin::the_context;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context*) {}

const char* LIBUSB_CALL libusb_error_name(int) {
    return "LIBUSB_ERROR_OTHER";
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
    *list = new libusb_device* [2] { &qv::usb::standin::the_module, nullptr };
    // The count leaves out the terminating null pointer, as libusb's does. Only the array is
    // allocated per call; the device it points to is static, so freeing the list deletes just the
    // array.
    return 1;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int) {
    delete[] list;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) {
    return 1;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device*) {
    return 4;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device*, uint8_t* port_numbers, int length) {
    // The path has two ports, 1 then 2, so a shorter buffer is refused before anything is written
    // to it.
    if (length < 2)
        return LIBUSB_ERROR_OVERFLOW;
    port_numbers[0] = 1;
    port_numbers[1] = 2;
    return 2;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device*, libusb_device_descriptor* d) {
    *d = libusb_device_descriptor{};
    d->bLength = LIBUSB_DT_DEVICE_SIZE;
    d->bDescriptorType = LIBUSB_DT_DEVICE;
    d->bcdUSB = 0x0200;
    d->bMaxPacketSize0 = 64;
    d->idVendor = 0x0403;
    d->idProduct = 0x6014;
    d->bcdDevice = 0x0900;
    // String indexes, not text: `libusb_get_string_descriptor_ascii` resolves them. Index 1 has no
    // constant and falls to that function's default, the maker's name.
    d->iManufacturer = 1;
    d->iProduct = qv::usb::standin::kProductIndex;
    d->iSerialNumber = qv::usb::standin::kSerialIndex;
    d->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device*,
                                                    libusb_config_descriptor** config) {
    *config = new libusb_config_descriptor{
        LIBUSB_DT_CONFIG_SIZE,         LIBUSB_DT_CONFIG, 0, 1, 1, 0, 0x80, 45,
        &qv::usb::standin::kInterface, nullptr,          0};
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t,
                                             libusb_config_descriptor** config) {
    return libusb_get_active_config_descriptor(dev, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) {
    // Frees only the top-level struct made for this caller. The interface and endpoint tables
    // under it are shared constants.
    delete config;
}

int LIBUSB_CALL libusb_open(libusb_device*, libusb_device_handle** handle) {
    *handle = new libusb_device_handle;
    std::lock_guard<std::mutex> lock(TheBus().mutex);
    ++TheBus().counts.opens;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
    {
        std::lock_guard<std::mutex> lock(TheBus().mutex);
        // A claim still held is not released here, so claims stay ahead of releases and a later
        // claim is refused.
        ++TheBus().counts.closes;
    }
    delete handle;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle*, uint8_t index,
                                                   unsigned char* data, int length) {
    const char* text = index == qv::usb::standin::kProductIndex  ? qv::usb::standin::kProduct
                       : index == qv::usb::standin::kSerialIndex ? qv::usb::standin::kSerial
                                                                 : "Stand-in Maker";
    // One byte is kept for the terminator, so `length` must be at least 1. With "SB0001" and a
    // length of 4, n is 3 and the buffer holds "SB0" and a zero; the zero is not counted in the
    // result.
    const int n = std::min(static_cast<int>(std::strlen(text)), length - 1);
    std::memcpy(data, text, static_cast<std::size_t>(n));
    data[n] = 0;
    return n;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) {
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle*, int) {
    return 0;
}

// One interface; a second claim of it, from any handle, is refused as
// another program's would be: an open that left it claimed shows.
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface) {
    if (interface != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    std::lock_guard<std::mutex> lock(TheBus().mutex);
    auto& counts = TheBus().counts;
    // Claims ahead of releases means the interface is held: 1 against 0 is busy, 1 against 1 is
    // free again. Refused claims are not counted, which keeps this comparison true.
    if (counts.claims > counts.releases)
        return LIBUSB_ERROR_BUSY;
    handle->claimed = true;
    ++counts.claims;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface) {
    // The handle's own flag stops a second release, or one from a handle that never claimed, from
    // being counted and making the interface look free.
    if (interface != 0 || !handle->claimed)
        return LIBUSB_ERROR_NOT_FOUND;
    handle->claimed = false;
    std::lock_guard<std::mutex> lock(TheBus().mutex);
    ++TheBus().counts.releases;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle*, uint8_t, uint8_t, uint16_t, uint16_t,
                                        unsigned char*, uint16_t, unsigned int) {
    // Zero is the number of data bytes moved, not just a success code; the caller's buffer is left
    // untouched.
    return 0;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle*, unsigned char, unsigned char*,
                                     int length, int* actual_length, unsigned int) {
    *actual_length = length;
    return LIBUSB_SUCCESS;
}

libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int) {
    {
        std::lock_guard<std::mutex> lock(TheBus().mutex);
        ++TheBus().counts.allocated;
    }
    // The braces zero every field, so the status, lengths and callback start out defined until the
    // caller fills them in.
    return new libusb_transfer{};
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer) {
    if (!transfer)
        return;
    {
        std::lock_guard<std::mutex> lock(TheBus().mutex);
        ++TheBus().counts.freed;
    }
    delete transfer;
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer) {
    std::lock_guard<std::mutex> lock(TheBus().mutex);
    // Only the pointer is stored, so the transfer must stay allocated until its callback runs.
    TheBus().out.push_back(transfer);
    ++TheBus().counts.submitted;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* transfer) {
    auto& b = TheBus();
    std::lock_guard<std::mutex> lock(b.mutex);
    // Refuses a transfer that is not out or is already cancelled. Each pointer in `cancelled` is
    // therefore also in `out`, and a transfer cancelled twice still gets one callback.
    if (std::find(b.out.begin(), b.out.end(), transfer) == b.out.end() ||
        std::find(b.cancelled.begin(), b.cancelled.end(), transfer) != b.cancelled.end())
        return LIBUSB_ERROR_NOT_FOUND;
    b.cancelled.push_back(transfer);
    b.changed.notify_all();
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context*) {
    auto& b = TheBus();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.interrupted = true;
    b.changed.notify_all();
}

// Waits at most `tv` for a cancellation or an interrupt, and hands the
// cancelled transfers back.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, timeval* tv, int*) {
    auto& b = TheBus();
    std::vector<libusb_transfer*> done;
    {
        std::unique_lock<std::mutex> lock(b.mutex);
        const auto limit =
            std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
        // The predicate is tested before sleeping, so a cancellation or interrupt that came
        // earlier is not missed, and a spurious wake-up does not end the wait. A `tv` of 0 s and
        // 100000 us waits at most 100 ms; a zero `tv` only polls.
        b.changed.wait_for(lock, limit, [&b] { return b.interrupted || !b.cancelled.empty(); });
        b.interrupted = false;
        // Takes the whole batch and leaves `cancelled` empty, so another thread handling events
        // cannot hand the same transfers back again.
        done.swap(b.cancelled);
        // The search always finds its transfer, because `libusb_cancel_transfer` accepts only
        // those in `out`; erasing the end iterator would be undefined.
        for (libusb_transfer* t : done) b.out.erase(std::find(b.out.begin(), b.out.end(), t));
        b.counts.handed_back += static_cast<int>(done.size());
    }
    // Runs with the lock released, because a callback may submit, cancel or free a transfer, and
    // each of those takes the same mutex.
    for (libusb_transfer* t : done) {
        t->status = LIBUSB_TRANSFER_CANCELLED;
        t->actual_length = 0;
        // Must be the last use of `t`: the callback may free it or submit it again.
        t->callback(t);
    }
    return LIBUSB_SUCCESS;
}

}  // extern "C"
