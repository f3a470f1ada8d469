// Bench descriptions: the default bench and the JSON form outside tools write.
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sim.h"

namespace qv::sim {
namespace {

using nlohmann::json;

// The longest description the driver hands out; the device layer's buffer
// holds it with its terminating NUL.
constexpr std::size_t kMaxDescriptionLength = 63;

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    throw BenchError(where + ": " + what);
}

void RejectUnknownKeys(const json& object, const std::string& where,
                       const std::set<std::string>& known) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (known.count(it.key()) == 0) {
            std::string list;
            for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
            Fail(where, "unknown key \"" + it.key() + "\" (known keys: " + list + ")");
        }
    }
}

const json& Object(const json& value, const std::string& where) {
    if (!value.is_object()) Fail(where, "expected an object, got " + std::string(value.type_name()));
    return value;
}

std::string String(const json& value, const std::string& where) {
    if (!value.is_string()) Fail(where, "expected a string, got " + std::string(value.type_name()));
    return value.get<std::string>();
}

bool Bool(const json& value, const std::string& where) {
    if (!value.is_boolean())
        Fail(where, "expected true or false, got " + std::string(value.type_name()));
    return value.get<bool>();
}

std::uint64_t Unsigned(const json& value, const std::string& where, std::uint64_t min,
                       std::uint64_t max) {
    const bool integral = value.is_number_unsigned() ||
                          (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    if (!integral) {
        std::string got = value.dump();
        if (got.size() > 40) got = got.substr(0, 40) + "...";
        Fail(where, "expected a whole number from " + std::to_string(min) + " to " +
                        std::to_string(max) + ", got " + got);
    }
    const std::uint64_t v = value.get<std::uint64_t>();
    if (v < min || v > max)
        Fail(where, "expected a whole number from " + std::to_string(min) + " to " +
                        std::to_string(max) + ", got " + std::to_string(v));
    return v;
}

constexpr std::uint64_t kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

Faults ParseFaults(const json& value, const std::string& where) {
    Object(value, where);
    RejectUnknownKeys(value, where,
                      {"no_answer", "reply_latency_us", "split_replies",
                       "queue_status_fails_from_call", "write_fails_with_status", "open_fails",
                       "count_fails", "lookup_fails_for_index", "conf_done_stuck",
                       "nstatus_falls_after_byte", "unplug_after_calls", "unplug_after_bytes",
                       "silent_after_bytes"});
    Faults f;
    auto at = [&](const char* key) { return where + "." + key; };
    if (value.contains("no_answer")) f.no_answer = Bool(value["no_answer"], at("no_answer"));
    if (value.contains("reply_latency_us"))
        f.reply_latency_us = static_cast<std::uint32_t>(
            Unsigned(value["reply_latency_us"], at("reply_latency_us"), 0, kMaxU32));
    if (value.contains("split_replies"))
        f.split_replies = static_cast<std::uint32_t>(
            Unsigned(value["split_replies"], at("split_replies"), 1, kMaxU32));
    if (value.contains("queue_status_fails_from_call"))
        f.queue_status_fails_from_call = static_cast<std::int64_t>(Unsigned(
            value["queue_status_fails_from_call"], at("queue_status_fails_from_call"), 1, kMaxCount));
    if (value.contains("write_fails_with_status"))
        f.write_fails_with_status = static_cast<DriverStatus>(
            Unsigned(value["write_fails_with_status"], at("write_fails_with_status"), 1, kMaxU32));
    if (value.contains("open_fails")) f.open_fails = Bool(value["open_fails"], at("open_fails"));
    if (value.contains("count_fails")) f.count_fails = Bool(value["count_fails"], at("count_fails"));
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
            Fail(at("conf_done_stuck"), "expected \"low\" or \"high\", got \"" + s + "\"");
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
    return f;
}

ModuleConfig ParseModule(const json& value, const std::string& where) {
    Object(value, where);
    RejectUnknownKeys(value, where,
                      {"description", "serial", "chip", "fpga", "config_bits", "configured",
                       "faults"});
    ModuleConfig m;
    if (value.contains("description"))
        m.description = String(value["description"], where + ".description");
    if (m.description.size() > kMaxDescriptionLength)
        Fail(where + ".description", "longer than " + std::to_string(kMaxDescriptionLength) +
                                         " characters");
    if (value.contains("serial")) m.serial = String(value["serial"], where + ".serial");
    if (m.serial.size() > kMaxDescriptionLength)
        Fail(where + ".serial",
             "longer than " + std::to_string(kMaxDescriptionLength) + " characters");
    if (value.contains("chip")) {
        const std::string chip = String(value["chip"], where + ".chip");
        if (chip == "full-speed")
            m.chip = Chip::FullSpeed;
        else if (chip == "high-speed")
            m.chip = Chip::HighSpeed;
        else
            Fail(where + ".chip", "expected \"full-speed\" or \"high-speed\", got \"" + chip + "\"");
    }
    const bool has_fpga = value.contains("fpga");
    const bool has_bits = value.contains("config_bits");
    if (has_fpga && has_bits)
        Fail(where, "give either \"fpga\" or \"config_bits\", not both");
    if (has_fpga) {
        m.fpga = String(value["fpga"], where + ".fpga");
        if (CatalogueBytes(m.fpga) == 0) {
            std::string names;
            for (const auto& n : CatalogueNames()) names += (names.empty() ? "" : ", ") + n;
            Fail(where + ".fpga", "unknown FPGA \"" + m.fpga + "\" (known: " + names + ")");
        }
    }
    if (has_bits) {
        m.fpga.clear();
        m.config_bits = Unsigned(value["config_bits"], where + ".config_bits", 1, kMaxCount);
    }
    if (value.contains("configured"))
        m.configured = Bool(value["configured"], where + ".configured");
    if (value.contains("faults")) m.faults = ParseFaults(value["faults"], where + ".faults");
    return m;
}

}  // namespace

BenchConfig DefaultBench() {
    BenchConfig bench;
    bench.modules.emplace_back();  // ModuleConfig's defaults are the default module
    return bench;
}

BenchConfig ParseBench(const std::string& text) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        throw BenchError(std::string("not valid JSON: ") + e.what());
    }
    Object(doc, "bench");
    RejectUnknownKeys(doc, "bench", {"modules", "pace"});
    BenchConfig bench;
    if (!doc.contains("modules")) Fail("bench", "the key \"modules\" is missing");
    const json& modules = doc["modules"];
    if (!modules.is_array())
        Fail("modules", "expected an array, got " + std::string(modules.type_name()));
    for (std::size_t i = 0; i < modules.size(); ++i)
        bench.modules.push_back(ParseModule(modules[i], "modules[" + std::to_string(i) + "]"));
    if (doc.contains("pace")) {
        const std::string pace = String(doc["pace"], "pace");
        if (pace == "model")
            bench.pace = Pace::Model;
        else if (pace == "real")
            bench.pace = Pace::Real;
        else
            Fail("pace", "expected \"model\" or \"real\", got \"" + pace + "\"");
    }
    return bench;
}

BenchConfig LoadBenchFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw BenchError("bench file '" + path + "': cannot be opened for reading");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw BenchError("bench file '" + path + "': cannot be read");
    try {
        return ParseBench(text.str());
    } catch (const BenchError& e) {
        throw BenchError("bench file '" + path + "': " + e.what());
    }
}

}  // namespace qv::sim
