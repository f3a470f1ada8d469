/*
 * Turns option values into checked settings, and finished runs into the sentences a person reads.
 * Before a run, option texts pass through the checks and come back as a value or as a Failure
 * holding its message; ApplyFpgaOptions writes what it accepts into a RunOptions. After a run, the
 * RunResult goes to FailureReason, AfterRunNote or one of the passed lines, which pick their words
 * from the outcome and the byte counts. FpgaSizeWarning and the longer AfterRunNote look the part
 * or family up again from the RunOptions, so they depend on the names ApplyFpgaOptions stored. No
 * state is kept between calls, and in the functions that return notes and warnings an empty string
 * means there is nothing to say.
 */
#include "front.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bitstream.h"
#include "config_file.h"
#include "modules.h"
#include "mpsse.h"
#include "run_inputs.h"

namespace qv::app {

const char* const kSimulateHelp =
    "Use the simulated module beside the program. As --simulate=BENCH, with the modules "
    "of the bench file BENCH; without BENCH, the bench named by QUORVANE_SIM_BENCH, else "
    "one module.";
const char* const kClockHelp = "DCLK in MHz (default 6; up to 30 on a high-speed chip).";
const char* const kInitClocksHelp =
    "Clocks after CONF_DONE (default 16, rounded up to a multiple of 8).";
const char* const kPartHelp = "The FPGA part (e.g. 5CEA4): its family's init clocks, a size check.";
const char* const kFamilyHelp =
    "The FPGA family (e.g. \"Cyclone V\"): its init clocks, a size check.";

// Refuses just the empty value, as in "--simulate=" with nothing after the sign. Whether the bench
// file exists or parses is not looked at here.
Expected<void> CheckBenchValue(const std::string& bench) {
    if (bench.empty())
        return Failure::Usage("--simulate=BENCH needs the path of a bench file.");
    return Success();
}

Expected<void> CheckDriverValue(const std::string& path) {
    if (path.empty())
        return Failure::Usage("--driver needs the path of a driver library.");
    return Success();
}

// CheckClockRequest does the parsing and the range check; its failure is handed on unchanged, and
// of an accepted request just the rate in Hz is kept.
Expected<std::uint32_t> CheckClockValue(const std::string& text) {
    const Expected<ClockRequest> request = CheckClockRequest(text);
    if (!request)
        return request.failure();
    return request->hz;
}

// Success here does not prove that a module of that name exists. A listing that fails, or a name
// that belongs to no left-out channel, also ends in success, so the caller must still be ready for
// the module not to be found.
Expected<void> CheckChannelHasMpsse(const std::shared_ptr<Driver>& driver, const std::string& name,
                                    bool bySerial) {
    // This looks at the listing the driver already made: if it left no channel out, the fresh
    // listing below is spared.
    if (!driver || name.empty() || driver->LastListing().without_mpsse.empty())
        return Success();
    // A fresh listing; a listed module of that name is the one meant.
    const AttachedModules list = ListModules(*driver, ErrorReporter());
    // A failed listing is not reported from here, since it says nothing about the channel that was
    // named.
    if (!list.listed)
        return Success();
    for (const AttachedModule& m : list.modules) {
        const std::string& listed = bySerial ? m.serial : m.description;
        if (listed.empty())
            continue;
        // A name longer than kMaxDescriptionLength is also compared by its first
        // kMaxDescriptionLength characters, so a long name still finds a module listed under the
        // shortened form. The same comparison serves serial numbers.
        if (listed == name || (name.size() > kMaxDescriptionLength &&
                               listed == name.substr(0, kMaxDescriptionLength)))
            return Success();
    }
    const std::string text = ChannelWithoutMpsseText(driver->LastListing(), name, bySerial);
    if (text.empty())
        return Success();
    return Failure::Module(text);
}

// A file whose facts cannot be read gives no warning; the empty result therefore does not tell a
// good file from an unreadable one.
std::string FileWarning(const std::string& path) {
    const Expected<bitstream::FileFacts> facts = ReadFileFacts(path);
    if (!facts)
        return {};
    return bitstream::WarningFor(*facts, path);
}

namespace {

// The parts whose uncompressed size CONF_DONE rising after `bytesSent` bytes
// fits, as a sentence; empty when none does. The run sees CONF_DONE after
// each block, so the FPGA took its last byte within the block of
// `blockBytes` that ends at `bytesSent`; a block of kChunkSize of slack above
// allows for trailing padding the FPGA did not need.
std::string PartsConfiguredBy(std::uint64_t bytesSent, std::uint64_t blockBytes) {
    // With blocks of 1,000 bytes and 3,000 sent, the last byte needed was one of 2,001 to 3,000,
    // so low is 2,001. When no more than one block was sent low is 1, which also keeps the
    // unsigned subtraction from wrapping below zero.
    const std::uint64_t low = bytesSent > blockBytes ? bytesSent - blockBytes + 1 : 1;
    const auto dies = bitstream::DiesWithin(low, bytesSent + kChunkSize - 1);
    if (dies.empty())
        return {};
    return " That many bytes configure " + bitstream::NameParts(dies) + ".";
}

// The parts a file of `fileBytes` bytes has the uncompressed size of, as a
// sentence; empty when none.
std::string PartsOfFileSize(std::uint64_t fileBytes) {
    const auto dies = bitstream::DiesOfSize(fileBytes);
    if (dies.empty())
        return {};
    return " The file has the size of one for " + bitstream::NameParts(dies) + ".";
}

}  // namespace

// Works for passed and failed runs alike, and the order of the tests matters because two of them
// share the outcome RanOutOfFile.
std::string AfterRunNote(const RunResult& r) {
    using bitstream::GroupThousands;
    // Without a file size there are no counts to report. This also holds back the text of LostStep
    // and NStatusStayedLow, which FailureReason still gives from r.text.
    if (r.fileBytes == 0)
        return {};
    // Exactly kChunkSize bytes unsent is still taken as normal trailing padding; the note begins
    // one byte beyond that.
    if (r.outcome == RunOutcome::Passed && r.fileBytes - r.bytesSent > kChunkSize)
        return "CONF_DONE rose after " + GroupThousands(r.bytesSent) + " of " +
               GroupThousands(r.fileBytes) + " bytes: is this the file for this FPGA?" +
               PartsConfiguredBy(r.bytesSent, r.blockBytes) + PartsOfFileSize(r.fileBytes);
    // Must come before the general RanOutOfFile case, which would otherwise claim that all 0 bytes
    // were sent.
    if (r.outcome == RunOutcome::RanOutOfFile && r.bytesSent == 0)
        return "CONF_DONE stayed high after the nCONFIG pulse: the FPGA did not start "
               "configuration, and no data was sent";
    if (r.outcome == RunOutcome::RanOutOfFile)
        return "All " + GroupThousands(r.bytesSent) +
               " bytes were sent and CONF_DONE stayed low: is this the file for this FPGA?" +
               PartsOfFileSize(r.fileBytes);
    if (r.outcome == RunOutcome::LostStep || r.outcome == RunOutcome::NStatusStayedLow)
        return r.text;
    return {};
}

// FailureReason uses an empty result to fall back on the run's own text, so other driver errors
// must stay empty here.
std::string DisconnectedNote(const RunResult& r, bool reset) {
    if (r.outcome != RunOutcome::DriverError || !r.driverStatus)
        return {};
    const DriverStatus status = *r.driverStatus;
    // Just these four statuses count as the module having gone away; a driver error with another
    // status keeps its own message.
    if (status != kStatusInvalidHandle && status != kStatusDeviceNotFound &&
        status != kStatusDeviceNotOpened && status != kStatusIoError)
        return {};
    // Tested before the byte counts, because the sentences below speak of configuring the FPGA and
    // a reset sends no file.
    if (reset)
        return "the module was disconnected; the design was not reset";
    using bitstream::GroupThousands;
    // With a size of zero the run never got as far as a known file, so "after 0 of 0 bytes" is
    // avoided.
    if (r.fileBytes == 0)
        return "the module was disconnected; the FPGA is not configured";
    return "the module was disconnected after " + GroupThousands(r.bytesSent) + " of " +
           GroupThousands(r.fileBytes) + " bytes; the FPGA is not configured";
}

// Gives a phrase for each outcome but Passed. Cases with a known cause have fixed wording, and the
// rest fall through to the run's own text at the end.
std::string FailureReason(const RunResult& r, bool reset) {
    using bitstream::GroupThousands;
    switch (r.outcome) {
        case RunOutcome::Passed:
            return {};
        case RunOutcome::NStatus:
            return "the FPGA pulled nSTATUS low after " + GroupThousands(r.bytesSent) + " of " +
                   GroupThousands(r.fileBytes) +
                   " bytes: it found an error in the data (a file for another FPGA, or a "
                   "damaged one); it is not configured";
        case RunOutcome::NotConfigured:
            return std::string(kTextNotConfigured) +
                   ": there is no design to reset; program it "
                   "first";
        case RunOutcome::NoResetLine:
            return kTextNoResetLine;
        case RunOutcome::NoFile:
            return "no file was named";
        // AfterRunNote is empty for this outcome just when fileBytes is 0; the sentence without
        // counts covers that case.
        case RunOutcome::RanOutOfFile: {
            const std::string note = AfterRunNote(r);
            if (!note.empty())
                return note;
            return "the file ended and CONF_DONE stayed low: is this the file for this FPGA?";
        }
        case RunOutcome::DriverError: {
            const std::string gone = DisconnectedNote(r, reset);
            return gone.empty() ? r.text : gone;
        }
        case RunOutcome::EngineNotAnswering:
            // Silent from the start, or once part of the file was on its way.
            if (r.bytesSent == 0)
                return kTextEngineSilent;
            return "the module's engine stopped answering after " + GroupThousands(r.bytesSent) +
                   " of " + GroupThousands(r.fileBytes) + " bytes; the FPGA is not configured";
        // Listed by name with no default label, so a compiler that checks switches over enums can
        // point out a newly added outcome that has no case.
        case RunOutcome::NStatusStayedLow:
        case RunOutcome::LostStep:
        case RunOutcome::ClockNotSupported:
        case RunOutcome::FileError:
        case RunOutcome::Stopped:
            break;
    }
    // The fixed phrase keeps the promise that a failed run has a reason, even when the run left
    // its text empty.
    return r.text.empty() ? std::string("the run failed") : r.text;
}

namespace {

// The family the options name (through the part or by itself); null when
// none is named.
const bitstream::FamilyTiming* NamedFamily(const RunOptions& options) {
    // The part is asked first and wins over a family. A part name the catalogue does not know
    // falls through to the family.
    if (!options.fpgaPart.empty()) {
        if (const bitstream::Part* p = bitstream::FindPart(options.fpgaPart))
            return &bitstream::FamilyOf(bitstream::DieOf(*p));
    }
    if (!options.fpgaFamily.empty())
        return bitstream::FindFamily(options.fpgaFamily);
    return nullptr;
}

// The catalogue's rows for what the options name: the part's, or its
// family's; and how to speak of them ("5CEA4", "Cyclone V").
std::vector<const bitstream::Die*> NamedDies(const RunOptions& options, std::string* what) {
    // The caller's text in what is written only when a name is found, so it has meaning only when
    // the returned list is not empty.
    std::vector<const bitstream::Die*> dies;
    if (!options.fpgaPart.empty()) {
        if (const bitstream::Part* p = bitstream::FindPart(options.fpgaPart)) {
            dies.push_back(&bitstream::DieOf(*p));
            *what = p->name;
        }
        // Returns even when the part was not found. Unlike NamedFamily, an unknown part does not
        // fall back on the family here, so a size check never speaks of a whole family when a part
        // was named.
        return dies;
    }
    const bitstream::FamilyTiming* family = NamedFamily(options);
    if (!family)
        return dies;
    // Families are compared by address, not by name. This relies on FindFamily and FamilyOf
    // handing out the same catalogue objects rather than copies.
    for (const bitstream::Die& d : bitstream::kDies)
        if (&bitstream::FamilyOf(d) == family)
            dies.push_back(&d);
    *what = family->family;
    return dies;
}

}  // namespace

// A null pointer means the option was not given, which differs from an empty text: an empty part,
// family or clock count is still looked at, and the empty clock count is refused.
Expected<RunOptions> ApplyFpgaOptions(const std::string* part, const std::string* family,
                                      const std::string* initClocks, const RunOptions& base) {
    if (part && family)
        return Failure::Usage(
            "--part and --family cannot be used together (a part names its family).");
    // Changes go into a copy, so a failure further down leaves the caller's options as they were.
    RunOptions named = base;
    if (part) {
        const bitstream::Part* p = bitstream::FindPart(*part);
        if (!p)
            return Failure::Usage(
                "--part: \"" + Printable(part->substr(0, 40)) +
                "\" is not a part of the catalogue (quorvane-cli parts names them all).");
        // Stores the catalogue's spelling rather than the typed one, so later messages show the
        // name in one form. Clearing the family leaves one name in force.
        named.fpgaPart = p->name;
        named.fpgaFamily.clear();
    }
    if (family) {
        const bitstream::FamilyTiming* f = bitstream::FindFamily(*family);
        if (!f) {
            std::string families;
            for (const bitstream::FamilyTiming& known : bitstream::kFamilies)
                families += (families.empty() ? "" : ", ") + std::string(known.family);
            return Failure::Usage("--family: \"" + Printable(family->substr(0, 40)) +
                                  "\" is not a family of the catalogue (" + families +
                                  "; quorvane-cli parts names their parts).");
        }
        named.fpgaFamily = f->family;
        // Needed because NamedFamily looks at the part first: a part left over from base would
        // override the family just given.
        named.fpgaPart.clear();
    }
    if (initClocks) {
        const std::string& text = *initClocks;
        const std::string range = "--init-clocks: a whole number of clocks from 1 to " +
                                  bitstream::GroupThousands(kMaxInitClocks) + ", not \"" +
                                  Printable(text.substr(0, 20)) + "\".";
        // The digit test turns away signs and spaces, which std::stoul would accept. Seven digits
        // reach at most 9,999,999, which fits an unsigned long, so the conversion cannot throw.
        // "0000016" passes and means 16; "0" passes here and fails the range test below.
        if (text.empty() || text.size() > 7 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return Failure::Usage(range);
        const unsigned long n = std::stoul(text);
        if (n < 1 || n > kMaxInitClocks)
            return Failure::Usage(range);
        named.initClocks = static_cast<std::uint32_t>(n);
        named.initClocksGiven = true;
    } else if (const bitstream::FamilyTiming* f = NamedFamily(named)) {
        // Reached without --init-clocks, and also when the family comes from base alone: a count
        // already in base is then replaced by the family's. With no family named, the count in
        // base stays.
        named.initClocks = f->init_cycles;
        named.initClocksGiven = false;
    }
    return named;
}

// One matching die is enough to stay silent, so for a family the warning appears only when the
// size fits none of its dies.
std::string FpgaSizeWarning(const std::string& path, const RunOptions& options) {
    using bitstream::GroupThousands;
    std::string what;
    const std::vector<const bitstream::Die*> dies = NamedDies(options, &what);
    if (dies.empty())
        return {};
    const Expected<bitstream::FileFacts> facts = bitstream::ReadFacts(path);
    if (!facts)
        return {};
    const std::uint64_t size = facts->size;
    // Reading front() is allowed because an empty list has already returned.
    std::uint64_t least = dies.front()->bytes, most = least;
    for (const bitstream::Die* d : dies) {
        // Its size uncompressed, or what compression typically makes of it.
        if (size == d->bytes)
            return {};
        // Both sides are multiplied by 100 to stay in whole numbers without rounding. The largest
        // saving sets the lower bound and the smallest saving the upper one. If the savings were
        // 30 and 60 percent, a die of 1,000,000 bytes would accept 400,000 to 700,000 bytes, ends
        // included.
        if (size * 100 >= d->bytes * (100 - bitstream::kCompressionSavesMostPercent) &&
            size * 100 <= d->bytes * (100 - bitstream::kCompressionSavesLeastPercent))
            return {};
        least = std::min(least, d->bytes);
        most = std::max(most, d->bytes);
    }
    const std::string sizes = least == most ? GroupThousands(least)
                                            : GroupThousands(least) + " to " + GroupThousands(most);
    return path + " has " + GroupThousands(size) + " bytes; an uncompressed bitstream for " + what +
           " has " + sizes + " (a compressed one typically " +
           std::to_string(bitstream::kCompressionSavesLeastPercent) + " to " +
           std::to_string(bitstream::kCompressionSavesMostPercent) +
           "% fewer): is this the file for " + what + "? It is sent as it is";
}

// Adds a line on the clocks to the shorter note, and just for a passed run with a known family;
// otherwise the shorter note is returned as it is.
std::string AfterRunNote(const RunResult& r, const RunOptions& options) {
    using bitstream::GroupThousands;
    std::string note = AfterRunNote(r);
    const bitstream::FamilyTiming* family = NamedFamily(options);
    if (!family || !r.passed())
        return note;
    // The count really sent is what gets compared and shown, not the one asked for. By the
    // rounding kInitClocksHelp describes, 299 asked for becomes 304 sent, which is enough for a
    // family that needs 300.
    const std::uint32_t sent = InitClocksSent(options.initClocks);
    const char first = family->family[0];
    const bool vowel = first == 'A' || first == 'E' || first == 'I' || first == 'O' || first == 'U';
    const std::string design = std::string(vowel ? "an " : "a ") + family->family +
                               " design that initialises from DCLK or CLKUSR";
    const std::string bound = family->IsBound(bitstream::kBoundInitCycles)
                                  ? " (a safe count: the family's own was not read)"
                                  : "";
    // Stays empty when --init-clocks sent at least the family's count, as there is then nothing to
    // point out.
    std::string line;
    // A count that was not given on the command line was taken from the family by
    // ApplyFpgaOptions, so the line can name the option it came from.
    if (!options.initClocksGiven) {
        const std::string named = options.fpgaPart.empty() ? "--family " + options.fpgaFamily
                                                           : "--part " + options.fpgaPart;
        line = GroupThousands(sent) + " clocks followed CONF_DONE (from " + named +
               "): the count " + design + " needs before it runs" + bound +
               "; one on the internal oscillator, the default, needs none";
    } else if (sent < family->init_cycles) {
        line = "Only " + GroupThousands(sent) + " clocks followed CONF_DONE (--init-clocks " +
               std::to_string(options.initClocks) + "): " + design + " needs " +
               GroupThousands(family->init_cycles) + bound +
               " before it runs, so such a design may not have started (the program cannot "
               "see whether it runs); one on the internal oscillator, the default, needs none";
    }
    if (line.empty())
        return note;
    // The two notes can both apply, for example when CONF_DONE rose early with a part named; each
    // then gets its own line.
    return note.empty() ? line : note + "\n" + line;
}

std::string PassedLine(const RunResult& r, double seconds) {
    char text[96];
    // A time of zero gives a rate of 0 instead of a division by zero. MB means 1,000,000 bytes:
    // 367,000 bytes in 0.51 s show as 0.72 MB/s.
    const double mbPerSecond = seconds > 0 ? r.bytesSent / seconds / 1e6 : 0;
    std::snprintf(text, sizeof text, "%s in %.2f s, %.2f MB/s", kProgrammedOk, seconds,
                  mbPerSecond);
    return text;
}

namespace {

// Seconds with two decimals, three below a tenth of a second (a small
// file's DCLK time would otherwise read 0.01 s whatever the rate).
std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds < 0.1 ? "%.3f s" : "%.2f s", seconds);
    return text;
}

// A DCLK rate in MHz with the decimals it needs: "6 MHz", "0.5 MHz",
// "5.455 MHz".
std::string Rate(std::uint32_t hz) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", hz / 1e6);
    std::string shown = text;
    // The decimal point stops the trimming, so zeros of the whole number survive: 10,000,000 Hz
    // goes from "10.000" to "10." and, once the point is dropped, to "10". 5,455,000 Hz keeps
    // "5.455".
    shown.erase(shown.find_last_not_of('0') + 1);
    if (!shown.empty() && shown.back() == '.')
        shown.pop_back();
    return shown + " MHz";
}

}  // namespace

std::string SimulatedPassedLine(const RunResult& r, double seconds, bool realPace) {
    // Without a rate the DCLK time cannot be worked out, and the division below would be by zero.
    if (r.dclkHz == 0)
        return std::string(kProgrammedOk) + " (simulated module)";
    // One bit goes out per DCLK cycle, hence 8 cycles a byte: 367,000 bytes at 6 MHz take
    // 2,936,000 cycles, about 0.49 s. The init clocks after CONF_DONE are not counted.
    const double dclkSeconds = static_cast<double>(r.bytesSent) * 8 / r.dclkHz;
    std::string line = std::string(kProgrammedOk) + " (simulated module" +
                       (realPace ? " in real pace" : "") + ": " + Seconds(dclkSeconds) +
                       " of DCLK at " + Rate(r.dclkHz);
    if (realPace)
        line += ", " + Seconds(seconds) + " measured";
    return line + ")";
}

const char* const kNoModuleHint =
    "Check that the module is plugged in and that you may open its USB device: the udev rule "
    "70-quorvane.rules gives access (plug the module in again once it is installed). With the "
    "driver library, the kernel's USB serial driver must not hold the chip (unload it first). "
    "Without hardware, --simulate uses the simulated module.";

const char* const kBoardHelp =
    "The board's wiring of the configuration lines: a built-in board (default, high-status, "
    "inverted-nconfig, no-reset) or a board file (JSON, or KEY=VALUE lines as --pins takes "
    "them).";
const char* const kPinsHelp =
    "The board's wiring as KEY=PIN entries separated by commas, the keys nconfig, nstatus, "
    "conf_done and user_reset (the documented wiring: nconfig=ADBUS2 and so on; user_reset "
    "may be left out for none); ~ before a pin inverts it (nconfig=~ADBUS2); ACBUS7=high makes "
    "another pin an output at that level.";

// Null means not given, so an empty --board or --pins text still goes to its parser. With neither
// option the result is the default board and cannot fail here.
Expected<Board> BoardFromOptions(const std::string* boardValue, const std::string* pinsText) {
    if (boardValue && pinsText)
        return Failure::Input("--board and --pins cannot be used together: give one of them");
    if (boardValue)
        return LoadBoard(*boardValue);
    if (pinsText)
        return ParsePinsText(*pinsText);
    return DefaultBoard();
}

// Both name and wiring must agree: the default wiring under another name, or other wiring under
// the default name, does not count as the default board.
bool IsDefaultBoard(const Board& board) {
    const Board plain = DefaultBoard();
    return board.name == plain.name && board.SameWiring(plain);
}

std::string BoardInUseText(const Board& board) {
    // A board described through --pins has no name of its own worth showing, so its wiring stands
    // alone.
    if (board.name == "--pins")
        return DescribeWiring(board);
    return DescribeBoard(board);
}

}  // namespace qv::app
