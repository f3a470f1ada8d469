// The engine's configuration and reset runs against a driver whose every
// answer comes from the input (see script_driver.h for the script's form and
// for what counts as a finding). A finding stops the fuzzer.
#include <cstdio>
#include <cstdlib>

#include "script_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qv::fuzz::ScriptOutcome out = qv::fuzz::RunScript(data, size);
    if (!out.findings.empty()) {
        for (const std::string& f : out.findings)
            std::fprintf(stderr, "fuzz_runs: finding: %s\n", f.c_str());
        std::abort();
    }
    return 0;
}
