/*
 * Translates between the driver's terms and the numbers used on USB: ids, chip kinds, control
 * requests, baud divisors and received packets. Results depend on the arguments alone, and the
 * request builders only fill in a ControlRequest, leaving the sending to the caller. Setting a
 * baud rate takes two steps: EncodeBaudRate picks a divisor, then BaudRateRequest packs it with
 * the channel number. DecodeBaudRate goes the other way, from the request's fields to a rate.
 */
#include "protocol.h"

#include <cctype>
#include <cstdlib>

namespace qv::usb {

// ---- Device ids ------------------------------------------------------------

std::vector<DeviceId> DefaultDeviceIds() {
    return {{kVendorId, kProductTwoChannel},
            {kVendorId, kProductFourChannel},
            {kVendorId, kProductOneChannel}};
}

namespace {

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// One to four hexadecimal digits, with an optional 0x.
bool ParseHex16(std::string s, std::uint16_t* out) {
    s = Trim(s);
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s = s.substr(2);
    // Counted after the prefix is gone: at most four digits keep the value within 16 bits, so the
    // cast below loses nothing.
    if (s.empty() || s.size() > 4)
        return false;
    unsigned v = 0;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        v = v * 16 +
            static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                      ? c - '0'
                                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    *out = static_cast<std::uint16_t>(v);
    return true;
}

// The first kShownEntryCharacters characters of an entry as a message shows
// it, followed by "..." when there was more (a value of a hundred kilobytes
// is not worth repeating); control characters are written out as \xNN, so
// the driver library's own line on stderr cannot steer a terminal. A
// character is a UTF-8 sequence (a stray byte counts as one).
std::string ShownEntry(const std::string& entry) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t shown = 0; at < entry.size() && shown < kShownEntryCharacters; ++shown) {
        const auto c = static_cast<unsigned char>(entry[at]);
        if (c < 0x20 || c == 0x7F) {
            static const char kHex[] = "0123456789ABCDEF";
            out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
            ++at;
            continue;
        }
        std::size_t end = at + 1;
        // A lead byte takes up to three continuation bytes with it, so the cut never falls inside
        // a valid UTF-8 sequence.
        while (c >= 0xC0 && end < entry.size() &&
               (static_cast<unsigned char>(entry[end]) & 0xC0) == 0x80 && end - at < 4)
            ++end;
        out.append(entry, at, end - at);
        at = end;
    }
    if (at < entry.size())
        out += "...";
    return out;
}

}  // namespace

Expected<std::vector<DeviceId>> ParseDeviceIds(const std::string& text) {
    std::vector<DeviceId> parsed;
    std::size_t at = 0;
    // The test is <= because a trailing comma leaves at equal to the size; substr then gives an
    // empty entry, which is skipped like those between doubled commas.
    while (at <= text.size()) {
        const std::size_t comma = text.find(',', at);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        const std::string entry = Trim(text.substr(at, end - at));
        if (!entry.empty()) {
            const std::size_t colon = entry.find(':');
            DeviceId id;
            // A second colon stays in the product half and makes ParseHex16 fail; blanks around
            // the first one are trimmed there.
            if (colon == std::string::npos || !ParseHex16(entry.substr(0, colon), &id.vendor) ||
                !ParseHex16(entry.substr(colon + 1), &id.product))
                return Failure::Usage("\"" + ShownEntry(entry) +
                                      "\" is not a USB id pair: expected VID:PID in hexadecimal, "
                                      "for example 0403:6010");
            parsed.push_back(id);
        }
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return parsed;
}

// ---- Chip generations ------------------------------------------------------

Generation GenerationOf(std::uint16_t bcd_device, std::uint16_t in_packet_size) {
    // A known release wins over the packet size: 0x0700 with 64-byte packets is still HighSpeed.
    switch (bcd_device) {
        case kBcdTwoChannelFullSpeed:
            return Generation::FullSpeed;
        case kBcdTwoChannelHighSpeed:
        case kBcdFourChannelHighSpeed:
        case kBcdOneChannelHighSpeed:
            return Generation::HighSpeed;
        default:
            return in_packet_size >= kHighSpeedPacketSize ? Generation::HighSpeed
                                                          : Generation::FullSpeed;
    }
}

int ChannelsOfProduct(std::uint16_t product_id) {
    switch (product_id) {
        case kProductTwoChannel:
            return 2;
        case kProductFourChannel:
            return 4;
        case kProductOneChannel:
            return 1;
        default:
            return 0;
    }
}

// ---- Chip kinds and their MPSSE engines ------------------------------------

ChipKind ChipKindOf(std::uint16_t vendor_id, std::uint16_t product_id, std::uint16_t bcd_device) {
    if (vendor_id != kVendorId)
        return ChipKind::Unknown;
    switch (product_id) {
        case kProductTwoChannel:
            if (bcd_device == kBcdTwoChannelFullSpeed)
                return ChipKind::Chip2232D;
            if (bcd_device == kBcdTwoChannelHighSpeed)
                return ChipKind::Chip2232H;
            return ChipKind::Unknown;
        case kProductFourChannel:
            return ChipKind::Chip4232H;
        case kProductOneChannel:
            return ChipKind::Chip232H;
        default:
            return ChipKind::Unknown;
    }
}

const char* ChipName(ChipKind kind) {
    switch (kind) {
        case ChipKind::Chip2232D:
            return "2232D";
        case ChipKind::Chip2232H:
            return "2232H";
        case ChipKind::Chip4232H:
            return "4232H";
        case ChipKind::Chip232H:
            return "232H";
        case ChipKind::Unknown:
            break;
    }
    return "";
}

bool HasMpsse(ChipKind kind, int interface) {
    switch (kind) {
        case ChipKind::Chip2232D:
            return interface == 0;
        case ChipKind::Chip2232H:
        case ChipKind::Chip4232H:
            return interface == 0 || interface == 1;
        case ChipKind::Chip232H:
            return interface == 0;
        case ChipKind::Unknown:
            break;
    }
    return true;
}

// ---- Vendor control requests -----------------------------------------------

ControlRequest ResetRequest(int interface) {
    return {kRequestTypeVendorOut, kRequestReset, kResetChip, ChannelNumber(interface)};
}

// Shares its request code with ResetRequest; only wValue tells them apart, so passing 0 as what
// would reset the channel.
ControlRequest PurgeRequest(int interface, std::uint16_t what) {
    return {kRequestTypeVendorOut, kRequestReset, what, ChannelNumber(interface)};
}

ControlRequest LatencyTimerRequest(int interface, std::uint16_t milliseconds) {
    return {kRequestTypeVendorOut, kRequestSetLatencyTimer, milliseconds, ChannelNumber(interface)};
}

ControlRequest BitModeRequest(int interface, std::uint8_t mask, std::uint8_t mode) {
    // The low byte is the pin direction mask (1 = output), the high byte the mode.
    return {kRequestTypeVendorOut, kRequestSetBitMode,
            static_cast<std::uint16_t>(mask | (mode << 8)), ChannelNumber(interface)};
}

// ---- Baud rate -------------------------------------------------------------

namespace {

// Eighths of the fraction -> the 3-bit code in divisor bits 14..16, and back.
constexpr std::uint8_t kFractionCode[8] = {0, 3, 2, 4, 1, 5, 6, 7};
// Must stay the exact inverse of kFractionCode, or decoding gives another rate than was encoded: 3
// eighths has code 4, and entry 4 here is 3.
constexpr std::uint8_t kCodeFraction[8] = {0, 4, 2, 1, 3, 5, 6, 7};

// The two exceptional divisors: 0 runs at the base clock, 1 at two thirds of it.
constexpr std::uint32_t kDivisorBase = 0;
constexpr std::uint32_t kDivisorTwoThirds = 1;
constexpr std::uint32_t kMinGeneralEighths = 2 * 8;  // the smallest ordinary divisor: 2

std::uint32_t RoundedDiv(std::uint64_t num, std::uint64_t den) {
    return static_cast<std::uint32_t>((num + den / 2) / den);
}

// A divisor to try: its 17-bit code and the rate it gives.
struct Candidate {
    std::uint32_t divisor17 = 0;
    bool high_base = false;
    std::uint32_t rate = 0;
};

// 833 eighths is 104 and 1/8: integer part 0x68 and fraction code 3 from bit 14 up, together
// 0xC068. AddCandidates passes at least 16 eighths, so the result cannot be mistaken for the
// special codes 0 and 1.
std::uint32_t DivisorFromEighths(std::uint32_t eighths) {
    return (eighths >> 3) | (static_cast<std::uint32_t>(kFractionCode[eighths & 7]) << 14);
}

// baud must not be zero, since it is a divisor below; EncodeBaudRate rejects that first.
void AddCandidates(std::uint32_t base, bool high_base, std::uint32_t baud,
                   std::vector<Candidate>* out) {
    out->push_back({kDivisorBase, high_base, base});
    out->push_back({kDivisorTwoThirds, high_base, RoundedDiv(2ull * base, 3)});
    // The ordinary divisors on either side of the exact one.
    const std::uint64_t exact_floor = 8ull * base / baud;
    // Before clamping, the floor gives a rate at or above the wanted one and the next eighth a
    // rate below it. For 115200 on the 12 MHz base the exact value is 833.3, so 833 and 834 are
    // tried, giving 115246 and 115108.
    for (std::uint64_t e : {exact_floor, exact_floor + 1}) {
        if (e < kMinGeneralEighths)
            e = kMinGeneralEighths;
        if (e > kMaxDivisorEighths)
            e = kMaxDivisorEighths;
        const auto eighths = static_cast<std::uint32_t>(e);
        out->push_back({DivisorFromEighths(eighths), high_base, RoundedDiv(8ull * base, eighths)});
    }
}

std::uint32_t Difference(std::uint32_t a, std::uint32_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

// Gathers candidates from each base the chip has, takes the nearest rate and only then applies the
// tolerance. setting is written on success alone. At the low end 178 baud is accepted and runs at
// 183, while 177 is refused.
bool EncodeBaudRate(Generation generation, std::uint32_t baud, BaudSetting* setting) {
    if (baud == 0)
        return false;
    std::vector<Candidate> candidates;
    if (generation == Generation::HighSpeed)
        AddCandidates(kHighSpeedBaudBase, true, baud, &candidates);
    // The 3 MHz base: the full-speed chip's only one, the high-speed chips'
    // way to rates below what the 12 MHz base reaches.
    AddCandidates(kFullSpeedBaudBase, false, baud, &candidates);

    const Candidate* best = nullptr;
    // The strict comparison keeps the earlier candidate on a tie, so the 12 MHz base wins:
    // 3,000,000 baud on a high-speed chip becomes divisor 4, although the 3 MHz base matches
    // exactly too.
    for (const Candidate& c : candidates)
        if (!best || Difference(c.rate, baud) < Difference(best->rate, baud))
            best = &c;
    // The products need 64 bits, as a large baud times 100 overflows 32. A deviation of exactly 3
    // percent still passes.
    if (static_cast<std::uint64_t>(Difference(best->rate, baud)) * 100 >
        static_cast<std::uint64_t>(baud) * kBaudTolerancePercent)
        return false;

    setting->value = static_cast<std::uint16_t>(best->divisor17 & 0xFFFF);
    // Bit 16 of the divisor lands in bit 0 and the base flag in bit 1, so they cannot collide.
    // 115200 on a high-speed chip gives value 0xC068 and index_high 0x02.
    setting->index_high = static_cast<std::uint8_t>((best->divisor17 >> 16) |
                                                    (best->high_base ? kBaudHighBaseFlag : 0));
    setting->actual = best->rate;
    return true;
}

std::uint32_t DecodeBaudRate(Generation generation, std::uint16_t value, std::uint8_t index_high) {
    const bool high_base = generation == Generation::HighSpeed && (index_high & kBaudHighBaseFlag);
    const std::uint32_t base = high_base ? kHighSpeedBaudBase : kFullSpeedBaudBase;
    const std::uint32_t divisor17 = value | (static_cast<std::uint32_t>(index_high & 1) << 16);
    if (divisor17 == kDivisorBase)
        return base;
    if (divisor17 == kDivisorTwoThirds)
        return RoundedDiv(2ull * base, 3);
    // Undoes DivisorFromEighths: 0xC068 has integer part 104 and code 3, so 104 * 8 + 1 = 833
    // eighths. Codes 0 and 1 have to be handled before this, or they would count as 0 and 8
    // eighths and be rejected below.
    const std::uint32_t eighths = ((divisor17 & 0x3FFF) << 3) | kCodeFraction[divisor17 >> 14];
    // Catches an integer part of 0 or 1 that carries a fraction, such as 1 1/2, which is 12
    // eighths.
    if (eighths < kMinGeneralEighths)
        return 0;
    return RoundedDiv(8ull * base, eighths);
}

ControlRequest BaudRateRequest(int interface, const BaudSetting& setting) {
    return {kRequestTypeVendorOut, kRequestSetBaudRate, setting.value,
            static_cast<std::uint16_t>((setting.index_high << 8) | ChannelNumber(interface))};
}

// ---- Received data ---------------------------------------------------------

void StripStatusBytes(const std::uint8_t* transfer, std::size_t size, std::size_t packet_size,
                      std::vector<std::uint8_t>* out) {
    // Such a packet has no room for data, and a size of 0 would keep the loop below from
    // advancing.
    if (packet_size <= kStatusBytes)
        return;
    // Slices are counted from the start of the transfer, so it must begin on a packet boundary.
    // With 64-byte packets, 130 bytes are slices of 64, 64 and 2, which add 62, 62 and 0 bytes.
    for (std::size_t at = 0; at < size; at += packet_size) {
        const std::size_t slice = size - at < packet_size ? size - at : packet_size;
        if (slice > kStatusBytes)
            out->insert(out->end(), transfer + at + kStatusBytes, transfer + at + slice);
    }
}

// ---- Listing ---------------------------------------------------------------

std::string ChannelDescription(const std::string& product, int channels, int interface) {
    if (channels <= 1)
        return product;
    return product + ' ' + ChannelLetter(interface);
}

// Unlike in the description, the letter follows without a blank: serial "X1" on interface 1 of a
// two-channel chip becomes "X1B".
std::string ChannelSerial(const std::string& serial, int channels, int interface) {
    if (channels <= 1)
        return serial;
    return serial + ChannelLetter(interface);
}

}  // namespace qv::usb
