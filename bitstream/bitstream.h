// What Quorvane knows about a configuration file before sending it: the
// catalogue of families and parts with their passive-serial timing and the
// size of each part's uncompressed raw bitstream, and what a file's first
// bytes and its size say about it. None of this changes what is sent: the
// file always goes to the FPGA byte for byte.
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

#include "failure.h"

namespace qv::bitstream {

// ---- The catalogue -------------------------------------------------------
//
// The families and parts Quorvane knows, generated from bitstream/families.csv
// and bitstream/parts.csv (see there for the sources of the values).

// Where a size was read.
enum class SizeSource {
    Maker,      // the maker's data sheet or handbook
    Secondary,  // elsewhere: the maker's table was not read
};

// Bits of FamilyTiming::bounds: the values that are a safe bound rather than
// a published value (the published value is a range, or was not read).
enum TimingBound : unsigned {
    kBoundTcfg = 1u << 0,
    kBoundTcf2st1 = 1u << 1,
    kBoundTst2ck = 1u << 2,
    kBoundFmax = 1u << 3,
    kBoundInitCycles = 1u << 4,
};

// A family and the passive-serial timing a host must meet for it.
struct FamilyTiming {
    const char* family;
    std::uint32_t tCFG_ns;     // least nCONFIG low pulse
    std::uint32_t tCF2ST1_us;  // most time from nCONFIG high to nSTATUS high
    std::uint32_t tST2CK_us;   // least time from nSTATUS high to the first rising DCLK edge
    std::uint32_t fmax_hz;     // highest DCLK rate in passive serial
    // Clocks after CONF_DONE rises for a design that initialises from DCLK or
    // CLKUSR (the internal oscillator, the default, needs none).
    std::uint32_t init_cycles;
    unsigned bounds;  // TimingBound bits

    bool IsBound(TimingBound value) const { return (bounds & value) != 0; }
};

// One row of the catalogue: the parts of one family that share a die, and so
// the size of their uncompressed raw bitstream. Parts of other families on
// the same die are rows of their own.
struct Die {
    std::size_t family;     // index in kFamilies
    std::size_t firstPart;  // index in kParts of its first part
    std::size_t partCount;  // its parts follow one another in kParts
    std::uint64_t bits;     // uncompressed size
    std::uint64_t bytes;    // bits / 8
    SizeSource source;
};

struct Part {
    const char* name;     // as the maker writes it
    std::uint64_t bytes;  // size of the part's uncompressed raw bitstream
    std::size_t die;      // index in kDies
};

}  // namespace qv::bitstream

// kFamilies (in the order the programs list them), kDies (by family, then
// smallest first) and kParts (in the order of their rows).
#include "catalogue_data.h"

namespace qv::bitstream {

// Compression typically makes a raw bitstream this much smaller, in percent
// of its uncompressed size.
constexpr unsigned kCompressionSavesLeastPercent = 30;
constexpr unsigned kCompressionSavesMostPercent = 55;

// The part named, in any letter case; null for a name the catalogue does not
// have.
const Part* FindPart(const std::string& name);
// The family named, in any letter case; null for one the catalogue does not
// have.
const FamilyTiming* FindFamily(const std::string& name);
const Die& DieOf(const Part& part);
const FamilyTiming& FamilyOf(const Die& die);
// A row's part names, in catalogue order.
std::vector<std::string> NamesOf(const Die& die);

// The uncompressed size of the part named (case does not matter); 0 for a
// name the catalogue does not have.
std::uint64_t PartBytes(const std::string& name);
// Every part's name, in catalogue order.
std::vector<std::string> PartNames();
// The parts whose uncompressed size is exactly `bytes`, across families, in
// catalogue order.
std::vector<std::string> PartsOfSize(std::uint64_t bytes);
// The rows whose uncompressed size is exactly `bytes` (one per family), and
// those whose size lies within [low, high], in catalogue order.
std::vector<const Die*> DiesOfSize(std::uint64_t bytes);
std::vector<const Die*> DiesWithin(std::uint64_t low, std::uint64_t high);
// The rows a compressed file of `bytes` bytes could be for: those that
// compression typically makes this small (kCompressionSaves*Percent).
std::vector<const Die*> DiesCompressedTo(std::uint64_t bytes);
// The smallest and largest uncompressed sizes in the catalogue.
std::uint64_t SmallestPartBytes();
std::uint64_t LargestPartBytes();

// The rows' parts for people: each family's names together, families in the
// order they come, each followed by the family in brackets unless every one
// of its names already starts with it:
//   EP4CE6, EP4CE10 (Cyclone IV E), EP3C5, EP3C10 (Cyclone III)
//   Arria V GX A1, Arria V GX A3, Arria V GT C3
std::string NameParts(const std::vector<const Die*>& dies);

// ---- Recognition ---------------------------------------------------------

// How many of the file's first bytes Inspect wants to see.
constexpr std::size_t kHeadBytes = 4096;

constexpr std::uint8_t kPaddingByte = 0xFF;
constexpr std::uint8_t kSyncByte = 0x6A;
// Least 0xFF padding before the sync byte for a file to start like a raw
// bitstream.
constexpr std::size_t kMinPaddingBytes = 32;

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
    std::vector<const Die*> diesOfSize;    // rows whose uncompressed size is `size`
    std::vector<std::string> partsOfSize;  // their parts

    // Starts like a raw bitstream and is smaller than every part or between
    // two sizes: compressed files match no size.
    bool possiblyCompressed = false;
    // When possiblyCompressed: the rows compression typically makes this
    // small (DiesCompressedTo).
    std::vector<const Die*> compressedFrom;
};

// What the first `headBytes` bytes of a file of `fileBytes` bytes say about
// it. `head` may be null when `headBytes` is 0; a head longer than the file
// is cut to the file's size. Looks at no more than the bytes given:
// kHeadBytes is what ReadFacts passes.
FileFacts Inspect(const std::uint8_t* head, std::size_t headBytes, std::uint64_t fileBytes);

// Starts like a raw bitstream and does not look like text.
bool LooksLikeRawBitstream(const FileFacts& facts);

// A few lines for people, separated by '\n', without a final newline:
//   size: 368,011 bytes
//   starts like a raw bitstream: 32 bytes of 0xFF padding, sync byte 0x6A at offset 32
//   uncompressed size of: EP4CE6, EP4CE10 (Cyclone IV E), EP3C5, EP3C10 (Cyclone III), ...
// A raw-looking file that matches no size is described as possibly
// compressed, with the parts it could be for.
std::string Describe(const FileFacts& facts);

// One line for a file that does not look like a raw bitstream, empty for one
// that does; `name` is how the file is called in it:
//   design.hex does not look like a raw bitstream (it looks like text): it is sent as it is
std::string WarningFor(const FileFacts& facts, const std::string& name);

// Reads the head of the file at `path` and inspects it. On failure an input
// failure that says which step failed on which file and why
// ("cannot open \"x.rbf\": No such file or directory").
Expected<FileFacts> ReadFacts(const std::string& path);

// `n` in decimal with a comma between groups of three digits: 368,011.
std::string GroupThousands(std::uint64_t n);

}  // namespace qv::bitstream
