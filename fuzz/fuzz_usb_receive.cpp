// The USB driver's receive queue fed IN transfers and asked for its bytes by
// a script (see receive_script.h for the script's form and for what counts as
// a finding). A finding stops the fuzzer.
#include <cstdio>
#include <cstdlib>

#include "receive_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qv::fuzz::ReceiveOutcome out = qv::fuzz::RunReceiveScript(data, size);
    if (!out.findings.empty()) {
        for (const std::string& f : out.findings)
            std::fprintf(stderr, "fuzz_usb_receive: packet size %zu, capacity %zu: finding: %s\n",
                         out.packet_size, out.capacity, f.c_str());
        std::abort();
    }
    return 0;
}
