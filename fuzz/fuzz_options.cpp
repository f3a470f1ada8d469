// The command line's parsing fed argument vectors made from the input
// (option_args.h): quorvane-cli's options parsed and checked as a run would,
// stopping before any driver is loaded. Parsing must come back with -1 (the
// command would run) or an exit code of its own: 0 (help, version) or 2 (a
// usage error); anything else, a crash or a sanitizer report is a finding.
#include <cstdio>
#include <cstdlib>

#include "command_line.h"
#include "option_args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args = qv::fuzz::OptionArguments(data, size);
    std::vector<char*> argv = qv::fuzz::ArgumentPointers(args);
    const int code = qv::cli::ParseArguments(static_cast<int>(args.size()), argv.data());
    if (code != -1 && code != qv::cli::kExitSuccess && code != qv::cli::kExitUsage) {
        std::fprintf(stderr, "fuzz_options: parsing ended with exit code %d\n", code);
        std::abort();
    }
    return 0;
}
