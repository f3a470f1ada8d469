// The document quorvane-cli --json writes on stdout: exactly one per command,
// whatever happened, built while the command runs and written when it ends
// (README.md, "Output for scripts: --json", describes every field).
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_core.h"

namespace qv::cli {

using Json = nlohmann::ordered_json;

class JsonReport {
  public:
    explicit JsonReport(const std::string& command);

    // A line the program wrote on stderr (without its name); from any thread.
    void Message(const std::string& text);
    // Why the command stopped before or instead of its runs, as a stable word;
    // the first one given stays.
    void Failure(const char* word);

    // The document's fields; the caller keeps to one thread while it uses it.
    Json& doc() { return doc_; }

    // The whole document, with the exit code, on one line. Text that is not
    // UTF-8 comes out with U+FFFD in place of its bad bytes.
    std::string Dump(int exitCode);

  private:
    std::mutex mutex_;
    Json doc_;
};

// A string, or null for an empty one.
Json TextOrNull(const std::string& text);

// One attached module as `list` gives it: index, description, serial, chip,
// channel, port (null where not known).
Json ModuleJson(const app::AttachedModule& module);

// A module of a run in the document: what the driver listed, and how the
// run went (the result's texts are filled in by the command).
Json RunJson(const app::AttachedModule& listed, const RunResult& result, double seconds);

// What `info` says of a file, as fields.
Json FileFactsJson(const std::string& file, const bitstream::FileFacts& facts);

}  // namespace qv::cli
