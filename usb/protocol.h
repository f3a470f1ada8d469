// What the USB driver says to the chips, and how it reads what they answer:
// ids, endpoints, the vendor control requests and their encodings, the
// framing of received packets, and the descriptions and serial numbers the
// driver lists. Pure functions and constants, testable without a bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "failure.h"

namespace qv::usb {

// ---- Device ids ------------------------------------------------------------

struct DeviceId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool operator==(const DeviceId& o) const { return vendor == o.vendor && product == o.product; }
};

constexpr std::uint16_t kVendorId = 0x0403;
constexpr std::uint16_t kProductTwoChannel = 0x6010;   // 2232D and 2232H
constexpr std::uint16_t kProductFourChannel = 0x6011;  // 4232H
constexpr std::uint16_t kProductOneChannel = 0x6014;   // 232H

// The ids listed without being asked for.
std::vector<DeviceId> DefaultDeviceIds();

// Extra ids in the environment: "VID:PID[,VID:PID...]", hexadecimal, an
// optional 0x before each number, blanks around the entries allowed.
constexpr const char* kDeviceIdsVariable = "QUORVANE_USB_IDS";

// Parses such a list into its ids, in order. A malformed entry fails the
// whole list with a usage failure that says which entry is wrong and why
// (the entry's first kShownEntryCharacters characters, "..." after them when
// there were more). An empty text is an empty list.
constexpr std::size_t kShownEntryCharacters = 60;
Expected<std::vector<DeviceId>> ParseDeviceIds(const std::string& text);

// ---- Chip generations ------------------------------------------------------

// The generation decides the baud-rate encoding and the packet size.
//   FullSpeed: the 2232D (bcdDevice 0x0500): 12 Mbit/s USB, 64-byte packets,
//              a 3 MHz baud base clock; MPSSE on channel A only.
//   HighSpeed: the 2232H (0x0700), 4232H (0x0800) and 232H (0x0900):
//              480 Mbit/s USB, 512-byte packets, a 12 MHz baud base clock
//              (the 3 MHz one stays available for slow rates).
enum class Generation { FullSpeed, HighSpeed };

constexpr std::uint16_t kBcdTwoChannelFullSpeed = 0x0500;
constexpr std::uint16_t kBcdTwoChannelHighSpeed = 0x0700;
constexpr std::uint16_t kBcdFourChannelHighSpeed = 0x0800;
constexpr std::uint16_t kBcdOneChannelHighSpeed = 0x0900;

constexpr std::uint16_t kFullSpeedPacketSize = 64;
constexpr std::uint16_t kHighSpeedPacketSize = 512;

// From bcdDevice; a release the table does not know is judged by the IN
// endpoint's packet size (512 bytes only exist on high-speed USB).
Generation GenerationOf(std::uint16_t bcd_device, std::uint16_t in_packet_size);

// Channels by product id when a device's descriptor does not say (0 when the
// id is not one of the default ones).
int ChannelsOfProduct(std::uint16_t product_id);

// ---- Chip kinds and their MPSSE engines ------------------------------------

// Which chip a device is, from its ids and release. Only the chips' own ids
// (vendor 0x0403 with one of the default products) are known: a module with
// ids of its own may carry any chip, so it is Unknown.
//   0x6010 with bcdDevice 0x0500: 2232D; with 0x0700: 2232H
//   0x6011: 4232H; 0x6014: 232H
enum class ChipKind { Unknown, Chip2232D, Chip2232H, Chip4232H, Chip232H };

ChipKind ChipKindOf(std::uint16_t vendor_id, std::uint16_t product_id, std::uint16_t bcd_device);

// "2232D", "2232H", "4232H", "232H"; empty for Unknown.
const char* ChipName(ChipKind kind);

// Whether a channel (interface 0 is channel A) has an MPSSE engine: the
// 2232D on channel A only, the 2232H and 4232H on A and B (not on the
// 4232H's C and D), the 232H on its one channel. An Unknown chip is assumed
// to have one on every channel (nothing tells otherwise).
bool HasMpsse(ChipKind kind, int interface);

// ---- Channels and endpoints ------------------------------------------------

// Channel A is interface 0 and is addressed as 1 in a control request's
// wIndex; B is interface 1 and 2; and so on. Its bulk endpoints are
// OUT 0x02 / IN 0x81 for A, 0x04 / 0x83 for B, 0x06 / 0x85 for C,
// 0x08 / 0x87 for D.
constexpr int kMaxChannels = 4;
constexpr std::uint8_t ChannelNumber(int interface) {
    return static_cast<std::uint8_t>(interface + 1);
}
constexpr std::uint8_t OutEndpoint(int interface) {
    return static_cast<std::uint8_t>(0x02 + 2 * interface);
}
constexpr std::uint8_t InEndpoint(int interface) {
    return static_cast<std::uint8_t>(0x81 + 2 * interface);
}
constexpr char ChannelLetter(int interface) {
    return static_cast<char>('A' + interface);
}

// ---- Vendor control requests -----------------------------------------------

// Every request is host-to-device, vendor type, device recipient, without a
// data stage: bmRequestType 0x40.
constexpr std::uint8_t kRequestTypeVendorOut = 0x40;

constexpr std::uint8_t kRequestReset = 0x00;            // wValue: what to reset
constexpr std::uint8_t kRequestSetBaudRate = 0x03;      // wValue/wIndex: the divisor
constexpr std::uint8_t kRequestSetLatencyTimer = 0x09;  // wValue: milliseconds
constexpr std::uint8_t kRequestSetBitMode = 0x0B;       // wValue: mask | mode << 8

// wValue of kRequestReset.
constexpr std::uint16_t kResetChip = 0;        // the channel as a whole
constexpr std::uint16_t kPurgeHostToChip = 1;  // data written but not yet taken
constexpr std::uint16_t kPurgeChipToHost = 2;  // data waiting to be read

// The latency timer: how long the chip holds a part-filled IN packet before
// sending it anyway. Low, so that short MPSSE answers arrive soon.
constexpr std::uint16_t kOpenLatencyTimerMs = 2;

struct ControlRequest {
    std::uint8_t request_type = kRequestTypeVendorOut;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    bool operator==(const ControlRequest& o) const {
        return request_type == o.request_type && request == o.request && value == o.value &&
               index == o.index;
    }
};

// `interface`: 0 for channel A.
ControlRequest ResetRequest(int interface);
ControlRequest PurgeRequest(int interface,
                            std::uint16_t what);  // kPurgeHostToChip / kPurgeChipToHost
ControlRequest LatencyTimerRequest(int interface, std::uint16_t milliseconds);
ControlRequest BitModeRequest(int interface, std::uint8_t mask, std::uint8_t mode);

// ---- Baud rate -------------------------------------------------------------
//
// The chip divides a base clock by a divisor with an integer part of 14 bits
// and a fraction in eighths. The request carries the divisor in 17 bits:
//   bits 0..13   the integer part
//   bits 14..16  the fraction, coded (eighths -> code):
//                0->0, 1->3, 2->2, 3->4, 4->1, 5->5, 6->6, 7->7
// Bits 0..15 are wValue; bit 16 goes into bit 0 of wIndex's high byte (the
// low byte names the channel). Integer parts 0 and 1 are exceptions: 0 means the
// base clock itself, 1 means two thirds of it; divisors between 1 and 2 do
// not exist.
//
// The full-speed chip's base is 3 MHz: 3,000,000 baud is wValue 0x0000.
// High-speed chips have a 12 MHz base when bit 1 of wIndex's high byte is
// set (bit 17 of the divisor: "divide by 10 off"): 3,000,000 baud is divisor
// 4, wValue 0x0004 with 0x02 in wIndex's high byte. Without that bit they
// use the 3 MHz base, which reaches lower rates.
//
// A rate that no divisor reaches within kBaudTolerancePercent is refused.
constexpr std::uint32_t kFullSpeedBaudBase = 3000000;
constexpr std::uint32_t kHighSpeedBaudBase = 12000000;
constexpr std::uint32_t kBaudTolerancePercent = 3;
constexpr std::uint32_t kMaxDivisorEighths = 0x3FFF * 8 + 7;  // 16383 7/8
constexpr std::uint8_t kBaudHighBaseFlag = 0x02;              // in wIndex's high byte

struct BaudSetting {
    std::uint16_t value = 0;      // wValue
    std::uint8_t index_high = 0;  // wIndex's high byte (the low byte is the channel)
    std::uint32_t actual = 0;     // the rate the chip will run at
};

// False when the chip cannot do `baud` within the tolerance (0 included).
bool EncodeBaudRate(Generation generation, std::uint32_t baud, BaudSetting* setting);
// The rate a request sets (0 for a divisor that does not exist).
std::uint32_t DecodeBaudRate(Generation generation, std::uint16_t value, std::uint8_t index_high);
ControlRequest BaudRateRequest(int interface, const BaudSetting& setting);

// ---- Received data ---------------------------------------------------------

// Every IN packet starts with two modem-status bytes that are not data (the
// chip sends them even when it has nothing else: a two-byte packet says
// "nothing yet"). A transfer holds whole packets of the endpoint's size,
// with perhaps a short one at its end.
constexpr std::size_t kStatusBytes = 2;

// Appends the data of a received transfer to `out`, dropping the status
// bytes of each `packet_size` slice.
void StripStatusBytes(const std::uint8_t* transfer, std::size_t size, std::size_t packet_size,
                      std::vector<std::uint8_t>* out);

// ---- Listing ---------------------------------------------------------------

// Descriptions and serial numbers handed out are at most this long (plus a
// NUL in the caller's buffer).
constexpr std::size_t kMaxListedText = 63;

// A multi-channel chip lists each channel: the product string plus " A",
// " B", ..., and the serial number plus "A", "B", ...; a single-channel chip
// lists the strings as they are. The product string is used whole, even when
// it already ends in a letter.
std::string ChannelDescription(const std::string& product, int channels, int interface);
std::string ChannelSerial(const std::string& serial, int channels, int interface);

}  // namespace qv::usb
