// Bench texts: whatever the bytes, reading them either gives a bench or a
// failure of kind Input that says why; anything else (a crash, an exception,
// another kind of failure or one without a text, a sanitizer report, a read
// that does not end) is a finding. A bench that reads is installed and
// summarised too.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim.h"

namespace {

void CheckFailure(const char* what, const qv::Failure& failure) {
    if (failure.kind == qv::FailureKind::Input && !failure.text.empty())
        return;
    std::fprintf(stderr, "fuzz_bench: finding: %s failed with kind %d and text \"%s\"\n", what,
                 static_cast<int>(failure.kind), failure.text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One driver for every input; each installs its bench afresh.
    static qv::sim::SimulatedDriver sim;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const qv::Expected<qv::sim::BenchConfig> bench = qv::sim::ParseBench(text);
    if (!bench) {
        CheckFailure("ParseBench", bench.failure());
        return 0;
    }
    if (const qv::Expected<void> installed = sim.Install(*bench); !installed) {
        CheckFailure("Install", installed.failure());
        return 0;
    }
    (void)sim.SummaryJson();
    return 0;
}
