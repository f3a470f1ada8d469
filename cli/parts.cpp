// quorvane-cli parts: the families and parts of the catalogue
// (bitstream/families.csv, parts.csv), with each family's passive-serial
// timing and each part's uncompressed size: the names --part and --family
// take.
#include <CLI/CLI.hpp>

#include "bitstream.h"
#include "command.h"

namespace qv::cli {
namespace {

using bitstream::FamilyTiming;
using bitstream::TimingBound;

// A value of the timing, with the mark of a safe bound.
std::string Timed(const FamilyTiming& f, TimingBound bound, const std::string& value) {
    // The star is explained by the closing line that Execute prints.
    return value + (f.IsBound(bound) ? "*" : "");
}

// "500 ns", "2 µs": nanoseconds shown in the larger unit when whole.
std::string Nanoseconds(std::uint32_t ns) {
    // 2000 becomes "2 µs", while 1500 stays in nanoseconds because the division would lose the
    // half.
    if (ns % 1000 == 0)
        return bitstream::GroupThousands(ns / 1000) + " µs";
    return bitstream::GroupThousands(ns) + " ns";
}

// Whole megahertz only, the rest is cut off: 133333333 Hz shows as 133 MHz. The JSON entry carries
// the value in hertz.
std::string Megahertz(std::uint32_t hz) {
    return bitstream::GroupThousands(hz / 1000000) + " MHz";
}

// The family's line: its name, then its timing.
std::string FamilyLine(const FamilyTiming& f) {
    // tCFG is held in nanoseconds and so goes through Nanoseconds; tCF2ST1 and tST2CK are held in
    // microseconds already and only get their unit added.
    return std::string(f.family) + ": tCFG " +
           Timed(f, bitstream::kBoundTcfg, Nanoseconds(f.tCFG_ns)) + ", tCF2ST1 " +
           Timed(f, bitstream::kBoundTcf2st1, bitstream::GroupThousands(f.tCF2ST1_us) + " µs") +
           ", tST2CK " +
           Timed(f, bitstream::kBoundTst2ck, bitstream::GroupThousands(f.tST2CK_us) + " µs") +
           ", DCLK up to " + Timed(f, bitstream::kBoundFmax, Megahertz(f.fmax_hz)) + ", " +
           Timed(f, bitstream::kBoundInitCycles, bitstream::GroupThousands(f.init_cycles)) +
           " clocks after CONF_DONE";
}

// The short word for the JSON entries; the text lines spell the source out in Execute. Any source
// other than Maker counts as secondary.
const char* SourceWord(bitstream::SizeSource source) {
    return source == bitstream::SizeSource::Maker ? "maker" : "secondary";
}

Json BoundsJson(const FamilyTiming& f) {
    Json bounds = Json::array();
    // These names match the timing keys that Execute writes, less their unit: "tcfg" stands for
    // "tcfg_ns", "dclk_max" for "dclk_max_hz". A renamed key has to be changed in both places.
    const std::pair<TimingBound, const char*> names[] = {
        {bitstream::kBoundTcfg, "tcfg"},
        {bitstream::kBoundTcf2st1, "tcf2st1"},
        {bitstream::kBoundTst2ck, "tst2ck"},
        {bitstream::kBoundFmax, "dclk_max"},
        {bitstream::kBoundInitCycles, "init_clocks"},
    };
    for (const auto& [bound, name] : names)
        if (f.IsBound(bound))
            bounds.push_back(name);
    // Stays an empty array when none of the family's values is a bound.
    return bounds;
}

// Has no options to check, so Check returns -1, the value that lets the command run. No driver is
// needed because Execute reads only the catalogue's tables.
class PartsCommand : public Command {
  public:
    const char* name() const override { return "parts"; }
    const char* description() const override {
        return "Print the FPGA families and parts known, with sizes and timing";
    }
    void AddOptions(CLI::App&) override {}
    int Check(Options&, Console&) override { return -1; }
    void StartJson(Json& doc) const override { doc["families"] = Json::array(); }
    bool needsDriver() const override { return false; }
    int Execute(const CommandContext& context) const override;
};

// Builds the text and the JSON in one pass over the catalogue. With a JSON document set, Console
// drops the text lines, so they need no condition here.
int PartsCommand::Execute(const CommandContext& context) const {
    Console& console = context.console;
    Json families = Json::array();
    for (std::size_t fi = 0; fi < bitstream::kFamilies.size(); ++fi) {
        const FamilyTiming& f = bitstream::kFamilies[fi];
        console.Line(FamilyLine(f));
        Json parts = Json::array();
        for (const bitstream::Die& die : bitstream::kDies) {
            // A die names its family by index into kFamilies, so the order of that table and the
            // indexes in kDies must agree.
            if (die.family != fi)
                continue;
            // A die known under several names gets one text line with the names joined by commas.
            std::string names;
            for (const std::string& n : bitstream::NamesOf(die))
                names += (names.empty() ? "" : ", ") + n;
            console.Line("  " + names + ": " + bitstream::GroupThousands(die.bytes) + " bytes (" +
                         (die.source == bitstream::SizeSource::Maker
                              ? "size from the maker's tables"
                              : "size from a secondary source") +
                         ")");
            // In the JSON each name gets an entry of its own, with the die's size repeated, so a
            // part can be looked up by its name alone.
            for (const std::string& n : bitstream::NamesOf(die))
                parts.push_back(
                    {{"part", n}, {"bytes", die.bytes}, {"size_from", SourceWord(die.source)}});
        }
        families.push_back({{"family", f.family},
                            {"tcfg_ns", f.tCFG_ns},
                            {"tcf2st1_us", f.tCF2ST1_us},
                            {"tst2ck_us", f.tST2CK_us},
                            {"dclk_max_hz", f.fmax_hz},
                            {"init_clocks", f.init_cycles},
                            {"safe_bounds", BoundsJson(f)},
                            {"parts", parts}});
    }
    console.Line("* a safe bound, not a published value");
    // Replaces the empty array that StartJson put there.
    if (JsonReport* json = console.json())
        json->doc()["families"] = families;
    return app::kExitSuccess;
}

}  // namespace

// The class is local to this file, so callers get it through the Command interface, and they own
// the result.
std::unique_ptr<Command> MakePartsCommand() {
    return std::make_unique<PartsCommand>();
}

}  // namespace qv::cli
