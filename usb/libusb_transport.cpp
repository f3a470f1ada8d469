// The transport over libusb-1.0.
//
// One libusb context per transport. Control requests and bulk OUT use
// libusb's synchronous calls, each with a time limit. The receive side of a
// connection uses the asynchronous interface: a few bulk IN transfers kept
// submitted, and an event thread of the connection's own that runs libusb's
// event handling in slices of kEventSliceMs until it is told to stop; stopping
// wakes it at once, so it waits for the cancellation only.
#include "libusb_transport.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace qv::usb {
namespace {

constexpr int kEventSliceMs = 50;                // one round of event handling
constexpr unsigned kInTransferTimeoutMs = 1000;  // an IN transfer with nothing at all
constexpr std::size_t kStringBytes = 256;
constexpr unsigned kDestroyStopMs = 1000;  // a connection destroyed while receiving

UsbResult FromLibusb(int code) {
    switch (code) {
        case LIBUSB_SUCCESS:
            return UsbResult::Ok;
        case LIBUSB_ERROR_IO:
            return UsbResult::Io;
        case LIBUSB_ERROR_INVALID_PARAM:
            return UsbResult::InvalidParam;
        case LIBUSB_ERROR_ACCESS:
            return UsbResult::Access;
        case LIBUSB_ERROR_NO_DEVICE:
            return UsbResult::NoDevice;
        case LIBUSB_ERROR_NOT_FOUND:
            return UsbResult::NotFound;
        case LIBUSB_ERROR_BUSY:
            return UsbResult::Busy;
        case LIBUSB_ERROR_TIMEOUT:
            return UsbResult::Timeout;
        case LIBUSB_ERROR_OVERFLOW:
            return UsbResult::Overflow;
        case LIBUSB_ERROR_PIPE:
            return UsbResult::Pipe;
        case LIBUSB_ERROR_NO_MEM:
            return UsbResult::NoMemory;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return UsbResult::NotSupported;
        default:
            return code >= 0 ? UsbResult::Ok : UsbResult::Other;
    }
}

using Context = std::shared_ptr<libusb_context>;

// ---- The receive side ------------------------------------------------------

struct InStream {
    Context context;
    Connection::InHandler done;
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<libusb_transfer*> transfers;
    std::vector<std::vector<unsigned char>> buffers;
    std::vector<bool> submitted;  // guarded by mutex
    int active = 0;               // submitted transfers; guarded by mutex
    bool stopping = false;        // guarded by mutex
    std::atomic<bool> run_events{true};
    std::thread events;

    std::size_t slot_of(libusb_transfer* t) const {
        for (std::size_t i = 0; i < transfers.size(); ++i)
            if (transfers[i] == t)
                return i;
        return transfers.size();
    }
};

void LIBUSB_CALL InTransferDone(libusb_transfer* t) {
    auto* s = static_cast<InStream*>(t->user_data);
    const std::size_t slot = s->slot_of(t);
    bool deliver = true;
    UsbResult result = UsbResult::Ok;
    switch (t->status) {
        case LIBUSB_TRANSFER_COMPLETED:
        case LIBUSB_TRANSFER_TIMED_OUT:  // nothing for a while: hand over what came
            break;
        case LIBUSB_TRANSFER_CANCELLED:
            deliver = false;
            break;
        case LIBUSB_TRANSFER_NO_DEVICE:
            result = UsbResult::NoDevice;
            break;
        case LIBUSB_TRANSFER_STALL:
            result = UsbResult::Pipe;
            break;
        case LIBUSB_TRANSFER_OVERFLOW:
            result = UsbResult::Overflow;
            break;
        default:
            result = UsbResult::Io;
            break;
    }
    bool stopping;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        stopping = s->stopping;
    }
    bool again = false;
    if (deliver && !stopping)
        again = s->done(result, t->buffer, static_cast<std::size_t>(t->actual_length));

    int rc = LIBUSB_SUCCESS;
    if (again) {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (!s->stopping) {
            rc = libusb_submit_transfer(t);
            if (rc == LIBUSB_SUCCESS)
                return;  // still active
        }
    }
    // The transfer ends here. If it could not be submitted again, the
    // receive side learns why first (it is still active, so the stream is
    // still there).
    if (rc != LIBUSB_SUCCESS)
        s->done(FromLibusb(rc), nullptr, 0);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (slot < s->submitted.size() && s->submitted[slot]) {
        s->submitted[slot] = false;
        --s->active;
    }
    s->idle.notify_all();
}

// ---- The send side ---------------------------------------------------------

struct OutSide;

// One asynchronous bulk OUT transfer.
struct OutTransfer {
    OutSide* side = nullptr;
    libusb_transfer* transfer = nullptr;
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    Connection::OutHandler done;
};

// The OUT transfers of a connection that have not ended yet.
struct OutSide {
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<OutTransfer*> active;  // guarded by mutex
};

void LIBUSB_CALL OutTransferDone(libusb_transfer* t) {
    auto* o = static_cast<OutTransfer*>(t->user_data);
    UsbResult result;
    switch (t->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            result = UsbResult::Ok;
            break;
        case LIBUSB_TRANSFER_TIMED_OUT:
            result = UsbResult::Timeout;
            break;
        case LIBUSB_TRANSFER_CANCELLED:
            result = UsbResult::Cancelled;
            break;
        case LIBUSB_TRANSFER_NO_DEVICE:
            result = UsbResult::NoDevice;
            break;
        case LIBUSB_TRANSFER_STALL:
            result = UsbResult::Pipe;
            break;
        case LIBUSB_TRANSFER_OVERFLOW:
            result = UsbResult::Overflow;
            break;
        default:
            result = UsbResult::Io;
            break;
    }
    const std::size_t sent =
        t->actual_length > 0
            ? std::min<std::size_t>(static_cast<std::size_t>(t->actual_length), o->data->size())
            : 0;
    o->done(result, sent);
    OutSide* side = o->side;
    {
        // Notified under the lock: once the waiter sees the transfer gone, the
        // connection may go, and nothing here touches it after that.
        std::lock_guard<std::mutex> lock(side->mutex);
        side->active.erase(std::remove(side->active.begin(), side->active.end(), o),
                           side->active.end());
        side->idle.notify_all();
    }
    libusb_free_transfer(t);
    delete o;
}

// ---- A connection ----------------------------------------------------------

class LibusbConnection final : public Connection {
  public:
    LibusbConnection(Context context, libusb_device_handle* handle, ThreadStarter start_thread)
        : context_(std::move(context)), handle_(handle), start_thread_(std::move(start_thread)) {}

    ~LibusbConnection() override {
        // Transfers still out after the stop's time limit: leave the device
        // open for them rather than free what they use.
        if (!CancelOut(kDestroyStopMs))
            return;
        if (!StopIn(kDestroyStopMs))
            return;
        if (in_)
            for (libusb_transfer* t : in_->transfers) libusb_free_transfer(t);
        libusb_close(handle_);
    }

    UsbResult ClaimInterface(int interface) override {
        // Whether the kernel's driver has the interface, asked before the
        // claim detaches it: a busy claim is then told apart from one that
        // another program holds.
        const int active = libusb_kernel_driver_active(handle_, interface);
        const int rc = libusb_claim_interface(handle_, interface);
        KernelDriver kernel = KernelDriver::Unknown;
        if (active == 0)
            kernel = KernelDriver::None;
        else if (active == 1)
            kernel = rc == LIBUSB_SUCCESS ? KernelDriver::Detached : KernelDriver::NotDetached;
        std::lock_guard<std::mutex> lock(kernel_mutex_);
        kernel_[interface] = kernel;
        return FromLibusb(rc);
    }

    KernelDriver KernelDriverAtClaim(int interface) const override {
        std::lock_guard<std::mutex> lock(kernel_mutex_);
        const auto it = kernel_.find(interface);
        return it == kernel_.end() ? KernelDriver::Unknown : it->second;
    }

    UsbResult ReleaseInterface(int interface) override {
        // With automatic detaching on, this also gives the interface back to
        // the kernel's driver.
        return FromLibusb(libusb_release_interface(handle_, interface));
    }

    UsbResult ControlOut(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, unsigned timeout_ms) override {
        const int rc = libusb_control_transfer(handle_, request_type, request, value, index,
                                               nullptr, 0, timeout_ms);
        return rc < 0 ? FromLibusb(rc) : UsbResult::Ok;
    }

    UsbResult BulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size,
                      std::size_t* sent, unsigned timeout_ms) override {
        // A transfer that ends on its time limit (LIBUSB_ERROR_TIMEOUT), or
        // fails, may still have taken part of the data: libusb says how much
        // in `transferred` on every outcome, and the caller needs it to go on
        // from there (or to say how much went).
        int transferred = 0;
        const int rc = libusb_bulk_transfer(handle_, endpoint, const_cast<unsigned char*>(data),
                                            static_cast<int>(size), &transferred, timeout_ms);
        *sent = transferred > 0 ? std::min(static_cast<std::size_t>(transferred), size) : 0;
        return FromLibusb(rc);
    }

    UsbResult SubmitOut(std::uint8_t endpoint,
                        std::shared_ptr<const std::vector<std::uint8_t>> data, unsigned timeout_ms,
                        OutHandler done) override {
        // Completions are handled on the receive side's event thread.
        if (!in_ || stopped_)
            return UsbResult::NotSupported;
        libusb_transfer* t = libusb_alloc_transfer(0);
        if (!t)
            return UsbResult::NoMemory;
        auto* o = new OutTransfer{&out_, t, std::move(data), std::move(done)};
        libusb_fill_bulk_transfer(t, handle_, endpoint, const_cast<unsigned char*>(o->data->data()),
                                  static_cast<int>(o->data->size()), OutTransferDone, o,
                                  timeout_ms);
        std::lock_guard<std::mutex> lock(out_.mutex);
        const int rc = libusb_submit_transfer(t);
        if (rc != LIBUSB_SUCCESS) {
            libusb_free_transfer(t);
            delete o;
            return FromLibusb(rc);
        }
        out_.active.push_back(o);
        return UsbResult::Ok;
    }

    bool CancelOut(unsigned timeout_ms) override {
        std::unique_lock<std::mutex> lock(out_.mutex);
        for (OutTransfer* o : out_.active) libusb_cancel_transfer(o->transfer);
        return out_.idle.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [this] { return out_.active.empty(); });
    }

    UsbResult StartIn(std::uint8_t endpoint, std::size_t transfer_size, int transfers,
                      InHandler done) override {
        if (in_)
            return UsbResult::Busy;
        in_ = std::make_unique<InStream>();
        InStream& s = *in_;
        s.context = context_;
        s.done = std::move(done);
        for (int i = 0; i < transfers; ++i) {
            libusb_transfer* t = libusb_alloc_transfer(0);
            if (!t)
                break;
            s.transfers.push_back(t);
            s.buffers.emplace_back(transfer_size);
        }
        s.submitted.assign(s.transfers.size(), false);
        if (static_cast<int>(s.transfers.size()) < transfers)
            return UsbResult::NoMemory;

        // The event thread starts before any transfer is submitted: when the
        // system gives no thread, nothing is out yet, and the open fails with
        // the device closed and released as after any other refusal.
        libusb_context* ctx = context_.get();
        try {
            s.events = start_thread_([&s, ctx] {
                while (s.run_events.load()) {
                    timeval slice{0, kEventSliceMs * 1000};
                    libusb_handle_events_timeout_completed(ctx, &slice, nullptr);
                }
            });
        } catch (const std::system_error&) {
            return UsbResult::NoMemory;
        } catch (const std::bad_alloc&) {
            return UsbResult::NoMemory;
        }

        UsbResult result = UsbResult::Ok;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            for (std::size_t i = 0; i < s.transfers.size(); ++i) {
                libusb_fill_bulk_transfer(s.transfers[i], handle_, endpoint, s.buffers[i].data(),
                                          static_cast<int>(transfer_size), InTransferDone, &s,
                                          kInTransferTimeoutMs);
                const int rc = libusb_submit_transfer(s.transfers[i]);
                if (rc != LIBUSB_SUCCESS) {
                    result = FromLibusb(rc);
                    break;
                }
                s.submitted[i] = true;
                ++s.active;
            }
        }
        return result;
    }

    bool StopIn(unsigned timeout_ms) override {
        if (stopped_)
            return stop_result_;
        if (!in_)
            return true;
        InStream& s = *in_;
        std::vector<libusb_transfer*> out;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.stopping = true;
            for (std::size_t i = 0; i < s.transfers.size(); ++i)
                if (s.submitted[i])
                    out.push_back(s.transfers[i]);
        }
        for (libusb_transfer* t : out) libusb_cancel_transfer(t);
        bool all_done;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            all_done = s.idle.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                       [&s] { return s.active == 0; });
        }
        s.run_events = false;
        // Wakes the event thread from its slice at once, so closing does not
        // wait the slice out.
        libusb_interrupt_event_handler(s.context.get());
        if (s.events.joinable())
            s.events.join();
        stopped_ = true;
        stop_result_ = all_done;
        if (!all_done)
            in_.release();  // its transfers still refer to it
        return all_done;
    }

  private:
    Context context_;
    libusb_device_handle* handle_;
    ThreadStarter start_thread_;
    std::unique_ptr<InStream> in_;
    OutSide out_;
    bool stopped_ = false;
    bool stop_result_ = true;
    mutable std::mutex kernel_mutex_;
    std::map<int, KernelDriver> kernel_;  // by interface: what its latest claim found
};

// ---- The transport ---------------------------------------------------------

class LibusbTransport final : public Transport {
  public:
    explicit LibusbTransport(ThreadStarter start_thread) : start_thread_(std::move(start_thread)) {
        libusb_context* ctx = nullptr;
        const int rc = libusb_init(&ctx);
        if (rc != LIBUSB_SUCCESS) {
            init_result_ = FromLibusb(rc);
            unavailable_ = std::string("USB cannot be used here: libusb-1.0 did not start (") +
                           libusb_error_name(rc) + ")";
            return;
        }
        context_ = Context(ctx, [](libusb_context* c) { libusb_exit(c); });
    }

    std::string Unavailable() const override { return unavailable_; }

    ~LibusbTransport() override { Forget(); }

    UsbResult Enumerate(const IdFilter& wanted, std::vector<DeviceInfo>* devices) override {
        devices->clear();
        if (!context_)
            return init_result_;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context_.get(), &list);
        if (n < 0)
            return FromLibusb(static_cast<int>(n));
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device* dev = list[i];
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(dev, &d) != LIBUSB_SUCCESS)
                continue;
            if (!wanted(d.idVendor, d.idProduct))
                continue;
            DeviceInfo info;
            info.bus = libusb_get_bus_number(dev);
            info.address = libusb_get_device_address(dev);
            info.vendor_id = d.idVendor;
            info.product_id = d.idProduct;
            info.bcd_device = d.bcdDevice;
            info.in_packet_sizes = InPacketSizes(dev);
            info.port_numbers = PortNumbers(dev);
            // libusb keeps one device object per attached device while it is
            // referenced: the listing keeps its list (and so every device in
            // it) until the next one, so a device in both has the same object,
            // and one attached since cannot have it.
            info.instance = reinterpret_cast<std::uintptr_t>(dev);
            devices->push_back(std::move(info));
        }
        Forget();
        listed_ = list;
        return UsbResult::Ok;
    }

    UsbResult ReadStrings(DeviceInfo* info) override {
        info->strings_read = false;
        libusb_device* dev = nullptr;
        for (libusb_device** p = listed_; p && *p && !dev; ++p)
            if (reinterpret_cast<std::uintptr_t>(*p) == info->instance)
                dev = *p;
        libusb_device_descriptor d{};
        if (!dev || libusb_get_device_descriptor(dev, &d) != LIBUSB_SUCCESS)
            return info->strings_result = UsbResult::NoDevice;
        libusb_device_handle* handle = nullptr;
        const int rc = libusb_open(dev, &handle);
        if (rc != LIBUSB_SUCCESS)
            return info->strings_result = FromLibusb(rc);
        info->strings_result = UsbResult::Ok;
        unsigned char text[kStringBytes];
        for (auto [index, out] :
             {std::pair{d.iProduct, &info->product}, std::pair{d.iSerialNumber, &info->serial}}) {
            if (index == 0)
                continue;
            const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
            if (n < 0) {
                info->strings_result = FromLibusb(n);
                break;
            }
            out->assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
        }
        libusb_close(handle);
        info->strings_read = info->strings_result == UsbResult::Ok;
        return info->strings_result;
    }

    UsbResult Open(const DeviceInfo& device, std::unique_ptr<Connection>* connection) override {
        if (!context_)
            return init_result_;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context_.get(), &list);
        if (n < 0)
            return FromLibusb(static_cast<int>(n));
        UsbResult result = UsbResult::NoDevice;  // not there any more
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device* dev = list[i];
            libusb_device_descriptor d{};
            if (libusb_get_bus_number(dev) != device.bus ||
                libusb_get_device_address(dev) != device.address ||
                libusb_get_device_descriptor(dev, &d) != LIBUSB_SUCCESS ||
                d.idVendor != device.vendor_id || d.idProduct != device.product_id)
                continue;
            libusb_device_handle* handle = nullptr;
            const int rc = libusb_open(dev, &handle);
            result = FromLibusb(rc);
            if (rc == LIBUSB_SUCCESS) {
                // Claiming an interface takes it from the kernel's USB serial
                // driver; releasing it gives it back. (Not every platform can.)
                libusb_set_auto_detach_kernel_driver(handle, 1);
                *connection = std::make_unique<LibusbConnection>(context_, handle, start_thread_);
            }
            break;
        }
        libusb_free_device_list(list, 1);
        return result;
    }

  private:
    // The port numbers from the root hub down to the device (port_path.h).
    static std::vector<std::uint8_t> PortNumbers(libusb_device* dev) {
        std::uint8_t ports[8] = {};  // USB allows at most 7 tiers of hubs
        const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
        return n > 0 ? std::vector<std::uint8_t>(ports, ports + n) : std::vector<std::uint8_t>{};
    }

    // The bulk IN endpoint's wMaxPacketSize of each interface (0 when the
    // interface has none).
    static std::vector<std::uint16_t> InPacketSizes(libusb_device* dev) {
        std::vector<std::uint16_t> sizes;
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(dev, &config) != LIBUSB_SUCCESS &&
            libusb_get_config_descriptor(dev, 0, &config) != LIBUSB_SUCCESS)
            return sizes;
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            std::uint16_t size = 0;
            const libusb_interface& itf = config->interface[i];
            if (itf.num_altsetting > 0) {
                const libusb_interface_descriptor& alt = itf.altsetting[0];
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                    if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) &&
                        (ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK) {
                        size = ep.wMaxPacketSize & 0x07FF;  // bits 11..12 are not the size
                        break;
                    }
                }
            }
            sizes.push_back(size);
        }
        libusb_free_config_descriptor(config);
        return sizes;
    }

    // Drops the latest listing's devices.
    void Forget() {
        if (listed_)
            libusb_free_device_list(listed_, 1);
        listed_ = nullptr;
    }

    Context context_;
    ThreadStarter start_thread_;  // for each connection's event thread
    UsbResult init_result_ = UsbResult::Ok;
    std::string unavailable_;
    libusb_device** listed_ = nullptr;  // the latest listing's devices, referenced
};

}  // namespace

std::shared_ptr<Transport> MakeLibusbTransport(ThreadStarter start_thread) {
    if (!start_thread)
        start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
    return std::make_shared<LibusbTransport>(std::move(start_thread));
}

}  // namespace qv::usb
