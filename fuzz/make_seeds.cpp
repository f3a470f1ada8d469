// Writes the seed scripts of fuzz_runs into a folder: the recorded
// conversations of SeedScenarios() and a few written by hand.
//
//     quorvane-fuzz-seeds FOLDER
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "replace_file.h"
#include "script_recorder.h"

namespace {

// Whole or not at all, in place of a regular file or of nothing.
bool WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    const std::string error = qv::platform::ReplaceFile(
        path.string(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!error.empty()) {
        std::fprintf(stderr, "%s %s\n", path.string().c_str(), error.c_str());
        return false;
    }
    std::printf("%6zu bytes  %s\n", bytes.size(), path.filename().string().c_str());
    return true;
}

// Scripts written by hand: a header, then the answers.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> HandWritten() {
    using Bytes = std::vector<std::uint8_t>;
    auto with = [](qv::fuzz::ScriptSetup setup, const Bytes& answers) {
        Bytes b = setup.Encode();
        b.insert(b.end(), answers.begin(), answers.end());
        return b;
    };
    qv::fuzz::ScriptSetup exact;
    exact.file_bytes = 1024;
    qv::fuzz::ScriptSetup streamed = exact;
    streamed.policy = qv::StreamPolicy::Streamed;
    return {
        // Nothing answers at all: no module is attached.
        {"hand-nothing-answers", exact.Encode()},
        // One module, found; its open fails with status 3.
        {"hand-open-fails", with(exact, {0x00, 0x01, 0x00, 0x00, 0xC2})},
        // Found and opened; every later call fails with status 4.
        {"hand-then-everything-fails",
         with(streamed, {0x00, 0x01, 0x00, 0x00, 0x00, 0xC3, 0x00, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3,
                         0x00, 0xC3, 0x00})},
        // Two modules, the first another one; a queue that says 32,512 bytes
        // wait and reads that bring fewer.
        {"hand-short-reads",
         with(streamed, {0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0xFE, 0x00, 0x03, 0xFA, 0xAA, 0xFA, 0x00, 0x7F, 0x00, 0x01, 0xAA})},
        // A write that claims more than it was given.
        {"hand-write-claims-too-much",
         with(exact, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quorvane-fuzz-seeds FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    int failures = 0;
    for (const qv::fuzz::Scenario& s : qv::fuzz::SeedScenarios()) {
        const qv::fuzz::Recording r = qv::fuzz::Record(s);
        if (!r.outcome.findings.empty()) {
            std::fprintf(stderr, "%s: %s\n", s.name.c_str(), r.outcome.findings.front().c_str());
            ++failures;
        }
        if (!WriteFile(folder / ("rec-" + s.name), r.script))
            ++failures;
    }
    for (const auto& [name, bytes] : HandWritten())
        if (!WriteFile(folder / name, bytes))
            ++failures;
    return failures == 0 ? 0 : 1;
}
