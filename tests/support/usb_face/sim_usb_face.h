// The simulated module as USB sees it: a transport whose devices are the
// modules of a simulated driver's bench (qv::sim), so the USB driver runs its
// whole path (listing, control requests, framed bulk transfers) against them.
//
// Each device answers the vendor control requests by calling the simulated
// module (reset, baud rate, bit mode; purges and the latency timer are kept
// here), hands bulk OUT data to the module as its chip takes it (whole
// packets as the channel's buffer has room, within the transfer's time limit
// in modelled time: a transfer that runs out of time ends with Timeout and
// the bytes taken, as libusb reports it; asynchronous ones are carried out
// in order by a thread of the connection, each given its time limit when its
// turn comes), and returns bulk IN
// packets of the chip's packet size, each starting with the two status bytes
// 0x31 0x60 and carrying what the module has queued. When nothing is queued a
// transfer waits for the latency timer, in modelled time (polling the module,
// and moving the bench's modelled clock one USB frame per real frame), and
// then comes back with a status-only packet.
//
// Time: while the host is busy, modelled time moves with real time, a frame
// per poll of the receive side, as the bus would. A host that waits (a
// run clock's sleep) passes modelled time at once with PassTime, which returns
// only when every open channel's receive side has polled its module since and
// handed over what it found: a wait of the host never ends before the answers
// due in it have reached the driver. (Without that, a host that sleeps in
// modelled time would race through its time limits while the answers are
// still on their way in real time.) A host whose clock is PollMs moves
// modelled time itself, a frame per look at its clock, and from its first
// look on the receive sides leave the clock alone: a run then goes the same
// way however busy the machine is, and its time limits cost polls, not
// seconds.
//
// Faults for tests: unplugging, failing or stalled transfers, status-only
// packets only, replies split across packets, devices that cannot be opened
// or claimed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "printers.h"
#include "protocol.h"
#include "sim.h"
#include "transport.h"

namespace qv::usb::test {

constexpr std::uint8_t kModemStatus0 = 0x31;
constexpr std::uint8_t kModemStatus1 = 0x60;

// One USB device of the face.
struct FaceDevice {
    std::uint16_t vendor_id = kVendorId;
    std::uint16_t product_id = kProductTwoChannel;
    std::uint16_t bcd_device = kBcdTwoChannelFullSpeed;
    std::uint16_t packet_size = kFullSpeedPacketSize;
    std::string product;
    std::string serial;
    // Per channel (interface 0 first), the bench module behind it; -1 for a
    // channel with nothing behind it (it accepts requests and data, and
    // sends status-only packets).
    std::vector<int> modules;
    // Where it is plugged in: the port numbers from the root hub down
    // (usb/port_path.h). Empty: port i + 1 of the root hub for device i.
    std::vector<std::uint8_t> port_numbers;
};

// The bench's modules as devices of their chip's kind: the 2232D as
// 0x6010/0x0500 with two interfaces of 64-byte packets, the 2232H as
// 0x6010/0x0700, the 4232H as 0x6011/0x0800 with four interfaces, the 232H
// as 0x6014/0x0900 with one (512-byte packets). A module is its channel
// (see qv::sim::ChannelOf): "X B" is channel B of a device whose product
// string is "X" (its serial loses a trailing channel letter too), so the
// driver's descriptions equal the bench's; modules of one chip kind and
// product on different channels ("X A" and "X B", or the same description
// with "channel" keys) are one device. A module without a channel of its own
// is channel A of a device named after it; a 232H's product is its
// description as it is.
std::vector<FaceDevice> DevicesFromBench(qv::sim::Bench& bench);

class SimUsbFace : public Transport {
  public:
    // The devices sit on USB bus `bus`; the address of device i is i + 2.
    // Their modules are those of `sim`'s bench, which the face calls.
    SimUsbFace(std::shared_ptr<qv::sim::SimulatedDriver> sim, std::vector<FaceDevice> devices,
               std::uint8_t bus = 1);
    ~SimUsbFace() override;

    UsbResult Enumerate(const IdFilter& wanted, std::vector<DeviceInfo>* devices) override;
    // A device's strings, as an open of the device reads them (counted:
    // StringReads).
    UsbResult ReadStrings(DeviceInfo* device) override;
    UsbResult Open(const DeviceInfo& device, std::unique_ptr<Connection>* connection) override;

    // "BUS:ADDR" of a device.
    std::string Location(std::size_t device) const;

    // The host waits `ns` of modelled time (a run clock's sleep): moves the
    // bench's clock and returns once every running receive side has polled
    // its module after that and handed over what was there (at most a few
    // seconds of real time, should one be stuck).
    void PassTime(std::int64_t ns);

    // The milliseconds of `module`'s clock for a run whose host polls:
    // each call is one look of the host, a USB frame of the module's chip
    // after the one before (PassTime). A host that polls without sleeping
    // then sees modelled time move at the pace of its polls, however slow
    // or busy the machine, and every answer due by then has reached the
    // driver; a time limit of a second costs a thousand polls, not a second.
    // From the first call on, the receive sides no longer move the clock
    // with real time: only the host's polls, waits and writes move it.
    std::int64_t PollMs(const qv::sim::Module& module);

    // ---- Faults (device: index into the devices given) ----
    // Pulls the device out, and its modules with it: every transfer fails
    // as NoDevice and enumeration no longer finds it.
    void Unplug(std::size_t device);
    // The next `count` transfers of that kind fail with `result`.
    void FailOut(std::size_t device, int count, UsbResult result);
    void FailIn(std::size_t device, int count, UsbResult result);
    void FailControl(std::size_t device, int count, UsbResult result);
    // IN packets carry no data (what the module queued stays there).
    void StatusOnly(std::size_t device, bool on);
    // The next `transfers` IN transfers carry no data, whatever is waiting.
    void StatusOnlyFor(std::size_t device, int transfers);
    // Each IN packet carries at most `bytes` data bytes (0: as many as fit).
    void SplitReplies(std::size_t device, std::size_t bytes);
    // Asynchronous OUT transfers wait before they begin while `on` (as if
    // the bus had not come to them yet), then go in order.
    void HoldOut(std::size_t device, bool on);
    // Opening the device fails (its strings cannot be read).
    void RefuseOpen(std::size_t device, UsbResult result);
    void RefuseClaim(std::size_t device, UsbResult result);

    // ---- What happened ----
    std::vector<ControlRequest> Controls(std::size_t device) const;
    void ClearControls(std::size_t device);
    std::vector<int> Claimed(std::size_t device) const;  // interfaces claimed now
    std::uint16_t LatencyTimer(std::size_t device, int interface) const;
    std::size_t OpenConnections() const;
    std::size_t StatusOnlyTransfers(std::size_t device) const;
    // Bulk OUT transfers that ended on their time limit (the chip took part
    // of the bytes, or none).
    std::size_t TimedOutTransfers(std::size_t device) const;
    // Asynchronous OUT transfers submitted and not begun yet, and those
    // cancelled before they began.
    std::size_t OutTransfersWaiting(std::size_t device) const;
    std::size_t OutTransfersCancelled(std::size_t device) const;
    // Opens of the device to read its strings.
    std::size_t StringReads(std::size_t device) const;
    std::size_t IncompleteInTransfers() const;  // IN buffers that were not whole packets

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace qv::usb::test
