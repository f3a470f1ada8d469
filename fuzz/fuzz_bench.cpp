// Bench texts: whatever the bytes, reading them either gives a bench or
// throws a BenchError; anything else (a crash, another exception, a sanitizer
// report, a read that does not end) is a finding. A bench that reads is
// installed and summarised too.
#include <string>

#include "sim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const qv::sim::BenchConfig bench = qv::sim::ParseBench(text);
        qv::sim::InstallBench(bench);
        (void)qv::sim::SummaryJson();
    } catch (const qv::sim::BenchError&) {
    }
    return 0;
}
