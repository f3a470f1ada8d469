// quorvane-mkrbf: writes a synthetic FPGA bitstream for demonstrations and
// tests (0xFF padding, the 0x6A sync byte, a pseudo-random body, 0xFF trailer).
#include <filesystem>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "bitstream.h"
#include "sim.h"
#include "unicode.h"

namespace {

// The catalogue's part names, one line per family:
//   Cyclone IV E: EP4CE6, EP4CE10, EP4CE15, ...
std::string KnownParts() {
    namespace bs = qv::bitstream;
    std::string out;
    for (std::size_t family = 0; family < bs::kFamilies.size(); ++family) {
        std::string names;
        for (const bs::Die& die : bs::kDies) {
            if (die.family != family)
                continue;
            for (const auto& name : bs::NamesOf(die)) names += (names.empty() ? "" : ", ") + name;
        }
        out += std::string("  ") + bs::kFamilies[family].family + ": " + names + "\n";
    }
    return out;
}

int Run(int argc, char** argv) {
    CLI::App app{
        "Writes a synthetic FPGA bitstream of a catalogue device's size or of a given "
        "number of bytes."};
    std::string fpga;
    std::uint64_t bytes = 0;
    std::string output;
    std::uint32_t seed = qv::sim::kDefaultBitstreamSeed;
    bool list = false;
    auto* fpga_opt = app.add_option("--fpga", fpga,
                                    "Catalogue part, e.g. EP4CE6 (any letter case; quote a name "
                                    "with spaces: \"Arria 10 GX 160\")");
    auto* bytes_opt = app.add_option("--bytes", bytes, "Size in bytes")->check(CLI::PositiveNumber);
    fpga_opt->excludes(bytes_opt);
    app.add_option("-o,--output", output, "File to write");
    app.add_option("--seed", seed, "Seed of the pseudo-random body (same seed, same bytes)");
    app.add_flag("--list", list, "List the catalogue's parts, their sizes and families");
    app.footer("Parts of the catalogue:\n" + KnownParts());
    CLI11_PARSE(app, argc, argv);

    if (list) {
        for (const auto& part : qv::bitstream::kParts)
            std::cout << part.name << ' ' << part.bytes << " bytes ("
                      << qv::bitstream::FamilyOf(qv::bitstream::DieOf(part)).family << ")\n";
        return 0;
    }
    if (fpga.empty() && bytes == 0) {
        std::cerr << "quorvane-mkrbf: give --fpga NAME or --bytes N (see --help)\n";
        return 2;
    }
    if (output.empty()) {
        std::cerr << "quorvane-mkrbf: give the output file with -o FILE\n";
        return 2;
    }
    if (!fpga.empty()) {
        bytes = qv::sim::CatalogueBytes(fpga);
        if (bytes == 0) {
            std::cerr << "quorvane-mkrbf: unknown FPGA \"" << fpga
                      << "\"; known (any letter case):\n"
                      << KnownParts();
            return 2;
        }
    }
    const std::vector<std::uint8_t> data = qv::sim::SyntheticBitstream(bytes, seed);
    const std::filesystem::path path = qv::platform::PathFromUtf8(output);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
    if (out)
        out.close();
    if (!out) {
        std::cerr << "quorvane-mkrbf: cannot write " << output << '\n';
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return 1;
    }
    std::cout << "Wrote " << data.size() << " bytes to " << output << '\n';
    return 0;
}

}  // namespace

#if defined(_WIN32)
// Windows gives the arguments as UTF-16; the file name goes on as UTF-8.
int wmain(int argc, wchar_t** argv) {
    qv::platform::Utf8ArgumentVector arguments(argc, argv);
    return Run(arguments.argc(), arguments.argv());
}
#else
int main(int argc, char** argv) {
    return Run(argc, argv);
}
#endif
