// Bench descriptions: the default bench and the JSON form outside tools write.
//
// A bench comes from a file anyone may hand the programs, so reading one never
// crashes, never blocks and never recurses without bound: the JSON is read
// through nlohmann's SAX interface into a document at most kMaxBenchDepth
// levels deep, with every key of an object different, and every problem
// becomes one failure naming the key and quoting at most a short piece of the
// value. (Inside, a problem unwinds the reading as a BenchError, caught
// before it leaves this file.)
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_check.h"
#include "sim.h"

#if defined(_WIN32)
#include <sys/stat.h>
#include <sys/types.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "unicode.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv::sim {
namespace {

using nlohmann::json;

// A problem of the bench, unwinding the reading to ParseBench or
// LoadBenchFile.
class BenchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The longest description the driver hands out; the device layer's buffer
// holds it with its terminating NUL.
constexpr std::size_t kMaxDescriptionLength = 63;

// At most `limit` bytes of `text`, then "...", never cutting a UTF-8 sequence.
std::string Cut(const std::string& text, std::size_t limit = kMaxQuotedChars) {
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
    return text.substr(0, end) + "...";
}

std::string Quoted(const std::string& text) {
    return "\"" + Cut(text) + "\"";
}

// A value as an error shows it: short, whatever its size.
std::string Shown(const json& value) {
    switch (value.type()) {
        case json::value_t::string:
            return Quoted(value.get_ref<const std::string&>());
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "an array";
        default:
            return Cut(value.dump());
    }
}

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    throw BenchError(where + ": " + what);
}

// ---- Reading the text ----------------------------------------------------------

// The magnitude of the lowest 64-bit integer.
constexpr std::uint64_t kLowestMagnitude = std::uint64_t{1} << 63;

// Whether the text of a JSON number (as the parser accepted it: "-12.50e+3")
// stands for a whole number whose magnitude fits 64 bits, and which. Decided
// on the decimal digits, never through a double: 9.223372036854775807e18 is
// that integer exactly, 1.0000000000000000001 is no whole number, and
// 1e-400 is not 0.
bool WholeNumber(const std::string& text, bool* negative, std::uint64_t* value) {
    std::size_t i = 0;
    *negative = i < text.size() && text[i] == '-';
    if (*negative)
        ++i;
    std::string digits;         // significant digits, leading zeros dropped
    std::int64_t exponent = 0;  // value = digits * 10^exponent
    bool seen_point = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        const char c = text[i];
        if (c == '.') {
            seen_point = true;
            continue;
        }
        if (c < '0' || c > '9')
            return false;
        if (seen_point)
            --exponent;
        if (!digits.empty() || c != '0')
            digits += c;
    }
    if (i < text.size()) {  // the exponent, saturated far beyond any 64-bit value
        ++i;
        bool down = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            down = text[i++] == '-';
        std::int64_t e = 0;
        for (; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            e = std::min<std::int64_t>(e * 10 + (text[i] - '0'), 1000000000);
        }
        exponent += down ? -e : e;
    }
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    *value = 0;
    if (digits.empty())
        return true;  // zero, however written
    if (exponent < 0)
        return false;  // a fraction is left
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (static_cast<std::int64_t>(digits.size()) + exponent > 20)
        return false;
    std::uint64_t v = 0;
    for (const char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (kMax - d) / 10)
            return false;
        v = v * 10 + d;
    }
    for (std::int64_t k = 0; k < exponent; ++k) {
        if (v > kMax / 10)
            return false;
        v *= 10;
    }
    *value = v;
    return true;
}

// Builds the document from the parser's events, refusing what a bench never
// holds: nesting deeper than kMaxBenchDepth, a key twice in one object. The
// parser itself keeps its state on the heap, so no text makes it recurse.
class BoundedReader final : public nlohmann::json_sax<json> {
  public:
    json& document() { return root_; }
    const std::string& problem() const { return problem_; }

    bool null() override { return add(json(nullptr)); }
    bool boolean(bool v) override { return add(json(v)); }
    bool number_integer(number_integer_t v) override { return add(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return add(json(v)); }
    // A whole number written with a fraction or an exponent (1e18, 3.2768e4)
    // is read as the integer it is, from its digits: whole-number keys take
    // it like any other way of writing the same integer.
    bool number_float(number_float_t v, const string_t& text) override {
        bool negative = false;
        std::uint64_t whole = 0;
        if (WholeNumber(text, &negative, &whole)) {
            if (!negative)
                return add(json(static_cast<number_unsigned_t>(whole)));
            if (whole <= kLowestMagnitude)
                return add(json(whole == kLowestMagnitude
                                    ? std::numeric_limits<number_integer_t>::min()
                                    : -static_cast<number_integer_t>(whole)));
        }
        return add(json(v));
    }
    bool string(string_t& v) override { return add(json(std::move(v))); }
    bool binary(binary_t&) override { return fail(here(), "binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& k) override {
        Level& level = levels_.back();
        if (level.value->contains(k))
            return fail(where(levels_.size()), "the key " + Quoted(k) + " appears more than once");
        level.key = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string& last_token,
                     const nlohmann::detail::exception& e) override {
        if (e.id == 406)  // a number that does not fit a double
            return fail(here(),
                        "the number " + Cut(last_token) + " is beyond the range of a double");
        // "[json.exception.parse_error.101] parse error at line 1, column 9:
        // ...; last read: '<token>'", with the token cut short.
        std::string text = e.what();
        if (text.rfind("[json.exception.", 0) == 0) {
            const std::size_t close = text.find("] ");
            if (close != std::string::npos)
                text.erase(0, close + 2);
        }
        const std::string read = "last read: '" + last_token + "'";
        const std::size_t at = text.find(read);
        if (at != std::string::npos)
            text.replace(at, read.size(), "last read: '" + Cut(last_token) + "'");
        problem_ = "not valid JSON: " + text;
        return false;
    }

  private:
    struct Level {
        json* value;      // the object or array being filled
        std::string key;  // an object's key whose value comes next
    };

    // The place of the first `depth` levels, as "modules[0].faults", and a
    // last step after them; cut after kMaxPlace characters, at a step.
    std::string where(std::size_t depth, const std::string& last = "") const {
        constexpr std::size_t kMaxPlace = 2 * kMaxQuotedChars;
        std::string out;
        bool cut = false;
        auto add = [&](const std::string& step) {
            if (cut || step.empty())
                return;
            if (out.size() + step.size() > kMaxPlace) {
                out += "...";
                cut = true;
                return;
            }
            out += step;
        };
        for (std::size_t i = 1; i < depth && !cut; ++i) {
            const Level& parent = levels_[i - 1];
            if (parent.value->is_array())
                add("[" + std::to_string(parent.value->size() - 1) + "]");
            else
                add((out.empty() ? "" : ".") + Cut(parent.key));
        }
        add(last.empty() || last[0] == '[' || out.empty() ? last : "." + last);
        return out.empty() ? "bench" : out;
    }
    // The place of the value that comes next.
    std::string here() const {
        if (levels_.empty())
            return "bench";
        const Level& top = levels_.back();
        if (top.value->is_array())
            return where(levels_.size(), "[" + std::to_string(top.value->size()) + "]");
        return where(levels_.size(), Cut(top.key));
    }

    json* place(json&& v) {
        if (levels_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Level& top = levels_.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(v));
            return &top.value->back();
        }
        json& slot = (*top.value)[top.key];
        slot = std::move(v);
        return &slot;
    }
    bool add(json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(json&& container) {
        if (levels_.size() >= kMaxBenchDepth)
            return fail(here(), "nested deeper than " + std::to_string(kMaxBenchDepth) + " levels");
        levels_.push_back(Level{place(std::move(container)), {}});
        return true;
    }
    bool close() {
        levels_.pop_back();
        return true;
    }
    bool fail(const std::string& where, const std::string& what) {
        problem_ = where + ": " + what;
        return false;
    }

    json root_;
    std::vector<Level> levels_;
    std::string problem_;
};

json ReadDocument(const std::string& text) {
    BoundedReader reader;
    const bool ok = json::sax_parse(text, &reader, json::input_format_t::json, true, false);
    if (!ok)
        throw BenchError(reader.problem().empty() ? "not valid JSON" : reader.problem());
    return std::move(reader.document());
}

// ---- The bench's keys ----------------------------------------------------------

void RejectUnknownKeys(const json& object, const std::string& where,
                       const std::set<std::string>& known) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (known.count(it.key()) == 0) {
            std::string list;
            for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
            Fail(where, "unknown key " + Quoted(it.key()) + " (known keys: " + list + ")");
        }
    }
}

const json& Object(const json& value, const std::string& where) {
    if (!value.is_object())
        Fail(where, "expected an object, got " + std::string(value.type_name()));
    return value;
}

std::string String(const json& value, const std::string& where) {
    if (!value.is_string())
        Fail(where, "expected a string, got " + std::string(value.type_name()));
    return value.get<std::string>();
}

bool Bool(const json& value, const std::string& where) {
    if (!value.is_boolean())
        Fail(where, "expected true or false, got " + std::string(value.type_name()));
    return value.get<bool>();
}

std::uint64_t Unsigned(const json& value, const std::string& where, std::uint64_t min,
                       std::uint64_t max) {
    const std::string wanted =
        "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    const bool integral =
        value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    // The reader turned every whole number of 64 bits into an integer; a
    // double left that looks whole had a fraction the double lost
    // (1.0000000000000000001, 1e-400).
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 0x1p63)
            Fail(where, wanted + ", got a number with a fraction too small to show");
    }
    if (!integral)
        Fail(where, wanted + ", got " + Shown(value));
    const std::uint64_t v = value.get<std::uint64_t>();
    if (v < min || v > max)
        Fail(where, wanted + ", got " + std::to_string(v));
    return v;
}

constexpr std::uint64_t kMaxCount =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

constexpr std::size_t kMaxGarbageBytes = 256;

Faults::LoseBytes ParseLoseBytes(const json& value, const std::string& where) {
    Object(value, where);
    RejectUnknownKeys(value, where, {"write", "at", "count"});
    Faults::LoseBytes lose;
    if (!value.contains("write"))
        Fail(where, "the key \"write\" is missing");
    lose.write =
        static_cast<std::int64_t>(Unsigned(value["write"], where + ".write", 1, kMaxCount));
    if (value.contains("at")) {
        const std::string at = String(value["at"], where + ".at");
        if (at == "start")
            lose.at = Faults::Where::Start;
        else if (at == "middle")
            lose.at = Faults::Where::Middle;
        else if (at == "end")
            lose.at = Faults::Where::End;
        else
            Fail(where + ".at", "expected \"start\", \"middle\" or \"end\", got " + Quoted(at));
    }
    if (value.contains("count"))
        lose.count =
            static_cast<std::uint32_t>(Unsigned(value["count"], where + ".count", 1, kMaxU32));
    return lose;
}

Faults::GarbageReplies ParseGarbageReplies(const json& value, const std::string& where) {
    Object(value, where);
    RejectUnknownKeys(value, where, {"after", "bytes"});
    Faults::GarbageReplies garbage;
    garbage.after = 0;
    if (value.contains("after"))
        garbage.after =
            static_cast<std::int64_t>(Unsigned(value["after"], where + ".after", 0, kMaxCount));
    if (value.contains("bytes")) {
        const json& bytes = value["bytes"];
        const std::string at = where + ".bytes";
        if (!bytes.is_array())
            Fail(at, "expected an array, got " + std::string(bytes.type_name()));
        if (bytes.empty() || bytes.size() > kMaxGarbageBytes)
            Fail(at, "expected 1 to " + std::to_string(kMaxGarbageBytes) + " bytes, got " +
                         std::to_string(bytes.size()));
        garbage.bytes.clear();
        for (std::size_t i = 0; i < bytes.size(); ++i)
            garbage.bytes.push_back(static_cast<std::uint8_t>(
                Unsigned(bytes[i], at + "[" + std::to_string(i) + "]", 0, 255)));
    }
    return garbage;
}

Faults ParseFaults(const json& value, const std::string& where) {
    Object(value, where);
    RejectUnknownKeys(
        value, where,
        {"no_answer", "reply_latency_us", "split_replies", "queue_status_fails_from_call",
         "write_fails_with_status", "open_fails", "count_fails", "lookup_fails_for_index",
         "conf_done_stuck", "nstatus_falls_after_byte", "unplug_after_calls", "unplug_after_bytes",
         "silent_after_bytes", "stall_after_bytes", "timeouts_refused", "lose_bytes",
         "garbage_replies", "nstatus_delay_us"});
    Faults f;
    auto at = [&](const char* key) { return where + "." + key; };
    if (value.contains("no_answer"))
        f.no_answer = Bool(value["no_answer"], at("no_answer"));
    if (value.contains("reply_latency_us"))
        f.reply_latency_us = static_cast<std::uint32_t>(
            Unsigned(value["reply_latency_us"], at("reply_latency_us"), 0, kMaxU32));
    if (value.contains("split_replies"))
        f.split_replies = static_cast<std::uint32_t>(
            Unsigned(value["split_replies"], at("split_replies"), 1, kMaxU32));
    if (value.contains("queue_status_fails_from_call"))
        f.queue_status_fails_from_call =
            static_cast<std::int64_t>(Unsigned(value["queue_status_fails_from_call"],
                                               at("queue_status_fails_from_call"), 1, kMaxCount));
    if (value.contains("write_fails_with_status"))
        f.write_fails_with_status = static_cast<DriverStatus>(
            Unsigned(value["write_fails_with_status"], at("write_fails_with_status"), 1, kMaxU32));
    if (value.contains("open_fails"))
        f.open_fails = Bool(value["open_fails"], at("open_fails"));
    if (value.contains("count_fails"))
        f.count_fails = Bool(value["count_fails"], at("count_fails"));
    if (value.contains("lookup_fails_for_index"))
        f.lookup_fails_for_index = static_cast<std::int64_t>(
            Unsigned(value["lookup_fails_for_index"], at("lookup_fails_for_index"), 0, kMaxCount));
    if (value.contains("conf_done_stuck")) {
        const std::string s = String(value["conf_done_stuck"], at("conf_done_stuck"));
        if (s == "low")
            f.conf_done_stuck = Stuck::Low;
        else if (s == "high")
            f.conf_done_stuck = Stuck::High;
        else
            Fail(at("conf_done_stuck"), "expected \"low\" or \"high\", got " + Quoted(s));
    }
    if (value.contains("nstatus_falls_after_byte"))
        f.nstatus_falls_after_byte = static_cast<std::int64_t>(Unsigned(
            value["nstatus_falls_after_byte"], at("nstatus_falls_after_byte"), 0, kMaxCount));
    if (value.contains("unplug_after_calls"))
        f.unplug_after_calls = static_cast<std::int64_t>(
            Unsigned(value["unplug_after_calls"], at("unplug_after_calls"), 0, kMaxCount));
    if (value.contains("unplug_after_bytes"))
        f.unplug_after_bytes = static_cast<std::int64_t>(
            Unsigned(value["unplug_after_bytes"], at("unplug_after_bytes"), 0, kMaxCount));
    if (value.contains("silent_after_bytes"))
        f.silent_after_bytes = static_cast<std::int64_t>(
            Unsigned(value["silent_after_bytes"], at("silent_after_bytes"), 0, kMaxCount));
    if (value.contains("stall_after_bytes"))
        f.stall_after_bytes = static_cast<std::int64_t>(
            Unsigned(value["stall_after_bytes"], at("stall_after_bytes"), 0, kMaxCount));
    if (value.contains("timeouts_refused"))
        f.timeouts_refused = Bool(value["timeouts_refused"], at("timeouts_refused"));
    if (value.contains("lose_bytes"))
        f.lose_bytes = ParseLoseBytes(value["lose_bytes"], at("lose_bytes"));
    if (value.contains("garbage_replies"))
        f.garbage_replies = ParseGarbageReplies(value["garbage_replies"], at("garbage_replies"));
    if (value.contains("nstatus_delay_us"))
        f.nstatus_delay_us = static_cast<std::uint32_t>(
            Unsigned(value["nstatus_delay_us"], at("nstatus_delay_us"), 0, kMaxNStatusDelayUs));
    return f;
}

// A description or serial number: text the driver hands out NUL-terminated,
// so a NUL inside it would cut it short (listed as "A", opened as "A\0B").
// Every other character is carried as it is.
std::string Bounded(const json& value, const std::string& where) {
    std::string text = String(value, where);
    if (text.find('\0') != std::string::npos)
        Fail(where, "contains a NUL character (\\u0000), which the driver's text cannot carry");
    if (text.size() > kMaxDescriptionLength)
        Fail(where, "longer than " + std::to_string(kMaxDescriptionLength) +
                        " characters: " + Quoted(text));
    return text;
}

// A built-in board by its name, or a board described inline as a board
// file's JSON object says it (board.h).
Board ParseBoard(const json& value, const std::string& where) {
    if (value.is_string()) {
        const std::string name = value.get<std::string>();
        if (std::optional<Board> builtIn = BuiltInBoard(name))
            return *builtIn;
        Fail(where, "unknown board " + Quoted(name) + " (the built-in boards are " +
                        BuiltInBoardList() + "; or describe it inline as an object)");
    }
    Object(value, where);
    Expected<Board> board = ParseBoardText(value.dump(), where);
    if (!board)
        throw BenchError(board.failure().text);
    return std::move(board).value();
}

ModuleConfig ParseModule(const json& value, const std::string& where) {
    Object(value, where);
    RejectUnknownKeys(value, where,
                      {"description", "serial", "chip", "channel", "fpga", "config_bits",
                       "configured", "init_clock", "board", "faults"});
    ModuleConfig m;
    if (value.contains("description"))
        m.description = Bounded(value["description"], where + ".description");
    if (value.contains("serial"))
        m.serial = Bounded(value["serial"], where + ".serial");
    if (value.contains("chip")) {
        const std::string chip = String(value["chip"], where + ".chip");
        if (!ChipFromName(chip, &m.chip))
            Fail(where + ".chip",
                 "expected \"full-speed\", \"high-speed\", \"2232D\", \"2232H\", \"4232H\" "
                 "or \"232H\", got " +
                     Quoted(chip));
    }
    if (value.contains("channel")) {
        const std::string channel = String(value["channel"], where + ".channel");
        if (channel.size() != 1 || channel[0] < 'A' || channel[0] > 'D')
            Fail(where + ".channel",
                 "expected \"A\", \"B\", \"C\" or \"D\", got " + Quoted(channel));
        m.channel = channel[0] - 'A';
    }
    const bool has_fpga = value.contains("fpga");
    const bool has_bits = value.contains("config_bits");
    if (has_fpga && has_bits)
        Fail(where, "give either \"fpga\" or \"config_bits\", not both");
    if (has_fpga) {
        m.fpga = String(value["fpga"], where + ".fpga");
        // The catalogue is too long to list here.
        if (CatalogueBytes(m.fpga) == 0)
            Fail(where + ".fpga", "unknown FPGA " + Quoted(m.fpga) +
                                      " (a part of the catalogue in any letter case, e.g. EP4CE6; "
                                      "quorvane-cli parts names them all)");
    }
    if (has_bits) {
        m.fpga.clear();
        m.config_bits = Unsigned(value["config_bits"], where + ".config_bits", 1, kMaxCount);
    }
    if (value.contains("configured"))
        m.configured = Bool(value["configured"], where + ".configured");
    if (value.contains("init_clock")) {
        const std::string clock = String(value["init_clock"], where + ".init_clock");
        if (clock == "internal")
            m.init_clock = InitClock::Internal;
        else if (clock == "dclk")
            m.init_clock = InitClock::Dclk;
        else
            Fail(where + ".init_clock", "expected \"internal\" or \"dclk\", got " + Quoted(clock));
        if (m.init_clock == InitClock::Dclk && has_bits)
            Fail(where + ".init_clock",
                 "\"dclk\" needs \"fpga\" (its family gives the count of clocks), not "
                 "\"config_bits\"");
    }
    if (value.contains("board"))
        m.board = ParseBoard(value["board"], where + ".board");
    if (value.contains("faults"))
        m.faults = ParseFaults(value["faults"], where + ".faults");
    if (const Expected<void> channel = CheckChannel(m, where); !channel)
        throw BenchError(channel.failure().text);
    return m;
}

// ---- The file ------------------------------------------------------------------

std::string FileProblem(const std::string& path, const std::string& what) {
    return "bench file '" + path + "': " + what;
}

// A problem of the file itself, as a whole message; LoadBenchFile passes it
// on as it is.
class BenchFileError : public BenchError {
  public:
    using BenchError::BenchError;
};

[[noreturn]] void FileFail(const std::string& path, const std::string& what) {
    throw BenchFileError(FileProblem(path, what));
}

// A call's failure that set errno to `error`, in the system's words
// (FileErrorText), said at once.
std::string SystemReason(int error) {
    return FileErrorText(error);
}

#if defined(_WIN32)

std::string ReadBenchText(const std::string& path) {
    // The name is UTF-8; Windows looks it up as UTF-16.
    const std::optional<std::wstring> wide = platform::WideFromUtf8(path);
    if (!wide)
        FileFail(path, "cannot be opened for reading: " + SystemReason(EILSEQ));
    struct _stat64 st;
    ClearFileError();
    if (_wstat64(wide->c_str(), &st) != 0)
        FileFail(path, "cannot be opened for reading: " + SystemReason(errno));
    if ((st.st_mode & _S_IFMT) == _S_IFDIR)
        FileFail(path, "is a directory, not a regular file");
    if ((st.st_mode & _S_IFMT) != _S_IFREG)
        FileFail(path, "is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxBenchFileBytes)
        FileFail(path, "is larger than " + std::to_string(kMaxBenchFileBytes >> 20) + " MiB");
    ClearFileError();
    std::ifstream in(std::filesystem::path(*wide), std::ios::binary);
    if (!in) {
        const std::string why = SystemReason(errno);
        FileFail(path, "cannot be opened for reading" + (why.empty() ? "" : ": " + why));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        FileFail(path, "cannot be read");
    return text.str();
}

#else

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// A file of the kernel's pseudo file systems (/proc, /sys, ...) shows a size
// that says nothing of what it holds, and reading it can have effects: the
// platform's file check refuses it as it refuses every file the programs
// read. `check` is that check's verdict on a regular file.
void RefusePseudoFile(const std::string& path, const FileCheck& check) {
    if (check.fault != FileCheck::Fault::PseudoFile)
        return;
    // The check's reason reads "it is ...".
    const std::string reason =
        check.reason.rfind("it ", 0) == 0 ? check.reason.substr(3) : check.reason;
    FileFail(path, reason);
}

// Looked at before it is opened, and opened without waiting, so a FIFO or a
// device never holds the caller; checked again once open, in case the path
// changed in between.
std::string ReadBenchText(const std::string& path) {
    struct stat st;
    ClearFileError();
    if (::stat(path.c_str(), &st) != 0)
        FileFail(path, "cannot be opened for reading: " + SystemReason(errno));
    if (!S_ISREG(st.st_mode))
        FileFail(path, std::string("is ") + KindOfMode(st.st_mode) + ", not a regular file");
    RefusePseudoFile(path, CheckFileAt(path, false));
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        FileFail(path, "cannot be opened for reading: " + SystemReason(errno));
    if (::fstat(fd.get(), &st) != 0)
        FileFail(path, "cannot be read: " + SystemReason(errno));
    if (!S_ISREG(st.st_mode))
        FileFail(path, std::string("is ") + KindOfMode(st.st_mode) + ", not a regular file");
    RefusePseudoFile(path, CheckOpenedFile(fd.get(), false));
    const std::string too_large =
        "is larger than " + std::to_string(kMaxBenchFileBytes >> 20) + " MiB";
    if (static_cast<std::uint64_t>(st.st_size) > kMaxBenchFileBytes)
        FileFail(path, too_large);
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            FileFail(path, "cannot be read: " + SystemReason(errno));
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxBenchFileBytes)
            FileFail(path, too_large);  // it grew
    }
    return text;
}

#endif

BenchConfig ParseDocument(const std::string& text) {
    const json doc = ReadDocument(text);
    Object(doc, "bench");
    RejectUnknownKeys(doc, "bench", {"modules", "pace"});
    BenchConfig bench;
    if (!doc.contains("modules"))
        Fail("bench", "the key \"modules\" is missing");
    const json& modules = doc["modules"];
    if (!modules.is_array())
        Fail("modules", "expected an array, got " + std::string(modules.type_name()));
    if (modules.size() > kMaxBenchModules)
        Fail("modules", "more than " + std::to_string(kMaxBenchModules) + " modules (" +
                            std::to_string(modules.size()) + ")");
    for (std::size_t i = 0; i < modules.size(); ++i)
        bench.modules.push_back(ParseModule(modules[i], "modules[" + std::to_string(i) + "]"));
    if (doc.contains("pace")) {
        const std::string pace = String(doc["pace"], "pace");
        if (pace == "model")
            bench.pace = Pace::Model;
        else if (pace == "real")
            bench.pace = Pace::Real;
        else
            Fail("pace", "expected \"model\" or \"real\", got " + Quoted(pace));
    }
    return bench;
}

}  // namespace

BenchConfig DefaultBench() {
    BenchConfig bench;
    bench.modules.emplace_back();  // ModuleConfig's defaults are the default module
    return bench;
}

Expected<BenchConfig> ParseBench(const std::string& text) {
    try {
        return ParseDocument(text);
    } catch (const BenchError& e) {
        return Failure::Input(e.what());
    } catch (const std::bad_alloc&) {
        return Failure::Input("the bench does not fit in memory");
    }
}

Expected<BenchConfig> LoadBenchFile(const std::string& path) {
    try {
        const std::string text = ReadBenchText(path);
        return ParseDocument(text);
    } catch (const BenchFileError& e) {
        return Failure::Input(e.what());
    } catch (const BenchError& e) {
        return Failure::Input(FileProblem(path, e.what()));
    } catch (const std::bad_alloc&) {
        return Failure::Input(FileProblem(path, "does not fit in memory"));
    }
}

}  // namespace qv::sim
