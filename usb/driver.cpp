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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "driver_calls.h"
#include "libusb_transport.h"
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

// One channel of one device, as the listing shows it.
struct ListedChannel {
    DeviceInfo device;
    int interface = 0;
    int channels = 1;
    std::string description;
    std::string serial;
};

// An open channel behind a handle.
struct OpenChannel {
    std::shared_ptr<Transport> transport;  // keeps the connection's transport alive
    std::unique_ptr<Connection> connection;
    int interface = 0;
    Generation generation = Generation::FullSpeed;
    std::shared_ptr<ReceiveQueue> received;
    std::mutex io;        // one control request or write at a time; close waits for them
    bool closed = false;  // guarded by io
};

struct State {
    std::mutex mutex;  // guards everything below but the listing
    std::shared_ptr<Transport> transport;
    std::map<std::uintptr_t, std::shared_ptr<OpenChannel>> handles;
    std::uintptr_t next_handle = 1;
    std::vector<DeviceId> extra_ids;
    ListingReport report;
    std::set<std::string> said;  // stderr lines already printed

    std::mutex listing_mutex;  // one listing at a time; guards the three below
    std::vector<ListedChannel> counted;  // what the latest count found
    Clock::time_point counted_at{};
    // The strings of the devices the latest listing found, by the device's
    // instance: a device attached all along is not opened again to read them.
    std::map<std::uint64_t, DeviceInfo> strings;
};

// Never destroyed: handles may outlive static destruction at exit, and no
// USB work should run then.
State& Global() {
    static State* state = new State;
    return *state;
}

std::shared_ptr<Transport> CurrentTransport() {
    State& s = Global();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.transport) s.transport = MakeLibusbTransport();
    return s.transport;
}

// Prints a line on stderr the first time it comes up in this process.
void SayOnce(const std::string& line) {
    State& s = Global();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.said.insert(line).second) return;
    }
    std::fprintf(stderr, "quorvane-usb: %s\n", line.c_str());
    std::fflush(stderr);
}

std::vector<DeviceId> WantedIds() {
    std::vector<DeviceId> ids = DefaultDeviceIds();
    if (const char* env = std::getenv(kDeviceIdsVariable)) {
        std::string error;
        if (!ParseDeviceIds(env, &ids, &error))
            SayOnce(std::string(kDeviceIdsVariable) + ": " + error + "; the variable is ignored");
    }
    State& s = Global();
    std::lock_guard<std::mutex> lock(s.mutex);
    ids.insert(ids.end(), s.extra_ids.begin(), s.extra_ids.end());
    return ids;
}

std::string SkipReason(const DeviceInfo& d) {
    const std::string where = d.location();
    switch (d.strings_result) {
        case UsbResult::Access:
            return "no permission to open USB device " + where +
                   "; see the README's Real modules section";
        case UsbResult::Busy:
            return "USB device " + where + " is busy: another program holds it";
        default:
            return "cannot open USB device " + where + " to read its description: " +
                   UsbResultName(d.strings_result);
    }
}

int ChannelsOf(const DeviceInfo& d) {
    int n = static_cast<int>(d.in_packet_sizes.size());
    if (n == 0) n = ChannelsOfProduct(d.product_id);
    return std::clamp(n, 1, kMaxChannels);
}

std::uint16_t PacketSizeOf(const DeviceInfo& d, int interface) {
    const std::uint16_t described =
        interface < static_cast<int>(d.in_packet_sizes.size()) ? d.in_packet_sizes[interface] : 0;
    if (described > kStatusBytes) return described;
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

// A fresh listing of every channel with an MPSSE engine; notes what was left
// out and why. The caller holds the listing mutex.
std::vector<ListedChannel> ListChannels() {
    const std::vector<DeviceId> ids = WantedIds();
    const auto wanted = [&ids](std::uint16_t vendor, std::uint16_t product) {
        return std::find(ids.begin(), ids.end(), DeviceId{vendor, product}) != ids.end();
    };
    const std::shared_ptr<Transport> transport = CurrentTransport();
    std::vector<DeviceInfo> devices;
    ListingReport report;
    const UsbResult r = transport->Enumerate(wanted, &devices);
    if (r != UsbResult::Ok) {
        std::string why = transport->Unavailable();
        if (why.empty()) why = std::string("USB devices cannot be listed: ") + UsbResultName(r);
        report.usb_unavailable = why;
        SayOnce(why);
        devices.clear();
    }

    // Each device's strings: those of the same device from an earlier listing,
    // else read now (one open of the device for both).
    State& g = Global();
    std::map<std::uint64_t, DeviceInfo> strings;
    for (DeviceInfo& d : devices) {
        if (d.strings_read) continue;
        const auto known = g.strings.find(d.instance);
        if (d.instance != 0 && known != g.strings.end() &&
            known->second.vendor_id == d.vendor_id && known->second.product_id == d.product_id &&
            known->second.bcd_device == d.bcd_device) {
            d.product = known->second.product;
            d.serial = known->second.serial;
            d.strings_read = true;
        } else {
            transport->ReadStrings(&d);
        }
        if (d.strings_read && d.strings_result == UsbResult::Ok && d.instance != 0)
            strings[d.instance] = d;
    }
    g.strings = std::move(strings);

    std::vector<ListedChannel> listed;
    for (const DeviceInfo& d : devices) {
        if (d.strings_result == UsbResult::NoDevice) continue;  // gone while we looked
        if (d.strings_result != UsbResult::Ok) {
            const std::string reason = SkipReason(d);
            report.skipped.push_back({d.location(), reason});
            SayOnce(reason);
            continue;
        }
        const int channels = ChannelsOf(d);
        // A channel without an engine is never opened: nothing in MPSSE
        // mode can reach it, and bytes sent to it would leave its serial
        // pins instead.
        const ChipKind chip = ChipKindOf(d.vendor_id, d.product_id, d.bcd_device);
        std::vector<ChannelNames> with_mpsse;
        for (int i = 0; i < channels; ++i)
            if (HasMpsse(chip, i)) with_mpsse.push_back(NamesOf(d, channels, i));
        for (int i = 0; i < channels; ++i) {
            ChannelNames names = NamesOf(d, channels, i);
            if (!HasMpsse(chip, i)) {
                report.without_mpsse.push_back({std::move(names), ChipName(chip), d.location(), with_mpsse});
                continue;
            }
            ListedChannel c;
            c.device = d;
            c.interface = i;
            c.channels = channels;
            c.description = std::move(names.description);
            c.serial = std::move(names.serial);
            listed.push_back(std::move(c));
        }
    }
    State& s = Global();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.report = std::move(report);
    return listed;
}

std::size_t CopyListed(const std::string& text, char* out) {
    const std::size_t n = std::min(text.size(), kMaxListedText);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n;
}

std::shared_ptr<OpenChannel> FindHandle(DriverHandle handle) {
    State& s = Global();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == s.handles.end() ? nullptr : it->second;
}

// One control request on an open channel; `io` is held by the caller.
DriverStatus ControlLocked(OpenChannel& c, const ControlRequest& q) {
    if (c.closed) return kStatusInvalidHandle;
    if (c.received->gone()) return kStatusIoError;
    const UsbResult r = c.connection->ControlOut(q.request_type, q.request, q.value, q.index,
                                                 kControlTimeoutMs);
    if (r == UsbResult::NoDevice) c.received->MarkGone();
    return r == UsbResult::Ok ? kStatusOk : kStatusIoError;
}

// Stops the receive side, releases the interface and closes the device.
// False when the receive side did not stop in time: the connection is then
// left open (its transfers still refer to it) rather than freed under them.
bool ShutDown(OpenChannel& c) {
    c.received->Close();
    const bool stopped = c.connection->StopIn(kCloseTimeoutMs);
    c.connection->ReleaseInterface(c.interface);
    if (stopped)
        c.connection.reset();
    else
        c.connection.release();  // deliberately abandoned; see above
    return stopped;
}

DriverStatus OpenChannelOf(const ListedChannel& listed, DriverHandle* handle) {
    auto c = std::make_shared<OpenChannel>();
    c->transport = CurrentTransport();
    c->interface = listed.interface;
    const std::uint16_t packet = PacketSizeOf(listed.device, listed.interface);
    c->generation = GenerationOf(listed.device.bcd_device, packet);
    c->received = std::make_shared<ReceiveQueue>(packet);

    UsbResult r = c->transport->Open(listed.device, &c->connection);
    if (r != UsbResult::Ok || !c->connection)
        return r == UsbResult::NoDevice || r == UsbResult::NotFound ? kStatusDeviceNotFound
                                                                    : kStatusDeviceNotOpened;
    r = c->connection->ClaimInterface(listed.interface);
    if (r != UsbResult::Ok)
        return r == UsbResult::NoDevice ? kStatusDeviceNotFound : kStatusDeviceNotOpened;

    // A clean start: reset the channel, drop whatever either direction still
    // holds, and make the chip send short answers after 2 ms.
    const int i = listed.interface;
    for (const ControlRequest& q : {ResetRequest(i), PurgeRequest(i, kPurgeHostToChip),
                                    PurgeRequest(i, kPurgeChipToHost),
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
    r = c->connection->StartIn(
        InEndpoint(i), transfer, kInTransfers,
        [queue](UsbResult result, const std::uint8_t* data, std::size_t size) {
            return queue->OnTransfer(result, data, size);
        });
    if (r != UsbResult::Ok) {
        c->connection->StopIn(kCloseTimeoutMs);
        c->connection->ReleaseInterface(i);
        return r == UsbResult::NoMemory ? kStatusInsufficientResources : kStatusIoError;
    }

    State& s = Global();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::uintptr_t id = s.next_handle++;
    s.handles[id] = std::move(c);
    *handle = reinterpret_cast<DriverHandle>(id);
    return kStatusOk;
}

}  // namespace

namespace detail {

DriverStatus QV_DRIVER_CALL ListDevices(void* arg1, void* arg2, DriverDword flags) {
    State& s = Global();
    const DriverDword mode = flags & (kListNumberOnly | kListByIndex);
    if (mode == kListNumberOnly) {
        if (!arg1) return kStatusInvalidParameter;
        std::lock_guard<std::mutex> lock(s.listing_mutex);
        s.counted = ListChannels();
        s.counted_at = Clock::now();
        *static_cast<DriverDword*>(arg1) = static_cast<DriverDword>(s.counted.size());
        return kStatusOk;
    }
    if (mode == kListByIndex) {
        const bool by_description = flags & kOpenByDescription;
        const bool by_serial = flags & kOpenBySerialNumber;
        if (!arg2 || by_description == by_serial) return kStatusInvalidParameter;
        const auto index = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(arg1));
        std::lock_guard<std::mutex> lock(s.listing_mutex);
        if (Clock::now() - s.counted_at > std::chrono::milliseconds(kListingReuseMs)) {
            s.counted = ListChannels();
            s.counted_at = Clock::now();
        }
        if (index >= s.counted.size()) return kStatusDeviceNotFound;
        const ListedChannel& c = s.counted[index];
        CopyListed(by_description ? c.description : c.serial, static_cast<char*>(arg2));
        return kStatusOk;
    }
    return kStatusInvalidParameter;
}

DriverStatus QV_DRIVER_CALL OpenEx(void* arg, DriverDword flags, DriverHandle* handle) {
    if (!arg || !handle || (flags != kOpenByDescription && flags != kOpenBySerialNumber))
        return kStatusInvalidParameter;
    const std::string name(static_cast<const char*>(arg));
    std::vector<ListedChannel> listed;
    {
        State& s = Global();
        std::lock_guard<std::mutex> lock(s.listing_mutex);
        listed = ListChannels();
    }
    // Only channels with an MPSSE engine are listed, so a name of one
    // without is not found here and that channel is left alone.
    for (const ListedChannel& c : listed) {
        if (NameMatches(flags == kOpenByDescription ? c.description : c.serial, name))
            return OpenChannelOf(c, handle);
    }
    return kStatusDeviceNotFound;
}

DriverStatus QV_DRIVER_CALL Close(DriverHandle handle) {
    std::shared_ptr<OpenChannel> c;
    {
        State& s = Global();
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto it = s.handles.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == s.handles.end()) return kStatusInvalidHandle;
        c = std::move(it->second);
        s.handles.erase(it);
    }
    std::lock_guard<std::mutex> lock(c->io);
    const bool was_gone = c->received->gone();
    c->closed = true;
    const bool stopped = ShutDown(*c);
    return was_gone || !stopped ? kStatusIoError : kStatusOk;
}

DriverStatus QV_DRIVER_CALL ResetDevice(DriverHandle handle) {
    const std::shared_ptr<OpenChannel> c = FindHandle(handle);
    if (!c) return kStatusInvalidHandle;
    std::lock_guard<std::mutex> lock(c->io);
    const DriverStatus s = ControlLocked(*c, ResetRequest(c->interface));
    if (s == kStatusOk) c->received->Clear();
    return s;
}

DriverStatus QV_DRIVER_CALL SetBaudRate(DriverHandle handle, DriverDword baud) {
    const std::shared_ptr<OpenChannel> c = FindHandle(handle);
    if (!c) return kStatusInvalidHandle;
    BaudSetting setting;
    if (!EncodeBaudRate(c->generation, baud, &setting)) return kStatusInvalidBaudRate;
    std::lock_guard<std::mutex> lock(c->io);
    return ControlLocked(*c, BaudRateRequest(c->interface, setting));
}

DriverStatus QV_DRIVER_CALL GetQueueStatus(DriverHandle handle, DriverDword* rx_bytes) {
    const std::shared_ptr<OpenChannel> c = FindHandle(handle);
    if (!c) return kStatusInvalidHandle;
    if (!rx_bytes) return kStatusInvalidParameter;
    return c->received->Size(rx_bytes);
}

DriverStatus QV_DRIVER_CALL Write(DriverHandle handle, void* buffer, DriverDword to_write,
                                  DriverDword* written) {
    const std::shared_ptr<OpenChannel> c = FindHandle(handle);
    if (!c) return kStatusInvalidHandle;
    if (!written || (!buffer && to_write > 0)) return kStatusInvalidParameter;
    *written = 0;
    std::lock_guard<std::mutex> lock(c->io);
    if (c->closed) return kStatusInvalidHandle;
    if (c->received->gone()) return kStatusIoError;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    // The chip takes bytes only as fast as its engine works through them: a
    // transfer that ends on its time limit having taken some is followed by
    // one for the rest. Only a transfer that took nothing at all within the
    // limit ends the write short.
    std::size_t done = 0;
    while (done < to_write) {
        const std::size_t n = std::min<std::size_t>(kWriteChunkBytes, to_write - done);
        std::size_t sent = 0;
        const UsbResult r =
            c->connection->BulkOut(OutEndpoint(c->interface), bytes + done, n, &sent, kWriteTimeoutMs);
        sent = std::min(sent, n);
        done += sent;
        *written = static_cast<DriverDword>(done);
        if (r == UsbResult::NoDevice) c->received->MarkGone();
        if (r != UsbResult::Ok && r != UsbResult::Timeout) return kStatusIoError;
        if (sent == 0) return kStatusWriteStalled;  // nothing taken within the limit
    }
    return kStatusOk;
}

DriverStatus QV_DRIVER_CALL Read(DriverHandle handle, void* buffer, DriverDword to_read,
                                 DriverDword* got) {
    const std::shared_ptr<OpenChannel> c = FindHandle(handle);
    if (!c) return kStatusInvalidHandle;
    if (!got || (!buffer && to_read > 0)) return kStatusInvalidParameter;
    std::size_t n = 0;
    const DriverStatus s = c->received->Take(static_cast<std::uint8_t*>(buffer), to_read,
                                             std::chrono::milliseconds(kReadTimeoutMs), &n);
    *got = static_cast<DriverDword>(n);
    return s;
}

DriverStatus QV_DRIVER_CALL SetBitMode(DriverHandle handle, DriverByte mask, DriverByte mode) {
    const std::shared_ptr<OpenChannel> c = FindHandle(handle);
    if (!c) return kStatusInvalidHandle;
    std::lock_guard<std::mutex> lock(c->io);
    return ControlLocked(*c, BitModeRequest(c->interface, mask, mode));
}

}  // namespace detail

DriverTable DriverEntryPoints() {
    using namespace detail;
    DriverTable table;
    QV_FILL_DRIVER_TABLE()
    return table;
}

void AddDeviceIds(const std::vector<DeviceId>& ids) {
    State& s = Global();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const DeviceId& id : ids)
        if (std::find(s.extra_ids.begin(), s.extra_ids.end(), id) == s.extra_ids.end())
            s.extra_ids.push_back(id);
}

ListingReport LastListingReport() {
    State& s = Global();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.report;
}

const ChannelWithoutMpsse* FindChannelWithoutMpsse(const ListingReport& report,
                                                   const std::string& name, bool by_serial) {
    if (name.empty()) return nullptr;
    for (const ChannelWithoutMpsse& c : report.without_mpsse)
        if (NameMatches(by_serial ? c.names.serial : c.names.description, name)) return &c;
    return nullptr;
}

void UseTransport(std::shared_ptr<Transport> transport) {
    State& s = Global();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.transport = std::move(transport);
    }
    // A listing made through the previous transport no longer applies.
    std::lock_guard<std::mutex> lock(s.listing_mutex);
    s.counted.clear();
    s.counted_at = {};
    s.strings.clear();
}

}  // namespace qv::usb
