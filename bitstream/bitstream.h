// What Quorvane knows about a configuration file before sending it: the
// catalogue of parts with the size of each part's uncompressed raw bitstream,
// and what a file's first and last bytes and its size say about it. None of
// this changes what is sent: the file always goes to the FPGA byte for byte.
//
// A raw bitstream for these parts begins with 0xFF padding (32 bytes) and the
// sync byte 0x6A. Here the sync byte is the first byte of the file that is not
// 0xFF, when it is 0x6A and at least one 0xFF comes before it; a 0x6A
// anywhere else is data. The file starts like a raw bitstream when that
// padding is at least kMinPaddingBytes long: more padding (the sync byte at
// offset 40 after 40 bytes of 0xFF) still counts, less does not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::bitstream {

// ---- The catalogue -------------------------------------------------------

struct Part {
    const char* name;
    std::uint64_t bytes;  // size of the part's uncompressed raw bitstream
};

// Every part Quorvane knows, smallest first.
inline constexpr std::array<Part, 9> kParts{{
    {"EP4CE6", 368011},
    {"EP4CE10", 368011},
    {"EP4CE15", 510856},
    {"EP4CE22", 718569},
    {"EP4CE30", 1191788},
    {"EP4CE40", 1191788},
    {"EP4CE55", 1861195},
    {"EP4CE75", 2495719},
    {"EP4CE115", 3571462},
}};

// The uncompressed size of the part named (case does not matter); 0 for a
// name the catalogue does not have.
std::uint64_t PartBytes(const std::string& name);
// Every part's name, in catalogue order.
std::vector<std::string> PartNames();
// The parts whose uncompressed size is exactly `bytes`, in catalogue order.
std::vector<std::string> PartsOfSize(std::uint64_t bytes);
// The smallest and largest uncompressed sizes in the catalogue.
std::uint64_t SmallestPartBytes();
std::uint64_t LargestPartBytes();

// ---- Recognition ---------------------------------------------------------

// How many of the file's first bytes Inspect wants to see, and how many of
// its last.
constexpr std::size_t kHeadBytes = 4096;
constexpr std::size_t kTailBytes = 256;

constexpr std::uint8_t kPaddingByte = 0xFF;
constexpr std::uint8_t kSyncByte = 0x6A;
// Least 0xFF padding before the sync byte for a file to start like a raw
// bitstream.
constexpr std::size_t kMinPaddingBytes = 32;
// Least 0xFF bytes at the end for a file to end in padding, as a compressed
// bitstream does.
constexpr std::size_t kMinTailPaddingBytes = 16;

// Where the file's size stands against the catalogue.
enum class SizeFit {
    Empty,          // no bytes at all
    BelowSmallest,  // smaller than every part's uncompressed size
    PartSize,       // exactly the uncompressed size of one or more parts
    BetweenParts,   // within the catalogue's range, but no part's size
    AboveLargest,   // larger than every part's uncompressed size
};

struct FileFacts {
    std::uint64_t size = 0;     // the file's size in bytes
    std::size_t headBytes = 0;  // how many of its first bytes were looked at

    // The 0xFF bytes the file starts with (counted within the head), and the
    // first byte after them when the head has one.
    std::size_t paddingBytes = 0;
    std::optional<std::uint8_t> byteAfterPadding;
    // Offset of the sync byte: set when byteAfterPadding is 0x6A and
    // paddingBytes > 0 (it then equals paddingBytes).
    std::optional<std::size_t> syncOffset;
    // At least kMinPaddingBytes of 0xFF, then the sync byte.
    bool startsLikeRaw = false;
    // The head is printable ASCII, tabs, CRs, LFs and UTF-8 (and not empty).
    bool looksLikeText = false;

    SizeFit sizeFit = SizeFit::Empty;
    std::vector<std::string> partsOfSize;  // parts whose uncompressed size is `size`

    // The 0xFF bytes the file ends with, counted within the tail, when a tail
    // was looked at.
    bool tailSeen = false;
    std::size_t tailPaddingBytes = 0;
    // Smaller than every part, starts like a raw bitstream and, when the tail
    // was seen, ends in at least kMinTailPaddingBytes of 0xFF.
    bool likelyCompressed = false;
};

// What the first `headBytes` bytes of a file of `fileBytes` bytes and, when
// given, its last `tailBytes` bytes say about it. `head` may be null when
// `headBytes` is 0, likewise `tail`; a head or tail longer than the file is
// cut to the file's size (its first bytes for the head, its last for the
// tail). Looks at no more than the bytes given: kHeadBytes and kTailBytes
// are what ReadFacts passes.
FileFacts Inspect(const std::uint8_t* head, std::size_t headBytes, std::uint64_t fileBytes,
                  const std::uint8_t* tail = nullptr, std::size_t tailBytes = 0);

// Starts like a raw bitstream and does not look like text.
bool LooksLikeRawBitstream(const FileFacts& facts);

// A few lines for people, separated by '\n', without a final newline:
//   size: 368,011 bytes
//   starts like a raw bitstream: 32 bytes of 0xFF padding, sync byte 0x6A at offset 32
//   uncompressed size of: EP4CE6, EP4CE10
std::string Describe(const FileFacts& facts);

// One line for a file that does not look like a raw bitstream, empty for one
// that does; `name` is how the file is called in it:
//   design.hex does not look like a raw bitstream (it looks like text): it is sent as it is
std::string WarningFor(const FileFacts& facts, const std::string& name);

// Reads the head and tail of the file at `path` and inspects them. On failure
// returns false, leaves *facts as it was and, when `error` is not null, says
// which step failed on which file and why
// ("cannot open \"x.rbf\": No such file or directory").
bool ReadFacts(const std::string& path, FileFacts* facts, std::string* error);

// `n` in decimal with a comma between groups of three digits: 368,011.
std::string GroupThousands(std::uint64_t n);

}  // namespace qv::bitstream
