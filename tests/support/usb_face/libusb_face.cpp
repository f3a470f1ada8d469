// The simulated module as a libusb-1.0 library (libusb-1.0.so.0, for tests
// only): the libusb-1.0 C calls a driver library built on libusb makes,
// answered by the USB-level face of the simulated module (sim_usb_face.h)
// over a bench of its own. A program started with this library's folder
// first in LD_LIBRARY_PATH loads it in place of the system's libusb-1.0, and
// so does every driver library it loads.
//
// The bench comes from the file named by QUORVANE_SIM_BENCH (else the
// default bench), read at the first libusb_init; host idle time counts as
// modelled time, as in the simulated driver library; QUORVANE_SIM_SUMMARY
// names a file that receives the bench's summary after each close of a
// module and when a write begins to wait on an engine that stopped taking
// data (the bench's stall_after_bytes).
//
// What the face adds to the bench:
//   QUORVANE_USB_FACE_KERNEL_HELD  module descriptions, separated by ";",
//       whose channels the kernel's USB serial driver holds: claiming one
//       fails with LIBUSB_ERROR_BUSY, as on Linux, unless the kernel's
//       driver was detached first (libusb_detach_kernel_driver, or
//       libusb_set_auto_detach_kernel_driver on the handle that claims).
//   QUORVANE_USB_FACE_LOG  a file that receives a line per request of the
//       library's user (opens, claims, control requests, bulk transfers
//       with their sizes and time limits, IN requests), with the
//       milliseconds since the first libusb_init.
//
// Transfers: a synchronous bulk OUT transfer goes to the module as one
// transfer of the face and returns when the chip has taken its bytes; one
// that meets an engine that stopped taking data returns only once its time
// limit has passed in wall time (without a limit, once the device is closed,
// or after the simulated driver's kStalledWriteBoundMs), with the bytes
// taken, as a bus does. IN requests, synchronous or not, are filled in turn
// from the face's receive side, each with one IN transfer of the chip
// (status bytes first, a status-only packet once the latency timer runs
// out). Asynchronous transfers are handed back to their callbacks by the
// event handling (libusb_handle_events*), on the thread that calls it.
// Hotplug is not supported.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim.h"
#include "sim_usb_face.h"
#include "simulated_driver.h"
#include "summary_file.h"

#define QV_FACE_EXPORT extern "C" __attribute__((visibility("default")))

struct libusb_context {
    int unused = 0;
};
struct libusb_device {
    std::size_t index = 0;  // into the face's devices
};

namespace {

using qv::usb::Connection;
using qv::usb::UsbResult;
using qv::usb::test::FaceDevice;
using qv::usb::test::SimUsbFace;
using Clock = std::chrono::steady_clock;

// A synchronous IN request without a time limit waits at most this long.
constexpr long kUnlimitedInBoundMs = 30000;
// How often the event handling moves the modelled clock while asynchronous
// OUT transfers are out: a high-speed USB frame.
constexpr std::int64_t kFrameNs = 125000;
constexpr std::uint8_t kManufacturerIndex = 1;
constexpr std::uint8_t kProductIndex = 2;
constexpr std::uint8_t kSerialIndex = 3;
constexpr const char* kManufacturer = "Quorvane";

int ErrorOf(UsbResult r) {
    switch (r) {
        case UsbResult::Ok:
            return LIBUSB_SUCCESS;
        case UsbResult::Io:
            return LIBUSB_ERROR_IO;
        case UsbResult::InvalidParam:
            return LIBUSB_ERROR_INVALID_PARAM;
        case UsbResult::Access:
            return LIBUSB_ERROR_ACCESS;
        case UsbResult::NoDevice:
            return LIBUSB_ERROR_NO_DEVICE;
        case UsbResult::NotFound:
            return LIBUSB_ERROR_NOT_FOUND;
        case UsbResult::Busy:
            return LIBUSB_ERROR_BUSY;
        case UsbResult::Timeout:
            return LIBUSB_ERROR_TIMEOUT;
        case UsbResult::Overflow:
            return LIBUSB_ERROR_OVERFLOW;
        case UsbResult::Pipe:
            return LIBUSB_ERROR_PIPE;
        case UsbResult::NoMemory:
            return LIBUSB_ERROR_NO_MEM;
        case UsbResult::NotSupported:
            return LIBUSB_ERROR_NOT_SUPPORTED;
        case UsbResult::Cancelled:
            return LIBUSB_ERROR_INTERRUPTED;
        case UsbResult::Other:
            return LIBUSB_ERROR_OTHER;
    }
    return LIBUSB_ERROR_OTHER;
}

libusb_transfer_status TransferStatusOf(UsbResult r) {
    switch (r) {
        case UsbResult::Ok:
            return LIBUSB_TRANSFER_COMPLETED;
        case UsbResult::Timeout:
            return LIBUSB_TRANSFER_TIMED_OUT;
        case UsbResult::Cancelled:
            return LIBUSB_TRANSFER_CANCELLED;
        case UsbResult::NoDevice:
            return LIBUSB_TRANSFER_NO_DEVICE;
        case UsbResult::Pipe:
            return LIBUSB_TRANSFER_STALL;
        case UsbResult::Overflow:
            return LIBUSB_TRANSFER_OVERFLOW;
        default:
            return LIBUSB_TRANSFER_ERROR;
    }
}

// An IN request waiting to be filled: an asynchronous transfer, or a
// synchronous bulk transfer's buffer (transfer null).
struct InRequest {
    libusb_transfer* transfer = nullptr;
    unsigned char* buffer = nullptr;
    int length = 0;
    std::optional<Clock::time_point> deadline;
    // A synchronous request's outcome, set when it is filled.
    bool* done = nullptr;
    int* actual = nullptr;
    libusb_transfer_status* status = nullptr;
};

}  // namespace

struct libusb_device_handle {
    std::size_t device = 0;
    std::unique_ptr<Connection> connection;
    bool auto_detach = false;
    std::set<int> claimed;
    std::set<int> auto_detached;  // claimed after the kernel's driver was detached for it
    // The receive side: one IN endpoint's requests, filled in turn.
    int in_endpoint = -1;
    std::deque<InRequest> in_requests;
    bool in_stopping = false;
    bool closing = false;  // woken: a stalled write or a synchronous read waits no longer
    int synchronous = 0;   // synchronous bulk transfers under way; a close waits for them
    std::set<libusb_transfer*> out_pending;  // asynchronous OUT transfers not handed back
};

namespace {

struct Face {
    std::shared_ptr<qv::sim::SimulatedDriver> sim;
    std::unique_ptr<SimUsbFace> usb;
    std::vector<FaceDevice> layout;
    std::deque<libusb_device> devices;
    qv::sim::SummaryFile summary;
    Clock::time_point started = Clock::now();

    std::mutex mutex;
    std::condition_variable changed;  // a request filled, a transfer done, an interrupt
    // Per device and interface: the kernel's USB serial driver has it.
    std::vector<std::vector<bool>> kernel_held;
    std::vector<libusb_device_handle*> handles;
    std::deque<libusb_transfer*> completed;  // to hand back to callbacks
    bool interrupted = false;

    std::mutex log_mutex;
    std::FILE* log = nullptr;

    Face() {
        auto driver = std::make_shared<qv::sim::SimulatedDriver>();
        driver->SetHostIdleAdvancesTime(true);
        driver->SetStallHook([this] { WriteSummary(); });
        if (const char* bench = std::getenv(qv::sim::kBenchVariable); bench && *bench) {
            qv::Expected<qv::sim::BenchConfig> config = qv::sim::LoadBenchFile(bench);
            qv::Expected<void> installed =
                config ? driver->Install(*config) : qv::Expected<void>(config.failure());
            if (!installed) {
                std::fprintf(stderr, "libusb face: %s\n", installed.failure().text.c_str());
                driver->RefuseBench(installed.failure().text);
            }
        }
        sim = driver;
        layout = qv::usb::test::DevicesFromBench(sim->bench());
        usb = std::make_unique<SimUsbFace>(sim, layout);
        std::vector<std::string> held;
        if (const char* text = std::getenv("QUORVANE_USB_FACE_KERNEL_HELD")) {
            std::string rest = text;
            for (std::size_t at = 0; at <= rest.size();) {
                const std::size_t end = std::min(rest.find(';', at), rest.size());
                if (end > at)
                    held.push_back(rest.substr(at, end - at));
                at = end + 1;
            }
        }
        for (std::size_t i = 0; i < layout.size(); ++i) {
            devices.push_back(libusb_device{i});
            std::vector<bool> channels;
            for (int m : layout[i].modules) {
                const bool kernel =
                    m >= 0 &&
                    std::find(
                        held.begin(), held.end(),
                        sim->bench().module(static_cast<std::size_t>(m)).config().description) !=
                        held.end();
                channels.push_back(kernel);
            }
            kernel_held.push_back(channels);
        }
        if (const char* path = std::getenv("QUORVANE_USB_FACE_LOG"); path && *path) {
            log = std::fopen(path, "a");
            if (!log)
                std::fprintf(stderr, "libusb face: QUORVANE_USB_FACE_LOG: cannot open %s\n", path);
        }
    }

    void Log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        std::lock_guard<std::mutex> lock(log_mutex);
        if (!log)
            return;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        std::fprintf(log, "%10.3f ", ms);
        va_list args;
        va_start(args, format);
        std::vfprintf(log, format, args);
        va_end(args);
        std::fputc('\n', log);
        std::fflush(log);
    }

    void WriteSummary() {
        summary.Write([this] { return sim->SummaryJson(); });
    }

    // Whether the device is attached (listed by the face).
    bool Attached(std::size_t index) {
        std::vector<qv::usb::DeviceInfo> infos;
        usb->Enumerate([](std::uint16_t, std::uint16_t) { return true; }, &infos);
        for (const auto& info : infos)
            if (static_cast<std::size_t>(info.address) - 2 == index)
                return true;
        return false;
    }

    qv::usb::DeviceInfo InfoOf(std::size_t index) const {
        qv::usb::DeviceInfo info;
        info.bus = 1;
        info.address = static_cast<std::uint8_t>(index + 2);
        info.vendor_id = layout[index].vendor_id;
        info.product_id = layout[index].product_id;
        info.bcd_device = layout[index].bcd_device;
        return info;
    }

    // Hands a finished asynchronous transfer to the event handling.
    void Complete(libusb_transfer* t, libusb_transfer_status status, int actual) {
        t->status = status;
        t->actual_length = actual;
        completed.push_back(t);
    }
};

// The one face, made at the first libusb_init and kept for the process's
// life: its threads are never joined at exit, where a program that ends on a
// signal would wait for them.
Face& TheFace() {
    static Face* face = new Face;
    return *face;
}

libusb_context the_context;

// Fills a request from one IN transfer of the face; false once the receive
// side is to stop (on the face's receive thread).
bool FillIn(libusb_device_handle* h, UsbResult result, const std::uint8_t* data, std::size_t size) {
    Face& f = TheFace();
    std::unique_lock<std::mutex> lock(f.mutex);
    f.changed.wait(lock, [&] { return h->in_stopping || !h->in_requests.empty(); });
    if (h->in_stopping)
        return false;
    InRequest r = h->in_requests.front();
    h->in_requests.pop_front();
    const int n =
        result == UsbResult::Ok ? static_cast<int>(std::min<std::size_t>(size, r.length)) : 0;
    if (n > 0)
        std::memcpy(r.buffer, data, static_cast<std::size_t>(n));
    const libusb_transfer_status status = TransferStatusOf(result);
    f.Log("in-done length=%d actual=%d -> %s", r.length, n, qv::usb::UsbResultName(result));
    if (r.transfer) {
        f.Complete(r.transfer, status, n);
    } else {
        *r.done = true;
        *r.actual = n;
        *r.status = status;
    }
    f.changed.notify_all();
    return result != UsbResult::NoDevice;
}

// Starts the receive side on `endpoint` for requests of `length` bytes, if it
// has not started; an error for a second IN endpoint on one handle.
int StartIn(libusb_device_handle* h, unsigned char endpoint, int length) {
    Face& f = TheFace();
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        if (h->in_endpoint == endpoint)
            return LIBUSB_SUCCESS;
        if (h->in_endpoint >= 0)
            return LIBUSB_ERROR_BUSY;
    }
    const std::size_t packet = f.layout[h->device].packet_size;
    const std::size_t size =
        std::max<std::size_t>(packet, static_cast<std::size_t>(length) / packet * packet);
    const UsbResult r = h->connection->StartIn(
        endpoint, size, 1, [h](UsbResult result, const std::uint8_t* data, std::size_t n) {
            return FillIn(h, result, data, n);
        });
    f.Log("in-start endpoint=0x%02x transfer_size=%zu -> %s", endpoint, size,
          qv::usb::UsbResultName(r));
    if (r != UsbResult::Ok)
        return ErrorOf(r);
    std::lock_guard<std::mutex> lock(f.mutex);
    h->in_endpoint = endpoint;
    h->in_stopping = false;
    return LIBUSB_SUCCESS;
}

void StopIn(libusb_device_handle* h) {
    Face& f = TheFace();
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        if (h->in_endpoint < 0)
            return;
        h->in_stopping = true;
        h->in_requests.clear();
    }
    f.changed.notify_all();
    h->connection->StopIn(5000);
    std::lock_guard<std::mutex> lock(f.mutex);
    h->in_endpoint = -1;
}

// The interface of a vendor request's wIndex: its low byte names the
// channel (A = 1); 0 is channel A too.
int InterfaceOfIndex(std::uint16_t index) {
    const int channel = index & 0xFF;
    return channel == 0 ? 0 : channel - 1;
}

// The device's string of a string descriptor index (manufacturer, product,
// serial number); none for index 0 (the languages) or an index it lacks.
std::optional<std::string> DeviceString(const FaceDevice& dev, std::uint8_t index) {
    switch (index) {
        case kManufacturerIndex:
            return std::string(kManufacturer);
        case kProductIndex:
            return dev.product;
        case kSerialIndex:
            return dev.serial;
        default:
            return std::nullopt;
    }
}

// A string as a USB string descriptor (UTF-16LE); index 0 is the list of
// languages (US English).
int StringDescriptor(libusb_device_handle* h, std::uint8_t index, unsigned char* data, int length) {
    Face& f = TheFace();
    std::vector<unsigned char> d;
    if (index == 0) {
        d = {4, LIBUSB_DT_STRING, 0x09, 0x04};
    } else {
        const std::optional<std::string> string = DeviceString(f.layout[h->device], index);
        if (!string)
            return LIBUSB_ERROR_PIPE;
        const std::string& text = *string;
        d.push_back(static_cast<unsigned char>(std::min<std::size_t>(2 + 2 * text.size(), 254)));
        d.push_back(LIBUSB_DT_STRING);
        for (std::size_t i = 0; i < text.size() && d.size() + 2 <= 254; ++i) {
            d.push_back(static_cast<unsigned char>(text[i]));
            d.push_back(0);
        }
    }
    const int n = std::min(length, static_cast<int>(d.size()));
    std::memcpy(data, d.data(), static_cast<std::size_t>(n));
    return n;
}

// A control transfer with the device's answer for the requests a driver
// library makes of these chips: the vendor requests the face knows (reset
// and purges, baud rate, latency timer, bit mode) go to it; flow control,
// line properties, modem control and the event and error characters are
// taken and change nothing here; reading the modem status, the latency
// timer, the pins or the EEPROM (blank: every word 0xFFFF) answers; standard
// GET_DESCRIPTOR requests for strings answer the device's strings.
int Control(libusb_device_handle* h, std::uint8_t type, std::uint8_t request, std::uint16_t value,
            std::uint16_t index, unsigned char* data, std::uint16_t length, unsigned timeout) {
    Face& f = TheFace();
    int result = LIBUSB_ERROR_PIPE;
    const int interface = InterfaceOfIndex(index);
    if (type == (LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_DEVICE) &&
        request == LIBUSB_REQUEST_GET_DESCRIPTOR && (value >> 8) == LIBUSB_DT_STRING) {
        result = StringDescriptor(h, static_cast<std::uint8_t>(value & 0xFF), data, length);
    } else if (type == qv::usb::kRequestTypeVendorOut) {
        switch (request) {
            case qv::usb::kRequestReset:
            case qv::usb::kRequestSetBaudRate:
            case qv::usb::kRequestSetLatencyTimer:
            case qv::usb::kRequestSetBitMode: {
                // The face names the channel by the low byte, A = 1.
                const auto channel_index =
                    static_cast<std::uint16_t>((index & 0xFF00) | (interface + 1));
                result = ErrorOf(
                    h->connection->ControlOut(type, request, value, channel_index, timeout));
                break;
            }
            case 0x01:  // modem control
            case 0x02:  // flow control
            case 0x04:  // line properties
            case 0x06:  // event character
            case 0x07:  // error character
                result = f.Attached(h->device) ? 0 : LIBUSB_ERROR_NO_DEVICE;
                break;
            default:
                break;
        }
    } else if (type ==
               (LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE)) {
        std::vector<unsigned char> answer;
        switch (request) {
            case 0x05:
                answer = {0x31, 0x60};
                break;    // modem status
            case 0x0A: {  // latency timer
                const std::size_t channels = f.layout[h->device].modules.size();
                if (static_cast<std::size_t>(interface) < channels)
                    answer = {
                        static_cast<unsigned char>(f.usb->LatencyTimer(h->device, interface))};
                break;
            }
            case 0x0C:
                answer = {0x00};
                break;  // the pins
            case 0x90:
                answer = {0xFF, 0xFF};
                break;  // an EEPROM word
            default:
                break;
        }
        if (!answer.empty()) {
            if (!f.Attached(h->device)) {
                result = LIBUSB_ERROR_NO_DEVICE;
            } else {
                result = std::min<int>(length, static_cast<int>(answer.size()));
                std::memcpy(data, answer.data(), static_cast<std::size_t>(result));
            }
        }
    }
    f.Log(
        "control type=0x%02x request=0x%02x value=0x%04x index=0x%04x length=%u timeout_ms=%u "
        "-> %d",
        type, request, value, index, length, timeout, result);
    return result;
}

// Counts a synchronous transfer under way on the handle, for as long as it lives.
class Synchronous {
  public:
    explicit Synchronous(libusb_device_handle* h) : h_(h) {
        std::lock_guard<std::mutex> lock(TheFace().mutex);
        ++h_->synchronous;
    }
    ~Synchronous() {
        {
            std::lock_guard<std::mutex> lock(TheFace().mutex);
            --h_->synchronous;
        }
        TheFace().changed.notify_all();
    }
    Synchronous(const Synchronous&) = delete;
    Synchronous& operator=(const Synchronous&) = delete;

  private:
    libusb_device_handle* h_;
};

// A synchronous bulk OUT transfer; see the file's head for a stalled engine.
int BulkOut(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
            int* transferred, unsigned timeout) {
    Face& f = TheFace();
    const Clock::time_point start = Clock::now();
    Synchronous busy(h);
    std::size_t sent = 0;
    UsbResult r =
        h->connection->BulkOut(endpoint, data, static_cast<std::size_t>(length), &sent, timeout);
    const bool stalled =
        r == UsbResult::Timeout || (r == UsbResult::Ok && sent < static_cast<std::size_t>(length));
    if (stalled) {
        const unsigned wait_ms = timeout > 0 ? timeout : qv::sim::kStalledWriteBoundMs;
        f.Log("bulk-out endpoint=0x%02x length=%d stalled after %zu bytes: waiting %u ms", endpoint,
              length, sent, wait_ms);
        const auto limit = std::chrono::milliseconds(wait_ms);
        std::unique_lock<std::mutex> lock(f.mutex);
        f.changed.wait_until(lock, start + limit, [h] { return h->closing; });
        r = timeout > 0 ? UsbResult::Timeout : UsbResult::Io;
    }
    *transferred = static_cast<int>(sent);
    f.Log("bulk-out endpoint=0x%02x length=%d timeout_ms=%u sent=%zu -> %s (%.3f ms)", endpoint,
          length, timeout, sent, qv::usb::UsbResultName(r),
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return ErrorOf(r);
}

int BulkIn(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
           int* transferred, unsigned timeout) {
    Face& f = TheFace();
    Synchronous busy(h);
    if (const int r = StartIn(h, endpoint, length); r != LIBUSB_SUCCESS)
        return r;
    bool done = false;
    int actual = 0;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : kUnlimitedInBoundMs);
    std::unique_lock<std::mutex> lock(f.mutex);
    InRequest request;
    request.buffer = data;
    request.length = length;
    request.done = &done;
    request.actual = &actual;
    request.status = &status;
    h->in_requests.push_back(request);
    f.changed.notify_all();
    if (!f.changed.wait_until(lock, deadline, [&] { return done || h->closing; }) || !done) {
        auto& q = h->in_requests;
        q.erase(
            std::remove_if(q.begin(), q.end(), [&](const InRequest& r) { return r.done == &done; }),
            q.end());
        *transferred = 0;
        return LIBUSB_ERROR_TIMEOUT;
    }
    *transferred = actual;
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return LIBUSB_SUCCESS;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        default:
            return LIBUSB_ERROR_IO;
    }
}

// Runs the callbacks of the transfers handed back, on the calling thread.
void HandBack(std::deque<libusb_transfer*>& done) {
    for (libusb_transfer* t : done) {
        const bool free_transfer = (t->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
        if (t->callback)
            t->callback(t);
        if (free_transfer)
            libusb_free_transfer(t);
    }
}

// The event handling: waits at most `tv` (none: at once) for transfers to
// hand back, ends IN requests whose time limit has passed, and runs the
// callbacks.
int HandleEvents(const timeval* tv, int* completed) {
    Face& f = TheFace();
    const auto limit =
        tv ? std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec)
           : std::chrono::microseconds(0);
    const Clock::time_point until = Clock::now() + limit;
    std::deque<libusb_transfer*> done;
    {
        std::unique_lock<std::mutex> lock(f.mutex);
        for (;;) {
            if (!f.completed.empty() || f.interrupted || (completed && *completed))
                break;
            // The earliest time limit of a waiting asynchronous IN request.
            std::optional<Clock::time_point> next;
            const Clock::time_point now = Clock::now();
            for (libusb_device_handle* h : f.handles) {
                auto& q = h->in_requests;
                for (auto it = q.begin(); it != q.end();) {
                    if (it->transfer && it->deadline && *it->deadline <= now) {
                        f.Complete(it->transfer, LIBUSB_TRANSFER_TIMED_OUT, 0);
                        it = q.erase(it);
                        continue;
                    }
                    if (it->transfer && it->deadline && (!next || *it->deadline < *next))
                        next = *it->deadline;
                    ++it;
                }
            }
            if (!f.completed.empty() || now >= until)
                break;
            // Asynchronous OUT transfers end on the modelled clock: while the
            // host waits for them, it moves with real time, a frame at a time
            // (the receive side, which moves it too, may be idle).
            bool out_waiting = false;
            for (libusb_device_handle* h : f.handles) out_waiting |= !h->out_pending.empty();
            Clock::time_point wake = next ? std::min(*next, until) : until;
            if (out_waiting)
                wake = std::min(wake, now + std::chrono::nanoseconds(kFrameNs));
            f.changed.wait_until(lock, wake);
            if (out_waiting && f.completed.empty()) {
                const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::min<Clock::duration>(Clock::now() - now, std::chrono::milliseconds(1)));
                lock.unlock();
                f.sim->bench().advance_ns(waited.count());
                lock.lock();
            }
        }
        f.interrupted = false;
        done.swap(f.completed);
        for (libusb_transfer* t : done)
            for (libusb_device_handle* h : f.handles) h->out_pending.erase(t);
    }
    HandBack(done);
    return LIBUSB_SUCCESS;
}

}  // namespace

// ---- The calls -------------------------------------------------------------

QV_FACE_EXPORT int libusb_init(libusb_context** ctx) {
    TheFace();
    if (ctx)
        *ctx = &the_context;
    return LIBUSB_SUCCESS;
}

QV_FACE_EXPORT void libusb_exit(libusb_context*) {}

QV_FACE_EXPORT void libusb_set_debug(libusb_context*, int) {}

QV_FACE_EXPORT int libusb_set_option(libusb_context*, enum libusb_option, ...) {
    return LIBUSB_SUCCESS;
}

QV_FACE_EXPORT int libusb_has_capability(uint32_t capability) {
    return capability == LIBUSB_CAP_HAS_CAPABILITY ? 1 : 0;
}

QV_FACE_EXPORT const char* libusb_error_name(int code) {
    switch (code) {
        case LIBUSB_SUCCESS:
            return "LIBUSB_SUCCESS";
        case LIBUSB_ERROR_IO:
            return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS:
            return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE:
            return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND:
            return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY:
            return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT:
            return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW:
            return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE:
            return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED:
            return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM:
            return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        default:
            return "LIBUSB_ERROR_OTHER";
    }
}

QV_FACE_EXPORT const char* libusb_strerror(int code) {
    return libusb_error_name(code);
}

// ---- Devices and descriptors ----

QV_FACE_EXPORT ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
    Face& f = TheFace();
    std::vector<qv::usb::DeviceInfo> infos;
    const UsbResult r = f.usb->Enumerate([](std::uint16_t, std::uint16_t) { return true; }, &infos);
    if (r != UsbResult::Ok)
        return ErrorOf(r);
    auto** out = new libusb_device*[infos.size() + 1];
    std::size_t n = 0;
    for (const auto& info : infos)
        out[n++] = &f.devices[static_cast<std::size_t>(info.address) - 2];
    out[n] = nullptr;
    *list = out;
    return static_cast<ssize_t>(n);
}

QV_FACE_EXPORT void libusb_free_device_list(libusb_device** list, int) {
    delete[] list;
}

QV_FACE_EXPORT libusb_device* libusb_ref_device(libusb_device* dev) {
    return dev;
}

QV_FACE_EXPORT void libusb_unref_device(libusb_device*) {}

QV_FACE_EXPORT uint8_t libusb_get_bus_number(libusb_device*) {
    return 1;
}

QV_FACE_EXPORT uint8_t libusb_get_device_address(libusb_device* dev) {
    return static_cast<uint8_t>(dev->index + 2);
}

QV_FACE_EXPORT uint8_t libusb_get_port_number(libusb_device* dev) {
    return static_cast<uint8_t>(dev->index + 1);
}

QV_FACE_EXPORT int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int length) {
    const FaceDevice& d = TheFace().layout[dev->index];
    std::vector<std::uint8_t> ports = d.port_numbers;
    if (ports.empty())
        ports = {static_cast<std::uint8_t>(dev->index + 1)};
    if (static_cast<int>(ports.size()) > length)
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}

QV_FACE_EXPORT int libusb_get_device_speed(libusb_device* dev) {
    return TheFace().layout[dev->index].packet_size >= qv::usb::kHighSpeedPacketSize
               ? LIBUSB_SPEED_HIGH
               : LIBUSB_SPEED_FULL;
}

QV_FACE_EXPORT int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* d) {
    const FaceDevice& fd = TheFace().layout[dev->index];
    *d = libusb_device_descriptor{};
    d->bLength = LIBUSB_DT_DEVICE_SIZE;
    d->bDescriptorType = LIBUSB_DT_DEVICE;
    d->bcdUSB = 0x0200;
    d->bMaxPacketSize0 = 64;
    d->idVendor = fd.vendor_id;
    d->idProduct = fd.product_id;
    d->bcdDevice = fd.bcd_device;
    d->iManufacturer = kManufacturerIndex;
    d->iProduct = kProductIndex;
    d->iSerialNumber = fd.serial.empty() ? 0 : kSerialIndex;
    d->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

namespace {

// A configuration descriptor with the storage of its interfaces and
// endpoints (the descriptor first, so its address is the block's).
struct ConfigBlock {
    libusb_config_descriptor config;
    libusb_interface interfaces[qv::usb::kMaxChannels];
    libusb_interface_descriptor settings[qv::usb::kMaxChannels];
    libusb_endpoint_descriptor endpoints[2 * qv::usb::kMaxChannels];
};

}  // namespace

QV_FACE_EXPORT int libusb_get_active_config_descriptor(libusb_device* dev,
                                                       libusb_config_descriptor** config) {
    const FaceDevice& fd = TheFace().layout[dev->index];
    auto* block = new ConfigBlock{};
    const int channels = static_cast<int>(fd.modules.size());
    for (int i = 0; i < channels; ++i) {
        libusb_endpoint_descriptor* ep = &block->endpoints[2 * i];
        for (int e = 0; e < 2; ++e) {
            ep[e].bLength = LIBUSB_DT_ENDPOINT_SIZE;
            ep[e].bDescriptorType = LIBUSB_DT_ENDPOINT;
            ep[e].bEndpointAddress = e == 0 ? qv::usb::InEndpoint(i) : qv::usb::OutEndpoint(i);
            ep[e].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
            ep[e].wMaxPacketSize = fd.packet_size;
        }
        libusb_interface_descriptor& s = block->settings[i];
        s.bLength = LIBUSB_DT_INTERFACE_SIZE;
        s.bDescriptorType = LIBUSB_DT_INTERFACE;
        s.bInterfaceNumber = static_cast<uint8_t>(i);
        s.bNumEndpoints = 2;
        s.bInterfaceClass = 0xFF;
        s.bInterfaceSubClass = 0xFF;
        s.bInterfaceProtocol = 0xFF;
        s.iInterface = kProductIndex;
        s.endpoint = ep;
        block->interfaces[i].altsetting = &s;
        block->interfaces[i].num_altsetting = 1;
    }
    libusb_config_descriptor& c = block->config;
    c.bLength = LIBUSB_DT_CONFIG_SIZE;
    c.bDescriptorType = LIBUSB_DT_CONFIG;
    c.wTotalLength =
        static_cast<uint16_t>(LIBUSB_DT_CONFIG_SIZE +
                              channels * (LIBUSB_DT_INTERFACE_SIZE + 2 * LIBUSB_DT_ENDPOINT_SIZE));
    c.bNumInterfaces = static_cast<uint8_t>(channels);
    c.bConfigurationValue = 1;
    c.bmAttributes = 0x80;
    c.MaxPower = 45;
    c.interface = block->interfaces;
    *config = &block->config;
    return LIBUSB_SUCCESS;
}

QV_FACE_EXPORT int libusb_get_config_descriptor(libusb_device* dev, uint8_t index,
                                                libusb_config_descriptor** config) {
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    return libusb_get_active_config_descriptor(dev, config);
}

QV_FACE_EXPORT void libusb_free_config_descriptor(libusb_config_descriptor* config) {
    delete reinterpret_cast<ConfigBlock*>(config);
}

// ---- Opening and claiming ----

QV_FACE_EXPORT int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    Face& f = TheFace();
    std::unique_ptr<Connection> connection;
    const UsbResult r = f.usb->Open(f.InfoOf(dev->index), &connection);
    f.Log("open device=%zu -> %s", dev->index, qv::usb::UsbResultName(r));
    if (r != UsbResult::Ok)
        return ErrorOf(r);
    auto* h = new libusb_device_handle;
    h->device = dev->index;
    h->connection = std::move(connection);
    std::lock_guard<std::mutex> lock(f.mutex);
    f.handles.push_back(h);
    *handle = h;
    return LIBUSB_SUCCESS;
}

QV_FACE_EXPORT libusb_device* libusb_get_device(libusb_device_handle* handle) {
    return &TheFace().devices[handle->device];
}

QV_FACE_EXPORT int libusb_release_interface(libusb_device_handle* handle, int interface);

QV_FACE_EXPORT void libusb_close(libusb_device_handle* handle) {
    if (!handle)
        return;
    Face& f = TheFace();
    {
        // Wakes the synchronous transfers under way and waits for them to end.
        std::unique_lock<std::mutex> lock(f.mutex);
        handle->closing = true;
        f.changed.notify_all();
        // They end by their limits at the latest; one that does not leaves the
        // handle open rather than freed under it.
        if (!f.changed.wait_for(lock, std::chrono::milliseconds(2 * qv::sim::kStalledWriteBoundMs),
                                [handle] { return handle->synchronous == 0; })) {
            lock.unlock();
            f.Log("close device=%zu: a synchronous transfer did not end; the handle stays open",
                  handle->device);
            return;
        }
    }
    StopIn(handle);
    const std::set<int> claimed = handle->claimed;
    for (int i : claimed) libusb_release_interface(handle, i);
    handle->connection.reset();
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        f.handles.erase(std::remove(f.handles.begin(), f.handles.end(), handle), f.handles.end());
        // Transfers not handed back by now are never handed back.
        for (libusb_transfer* t : handle->out_pending)
            f.completed.erase(std::remove(f.completed.begin(), f.completed.end(), t),
                              f.completed.end());
    }
    f.Log("close device=%zu", handle->device);
    delete handle;
}

QV_FACE_EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                                      unsigned char* data, int length) {
    Face& f = TheFace();
    if (length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (!f.Attached(handle->device))
        return LIBUSB_ERROR_NO_DEVICE;
    const std::optional<std::string> text = DeviceString(f.layout[handle->device], index);
    if (!text)
        return LIBUSB_ERROR_PIPE;
    const int n = std::min(static_cast<int>(text->size()), length - 1);
    std::memcpy(data, text->data(), static_cast<std::size_t>(n));
    data[n] = 0;
    return n;
}

QV_FACE_EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    handle->auto_detach = enable != 0;
    return LIBUSB_SUCCESS;
}

namespace {

bool ValidInterface(libusb_device_handle* h, int interface) {
    return interface >= 0 &&
           static_cast<std::size_t>(interface) < TheFace().layout[h->device].modules.size();
}

}  // namespace

QV_FACE_EXPORT int libusb_kernel_driver_active(libusb_device_handle* handle, int interface) {
    Face& f = TheFace();
    if (!ValidInterface(handle, interface))
        return LIBUSB_ERROR_NOT_FOUND;
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.kernel_held[handle->device][static_cast<std::size_t>(interface)] ? 1 : 0;
}

QV_FACE_EXPORT int libusb_detach_kernel_driver(libusb_device_handle* handle, int interface) {
    Face& f = TheFace();
    if (!ValidInterface(handle, interface))
        return LIBUSB_ERROR_NOT_FOUND;
    std::lock_guard<std::mutex> lock(f.mutex);
    std::vector<bool>::reference held =
        f.kernel_held[handle->device][static_cast<std::size_t>(interface)];
    if (!held)
        return LIBUSB_ERROR_NOT_FOUND;
    held = false;
    f.Log("detach-kernel-driver device=%zu interface=%d", handle->device, interface);
    return LIBUSB_SUCCESS;
}

QV_FACE_EXPORT int libusb_attach_kernel_driver(libusb_device_handle* handle, int interface) {
    Face& f = TheFace();
    if (!ValidInterface(handle, interface))
        return LIBUSB_ERROR_NOT_FOUND;
    std::lock_guard<std::mutex> lock(f.mutex);
    if (handle->claimed.count(interface))
        return LIBUSB_ERROR_BUSY;
    std::vector<bool>::reference held =
        f.kernel_held[handle->device][static_cast<std::size_t>(interface)];
    if (held)
        return LIBUSB_ERROR_BUSY;
    held = true;
    return LIBUSB_SUCCESS;
}

QV_FACE_EXPORT int libusb_claim_interface(libusb_device_handle* handle, int interface) {
    Face& f = TheFace();
    if (!ValidInterface(handle, interface))
        return LIBUSB_ERROR_NOT_FOUND;
    bool detached = false;
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        std::vector<bool>::reference held =
            f.kernel_held[handle->device][static_cast<std::size_t>(interface)];
        if (held && !handle->auto_detach) {
            f.Log(
                "claim device=%zu interface=%d -> LIBUSB_ERROR_BUSY (the kernel's USB serial "
                "driver has it)",
                handle->device, interface);
            return LIBUSB_ERROR_BUSY;
        }
        if (held) {
            held = false;
            detached = true;
        }
    }
    const UsbResult r = handle->connection->ClaimInterface(interface);
    f.Log("claim device=%zu interface=%d -> %s%s", handle->device, interface,
          qv::usb::UsbResultName(r),
          detached ? " (the kernel's USB serial driver detached for it)" : "");
    std::lock_guard<std::mutex> lock(f.mutex);
    if (r != UsbResult::Ok) {
        if (detached)
            f.kernel_held[handle->device][static_cast<std::size_t>(interface)] = true;
        return ErrorOf(r);
    }
    handle->claimed.insert(interface);
    if (detached)
        handle->auto_detached.insert(interface);
    return LIBUSB_SUCCESS;
}

QV_FACE_EXPORT int libusb_release_interface(libusb_device_handle* handle, int interface) {
    Face& f = TheFace();
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        if (!handle->claimed.count(interface))
            return LIBUSB_ERROR_NOT_FOUND;
    }
    // The receive side of the interface ends with it.
    if (handle->in_endpoint == qv::usb::InEndpoint(interface))
        StopIn(handle);
    const UsbResult r = handle->connection->ReleaseInterface(interface);
    f.Log("release device=%zu interface=%d -> %s", handle->device, interface,
          qv::usb::UsbResultName(r));
    f.WriteSummary();
    std::lock_guard<std::mutex> lock(f.mutex);
    handle->claimed.erase(interface);
    if (handle->auto_detached.erase(interface))
        f.kernel_held[handle->device][static_cast<std::size_t>(interface)] = true;
    return r == UsbResult::NoDevice ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

QV_FACE_EXPORT int libusb_reset_device(libusb_device_handle* handle) {
    TheFace().Log("reset-device device=%zu", handle->device);
    return TheFace().Attached(handle->device) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

QV_FACE_EXPORT int libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    TheFace().Log("clear-halt device=%zu endpoint=0x%02x", handle->device, endpoint);
    return TheFace().Attached(handle->device) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

// ---- Synchronous transfers ----

QV_FACE_EXPORT int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type,
                                           uint8_t request, uint16_t value, uint16_t index,
                                           unsigned char* data, uint16_t length,
                                           unsigned int timeout) {
    return Control(handle, request_type, request, value, index, data, length, timeout);
}

QV_FACE_EXPORT int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                        unsigned char* data, int length, int* transferred,
                                        unsigned int timeout) {
    int ignored = 0;
    if (!transferred)
        transferred = &ignored;
    if (endpoint & LIBUSB_ENDPOINT_IN) {
        TheFace().Log("bulk-in endpoint=0x%02x length=%d timeout_ms=%u", endpoint, length, timeout);
        return BulkIn(handle, endpoint, data, length, transferred, timeout);
    }
    return BulkOut(handle, endpoint, data, length, transferred, timeout);
}

// ---- Asynchronous transfers and events ----

QV_FACE_EXPORT libusb_transfer* libusb_alloc_transfer(int iso_packets) {
    const std::size_t size =
        sizeof(libusb_transfer) +
        sizeof(libusb_iso_packet_descriptor) * static_cast<std::size_t>(std::max(iso_packets, 0));
    return static_cast<libusb_transfer*>(std::calloc(1, size));
}

QV_FACE_EXPORT void libusb_free_transfer(libusb_transfer* transfer) {
    if (!transfer)
        return;
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) && transfer->buffer)
        std::free(transfer->buffer);
    std::free(transfer);
}

QV_FACE_EXPORT int libusb_submit_transfer(libusb_transfer* t) {
    Face& f = TheFace();
    libusb_device_handle* h = t->dev_handle;
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        const libusb_control_setup* setup = libusb_control_transfer_get_setup(t);
        const int r =
            Control(h, setup->bmRequestType, setup->bRequest, libusb_le16_to_cpu(setup->wValue),
                    libusb_le16_to_cpu(setup->wIndex), libusb_control_transfer_get_data(t),
                    libusb_le16_to_cpu(setup->wLength), t->timeout);
        std::lock_guard<std::mutex> lock(f.mutex);
        f.Complete(t, r >= 0 ? LIBUSB_TRANSFER_COMPLETED : LIBUSB_TRANSFER_STALL,
                   r >= 0 ? r + LIBUSB_CONTROL_SETUP_SIZE : 0);
        f.changed.notify_all();
        return LIBUSB_SUCCESS;
    }
    if (t->type != LIBUSB_TRANSFER_TYPE_BULK)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    if (t->endpoint & LIBUSB_ENDPOINT_IN) {
        f.Log("submit-in endpoint=0x%02x length=%d timeout_ms=%u", t->endpoint, t->length,
              t->timeout);
        if (const int r = StartIn(h, t->endpoint, t->length); r != LIBUSB_SUCCESS)
            return r;
        std::lock_guard<std::mutex> lock(f.mutex);
        InRequest request;
        request.transfer = t;
        request.buffer = t->buffer;
        request.length = t->length;
        if (t->timeout > 0)
            request.deadline = Clock::now() + std::chrono::milliseconds(t->timeout);
        h->in_requests.push_back(request);
        f.changed.notify_all();
        return LIBUSB_SUCCESS;
    }
    f.Log("submit-out endpoint=0x%02x length=%d timeout_ms=%u", t->endpoint, t->length, t->timeout);
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        h->out_pending.insert(t);
    }
    auto data = std::make_shared<const std::vector<std::uint8_t>>(t->buffer, t->buffer + t->length);
    const UsbResult r = h->connection->SubmitOut(
        t->endpoint, data, t->timeout, [t](UsbResult result, std::size_t sent) {
            Face& face = TheFace();
            face.Log("out-done sent=%zu -> %s", sent, qv::usb::UsbResultName(result));
            std::lock_guard<std::mutex> lock(face.mutex);
            face.Complete(t, TransferStatusOf(result), static_cast<int>(sent));
            face.changed.notify_all();
        });
    if (r != UsbResult::Ok) {
        std::lock_guard<std::mutex> lock(f.mutex);
        h->out_pending.erase(t);
        return ErrorOf(r);
    }
    return LIBUSB_SUCCESS;
}

QV_FACE_EXPORT int libusb_cancel_transfer(libusb_transfer* t) {
    Face& f = TheFace();
    libusb_device_handle* h = t->dev_handle;
    f.Log("cancel endpoint=0x%02x", t->endpoint);
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        auto& q = h->in_requests;
        const auto it =
            std::find_if(q.begin(), q.end(), [t](const InRequest& r) { return r.transfer == t; });
        if (it != q.end()) {
            q.erase(it);
            f.Complete(t, LIBUSB_TRANSFER_CANCELLED, 0);
            f.changed.notify_all();
            return LIBUSB_SUCCESS;
        }
        if (!h->out_pending.count(t) ||
            std::find(f.completed.begin(), f.completed.end(), t) != f.completed.end())
            return LIBUSB_ERROR_NOT_FOUND;
    }
    // The face cancels the connection's OUT transfers that have not begun;
    // one under way ends on its own.
    h->connection->CancelOut(0);
    return LIBUSB_SUCCESS;
}

QV_FACE_EXPORT void libusb_interrupt_event_handler(libusb_context*) {
    Face& f = TheFace();
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        f.interrupted = true;
    }
    f.changed.notify_all();
}

QV_FACE_EXPORT int libusb_handle_events_timeout_completed(libusb_context*, struct timeval* tv,
                                                          int* completed) {
    return HandleEvents(tv, completed);
}

QV_FACE_EXPORT int libusb_handle_events_timeout(libusb_context*, struct timeval* tv) {
    return HandleEvents(tv, nullptr);
}

QV_FACE_EXPORT int libusb_handle_events_completed(libusb_context*, int* completed) {
    const timeval tv{60, 0};
    return HandleEvents(&tv, completed);
}

QV_FACE_EXPORT int libusb_handle_events(libusb_context*) {
    const timeval tv{60, 0};
    return HandleEvents(&tv, nullptr);
}

// ---- Hotplug: not supported ----

QV_FACE_EXPORT int libusb_hotplug_register_callback(libusb_context*, int, int, int, int, int,
                                                    libusb_hotplug_callback_fn, void*,
                                                    libusb_hotplug_callback_handle*) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

QV_FACE_EXPORT void libusb_hotplug_deregister_callback(libusb_context*,
                                                       libusb_hotplug_callback_handle) {}
