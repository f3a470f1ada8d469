// quorvane-mkrbf: writes a synthetic FPGA bitstream for demonstrations and
// tests (0xFF padding, the 0x6A sync byte, a pseudo-random body, 0xFF trailer).
// The file goes in place of a regular file or of nothing, whole or not at
// all (platform::ReplaceFile); anything else at -o is refused and kept.
// Every usage error exits 2, a failure to write 1.
#include <algorithm>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "bitstream.h"
#include "library.h"
#include "replace_file.h"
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

// The largest size --bytes takes: the catalogue's largest raw bitstream.
std::uint64_t LargestPartBytes() {
    std::uint64_t largest = 0;
    for (const auto& part : qv::bitstream::kParts) largest = std::max(largest, part.bytes);
    return largest;
}

// --bytes as a whole number of bytes from 1 to the largest part's size:
// digits only (no sign, point, exponent or blank), or 0 for anything else.
std::uint64_t ParsedBytes(const std::string& text) {
    const std::uint64_t largest = LargestPartBytes();
    if (text.empty() || text.size() > 20)
        return 0;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > largest)
            return 0;
    }
    return value;
}

int Run(int argc, char** argv) {
    CLI::App app{
        "Writes a synthetic FPGA bitstream of a catalogue device's size or of a given "
        "number of bytes."};
    std::string fpga;
    std::string bytes_text;
    std::string output;
    std::uint32_t seed = qv::sim::kDefaultBitstreamSeed;
    bool list = false;
    auto* fpga_opt = app.add_option("--fpga", fpga,
                                    "Catalogue part, e.g. EP4CE6 (any letter case; quote a name "
                                    "with spaces: \"Arria 10 GX 160\")");
    auto* bytes_opt =
        app.add_option("--bytes", bytes_text,
                       "Size in bytes, from 1 to " + std::to_string(LargestPartBytes()) +
                           " (the catalogue's largest part)")
            ->type_name("N");
    fpga_opt->excludes(bytes_opt);
    app.add_option("-o,--output", output, "File to write (a regular file or nothing)");
    app.add_option("--seed", seed, "Seed of the pseudo-random body (same seed, same bytes)");
    app.add_flag("--list", list, "List the catalogue's parts, their sizes and families");
    app.footer("Parts of the catalogue:\n" + KnownParts());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help prints the help and succeeds; every usage error exits 2.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    if (list) {
        for (const auto& part : qv::bitstream::kParts)
            std::cout << part.name << ' ' << part.bytes << " bytes ("
                      << qv::bitstream::FamilyOf(qv::bitstream::DieOf(part)).family << ")\n";
        return 0;
    }
    if (fpga.empty() && bytes_text.empty()) {
        std::cerr << "quorvane-mkrbf: give --fpga NAME or --bytes N (see --help)\n";
        return 2;
    }
    std::uint64_t bytes = 0;
    if (!bytes_text.empty()) {
        bytes = ParsedBytes(bytes_text);
        if (bytes == 0) {
            std::cerr << "quorvane-mkrbf: --bytes: expected a whole number of bytes from 1 to "
                      << LargestPartBytes() << " (the catalogue's largest part), got \""
                      << bytes_text << "\"\n";
            return 2;
        }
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
    // Refused before the bytes are made: what is at -o stays as it is.
    if (const std::string refusal = qv::platform::ReplaceRefusal(output); !refusal.empty()) {
        std::cerr << "quorvane-mkrbf: cannot write " << output << ": it " << refusal << '\n';
        return 1;
    }
    const std::vector<std::uint8_t> data = qv::sim::SyntheticBitstream(bytes, seed);
    const std::string error = qv::platform::ReplaceFile(
        output, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!error.empty()) {
        // "cannot be written: No space left on device": the system's reason.
        const std::string prefix = "cannot be written: ";
        const std::string reason =
            error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : "it " + error;
        std::cerr << "quorvane-mkrbf: cannot write " << output << ": " << reason << "; " << output
                  << " is as it was\n";
        return 1;
    }
    std::cout << "Wrote " << data.size() << " bytes to " << output << '\n';
    return 0;
}

// Run, and what it throws said in one line rather than an abort.
int Guarded(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cerr << "quorvane-mkrbf: not enough memory for the bitstream\n";
    } catch (const std::exception& e) {
        std::cerr << "quorvane-mkrbf: failed: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "quorvane-mkrbf: failed\n";
    }
    return 1;
}

}  // namespace

#if defined(_WIN32)
// Windows gives the arguments as UTF-16; the file name goes on as UTF-8.
int wmain(int argc, wchar_t** argv) {
    qv::platform::UseSafeLibrarySearch();
    qv::platform::Utf8ArgumentVector arguments(argc, argv);
    return Guarded(arguments.argc(), arguments.argv());
}
#else
int main(int argc, char** argv) {
    return Guarded(argc, argv);
}
#endif
