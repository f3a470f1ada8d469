// The nine driver calls over the transport.
//
// Listing: every channel with an MPSSE engine of every device with a known
// id, described as the chips' own driver does (protocol.h); channels without
// one are named in the listing report instead. Opening a channel claims its
// interface, resets the channel, purges both directions, sets the latency
// timer low and starts the receive side (receive_queue.h). Closing stops the
// receive side, releases the interface (the kernel's USB serial driver gets
// it back) and closes the device.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "libusb_transport.h"
#include "port_path.h"
#include "receive_queue.h"
#include "transport.h"
#include "usb_driver.h"

namespace qv::usb {
namespace {

using Clock = std::chrono::steady_clock;

// IN transfers kept submitted per open channel, and the size of each (whole
// packets: the largest multiple of the packet size not above this).
constexpr int kInTransfers = 4;
constexpr std::size_t kInTransferBytes = 4096;
// FT_Write sends at most this much per bulk OUT transfer.
constexpr std::size_t kWriteChunkBytes = 16384;
// FT_Write's status when the chip took nothing within kWriteTimeoutMs.
constexpr DriverStatus kStatusWriteStalled = kStatusFailedToWrite;
// The slowest a chip takes bytes in a run: DCLK at 10 kHz, the slowest a
// run uses. A queued transfer's time limit counts from its submission, so it
// is given the time the bytes ahead of it and its own take at this rate on
// top of kWriteTimeoutMs.
constexpr std::uint64_t kSlowestBytesPerSecond = 1250;
// What follows a missing permission to open a USB device, in the listing's
// note and in an open's refusal alike.
constexpr const char* kAccessHint =
    "; the udev rule 70-quorvane.rules gives access (see FILES in quorvane-cli(1))";

unsigned OutTimeLimitMs(std::uint64_t bytes_through) {
    const std::uint64_t ms = kWriteTimeoutMs + bytes_through * 1000 / kSlowestBytesPerSecond;
    return static_cast<unsigned>(std::min<std::uint64_t>(ms, 0x7FFFFFFF));
}

// The send side of an open channel: FT_Write hands its bytes to bulk OUT
// transfers and returns while they are on their way (at most
// kMaxBytesInFlight at a time), so the chip's buffer is refilled by the
// transfers queued in the kernel however late the program comes back. A
// transfer that fails, or takes nothing within its time limit, is kept as
// the channel's failure: the next FT_Write, FT_GetQueueStatus or FT_Read
// returns it, and nothing more is sent. One that ends on its time limit
// having taken part of its bytes, with nothing queued behind it, is followed
// by one for the rest; with transfers behind it the order of the bytes
// cannot be kept, and that is a failure too.
struct SendSide {
    std::mutex mutex;
    std::condition_variable changed;  // a transfer ended, bytes arrived, a failure
    // Submissions one at a time, in the order of the bytes. Recursive: a
    // transport without an event thread ends a transfer inside its
    // submission, and the rest of a transfer is submitted from its end.
    std::recursive_mutex order;
    Connection* connection = nullptr;  // lives until the channel is shut down
    std::shared_ptr<ReceiveQueue> received;
    std::uint8_t endpoint = 0;
    // Guarded by mutex.
    std::uint64_t bytes_out = 0;  // bytes of transfers not ended yet
    int transfers_out = 0;
    std::uint64_t submitted = 0;   // bytes handed to transfers, ever
    std::uint64_t taken = 0;       // bytes the chip took, ever (transfers end in order)
    std::uint64_t ended = 0;       // transfers ended, ever
    std::uint64_t ended_seen = 0;  // `ended` at the end of the latest wait
    std::uint64_t arrivals = 0;    // IN transfers handed to the receive queue, ever
    DriverStatus failure = kStatusOk;

    void Arrived() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++arrivals;
        }
        changed.notify_all();
    }
};

void SubmitPart(const std::shared_ptr<SendSide>& side,
                std::shared_ptr<const std::vector<std::uint8_t>> data);

// A transfer of `size` bytes ended. Runs with side->order held by the caller.
void OutEnded(const std::shared_ptr<SendSide>& side,
              const std::shared_ptr<const std::vector<std::uint8_t>>& data, UsbResult result,
              std::size_t sent) {
    sent = std::min(sent, data->size());
    std::shared_ptr<const std::vector<std::uint8_t>> rest;
    bool cancel_others = false;
    {
        std::lock_guard<std::mutex> lock(side->mutex);
        side->bytes_out -= data->size();
        --side->transfers_out;
        side->taken += sent;
        ++side->ended;
        if (result == UsbResult::NoDevice)
            side->received->MarkGone();
        if (side->failure == kStatusOk && result != UsbResult::Ok) {
            if (result == UsbResult::Cancelled) {
                // closing
            } else if (result == UsbResult::Timeout && sent > 0 && side->transfers_out == 0) {
                // Taken as fast as the chip works through them: the rest goes on.
                rest = std::make_shared<const std::vector<std::uint8_t>>(
                    data->begin() + static_cast<std::ptrdiff_t>(sent), data->end());
            } else {
                side->failure = result == UsbResult::Timeout ? kStatusWriteStalled : kStatusIoError;
                cancel_others = side->transfers_out > 0;
            }
        }
    }
    side->changed.notify_all();
    if (cancel_others)
        side->connection->CancelOut(0);
    if (rest)
        SubmitPart(side, std::move(rest));
}

// Submits `data` as one transfer behind those out already. The caller holds
// side->order.
void SubmitPart(const std::shared_ptr<SendSide>& side,
                std::shared_ptr<const std::vector<std::uint8_t>> data) {
    std::uint64_t through;
    {
        std::lock_guard<std::mutex> lock(side->mutex);
        side->bytes_out += data->size();
        ++side->transfers_out;
        through = side->bytes_out;
    }
    const UsbResult r =
        side->connection->SubmitOut(side->endpoint, data, OutTimeLimitMs(through),
                                    [side, data](UsbResult result, std::size_t sent) {
                                        std::lock_guard<std::recursive_mutex> order(side->order);
                                        OutEnded(side, data, result, sent);
                                    });
    if (r == UsbResult::Ok)
        return;
    {
        std::lock_guard<std::mutex> lock(side->mutex);
        side->bytes_out -= data->size();
        --side->transfers_out;
        if (r == UsbResult::NoDevice)
            side->received->MarkGone();
        if (side->failure == kStatusOk)
            side->failure = kStatusIoError;
    }
    side->changed.notify_all();
}

// One channel of one device, as the listing shows it.
struct ListedChannel {
    DeviceInfo device;
    int interface = 0;
    int channels = 1;
    std::string description;
    std::string serial;
    std::string port;  // its port path (port_path.h); empty when not known
};

// An open channel behind a handle.
struct OpenChannel {
    std::shared_ptr<Transport> transport;  // keeps the connection's transport alive
    std::unique_ptr<Connection> connection;
    std::uint8_t bus = 0;  // where the device is, as listed
    std::uint8_t address = 0;
    int interface = 0;
    Generation generation = Generation::FullSpeed;
    std::shared_ptr<ReceiveQueue> received;
    std::shared_ptr<SendSide> send = std::make_shared<SendSide>();
    std::mutex io;        // one control request or write at a time; close waits for them
    bool closed = false;  // guarded by io
};

// What one USB driver keeps.
struct DriverState {
    std::mutex mutex;  // guards everything below but the listing
    std::shared_ptr<Transport> transport;
    std::map<std::uintptr_t, std::shared_ptr<OpenChannel>> handles;
    std::uintptr_t next_handle = 1;
    std::vector<DeviceId> extra_ids;
    ListingReport report;
    std::set<std::string> said;  // lines already handed to `say`
    // Why the latest OpenEx of a name (by flags and name) found its channel
    // and could not open it; a name that opened, or found none, has none.
    std::map<std::pair<DriverDword, std::string>, std::string> refusals;
    std::function<void(const std::string& line)> say;

    std::mutex listing_mutex;            // one listing at a time; guards the three below
    std::vector<ListedChannel> counted;  // what the latest count found
    Clock::time_point counted_at{};
    // The strings of the devices the latest listing found, by the device's
    // instance: a device attached all along is not opened again to read them.
    std::map<std::uint64_t, DeviceInfo> strings;
};

std::shared_ptr<Transport> CurrentTransport(DriverState& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.transport)
        s.transport = MakeLibusbTransport();
    return s.transport;
}

// Hands a line to the driver's sink the first time it comes up while the
// driver has one.
void SayOnce(DriverState& s, const std::string& line) {
    std::function<void(const std::string&)> say;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.say || !s.said.insert(line).second)
            return;
        say = s.say;
    }
    say(line);
}

std::vector<DeviceId> WantedIds(DriverState& s, ListingReport* report) {
    std::vector<DeviceId> ids = DefaultDeviceIds();
    if (const char* env = std::getenv(kDeviceIdsVariable)) {
        const Expected<std::vector<DeviceId>> extra = ParseDeviceIds(env);
        if (extra) {
            ids.insert(ids.end(), extra->begin(), extra->end());
        } else {
            const std::string line = std::string(kDeviceIdsVariable) + ": " + extra.failure().text +
                                     "; the variable is ignored";
            report->notes.push_back(line);
            SayOnce(s, line);
        }
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    ids.insert(ids.end(), s.extra_ids.begin(), s.extra_ids.end());
    return ids;
}

std::string SkipReason(const DeviceInfo& d) {
    const std::string where = d.location();
    switch (d.strings_result) {
        case UsbResult::Access:
            return "no permission to open USB device " + where + kAccessHint;
        case UsbResult::Busy:
            return "USB device " + where + " is busy: another program holds it";
        default:
            return "cannot open USB device " + where +
                   " to read its description: " + UsbResultName(d.strings_result);
    }
}

int ChannelsOf(const DeviceInfo& d) {
    int n = static_cast<int>(d.in_packet_sizes.size());
    if (n == 0)
        n = ChannelsOfProduct(d.product_id);
    return std::clamp(n, 1, kMaxChannels);
}

std::uint16_t PacketSizeOf(const DeviceInfo& d, int interface) {
    const std::uint16_t described =
        interface < static_cast<int>(d.in_packet_sizes.size()) ? d.in_packet_sizes[interface] : 0;
    if (described > kStatusBytes)
        return described;
    return GenerationOf(d.bcd_device, 0) == Generation::HighSpeed ? kHighSpeedPacketSize
                                                                  : kFullSpeedPacketSize;
}

ChannelNames NamesOf(const DeviceInfo& d, int channels, int interface) {
    return {ChannelLetter(interface), ChannelDescription(d.product, channels, interface),
            ChannelSerial(d.serial, channels, interface)};
}

// Listed text is cut to kMaxListedText, so a name copied from the list
// matches too.
bool NameMatches(const std::string& text, const std::string& name) {
    return text == name || (text.size() > kMaxListedText && name.size() == kMaxListedText &&
                            text.compare(0, kMaxListedText, name) == 0);
}

// The status of a listing that could not be made: USB itself cannot be used
// here, or the bus could not be read.
DriverStatus ListingFailure(UsbResult r) {
    return r == UsbResult::NoMemory ? kStatusInsufficientResources : kStatusIoError;
}

// A fresh listing of every channel with an MPSSE engine; notes what was left
// out and why. When the devices could not be listed at all, the listing is
// empty and `status` says so (the report says why). The caller holds the
// listing mutex.
std::vector<ListedChannel> ListChannels(DriverState& s, DriverStatus* status = nullptr) {
    if (status)
        *status = kStatusOk;
    ListingReport report;
    const std::vector<DeviceId> ids = WantedIds(s, &report);
    const auto wanted = [&ids](std::uint16_t vendor, std::uint16_t product) {
        return std::find(ids.begin(), ids.end(), DeviceId{vendor, product}) != ids.end();
    };
    const std::shared_ptr<Transport> transport = CurrentTransport(s);
    std::vector<DeviceInfo> devices;
    const UsbResult r = transport->Enumerate(wanted, &devices);
    if (r != UsbResult::Ok) {
        std::string why = transport->Unavailable();
        if (why.empty())
            why = std::string("USB devices cannot be listed: ") + UsbResultName(r);
        report.usb_unavailable = why;
        SayOnce(s, why);
        devices.clear();
        if (status)
            *status = ListingFailure(r);
    }

    // Each device's strings: those of the same device from an earlier listing,
    // else read now (one open of the device for both).
    std::map<std::uint64_t, DeviceInfo> strings;
    for (DeviceInfo& d : devices) {
        if (d.strings_read)
            continue;
        const auto known = s.strings.find(d.instance);
        if (d.instance != 0 && known != s.strings.end() && known->second.vendor_id == d.vendor_id &&
            known->second.product_id == d.product_id && known->second.bcd_device == d.bcd_device) {
            d.product = known->second.product;
            d.serial = known->second.serial;
            d.strings_read = true;
        } else {
            transport->ReadStrings(&d);
        }
        if (d.strings_read && d.strings_result == UsbResult::Ok && d.instance != 0)
            strings[d.instance] = d;
    }
    s.strings = std::move(strings);

    std::vector<ListedChannel> listed;
    for (const DeviceInfo& d : devices) {
        if (d.strings_result == UsbResult::NoDevice)
            continue;  // gone while we looked
        if (d.strings_result != UsbResult::Ok) {
            const std::string reason = SkipReason(d);
            report.skipped.push_back({d.location(), reason});
            SayOnce(s, reason);
            continue;
        }
        const int channels = ChannelsOf(d);
        // A channel without an engine is never opened: nothing in MPSSE
        // mode can reach it, and bytes sent to it would leave its serial
        // pins instead.
        const ChipKind chip = ChipKindOf(d.vendor_id, d.product_id, d.bcd_device);
        std::vector<ChannelNames> with_mpsse;
        for (int i = 0; i < channels; ++i)
            if (HasMpsse(chip, i))
                with_mpsse.push_back(NamesOf(d, channels, i));
        for (int i = 0; i < channels; ++i) {
            ChannelNames names = NamesOf(d, channels, i);
            const std::string port = ChannelPortPath(d.bus, d.port_numbers, channels, i);
            if (!HasMpsse(chip, i)) {
                report.without_mpsse.push_back(
                    {std::move(names), ChipName(chip), d.location(), with_mpsse, port});
                continue;
            }
            ListedChannel c;
            c.device = d;
            c.interface = i;
            c.channels = channels;
            c.description = std::move(names.description);
            c.serial = std::move(names.serial);
            c.port = port;
            listed.push_back(std::move(c));
        }
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.report = std::move(report);
    return listed;
}

// The latest count's listing, made afresh when it is older than
// kListingReuseMs, for lookups by index; `listing_mutex` is held.
void RecountIfStale(DriverState& s) {
    if (Clock::now() - s.counted_at > std::chrono::milliseconds(kListingReuseMs)) {
        s.counted = ListChannels(s);
        s.counted_at = Clock::now();
    }
}

std::size_t CopyListed(const std::string& text, char* out) {
    const std::size_t n = std::min(text.size(), kMaxListedText);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n;
}

std::shared_ptr<OpenChannel> FindHandle(DriverState& s, DriverHandle handle) {
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == s.handles.end() ? nullptr : it->second;
}

// One control request on an open channel; `io` is held by the caller.
DriverStatus ControlLocked(OpenChannel& c, const ControlRequest& q) {
    if (c.closed)
        return kStatusInvalidHandle;
    if (c.received->gone())
        return kStatusIoError;
    const UsbResult r =
        c.connection->ControlOut(q.request_type, q.request, q.value, q.index, kControlTimeoutMs);
    if (r == UsbResult::NoDevice)
        c.received->MarkGone();
    return r == UsbResult::Ok ? kStatusOk : kStatusIoError;
}

// Stops the receive side, releases the interface and closes the device.
// False when the receive side did not stop in time: the connection is then
// left open (its transfers still refer to it) rather than freed under them.
bool ShutDown(OpenChannel& c) {
    // Transfers still out are cancelled: a program that needs its bytes at
    // the chip waits for them first (the optional wait's kDriverWaitAllSent).
    const bool out_ended = c.connection->CancelOut(kCloseTimeoutMs);
    c.received->Close();
    const bool stopped = out_ended && c.connection->StopIn(kCloseTimeoutMs);
    c.connection->ReleaseInterface(c.interface);
    if (stopped)
        c.connection.reset();
    else
        c.connection.release();  // deliberately abandoned; see above
    return stopped;
}

// The failure of a transfer of the channel's send side, or 0.
DriverStatus SendFailure(OpenChannel& c) {
    std::lock_guard<std::mutex> lock(c.send->mutex);
    return c.send->failure;
}

// A listed channel as its refusals name it: "Board A" (USB device 001:004,
// channel A).
std::string ChannelPhrase(const ListedChannel& c) {
    return "\"" + c.description + "\" (USB device " + c.device.location() +
           (c.channels > 1 ? std::string(", channel ") + ChannelLetter(c.interface)
                           : std::string()) +
           ")";
}

// Why a listed channel could not be opened or claimed, in a sentence; empty
// when there is nothing to add to the status.
std::string RefusalText(const ListedChannel& c, UsbResult r, KernelDriver kernel) {
    const std::string channel = ChannelPhrase(c);
    switch (r) {
        case UsbResult::Access:
            return "no permission to open " + channel + kAccessHint;
        case UsbResult::Busy:
            if (kernel == KernelDriver::NotDetached)
                return channel +
                       " is held by the kernel's USB serial driver, which could not be detached "
                       "from it";
            return channel + " is in use by another program";
        default:
            return {};
    }
}

// Whether the driver has that channel open already.
bool OpenHere(DriverState& s, const ListedChannel& listed) {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& [id, c] : s.handles)
        if (c->bus == listed.device.bus && c->address == listed.device.address &&
            c->interface == listed.interface)
            return true;
    return false;
}

// Opens a listed channel; when it cannot, `why` says so where the status
// alone does not (a missing permission, a channel another program holds).
DriverStatus OpenChannelOf(DriverState& s, const ListedChannel& listed, DriverHandle* handle,
                           std::string* why) {
    why->clear();
    auto c = std::make_shared<OpenChannel>();
    c->transport = CurrentTransport(s);
    c->interface = listed.interface;
    const std::uint16_t packet = PacketSizeOf(listed.device, listed.interface);
    c->generation = GenerationOf(listed.device.bcd_device, packet);
    c->received = std::make_shared<ReceiveQueue>(packet);

    c->bus = listed.device.bus;
    c->address = listed.device.address;

    UsbResult r = c->transport->Open(listed.device, &c->connection);
    if (r != UsbResult::Ok || !c->connection) {
        if (r == UsbResult::NoDevice || r == UsbResult::NotFound)
            return kStatusDeviceNotFound;
        *why = RefusalText(listed, r, KernelDriver::Unknown);
        return kStatusDeviceNotOpened;
    }
    r = c->connection->ClaimInterface(listed.interface);
    if (r != UsbResult::Ok) {
        if (r == UsbResult::NoDevice)
            return kStatusDeviceNotFound;
        if (r == UsbResult::Busy && OpenHere(s, listed))
            *why = "\"" + listed.description + "\" is open already in this program";
        else
            *why = RefusalText(listed, r, c->connection->KernelDriverAtClaim(listed.interface));
        return kStatusDeviceNotOpened;
    }

    // A clean start: reset the channel, drop whatever either direction still
    // holds, and make the chip send short answers after 2 ms.
    const int i = listed.interface;
    for (const ControlRequest& q :
         {ResetRequest(i), PurgeRequest(i, kPurgeHostToChip), PurgeRequest(i, kPurgeChipToHost),
          LatencyTimerRequest(i, kOpenLatencyTimerMs)}) {
        r = c->connection->ControlOut(q.request_type, q.request, q.value, q.index,
                                      kControlTimeoutMs);
        if (r != UsbResult::Ok) {
            c->connection->ReleaseInterface(i);
            return kStatusIoError;
        }
    }

    const std::size_t transfer = std::max<std::size_t>(packet, kInTransferBytes / packet * packet);
    std::shared_ptr<ReceiveQueue> queue = c->received;
    std::shared_ptr<SendSide> send = c->send;
    send->connection = c->connection.get();
    send->received = queue;
    send->endpoint = OutEndpoint(i);
    r = c->connection->StartIn(
        InEndpoint(i), transfer, kInTransfers,
        [queue, send](UsbResult result, const std::uint8_t* data, std::size_t size) {
            const bool again = queue->OnTransfer(result, data, size);
            send->Arrived();
            return again;
        });
    if (r != UsbResult::Ok) {
        c->connection->StopIn(kCloseTimeoutMs);
        c->connection->ReleaseInterface(i);
        if (r != UsbResult::NoMemory)
            return kStatusIoError;
        // The receive side needs a thread of its own and memory for its
        // transfers, and the system refused one of them (a process limit on
        // threads, say). The device is closed when `c` goes.
        *why = "the system refused a thread or memory for receiving from " + ChannelPhrase(listed);
        return kStatusInsufficientResources;
    }

    std::lock_guard<std::mutex> lock(s.mutex);
    const std::uintptr_t id = s.next_handle++;
    s.handles[id] = std::move(c);
    *handle = reinterpret_cast<DriverHandle>(id);
    return kStatusOk;
}

}  // namespace

struct UsbDriver::State : DriverState {};

DriverStatus UsbDriver::ListDevices(void* arg1, void* arg2, DriverDword flags) {
    DriverState& s = *state_;
    const DriverDword mode = flags & (kListNumberOnly | kListByIndex);
    if (mode == kListNumberOnly) {
        if (!arg1)
            return kStatusInvalidParameter;
        std::lock_guard<std::mutex> lock(s.listing_mutex);
        DriverStatus status = kStatusOk;
        s.counted = ListChannels(s, &status);
        s.counted_at = Clock::now();
        *static_cast<DriverDword*>(arg1) = static_cast<DriverDword>(s.counted.size());
        return status;
    }
    if (mode == kListByIndex) {
        const bool by_description = flags & kOpenByDescription;
        const bool by_serial = flags & kOpenBySerialNumber;
        if (!arg2 || by_description == by_serial)
            return kStatusInvalidParameter;
        const auto index = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(arg1));
        std::lock_guard<std::mutex> lock(s.listing_mutex);
        RecountIfStale(s);
        if (index >= s.counted.size())
            return kStatusDeviceNotFound;
        const ListedChannel& c = s.counted[index];
        CopyListed(by_description ? c.description : c.serial, static_cast<char*>(arg2));
        return kStatusOk;
    }
    return kStatusInvalidParameter;
}

DriverStatus UsbDriver::OpenEx(void* arg, DriverDword flags, DriverHandle* handle) {
    if (!arg || !handle ||
        (flags != kOpenByDescription && flags != kOpenBySerialNumber && flags != kOpenByPortPath))
        return kStatusInvalidParameter;
    const std::string name(static_cast<const char*>(arg));
    std::vector<ListedChannel> listed;
    DriverStatus listing = kStatusOk;
    {
        DriverState& s = *state_;
        std::lock_guard<std::mutex> lock(s.listing_mutex);
        listed = ListChannels(s, &listing);
    }
    if (listing != kStatusOk)
        return listing;
    // Only channels with an MPSSE engine are listed, so a name of one
    // without is not found here and that channel is left alone.
    std::string why;
    DriverStatus status = kStatusDeviceNotFound;
    for (const ListedChannel& c : listed) {
        // A port path is the channel's whole place, never cut short.
        if (flags == kOpenByPortPath
                ? !c.port.empty() && c.port == name
                : NameMatches(flags == kOpenByDescription ? c.description : c.serial, name)) {
            status = OpenChannelOf(*state_, c, handle, &why);
            break;
        }
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (why.empty())
        state_->refusals.erase({flags, name});
    else
        state_->refusals[{flags, name}] = why;
    return status;
}

std::string UsbDriver::WhyNotOpened(const std::string& name, DriverDword flags) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto it = state_->refusals.find({flags, name});
    return it == state_->refusals.end() ? std::string() : it->second;
}

DriverStatus UsbDriver::Close(DriverHandle handle) {
    std::shared_ptr<OpenChannel> c;
    {
        DriverState& s = *state_;
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto it = s.handles.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == s.handles.end())
            return kStatusInvalidHandle;
        c = std::move(it->second);
        s.handles.erase(it);
    }
    std::lock_guard<std::mutex> lock(c->io);
    const bool was_gone = c->received->gone();
    c->closed = true;
    const bool stopped = ShutDown(*c);
    return was_gone || !stopped ? kStatusIoError : kStatusOk;
}

DriverStatus UsbDriver::ResetDevice(DriverHandle handle) {
    const std::shared_ptr<OpenChannel> c = FindHandle(*state_, handle);
    if (!c)
        return kStatusInvalidHandle;
    std::lock_guard<std::mutex> lock(c->io);
    const DriverStatus s = ControlLocked(*c, ResetRequest(c->interface));
    if (s == kStatusOk)
        c->received->Clear();
    return s;
}

DriverStatus UsbDriver::SetBaudRate(DriverHandle handle, DriverDword baud) {
    const std::shared_ptr<OpenChannel> c = FindHandle(*state_, handle);
    if (!c)
        return kStatusInvalidHandle;
    BaudSetting setting;
    if (!EncodeBaudRate(c->generation, baud, &setting))
        return kStatusInvalidBaudRate;
    std::lock_guard<std::mutex> lock(c->io);
    return ControlLocked(*c, BaudRateRequest(c->interface, setting));
}

DriverStatus UsbDriver::GetQueueStatus(DriverHandle handle, DriverDword* rx_bytes) {
    const std::shared_ptr<OpenChannel> c = FindHandle(*state_, handle);
    if (!c)
        return kStatusInvalidHandle;
    if (!rx_bytes)
        return kStatusInvalidParameter;
    if (const DriverStatus f = SendFailure(*c)) {
        *rx_bytes = 0;
        return f;
    }
    return c->received->Size(rx_bytes);
}

DriverStatus UsbDriver::Write(DriverHandle handle, void* buffer, DriverDword to_write,
                              DriverDword* written) {
    const std::shared_ptr<OpenChannel> c = FindHandle(*state_, handle);
    if (!c)
        return kStatusInvalidHandle;
    if (!written || (!buffer && to_write > 0))
        return kStatusInvalidParameter;
    *written = 0;
    std::lock_guard<std::mutex> lock(c->io);
    if (c->closed)
        return kStatusInvalidHandle;
    if (c->received->gone())
        return kStatusIoError;
    if (const DriverStatus f = SendFailure(*c))
        return f;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    SendSide& send = *c->send;
    std::uint64_t start;
    {
        std::lock_guard<std::mutex> send_lock(send.mutex);
        start = send.submitted;
    }
    // The bytes go to transfers of up to kWriteChunkBytes, each once the
    // bytes out leave room for it. Room comes as transfers end, and each
    // ends within its time limit; a wait that outlasts the limit of every
    // transfer out without one ending is a stall.
    std::size_t done = 0;
    while (done < to_write) {
        const std::size_t n = std::min<std::size_t>(kWriteChunkBytes, to_write - done);
        {
            std::unique_lock<std::mutex> send_lock(send.mutex);
            for (;;) {
                if (send.failure != kStatusOk)
                    break;
                if (send.bytes_out + n <= kMaxBytesInFlight || send.transfers_out == 0)
                    break;
                const std::uint64_t ended = send.ended;
                const auto limit =
                    std::chrono::milliseconds(OutTimeLimitMs(send.bytes_out) + kWriteTimeoutMs);
                if (!send.changed.wait_for(send_lock, limit, [&] {
                        return send.ended != ended || send.failure != kStatusOk;
                    })) {
                    send.failure = kStatusWriteStalled;
                    break;
                }
            }
            if (send.failure != kStatusOk)
                break;
            send.submitted += n;
        }
        std::lock_guard<std::recursive_mutex> order(send.order);
        SubmitPart(c->send, std::make_shared<const std::vector<std::uint8_t>>(bytes + done,
                                                                              bytes + done + n));
        done += n;
    }
    // A failure while this call ran (a transport without an event thread
    // ends its transfers at once): the count is what the chip took of these
    // bytes.
    std::lock_guard<std::mutex> send_lock(send.mutex);
    if (send.failure != kStatusOk) {
        const std::uint64_t took = send.taken > start ? send.taken - start : 0;
        *written = static_cast<DriverDword>(std::min<std::uint64_t>(took, to_write));
        return send.failure;
    }
    *written = to_write;
    return kStatusOk;
}

DriverStatus UsbDriver::Read(DriverHandle handle, void* buffer, DriverDword to_read,
                             DriverDword* got) {
    const std::shared_ptr<OpenChannel> c = FindHandle(*state_, handle);
    if (!c)
        return kStatusInvalidHandle;
    if (!got || (!buffer && to_read > 0))
        return kStatusInvalidParameter;
    if (const DriverStatus f = SendFailure(*c)) {
        *got = 0;
        return f;
    }
    std::size_t n = 0;
    const DriverStatus s = c->received->Take(static_cast<std::uint8_t*>(buffer), to_read,
                                             std::chrono::milliseconds(kReadTimeoutMs), &n);
    *got = static_cast<DriverDword>(n);
    return s;
}

DriverStatus UsbDriver::SetBitMode(DriverHandle handle, DriverByte mask, DriverByte mode) {
    const std::shared_ptr<OpenChannel> c = FindHandle(*state_, handle);
    if (!c)
        return kStatusInvalidHandle;
    std::lock_guard<std::mutex> lock(c->io);
    return ControlLocked(*c, BitModeRequest(c->interface, mask, mode));
}

// ---- where the modules are plugged in (driver_port.h) ----

DriverStatus UsbDriver::DevicePort(DriverDword index, DriverPortInfo* info) {
    if (!info)
        return kStatusInvalidParameter;
    DriverState& s = *state_;
    std::lock_guard<std::mutex> lock(s.listing_mutex);
    // The same listing as the by-index lookups of FT_ListDevices.
    RecountIfStale(s);
    if (index >= s.counted.size())
        return kStatusDeviceNotFound;
    const ListedChannel& c = s.counted[index];
    *info = DriverPortInfo{};
    std::snprintf(info->port, sizeof info->port, "%s", c.port.c_str());
    std::snprintf(
        info->chip, sizeof info->chip, "%s",
        ChipName(ChipKindOf(c.device.vendor_id, c.device.product_id, c.device.bcd_device)));
    info->channel = ChannelLetter(c.interface);
    return kStatusOk;
}

// ---- the optional wait (driver_wait.h) ----

DriverStatus UsbDriver::WaitForIo(DriverHandle handle, DriverDword timeout_ms,
                                  DriverDword* events) {
    const std::shared_ptr<OpenChannel> c = FindHandle(*state_, handle);
    if (!c)
        return kStatusInvalidHandle;
    if (!events)
        return kStatusInvalidParameter;
    *events = 0;
    SendSide& send = *c->send;
    const auto limit = std::chrono::milliseconds(std::min(timeout_ms, kMaxDriverWaitMs));
    std::unique_lock<std::mutex> lock(send.mutex);
    // Bytes that arrive and are taken between two waits leave nothing to
    // wake for; the queue itself is looked at each time.
    send.changed.wait_for(lock, limit, [&] {
        return send.failure != kStatusOk || send.ended != send.ended_seen || c->received->Ready();
    });
    if (send.failure != kStatusOk)
        return send.failure;
    if (send.ended != send.ended_seen)
        *events |= kDriverWaitSent;
    send.ended_seen = send.ended;
    if (send.transfers_out == 0)
        *events |= kDriverWaitAllSent;
    if (c->received->Ready())
        *events |= kDriverWaitReceived;
    return kStatusOk;
}

UsbDriver::UsbDriver(std::shared_ptr<Transport> transport) : state_(std::make_unique<State>()) {
    state_->transport = std::move(transport);
}

UsbDriver::~UsbDriver() {
    // Modules still open are closed as FT_Close closes them.
    std::map<std::uintptr_t, std::shared_ptr<OpenChannel>> open;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        open.swap(state_->handles);
    }
    for (auto& [id, c] : open) {
        std::lock_guard<std::mutex> lock(c->io);
        c->closed = true;
        ShutDown(*c);
    }
}

void UsbDriver::SayWith(std::function<void(const std::string& line)> say) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->say = std::move(say);
}

void UsbDriver::AddDeviceIds(const std::vector<DeviceId>& ids) {
    DriverState& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const DeviceId& id : ids)
        if (std::find(s.extra_ids.begin(), s.extra_ids.end(), id) == s.extra_ids.end())
            s.extra_ids.push_back(id);
}

ListingReport UsbDriver::LastListing() const {
    DriverState& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.report;
}

}  // namespace qv::usb
