// What the replay tests of the fuzz targets play: every file of a folder that
// a fuzzer or a seed tool wrote there, read whole, and a test name for each.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qv::fuzz {

// The regular files of `folder` (none when it does not exist), hidden ones
// left out, in order of their paths.
inline std::vector<std::string> FilesIn(const char* folder) {
    std::vector<std::string> files;
    if (!std::filesystem::is_directory(folder))
        return files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.')
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

// A file's name as a test name: letters and digits, the rest '_'.
inline std::string TestNameOf(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

}  // namespace qv::fuzz
