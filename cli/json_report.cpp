/*
 * Builds the JSON document of one command and the fragments that go into it. The constructor lays
 * down the common fields, commands add theirs through doc(), and Dump fills in the exit code and
 * serialises. Message, Failure and Dump take the mutex but doc() does not, so direct edits must
 * not overlap with those calls.
 */
#include "json_report.h"
#include <algorithm>
#include <cmath>

#include "app_core.h"

namespace qv::cli {

JsonReport::JsonReport(const std::string& command) {
    doc_["command"] = command;
    doc_["exit_code"] = nullptr;  // set by Dump; first, where a reader looks
    doc_["failure"] = nullptr;
    doc_["messages"] = Json::array();
}

void JsonReport::Message(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    doc_["messages"].push_back(text);
}

void JsonReport::Failure(const char* word) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (doc_["failure"].is_null())
        doc_["failure"] = word;
}

std::string JsonReport::Dump(int exitCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    doc_["exit_code"] = exitCode;
    // An indent of -1 keeps everything on one line; the default error handler would throw on
    // invalid UTF-8.
    return doc_.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json TextOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

Json ModuleJson(const app::AttachedModule& m) {
    Json j;
    j["index"] = m.index;
    // The flag decides, not emptiness: a described module with an empty description gives an empty
    // string, not null.
    j["description"] = m.described ? Json(m.description) : Json(nullptr);
    j["serial"] = m.hasSerial ? Json(m.serial) : Json(nullptr);
    j["chip"] = TextOrNull(m.chip);
    // A bare char would be stored as a number, 'A' as 65, hence the one-character string. Zero
    // means no channel.
    j["channel"] = m.channel ? Json(std::string(1, m.channel)) : Json(nullptr);
    j["port"] = TextOrNull(m.port);
    return j;
}

Json RunJson(const app::AttachedModule& listed, const RunResult& r, double seconds) {
    Json j;
    j["description"] = listed.described ? Json(listed.description) : Json(nullptr);
    j["serial"] = listed.hasSerial ? Json(listed.serial) : Json(nullptr);
    j["port"] = TextOrNull(listed.port);
    j["chip"] = TextOrNull(listed.chip);
    j["channel"] = listed.channel ? Json(std::string(1, listed.channel)) : Json(nullptr);
    j["outcome"] = app::OutcomeWord(r.outcome);
    // Null placeholders fix where these keys stand in the ordered document until the command fills
    // them in.
    j["outcome_text"] = nullptr;
    j["result"] = nullptr;
    j["exit_code"] = nullptr;
    j["bytes_sent"] = r.bytesSent;
    j["file_bytes"] = r.fileBytes;
    // Rounded to milliseconds: 1.23456 becomes 1235 / 1000, which is 1.235.
    j["seconds"] = std::round(seconds * 1000.0) / 1000.0;
    j["dclk_hz"] = r.dclkHz ? Json(r.dclkHz) : Json(nullptr);
    j["notes"] = Json::array();
    j["warnings"] = Json::array();
    j["errors"] = Json::array();
    return j;
}

namespace {

// Each part of the rows with its family.
Json PartsJson(const std::vector<const bitstream::Die*>& dies) {
    Json parts = Json::array();
    for (const bitstream::Die* d : dies)
        for (const std::string& name : bitstream::NamesOf(*d))
            parts.push_back({{"part", name}, {"family", bitstream::FamilyOf(*d).family}});
    return parts;
}

}  // namespace

Json FileFactsJson(const std::string& file, const bitstream::FileFacts& f) {
    Json j;
    j["file"] = file;
    j["size"] = f.size;
    j["looks_like_raw_bitstream"] = bitstream::LooksLikeRawBitstream(f);
    j["starts_like_raw_bitstream"] = f.startsLikeRaw;
    j["padding_bytes"] = f.paddingBytes;
    j["sync_offset"] = f.syncOffset ? Json(*f.syncOffset) : Json(nullptr);
    j["looks_like_text"] = f.looksLikeText;
    j["parts_of_size"] = PartsJson(f.diesOfSize);
    j["possibly_compressed"] = f.possiblyCompressed;
    j["possibly_compressed_from"] = PartsJson(f.compressedFrom);
    Json notes = Json::array();
    const std::string text = bitstream::Describe(f);
    // Gives one note per line of text. For two one-letter lines, at goes 0, 2, 4 and the loop
    // stops; min turns a missing line feed into the end of the text. An empty text gives one empty
    // note.
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        notes.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    j["notes"] = notes;
    return j;
}

}  // namespace qv::cli
