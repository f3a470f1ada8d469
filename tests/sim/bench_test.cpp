// Bench descriptions, the catalogue and synthetic bitstreams.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "sim.h"

namespace qv::sim::test {
namespace {

// The bench a text describes; a refused text fails the test, and gives an
// empty bench.
BenchConfig Parsed(const std::string& json) {
    Expected<BenchConfig> b = ParseBench(json);
    if (!b) {
        ADD_FAILURE() << "refused: " << b.failure().text;
        // ADD_FAILURE records the failure without ending the test, so the caller goes on with this
        // empty bench. Callers that look into the modules therefore check the count with ASSERT_EQ
        // first or go through at(0), which throws on an empty vector instead of reading past its
        // end.
        return {};
    }
    return std::move(b).value();
}

// The failure's text, or "accepted" when the file was read.
std::string LoadedOrWhy(const std::string& path) {
    // Turning the outcome into a plain string lets LoadError bring it back from another thread
    // through a future, and lets tests compare the whole message with one EXPECT_EQ.
    const Expected<BenchConfig> b = LoadBenchFile(path);
    if (b)
        return "accepted";
    // Checked here so that each refusal that passes through this helper is also held to be an
    // input error. EXPECT rather than ASSERT, since the function returns a value and the text must
    // still reach the caller.
    EXPECT_EQ(b.failure().kind, FailureKind::Input) << b.failure().text;
    return b.failure().text;
}

TEST(SimBenchJson, ReadsEveryKey) {
    const BenchConfig b = Parsed(R"({
      "pace": "real",
      "modules": [
        {"description": "Board One", "serial": "S1", "chip": "high-speed", "fpga": "ep4ce22",
         "configured": true,
         "faults": {"no_answer": true, "reply_latency_us": 300, "split_replies": 2,
                    "queue_status_fails_from_call": 5, "write_fails_with_status": 10,
                    "open_fails": true, "count_fails": true, "lookup_fails_for_index": 1,
                    "conf_done_stuck": "high", "nstatus_falls_after_byte": 1000,
                    "unplug_after_calls": 40, "unplug_after_bytes": 70000}},
        {"description": "Board Two", "config_bits": 1234}
      ]})");
    // The first half checks the parsed configuration alone. The second half, from the
    // SimulatedDriver on, checks that the same values reach the simulated FPGAs.
    EXPECT_EQ(b.pace, Pace::Real);
    ASSERT_EQ(b.modules.size(), 2u);
    const ModuleConfig& m = b.modules[0];
    EXPECT_EQ(m.description, "Board One");
    EXPECT_EQ(m.serial, "S1");
    EXPECT_EQ(m.chip, Chip::HighSpeed);
    EXPECT_TRUE(m.configured);
    // The bench spells the part in lower case. Looking it up instead of comparing the name leaves
    // open which spelling the parser stores, and still proves that the catalogue knows it.
    EXPECT_EQ(CatalogueBytes(m.fpga), 718569u);
    EXPECT_TRUE(m.faults.no_answer);
    EXPECT_EQ(m.faults.reply_latency_us, 300u);
    EXPECT_EQ(m.faults.split_replies, 2u);
    EXPECT_EQ(m.faults.queue_status_fails_from_call, 5);
    EXPECT_EQ(m.faults.write_fails_with_status, 10u);
    EXPECT_TRUE(m.faults.open_fails);
    EXPECT_TRUE(m.faults.count_fails);
    EXPECT_EQ(m.faults.lookup_fails_for_index, 1);
    EXPECT_EQ(m.faults.conf_done_stuck, Stuck::High);
    EXPECT_EQ(m.faults.nstatus_falls_after_byte, 1000);
    EXPECT_EQ(m.faults.unplug_after_calls, 40);
    EXPECT_EQ(m.faults.unplug_after_bytes, 70000);
    // This module gives its size directly, in bits: 1234 is not a multiple of 8, so a size rounded
    // to whole bytes on the way would show here and again at the FPGA below.
    EXPECT_EQ(b.modules[1].config_bits, 1234u);
    // A module takes its size from "fpga" or from "config_bits", and giving both is refused, so
    // the name stays empty here.
    EXPECT_TRUE(b.modules[1].fpga.empty());
    EXPECT_EQ(b.modules[1].chip, Chip::FullSpeed);
    EXPECT_FALSE(b.modules[1].configured);

    SimulatedDriver sim(b);
    // The result reads the other way round from its name: true means the driver has no problem
    // with its bench, and a failure carries the reason. It is an ASSERT because the modules
    // indexed below exist only if the bench was built.
    ASSERT_TRUE(sim.BenchProblem()) << sim.BenchProblem().failure().text;
    Bench& bench = sim.bench();
    // The catalogue counts bytes and the FPGA counts bits: 718569 * 8 = 5748552.
    EXPECT_EQ(bench.module(0).fpga().config_bits(), 718569u * 8);
    EXPECT_EQ(bench.module(1).fpga().config_bits(), 1234u);
    // The configured module's FPGA has its whole configuration from the start
    // (its CONF_DONE is stuck, so the bit count is what shows it).
    EXPECT_EQ(bench.module(0).fpga().bits_received(), 718569u * 8);
    // Not configured at the start, so no bit has arrived, in contrast to module 0.
    EXPECT_EQ(bench.module(1).fpga().bits_received(), 0u);
}

TEST(SimBenchJson, ReadsChipsChannelsAndTheStreamFaults) {
    const BenchConfig b = Parsed(R"({"modules": [
        {"description": "Quad C", "chip": "4232H",
         "faults": {"lose_bytes": {"write": 3, "at": "end", "count": 7},
                    "garbage_replies": {"after": 10, "bytes": [1, 2, 255]},
                    "nstatus_delay_us": 230}},
        {"description": "Board", "chip": "2232H", "channel": "B",
         "faults": {"lose_bytes": {"write": 1}, "garbage_replies": {}}},
        {"chip": "232H"}, {"chip": "2232D"}, {"chip": "full-speed"}, {"chip": "high-speed"}]})");
    ASSERT_EQ(b.modules.size(), 6u);
    const Faults& f = b.modules[0].faults;
    EXPECT_EQ(b.modules[0].chip, Chip::FourChannel);
    // The field keeps what the bench gave, with -1 for no "channel" key, while ChannelOf works out
    // the channel in effect. Channels count from A = 0, so the 2 below is channel C, the letter
    // this description ends in; "B" in the next module is stored as 1.
    EXPECT_EQ(b.modules[0].channel, -1);
    EXPECT_EQ(ChannelOf(b.modules[0]), 2);
    EXPECT_EQ(f.lose_bytes.write, 3);
    EXPECT_EQ(f.lose_bytes.at, Faults::Where::End);
    EXPECT_EQ(f.lose_bytes.count, 7u);
    EXPECT_EQ(f.garbage_replies.after, 10);
    // The values 1, 2 and 255 stay in the order given; 255 is the largest a byte takes, and 256 is
    // refused among the rejected cases.
    EXPECT_EQ(f.garbage_replies.bytes, (std::vector<std::uint8_t>{1, 2, 255}));
    EXPECT_EQ(f.nstatus_delay_us, 230u);
    // Defaults: the start of the write, one byte; after no honest byte, 0xFF 0xFA.
    const Faults& g = b.modules[1].faults;
    // Several spellings share one kind of chip: "2232H" and "high-speed" are both HighSpeed,
    // "2232D" and "full-speed" both FullSpeed. "4232H" and "232H" each have a kind of their own.
    EXPECT_EQ(b.modules[1].chip, Chip::HighSpeed);
    EXPECT_EQ(b.modules[1].channel, 1);
    EXPECT_EQ(g.lose_bytes.write, 1);
    EXPECT_EQ(g.lose_bytes.at, Faults::Where::Start);
    EXPECT_EQ(g.lose_bytes.count, 1u);
    EXPECT_EQ(g.garbage_replies.after, 0);
    EXPECT_EQ(g.garbage_replies.bytes, (std::vector<std::uint8_t>{0xFF, 0xFA}));
    // Absence is kept apart from zero: the key accepts 0 as a real delay, so a plain 0 could not
    // say that nothing was given.
    EXPECT_FALSE(g.nstatus_delay_us);  // not given: the FPGA's own
    EXPECT_EQ(b.modules[2].chip, Chip::OneChannel);
    EXPECT_EQ(b.modules[3].chip, Chip::FullSpeed);
    EXPECT_EQ(b.modules[4].chip, Chip::FullSpeed);
    EXPECT_EQ(b.modules[5].chip, Chip::HighSpeed);
    // None of them by default.
    const BenchConfig defaults = Parsed(R"({"modules": [{}]})");
    ASSERT_EQ(defaults.modules.size(), 1u);
    const Faults none = defaults.modules[0].faults;
    // -1 means that the fault is off. Zero could not serve for garbage_replies, where an empty
    // object switches the fault on with after = 0, as the module above shows. For lose_bytes the
    // count of writes starts at 1.
    EXPECT_EQ(none.lose_bytes.write, -1);
    EXPECT_EQ(none.garbage_replies.after, -1);
}

TEST(SimBenchJson, ReadsTheClockADesignInitialisesFrom) {
    const BenchConfig b = Parsed(R"({"modules": [
        {"fpga": "5CEA4", "init_clock": "dclk"}, {"fpga": "5CEA4", "init_clock": "internal"},
        {"fpga": "5CEA4"}]})");
    ASSERT_EQ(b.modules.size(), 3u);
    // One part under three settings: "dclk", "internal" and no key at all. The third must come out
    // like the second, which makes the internal clock the default.
    EXPECT_EQ(b.modules[0].init_clock, InitClock::Dclk);
    EXPECT_EQ(b.modules[1].init_clock, InitClock::Internal);
    EXPECT_EQ(b.modules[2].init_clock, InitClock::Internal);
    SimulatedDriver sim(b);
    ASSERT_TRUE(sim.BenchProblem()) << sim.BenchProblem().failure().text;
    Bench& bench = sim.bench();
    // The setting has to reach the FPGA's timing: with "dclk" this part needs 8576 clocks to
    // initialise, with the internal clock it asks for none. The parser refuses "dclk" beside
    // "config_bits", because the count comes from the part's family.
    EXPECT_EQ(bench.module(0).fpga().timing().init_clocks, 8576u);
    EXPECT_EQ(bench.module(1).fpga().timing().init_clocks, 0u);
}

TEST(SimBenchJson, DefaultsMatchTheDefaultBench) {
    const BenchConfig b = Parsed(R"({"modules": [{}]})");
    const BenchConfig d = DefaultBench();
    ASSERT_EQ(b.modules.size(), 1u);
    EXPECT_EQ(b.pace, Pace::Model);
    EXPECT_EQ(b.modules[0].description, "Quorvane Sim A");
    EXPECT_EQ(d.modules[0].description, "Quorvane Sim A");
    EXPECT_EQ(d.modules[0].fpga, "EP4CE6");
    EXPECT_EQ(d.modules[0].chip, Chip::FullSpeed);
    EXPECT_FALSE(b.modules[0].configured);
    EXPECT_FALSE(d.modules[0].configured);
    // An empty list is a valid bench with no modules. Leaving "modules" out is an error, which the
    // "{}" case among the refusals covers.
    const Expected<BenchConfig> none = ParseBench(R"({"modules": []})");
    ASSERT_TRUE(none) << none.failure().text;
    EXPECT_TRUE(none->modules.empty());
}

// "board" names a built-in board or describes one inline, as a board file's
// JSON does; without it a module has the documented wiring.
TEST(SimBenchJson, ReadsTheBoardOfEachModule) {
    const BenchConfig b = Parsed(R"({"modules": [
        {"board": "high-status"},
        {"board": {"nconfig": "~ACBUS2", "nstatus": "ADBUS3", "conf_done": "ADBUS4",
                   "user_reset": null, "outputs": {"ADBUS6": "high"}}},
        {}]})");
    ASSERT_EQ(b.modules.size(), 3u);
    EXPECT_EQ(b.modules[0].board.name, "high-status");
    // SameWiring compares the pins, so the name alone, checked above, is not taken as proof that
    // the built-in wiring was loaded with it.
    EXPECT_TRUE(b.modules[0].board.SameWiring(*LoadBoard("high-status")));
    const Board& inline_board = b.modules[1].board;
    // "~ACBUS2" has three parts: the inversion, the ACBUS byte and pin number 2. The two trues
    // stand for the first two parts, the 2 for the last.
    EXPECT_EQ(inline_board.nConfig, (BoardPin{true, 2, true}));
    // An explicit null says that the board has no reset pin, and the optional is then empty.
    EXPECT_FALSE(inline_board.userReset.has_value());
    // ADBUS6 driven high is bit 6 of its byte, 1 << 6 = 0x40. No ACBUS pin is listed under
    // "outputs", so the other byte stays 0.
    EXPECT_EQ(inline_board.otherOutputs, (PinBytes{0x40, 0}));
    EXPECT_TRUE(b.modules[2].board.SameWiring(DefaultBoard()));
}

// The text is a std::string and not a char pointer because one case holds NUL bytes inside it and
// others are built at run time, some of them over 10 MB long.
struct BadBench {
    std::string json;
    std::string message;  // part of the error's text
};

// Every message is short, whatever the size of the text: a few lines at most.
constexpr std::size_t kLongestMessage = 400;

// Keeps the huge inputs out of the test log. A text of 200 bytes is shown whole; one of 201 shows
// its first 200 bytes, then "... (201 bytes)".
std::string Shortened(const std::string& text) {
    return text.size() <= 200
               ? text
               : text.substr(0, 200) + "... (" + std::to_string(text.size()) + " bytes)";
}

// GoogleTest finds this overload through the argument's namespace when it prints a test's
// parameter, so it has to stay in the same namespace as BadBench.
void PrintTo(const BadBench& b, std::ostream* os) {
    *os << Shortened(b.json);
}

// Several instantiations below feed this one suite, each under its own prefix. Their cases have no
// names, so GoogleTest numbers them from 0 within each prefix, and a case inserted in the middle
// shifts the numbers of those after it.
class SimBenchRejects : public ::testing::TestWithParam<BadBench> {};

TEST_P(SimBenchRejects, WithAClearMessage) {
    const Expected<BenchConfig> b = ParseBench(GetParam().json);
    // An ASSERT, since the lines below read the failure, which an accepted text does not have.
    ASSERT_FALSE(b) << "accepted: " << Shortened(GetParam().json);
    EXPECT_EQ(b.failure().kind, FailureKind::Input);
    const std::string& what = b.failure().text;
    // Only a part of the message is looked for, so a case can leave out a prefix or the end of the
    // text. What it does spell out, often the place such as modules[0].chip, must match to the
    // letter.
    EXPECT_NE(what.find(GetParam().message), std::string::npos) << "message: " << Shortened(what);
    // Applied to every refusal, not just the huge ones: a message that repeated a 10 MB value in
    // full would still contain the expected part and pass the check above.
    EXPECT_LE(what.size(), kLongestMessage) << Shortened(what);
}

// `depth` arrays one inside the other, as the value of "modules".
std::string NestedArrays(std::size_t depth) {
    // The bench object counts as a level too, so depth arrays make depth + 1 levels.
    // NestedArrays(2) gives {"modules": [[]]}, which is three.
    return "{\"modules\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// `depth` objects one inside the other ({"a": {"a": ...}}), beside "modules".
std::string NestedObjects(std::size_t depth) {
    // A valid empty "modules" comes first, so whatever is refused has to do with "x".
    // NestedObjects(2) gives {"modules": [], "x": {"a": {"a": 1}}}: three levels, as the number
    // inside adds none.
    std::string s = "{\"modules\": [], \"x\": ";
    for (std::size_t i = 0; i < depth; ++i) s += "{\"a\": ";
    s += "1";
    // Closes the inner objects only; the bench object gets its own brace in the return.
    s += std::string(depth, '}');
    return s + "}";
}

const std::string kHuge(10 * 1024 * 1024, 'x');  // a 10 MB string
// How a message shows such a string: the opening quote, the first kMaxQuotedChars characters, then
// the dots and the closing quote.
const std::string kHugeQuoted = "\"" + std::string(kMaxQuotedChars, 'x') + "...\"";

// The argument goes between the brackets as it is, so it may hold several modules separated by
// commas: "{}, {...}" puts the module under test at modules[1], which shows that the messages
// count places correctly.
std::string Modules(const std::string& module) {
    return "{\"modules\": [" + module + "]}";
}

// A whole-number key takes any JSON way of writing an integer in its range:
// with a fraction of zeros, with an exponent, read from the digits exactly.
struct WholeNumberText {
    const char* text;
    std::uint64_t config_bits;
};

void PrintTo(const WholeNumberText& w, std::ostream* os) {
    *os << w.text;
}

class SimBenchWholeNumbers : public ::testing::TestWithParam<WholeNumberText> {};

// The number stays text until the parser sees it. Written as a C++ literal, it would already have
// been rounded or brought to one form before the test began.
TEST_P(SimBenchWholeNumbers, AreReadAsTheIntegerTheyWrite) {
    const std::string text = GetParam().text;
    const BenchConfig b = Parsed(Modules(R"({"config_bits": )" + text + "}"));
    // at(0) throws when the text was refused and Parsed gave back an empty bench, so the test
    // stops there instead of reading a module that does not exist.
    EXPECT_EQ(b.modules.at(0).config_bits, GetParam().config_bits) << text;
}

// The exponent moves the point either way: 327680E-1 and 0.00032768e+8 are both 32768.
// 9007199254740993 is 2^53 + 1, which a double would round to ...992. The last two cases write
// 2^63 - 1, the largest value the key takes; in 922337203685477580.70e1 the exponent carries the 7
// over the point and leaves a fraction of zero.
INSTANTIATE_TEST_SUITE_P(
    Syntax, SimBenchWholeNumbers,
    ::testing::Values(WholeNumberText{"32768", 32768}, WholeNumberText{"3.2768e4", 32768},
                      WholeNumberText{"32768.000", 32768}, WholeNumberText{"327680E-1", 32768},
                      WholeNumberText{"0.00032768e+8", 32768},
                      WholeNumberText{"1e18", 1000000000000000000u}, WholeNumberText{"1E0", 1},
                      WholeNumberText{"10e-1", 1},
                      // Beyond a double's 53 bits: the digits, not the nearest double.
                      WholeNumberText{"9007199254740993.0", 9007199254740993u},
                      WholeNumberText{"9.223372036854775807e18", 9223372036854775807u},
                      WholeNumberText{"922337203685477580.70e1", 9223372036854775807u}));

// The same rule holds for every whole-number key, whatever its range.
TEST(SimBenchJson, EveryWholeNumberKeyTakesTheSameSyntax) {
    // Each value sits under a key with its own range, several of them at its edge: 4.294967295e9
    // is 2^32 - 1, 2.55e2 the largest byte and 1e7 the longest nstatus_delay_us. -0.0 and 0e5 are
    // plain zeros and pass where the range starts at 0.
    const BenchConfig b = Parsed(Modules(R"({"faults": {
        "reply_latency_us": 4.294967295e9, "split_replies": 2.0, "unplug_after_bytes": -0.0,
        "lose_bytes": {"write": 1e2, "count": 7e0},
        "garbage_replies": {"after": 0e5, "bytes": [2.55e2, 0.0, 1.6E1]},
        "nstatus_delay_us": 1e7}})"));
    const Faults& f = b.modules.at(0).faults;
    EXPECT_EQ(f.reply_latency_us, 4294967295u);
    EXPECT_EQ(f.split_replies, 2u);
    EXPECT_EQ(f.unplug_after_bytes, 0);
    EXPECT_EQ(f.lose_bytes.write, 100);
    EXPECT_EQ(f.lose_bytes.count, 7u);
    EXPECT_EQ(f.garbage_replies.after, 0);
    EXPECT_EQ(f.garbage_replies.bytes, (std::vector<std::uint8_t>{255, 0, 16}));
    EXPECT_EQ(f.nstatus_delay_us, 10000000u);
}

// A number beyond a double is quoted as written; one outside its key's range is shown by value. Up
// to 2^64 - 1 that is in digits, as for 1e19, and above it as a double, as for 1e20 and 2^64.
// 1.0000000000000000001 would round to 1 and 1e-400 to 0, so their message speaks of the fraction
// instead of showing an acceptable-looking number. The explicit length 80 keeps the bytes after
// the NULs in the text; its overflow is reported before the syntax errors that follow it.
INSTANTIATE_TEST_SUITE_P(
    Numbers, SimBenchRejects,
    ::testing::Values(
        BadBench{Modules(R"({"config_bits": 1e999})"),
                 "modules[0].config_bits: the number 1e999 is beyond the range of a double"},
        // What fuzz_bench found first in the parser before it read through
        // the SAX interface: the overflow escaped as a foreign exception.
        BadBench{std::string("{\n  \"modules\": [\n    "
                             "6666666666E600.0667921*4017356322S10I0\"Mse\x01\0\0eriaMP2CE22\"}\n",
                             80),
                 "modules[0]: the number 6666666666E600 is beyond the range of a double"},
        BadBench{Modules(R"({"faults": {"unplug_after_bytes": -1e999}})"),
                 "modules[0].faults.unplug_after_bytes: the number -1e999 is beyond the range"},
        BadBench{
            Modules(R"({"config_bits": 1)" + std::string(100000, '0') + "}"),
            "config_bits: the number 1" + std::string(kMaxQuotedChars - 1, '0') + "... is beyond"},
        BadBench{Modules(R"({"faults": {"reply_latency_us": 4294967296}})"),
                 "reply_latency_us: expected a whole number from 0 to 4294967295, got 4294967296"},
        BadBench{Modules(R"({"config_bits": 9223372036854775808})"),
                 "config_bits: expected a whole number from 1 to 9223372036854775807, got "
                 "9223372036854775808"},
        BadBench{Modules(R"({"config_bits": 18446744073709551616})"),
                 "config_bits: expected a whole number from 1 to 9223372036854775807, got "
                 "1.8446744073709552e+19"},
        BadBench{Modules(R"({"faults": {"split_replies": -3}})"),
                 "split_replies: expected a whole number from 1 to 4294967295, got -3"},
        BadBench{Modules(R"({"config_bits": 2.5})"),
                 "config_bits: expected a whole number from 1 to 9223372036854775807, got 2.5"},
        BadBench{
            Modules(R"({"config_bits": [1, 2]})"),
            "config_bits: expected a whole number from 1 to 9223372036854775807, got an array"},
        // Whole numbers written otherwise: refused for their range, with it;
        // what is not whole, however close, is refused as such.
        BadBench{Modules(R"({"config_bits": 1e19})"),
                 "config_bits: expected a whole number from 1 to 9223372036854775807, got "
                 "10000000000000000000"},
        BadBench{Modules(R"({"config_bits": 1e20})"),
                 "config_bits: expected a whole number from 1 to 9223372036854775807, got 1e+20"},
        BadBench{Modules(R"({"config_bits": 9.223372036854775808e18})"),
                 "config_bits: expected a whole number from 1 to 9223372036854775807, got "
                 "9223372036854775808"},
        BadBench{Modules(R"({"config_bits": 0.0e7})"),
                 "config_bits: expected a whole number from 1 to 9223372036854775807, got 0"},
        BadBench{Modules(R"({"config_bits": -3.2768e4})"),
                 "config_bits: expected a whole number from 1 to 9223372036854775807, got -32768"},
        BadBench{Modules(R"({"config_bits": 1.0000000000000000001})"),
                 "config_bits: expected a whole number from 1 to 9223372036854775807, got a number "
                 "with a fraction too small to show"},
        BadBench{Modules(R"({"config_bits": 1e-400})"),
                 "config_bits: expected a whole number from 1 to 9223372036854775807, got a number "
                 "with a fraction too small to show"},
        BadBench{Modules(R"({"config_bits": 3.27685e4})"),
                 "config_bits: expected a whole number from 1 to 9223372036854775807, got 32768.5"},
        BadBench{Modules(R"({"faults": {"garbage_replies": {"bytes": [2.56e2]}}})"),
                 "garbage_replies.bytes[0]: expected a whole number from 0 to 255, got 256"},
        BadBench{
            Modules(R"({"faults": {"reply_latency_us": 4.294967296e9}})"),
            "reply_latency_us: expected a whole number from 0 to 4294967295, got 4294967296"}));

// The driver hands descriptions and serial numbers out NUL-terminated: a NUL
// inside one would list it cut short, under a name that then opens nothing.
INSTANTIATE_TEST_SUITE_P(
    NulInText, SimBenchRejects,
    ::testing::Values(BadBench{Modules(R"({"description": "A\u0000B"})"),
                               "modules[0].description: contains a NUL character (\\u0000), which "
                               "the driver's text cannot carry"},
                      BadBench{Modules(R"({}, {"description": "\u0000"})"),
                               "modules[1].description: contains a NUL character"},
                      BadBench{Modules(R"({"serial": "QV1\u0000"})"),
                               "modules[0].serial: contains a NUL character"},
                      BadBench{Modules(R"({"description": "B", "serial": "\u0000QV1"})"),
                               "modules[0].serial: contains a NUL character"}));

// NestedArrays(63) makes exactly 64 levels, so it passes the depth check and fails later, on the
// type of modules[0]. The text that starts with "[" is never closed, yet the nesting is what gets
// reported: the limit acts while the text is being read, before its end is reached. That case also
// shows a place that starts at an array, [0].modules.
INSTANTIATE_TEST_SUITE_P(
    Nesting, SimBenchRejects,
    ::testing::Values(BadBench{NestedArrays(100000), "nested deeper than 64 levels"},
                      // The place is cut short too, at a step: "x", 39 times ".a", then "...".
                      BadBench{NestedObjects(100000),
                               [] {
                                   // One character for "x" and two for each ".a" make 1 + 2 * 39 =
                                   // 79; one more step would make 81.
                                   std::string where = "x";
                                   for (int i = 0; i < 39; ++i) where += ".a";
                                   return where + "...: nested deeper than 64 levels";
                               }()},
                      BadBench{NestedArrays(64), "nested deeper than 64 levels"},  // 65 levels
                      BadBench{NestedArrays(63), "modules[0]: expected an object, got array"},
                      BadBench{"[" + NestedArrays(200), "[0].modules[0][0]"},
                      BadBench{Modules(R"({"faults": )" + std::string(70, '[') +
                                       std::string(70, ']') + "}"),
                               "modules[0].faults[0][0]"}));

// A repeated key is refused at any depth, whether or not its values differ, because keeping one of
// them would silently drop the other. It is reported even below "x", a key the bench does not
// know: the message names "b" at x.a[1] and not the unknown "x".
INSTANTIATE_TEST_SUITE_P(
    DuplicateKeys, SimBenchRejects,
    ::testing::Values(BadBench{R"({"modules": [], "modules": [{}]})",
                               "bench: the key \"modules\" appears more than once"},
                      BadBench{Modules(R"({"faults": {"no_answer": true, "no_answer": false}})"),
                               "modules[0].faults: the key \"no_answer\" appears more than once"},
                      BadBench{
                          Modules(R"({}, {"description": "A", "serial": "S", "description": "B"})"),
                          "modules[1]: the key \"description\" appears more than once"},
                      BadBench{R"({"modules": [], "x": {"a": [0, {"b": 1, "b": 2}]}})",
                               "x.a[1]: the key \"b\" appears more than once"},
                      BadBench{"{\"modules\": [], \"" + kHuge + "\": 1, \"" + kHuge + "\": 2}",
                               "bench: the key " + kHugeQuoted + " appears more than once"}));

// The columns can be worked out. The text {"modules": [" is 14 characters, and 10485760 x follow,
// so the missing quote is noticed at column 10485775. In the next case 13 characters and 1000
// spaces come before the @, which puts it at column 1014. The "last read" part is cut short as
// well, its opening quote counting as one of the kMaxQuotedChars characters.
INSTANTIATE_TEST_SUITE_P(
    HugeValues, SimBenchRejects,
    ::testing::Values(
        BadBench{Modules("{\"description\": \"" + kHuge + "\"}"),
                 "modules[0].description: longer than 63 characters: " + kHugeQuoted},
        BadBench{Modules("{\"chip\": \"" + kHuge + "\"}"),
                 "modules[0].chip: expected \"full-speed\", \"high-speed\", \"2232D\", \"2232H\", "
                 "\"4232H\" or \"232H\", got " +
                     kHugeQuoted},
        BadBench{Modules("{\"fpga\": \"" + kHuge + "\"}"),
                 "modules[0].fpga: unknown FPGA " + kHugeQuoted},
        BadBench{Modules("{\"config_bits\": \"" + kHuge + "\"}"),
                 "config_bits: expected a whole number from 1 to 9223372036854775807, got " +
                     kHugeQuoted},
        BadBench{Modules("{\"" + kHuge + "\": 1}"), "modules[0]: unknown key " + kHugeQuoted},
        BadBench{"{\"modules\": [], \"pace\": \"" + kHuge + "\"}",
                 "pace: expected \"model\" or \"real\", got " + kHugeQuoted},
        // Cut between characters, never inside one: 39 x, then a 2-byte character.
        BadBench{Modules("{\"chip\": \"" + std::string(39, 'x') + "\u00e9" + kHuge + "\"}"),
                 "got \"" + std::string(39, 'x') + "...\""},
        BadBench{"{\"modules\": [\"" + kHuge,
                 "not valid JSON: parse error at line 1, column 10485775: syntax error while "
                 "parsing value - invalid string: missing closing quote; last read: '\"" +
                     std::string(kMaxQuotedChars - 1, 'x') + "...'"},
        BadBench{"{\"modules\": [" + std::string(1000, ' ') + "@]}",
                 "not valid JSON: parse error at line 1, column 1014: syntax error while parsing "
                 "value - invalid literal; last read: '"},
        BadBench{"{\"modules\": [\"\xff\"]}", "not valid JSON"},
        BadBench{"{\"modules\": []} trailing", "not valid JSON"}));

// An unknown name is answered with the built-in ones. The expected text stops after no-reset
// without the closing bracket, so boards listed after it do not break the case. An inline board
// goes through the wiring rules too: one pin cannot serve two signals, and naming "dclk" is
// refused even with a pin nothing else uses.
INSTANTIATE_TEST_SUITE_P(
    Boards, SimBenchRejects,
    ::testing::Values(BadBench{Modules(R"({"board": "rack-7"})"),
                               "modules[0].board: unknown board \"rack-7\" (the built-in boards "
                               "are default, high-status, inverted-nconfig, no-reset"},
                      BadBench{Modules(R"({"board": {"nconfig": "ADBUS2", "nstatus": "ADBUS2",
                                                     "conf_done": "ADBUS4"}})"),
                               "modules[0].board: ADBUS2 is used twice"},
                      BadBench{Modules(R"({"board": {"nconfig": "ADBUS2", "nstatus": "ADBUS3",
                                                     "conf_done": "ADBUS4", "dclk": "ADBUS5"}})"),
                               "DCLK cannot be moved"},
                      BadBench{Modules(R"({"board": 7})"),
                               "modules[0].board: expected an object"}));

INSTANTIATE_TEST_SUITE_P(TooMany, SimBenchRejects,
                         ::testing::Values(BadBench{[] {
                                                        std::string s = "{\"modules\": [{}";
                                                        // Starts from one module and runs up to and
                                                        // including the limit, so the list is one too long:
                                                        // 1 + 256 = 257.
                                                        for (std::size_t i = 1;
                                                             i <= kMaxBenchModules; ++i)
                                                            s += ", {}";
                                                        return s + "]}";
                                                    }(),
                                                    "modules: more than 256 modules (257)"}));

TEST(SimBenchJson, NestingUpToTheLimitIsRead) {
    // 64 levels: the bench object and 63 inside it; "x" is read, then refused.
    const Expected<BenchConfig> deepest = ParseBench(NestedObjects(63));
    // Refusal is expected in both halves, and the message tells them apart: an unknown key means
    // that the whole depth was read, a nesting error that it was not.
    ASSERT_FALSE(deepest);
    EXPECT_NE(deepest.failure().text.find("bench: unknown key \"x\""), std::string::npos)
        << deepest.failure().text;
    // One object more makes 65 levels, the smallest depth that is refused.
    const Expected<BenchConfig> deeper = ParseBench(NestedObjects(64));
    ASSERT_FALSE(deeper);
    EXPECT_NE(deeper.failure().text.find("nested deeper than 64 levels"), std::string::npos)
        << deeper.failure().text;
    // The most modules a bench lists.
    std::string s = "{\"modules\": [{}";
    // Stops before the limit, unlike the loop of the TooMany case: the first module plus 255 more
    // make 256. Parsed fails the test if this bench is refused.
    for (std::size_t i = 1; i < kMaxBenchModules; ++i)
        s += ", {\"description\": \"M" + std::to_string(i) + "\"}";
    EXPECT_EQ(Parsed(s + "]}").modules.size(), kMaxBenchModules);
}

// One step wrong at a time, from texts that are not JSON through wrong types to values out of
// range. Types are strict: 1 and "yes" are not booleans, and "8" is not a number. "fpga" and
// "config_bits" exclude each other even when both are valid alone. The last description has 64
// characters, one more than allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimBenchRejects,
    ::testing::Values(
        BadBench{"", "not valid JSON"}, BadBench{"{\"modules\": [", "not valid JSON"},
        BadBench{"[]", "bench: expected an object"}, BadBench{"{}", "\"modules\" is missing"},
        BadBench{R"({"modules": {}})", "modules: expected an array"},
        BadBench{R"({"modules": [], "speed": 1})", "unknown key \"speed\""},
        BadBench{R"({"modules": [], "pace": "fast"})", "pace: expected \"model\" or \"real\""},
        BadBench{R"({"modules": [7]})", "modules[0]: expected an object"},
        BadBench{R"({"modules": [{"colour": "red"}]})", "modules[0]: unknown key \"colour\""},
        BadBench{R"({"modules": [{"description": 5}]})",
                 "modules[0].description: expected a string"},
        BadBench{R"({"modules": [{}, {"chip": "medium"}]})",
                 "modules[1].chip: expected \"full-speed\""},
        BadBench{R"({"modules": [{"fpga": "EP2C5"}]})", "unknown FPGA \"EP2C5\""},
        BadBench{R"({"modules": [{"fpga": "EP4CE6", "config_bits": 8}]})", "not both"},
        BadBench{R"({"modules": [{"config_bits": 0}]})", "config_bits: expected a whole number"},
        BadBench{R"({"modules": [{"config_bits": -8}]})", "config_bits: expected a whole number"},
        BadBench{R"({"modules": [{"config_bits": 1.5}]})", "config_bits: expected a whole number"},
        BadBench{R"({"modules": [{"config_bits": "8"}]})", "config_bits: expected a whole number"},
        BadBench{R"({"modules": [{"configured": "yes"}]})",
                 "modules[0].configured: expected true or false"},
        BadBench{R"({"modules": [{"configured": 1}]})",
                 "modules[0].configured: expected true or false"},
        BadBench{R"({"modules": [{"faults": []}]})", "modules[0].faults: expected an object"},
        BadBench{R"({"modules": [{"faults": {"unplug": 3}}]})", "unknown key \"unplug\""},
        BadBench{R"({"modules": [{"faults": {"no_answer": 1}}]})",
                 "no_answer: expected true or false"},
        BadBench{R"({"modules": [{"faults": {"split_replies": 0}}]})",
                 "split_replies: expected a whole number from 1"},
        BadBench{R"({"modules": [{"faults": {"conf_done_stuck": "sideways"}}]})",
                 "expected \"low\" or \"high\""},
        BadBench{R"({"modules": [{"faults": {"write_fails_with_status": 0}}]})",
                 "write_fails_with_status"},
        BadBench{R"({"modules": [{"faults": {"unplug_after_bytes": -1}}]})",
                 "unplug_after_bytes: expected a whole number"},
        BadBench{
            R"({"modules": [{"description": "0123456789012345678901234567890123456789012345678901234567890123"}]})",
            "longer than 63"}));

// Channel letters are upper case only, and which of them exist depends on the chip. A module that
// names no chip is treated as a 2232D, so {"channel": "D"} fails with that chip's list, while the
// 4232H before it may use D. "lose_bytes" has no default for "write", whereas "garbage_replies"
// can be left empty; an explicit empty "bytes" is still refused. 10000001 is one above the longest
// delay.
INSTANTIATE_TEST_SUITE_P(
    ChipsAndStreamFaults, SimBenchRejects,
    ::testing::Values(
        BadBench{Modules(R"({"chip": "2232"})"), "modules[0].chip: expected \"full-speed\""},
        BadBench{Modules(R"({"channel": "E"})"),
                 "modules[0].channel: expected \"A\", \"B\", \"C\" or \"D\", got \"E\""},
        BadBench{Modules(R"({"channel": "a"})"), "modules[0].channel: expected \"A\""},
        BadBench{Modules(R"({"channel": 1})"), "modules[0].channel: expected a string"},
        BadBench{Modules(R"({}, {"chip": "2232D", "channel": "C"})"),
                 "modules[1].channel: the 2232D has no channel C (its channels: A and B)"},
        BadBench{Modules(R"({"chip": "232H", "channel": "B"})"),
                 "modules[0].channel: the 232H has no channel B (its channels: A)"},
        BadBench{Modules(R"({"chip": "4232H", "channel": "D", "faults": {}}, {"channel": "D"})"),
                 "modules[1].channel: the 2232D has no channel D (its channels: A and B)"},
        BadBench{Modules(R"({"faults": {"lose_bytes": 3}})"),
                 "modules[0].faults.lose_bytes: expected an object"},
        BadBench{Modules(R"({"faults": {"lose_bytes": {"at": "end"}}})"),
                 "modules[0].faults.lose_bytes: the key \"write\" is missing"},
        BadBench{Modules(R"({"faults": {"lose_bytes": {"write": 0}}})"),
                 "modules[0].faults.lose_bytes.write: expected a whole number from 1"},
        BadBench{Modules(R"({"faults": {"lose_bytes": {"write": 1, "at": "top"}}})"),
                 "modules[0].faults.lose_bytes.at: expected \"start\", \"middle\" or \"end\", got "
                 "\"top\""},
        BadBench{Modules(R"({"faults": {"lose_bytes": {"write": 1, "count": 0}}})"),
                 "modules[0].faults.lose_bytes.count: expected a whole number from 1"},
        BadBench{Modules(R"({"faults": {"lose_bytes": {"write": 1, "bytes": 2}}})"),
                 "modules[0].faults.lose_bytes: unknown key \"bytes\""},
        BadBench{Modules(R"({"faults": {"garbage_replies": {"after": -1}}})"),
                 "modules[0].faults.garbage_replies.after: expected a whole number from 0"},
        BadBench{Modules(R"({"faults": {"garbage_replies": {"bytes": []}}})"),
                 "modules[0].faults.garbage_replies.bytes: expected 1 to 256 bytes, got 0"},
        BadBench{Modules(R"({"faults": {"garbage_replies": {"bytes": "FF"}}})"),
                 "modules[0].faults.garbage_replies.bytes: expected an array"},
        BadBench{Modules(R"({"faults": {"garbage_replies": {"bytes": [1, 256]}}})"),
                 "modules[0].faults.garbage_replies.bytes[1]: expected a whole number from 0 to "
                 "255, got 256"},
        BadBench{Modules(R"({"init_clock": "clkusr"})"),
                 "modules[0].init_clock: expected \"internal\" or \"dclk\", got \"clkusr\""},
        BadBench{Modules(R"({"config_bits": 800, "init_clock": "dclk"})"),
                 "modules[0].init_clock: \"dclk\" needs \"fpga\" (its family gives the count of "
                 "clocks), not \"config_bits\""},
        BadBench{
            Modules(R"({"faults": {"nstatus_delay_us": 10000001}})"),
            "modules[0].faults.nstatus_delay_us: expected a whole number from 0 to 10000000"}));

class SimBenchFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's name is part of the directory's, so the tests of this suite do not meet each
        // other's files within a run.
        dir_ =
            std::filesystem::temp_directory_path() /
            ("qv-sim-bench-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Does not fail when the directory is already there, for instance after a run that was
        // stopped before TearDown.
        std::filesystem::create_directories(dir_);
    }
    // Removes the directory with whatever the test put in it, so tests need no clean-up of their
    // own, not even for the FIFO.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const auto path = (dir_ / name).string();
        // Binary mode keeps Windows from turning line ends into two bytes, so the file holds
        // exactly the given text. The stream is a temporary: it is flushed and closed at the end
        // of this statement, before the caller gets the path and loads the file.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(SimBenchFile, ErrorsNameTheFileAndTheProblem) {
    // Only the path is made; the file is left out on purpose.
    const std::string missing = (dir_ / "absent.json").string();
    const std::string missing_error = LoadedOrWhy(missing);
    EXPECT_NE(missing_error.find(missing), std::string::npos) << missing_error;
    EXPECT_NE(missing_error.find("cannot be opened"), std::string::npos) << missing_error;
    const std::string bad = write("bad.json", R"({"modules": [{"chip": "medium"}]})");
    const std::string bad_error = LoadedOrWhy(bad);
    // Two parts are needed to find a mistake: which file, and the place inside it. The message
    // must carry both.
    EXPECT_NE(bad_error.find(bad), std::string::npos) << bad_error;
    EXPECT_NE(bad_error.find("modules[0].chip"), std::string::npos) << bad_error;
    const std::string good = write("good.json", R"({"modules": [{"description": "X"}]})");
    const Expected<BenchConfig> loaded = LoadBenchFile(good);
    ASSERT_TRUE(loaded) << loaded.failure().text;
    EXPECT_EQ(loaded->modules.at(0).description, "X");
}

// Loads in another thread, so a load that blocks fails the test instead of
// holding it; `release` then unblocks it.
std::string LoadError(
    const std::string& path, const std::function<void()>& release = [] {}) {
    // std::launch::async is required: a deferred task would not start until get(), and wait_for
    // would then never report it ready. The path is captured by value, so the thread has its own
    // copy.
    auto load = std::async(std::launch::async, [path] { return LoadedOrWhy(path); });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Must come before get(), which waits for the thread however long it takes. Leaving the
        // function early would not help either, since the destructor of a future from std::async
        // waits as well.
        release();
        ADD_FAILURE() << "loading " << path << " blocked";
    }
    // Reached in both cases, so after a release the caller still gets the text of the load to
    // compare.
    return load.get();
}

#if !defined(_WIN32)
TEST_F(SimBenchFile, WhatIsNotARegularFileIsRefusedWithoutReadingIt) {
    const std::string fifo = (dir_ / "bench.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading waits until someone opens it for writing. If the loader does
    // that, this opens the write end to wake it, and closing it at once gives the reader an end of
    // file.
    const std::string fifo_error = LoadError(fifo, [&] {
        // With O_NONBLOCK the open fails at once when there is no reader, so the release cannot
        // block in turn. The negative descriptor is then simply not closed.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    });
    EXPECT_EQ(fifo_error, "bench file '" + fifo + "': is a FIFO, not a regular file");
    // A directory can be opened on many systems and fails only when read; the message shows that
    // its type was looked at instead.
    EXPECT_EQ(LoadError(dir_.string()),
              "bench file '" + dir_.string() + "': is a directory, not a regular file");
    // Reading this device never reaches an end, so a loader that read until the end of the file
    // would not come back.
    EXPECT_EQ(LoadError("/dev/zero"),
              "bench file '/dev/zero': is a character device, not a regular file");
}
#endif

#if defined(__linux__)
// Files of the kernel's pseudo file systems show a size that says nothing of
// what they hold (pagemap's reads give megabytes): refused by the platform's
// file check before a byte is read.
TEST_F(SimBenchFile, AFileOfThePseudoFileSystemsIsRefusedWithoutReadingIt) {
    // Each path is paired with the name of its file system as the message gives it.
    const std::pair<std::string, std::string> files[] = {
        {"/proc/self/pagemap", "procfs"},
        {"/proc/self/status", "procfs"},
        {"/sys/kernel/mm/transparent_hugepage/enabled", "sysfs"},
    };
    for (const auto& [path, kind] : files) {
        std::error_code ec;
        // The overload with an error code reports a missing path as false instead of throwing, so
        // a kernel or container without one of these files skips it and still checks the others.
        if (!std::filesystem::is_regular_file(path, ec))
            continue;  // not on this system
        EXPECT_EQ(LoadError(path), "bench file '" + path +
                                       "': is not a regular file of known size (a file of the "
                                       "kernel's " +
                                       kind + ")");
    }
}
#endif

TEST_F(SimBenchFile, AFileLargerThanTheBoundIsRefusedBeforeReading) {
    // Created empty and then stretched, so the test does not have to write 64 MiB.
    const std::string big = write("big.json", "");
    std::filesystem::resize_file(big, kMaxBenchFileBytes + 1);  // sparse where it can be
    // The stretched file holds nothing but zero bytes, which are not JSON. Getting the size
    // message instead of a parse error shows that the size was judged first.
    EXPECT_EQ(LoadError(big), "bench file '" + big + "': is larger than 64 MiB");
    // A long but valid bench is fine.
    const std::string spaced = write("spaced.json", Modules("{}") + std::string(1 << 20, ' '));
    EXPECT_EQ(LoadError(spaced), "accepted");
}

TEST_F(SimBenchFile, ProblemsInsideTheFileAreNamedWithTheFile) {
    const std::string deep = write("deep.json", NestedArrays(100000));
    const std::string error = LoadError(deep);
    // rfind with position 0 can match only at the very start, so this asks whether the message
    // begins with the file's name followed by the place.
    EXPECT_EQ(error.rfind("bench file '" + deep + "': modules[0][0][0]", 0), 0u) << error;
    EXPECT_NE(error.find("...: nested deeper than 64 levels"), std::string::npos) << error;
    // The path is allowed for separately because its length depends on the machine's temporary
    // directory; the rest keeps to the usual limit.
    EXPECT_LE(error.size(), deep.size() + kLongestMessage);
}

TEST(SimBenchExamples, EveryExampleBenchIsValid) {
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QV_BENCHES_DIR)) {
        if (entry.path().extension() != ".json")
            continue;
        // Counted so that an empty or wrong directory fails at the end, instead of passing because
        // the loop had nothing to check.
        ++seen;
        // Adds the path to any failure in this round of the loop, including those whose own text
        // does not name the file.
        SCOPED_TRACE(entry.path().string());
        const Expected<BenchConfig> loaded = LoadBenchFile(entry.path().string());
        ASSERT_TRUE(loaded) << loaded.failure().text;
        SimulatedDriver sim;
        // Parsing accepts a description; installing it builds the modules and can still refuse. An
        // example has to get through both, each on a fresh driver.
        const Expected<void> installed = sim.Install(*loaded);
        EXPECT_TRUE(installed) << installed.failure().text;
    }
    EXPECT_GE(seen, 3u);
    // The two literals are joined by the compiler, so QV_BENCHES_DIR has to be a string literal
    // and not a variable.
    const Expected<BenchConfig> two = LoadBenchFile(QV_BENCHES_DIR "/two-modules.json");
    ASSERT_TRUE(two) << two.failure().text;
    EXPECT_EQ(two->modules.size(), 2u);
}

TEST(SimBenchInstall, UnknownFpgaWithoutSizeIsRejectedAndTheOldBenchStays) {
    SimulatedDriver sim(DefaultBench());
    // Kept as a reference so that its address can be compared after the refused Install.
    Bench& before = sim.bench();
    BenchConfig cfg = DefaultBench();
    // Set directly in the configuration, since ParseBench would already refuse this name. It shows
    // that Install checks the part itself for benches put together in code.
    cfg.modules[0].fpga = "nothing";
    const Expected<void> installed = sim.Install(cfg);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.failure().kind, FailureKind::Input);
    EXPECT_EQ(installed.failure().text,
              "module 0 (\"Quorvane Sim A\"): unknown FPGA \"nothing\" and no config_bits");
    // The same address means that the old bench object was left in place, not rebuilt from the old
    // configuration.
    EXPECT_EQ(&sim.bench(), &before);
    EXPECT_TRUE(sim.BenchProblem());
    DriverDword n = 0;
    // With kListNumberOnly the count is written through the first pointer, and the second may be
    // null.
    EXPECT_EQ(sim.ListDevices(&n, nullptr, kListNumberOnly), kStatusOk);
    EXPECT_EQ(n, 1u);
}

// A driver made over such a bench has none: it says why, and its listing
// fails; a usable bench installed later ends that.
TEST(SimBenchInstall, ADriverMadeOverAnUnusableBenchHasNone) {
    BenchConfig cfg = DefaultBench();
    cfg.modules[0].fpga = "nothing";
    SimulatedDriver sim(cfg);
    // The constructor does not report the problem by itself; it is kept and can be asked for here.
    // Code that makes a driver over a bench built by hand has to ask before using it.
    const Expected<void> problem = sim.BenchProblem();
    ASSERT_FALSE(problem);
    EXPECT_EQ(problem.failure().kind, FailureKind::Input);
    EXPECT_NE(problem.failure().text.find("unknown FPGA \"nothing\""), std::string::npos)
        << problem.failure().text;
    EXPECT_EQ(sim.bench().size(), 0u);
    // Any value that is not a likely count would do. That it is still 7 below shows that a failing
    // listing leaves the caller's variable alone.
    DriverDword n = 7;
    EXPECT_EQ(sim.ListDevices(&n, nullptr, kListNumberOnly), kStatusIoError);
    EXPECT_EQ(n, 7u);
    // The same driver recovers: a successful Install replaces the empty bench and also clears the
    // stored problem, which the next line checks.
    const Expected<void> installed = sim.Install(DefaultBench());
    ASSERT_TRUE(installed) << installed.failure().text;
    EXPECT_TRUE(sim.BenchProblem());
    EXPECT_EQ(sim.ListDevices(&n, nullptr, kListNumberOnly), kStatusOk);
    EXPECT_EQ(n, 1u);
}

TEST(SimCatalogue, SizesOfTheKnownParts) {
    // Sizes are in bytes. The lookup ignores letter case, and two parts may share one size, as
    // EP4CE6 and EP4CE10 do.
    EXPECT_EQ(CatalogueBytes("EP4CE6"), 368011u);
    EXPECT_EQ(CatalogueBytes("ep4ce10"), 368011u);
    EXPECT_EQ(CatalogueBytes("EP4CE15"), 510856u);
    EXPECT_EQ(CatalogueBytes("EP4CE40"), 1191788u);
    EXPECT_EQ(CatalogueBytes("EP4CE55"), 1861195u);
    EXPECT_EQ(CatalogueBytes("EP4CE75"), 2495719u);
    EXPECT_EQ(CatalogueBytes("EP4CE115"), 3571462u);
    // Zero is the answer for a name the catalogue does not have, the empty one included, so a
    // listed part must not have size 0; the loop at the end checks that.
    EXPECT_EQ(CatalogueBytes("EP4CE1"), 0u);
    EXPECT_EQ(CatalogueBytes(""), 0u);
    // Every part of every family, in any letter case.
    EXPECT_EQ(CatalogueBytes("ep3c16"), 510856u);
    EXPECT_EQ(CatalogueBytes("Arria 10 GX 160"), 11466204u);
    const std::vector<std::string> names = CatalogueNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "EP4CE6");
    EXPECT_NE(std::find(names.begin(), names.end(), "Cyclone 10 GX 220"), names.end());
    // Ties the two functions together: each name that is listed can also be looked up as it is
    // spelled.
    for (const auto& name : names) EXPECT_GT(CatalogueBytes(name), 0u) << name;
}

TEST(SimBitstream, FramedAndReproducible) {
    const auto a = SyntheticBitstream(368011);
    ASSERT_EQ(a.size(), 368011u);
    // ASSERT stops at the first wrong byte; with EXPECT a stream wrong throughout would report
    // each one.
    for (std::size_t i = 0; i < kBitstreamPaddingBytes; ++i) ASSERT_EQ(a[i], 0xFF) << i;
    EXPECT_EQ(a[kBitstreamPaddingBytes], kBitstreamSyncByte);
    // The last kBitstreamTrailerBytes bytes are 0xFF again, which frames the body on both sides.
    for (std::size_t i = a.size() - kBitstreamTrailerBytes; i < a.size(); ++i)
        ASSERT_EQ(a[i], 0xFF) << i;
    // The same size gives the same bytes on a second call, so a test can generate the stream again
    // to compare with instead of keeping it. The second argument below selects another body of the
    // same size.
    EXPECT_EQ(SyntheticBitstream(368011), a);
    const auto b = SyntheticBitstream(368011, 2);
    EXPECT_NE(b, a);
    // The body is not constant.
    std::size_t ff = 0;
    // Starts right after the sync byte at index 32 and looks at 1000 bytes. Evenly spread values
    // would give about 1000 / 256, or 4, bytes of 0xFF, so the limit of 50 leaves ample room and
    // still catches a body that is mostly padding.
    for (std::size_t i = 33; i < 1033; ++i) ff += a[i] == 0xFF;
    EXPECT_LT(ff, 50u);
    // Tiny streams are all padding, with the sync byte when there is room.
    EXPECT_EQ(SyntheticBitstream(3), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}));
    // 33 bytes are just enough for the 32 of padding and the sync byte, which therefore comes
    // last, with no room for a body or trailer.
    EXPECT_EQ(SyntheticBitstream(33).back(), kBitstreamSyncByte);
    EXPECT_TRUE(SyntheticBitstream(0).empty());
}

}  // namespace
}  // namespace qv::sim::test
