// What a person gives a run, checked alike by both programs: the --clock
// rate, kept exactly as asked so that a rate the chip rounds is always said,
// and the facts of a configuration file, read without ever blocking.
#pragma once

#include <cstdint>
#include <string>

#include "bitstream.h"
#include "failure.h"
#include "runs.h"

namespace qv::app {

// A DCLK rate as asked for with --clock MHZ.
struct ClockRequest {
    std::uint32_t hz = kDefaultDclkHz;  // the rate in Hz, any fraction of a Hz cut off
    bool whole = true;                  // nothing was cut off
    std::string shown = "6";            // the MHz as given, without leading or trailing zeros
};

// Checks a --clock value: digits with at most one point and nothing else (no
// sign, no exponent, no hexadecimal, no blanks), within the rates DCLK can
// have. The rate asked for, or a usage failure with the message both
// programs give.
Expected<ClockRequest> CheckClockRequest(const std::string& text);

// What a person should know about the DCLK rate after a run that asked for
// `asked`, or empty: the refusal of a rate the module's chip cannot make, or,
// when the rate set up differs from the one asked for by as little as a
// fraction of a Hz, the rate used. (A rate that was never set up is not
// mentioned.)
std::string ClockNote(const RunResult& result, const ClockRequest& asked);

// What a configuration file looks like (bitstream.h), read the way a run
// reads it: opened without waiting (a FIFO is refused, not read), and only
// when it is a regular file of known size. An input failure with a message
// naming the file when it cannot be read.
Expected<bitstream::FileFacts> ReadFileFacts(const std::string& path);

}  // namespace qv::app
