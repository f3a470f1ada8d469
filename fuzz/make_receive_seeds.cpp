// Writes the seed scripts of fuzz_usb_receive into a folder (ReceiveSeeds()),
// after checking that each plays without a finding.
//
//     quorvane-fuzz-receive-seeds FOLDER
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "receive_script.h"
#include "replace_file.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quorvane-fuzz-receive-seeds FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    int failures = 0;
    for (const auto& [name, bytes] : qv::fuzz::ReceiveSeeds()) {
        const qv::fuzz::ReceiveOutcome out = qv::fuzz::RunReceiveScript(bytes.data(), bytes.size());
        if (!out.findings.empty()) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), out.findings.front().c_str());
            ++failures;
        }
        // Whole or not at all, in place of a regular file or of nothing.
        const std::string error = qv::platform::ReplaceFile(
            (folder / name).string(),
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!error.empty()) {
            std::fprintf(stderr, "%s %s\n", (folder / name).string().c_str(), error.c_str());
            ++failures;
            continue;
        }
        std::printf(
            "%6zu bytes  %-26s packet %4zu, capacity %7zu: %7llu data bytes in, %7llu dropped, "
            "%7llu read\n",
            bytes.size(), name.c_str(), out.packet_size, out.capacity,
            static_cast<unsigned long long>(out.data_in),
            static_cast<unsigned long long>(out.dropped),
            static_cast<unsigned long long>(out.taken));
    }
    return failures == 0 ? 0 : 1;
}
