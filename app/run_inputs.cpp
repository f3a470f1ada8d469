/*
 * Checks the --clock value, words the note on the rate a run really used, and reads the start of a
 * configuration file for inspection. CheckClockRequest turns the text into whole Hz plus a flag
 * for a lost fraction. After the run, ClockNote compares that request with the rate in the
 * RunResult, so a rounded rate is reported. ReadFileFacts stands apart and shares no state with
 * the clock code.
 */
#include "run_inputs.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "config_file.h"
#include "front.h"
#include "printable.h"

namespace qv::app {
namespace {

// %g keeps six significant digits and drops trailing zeros: 12500000 Hz gives "12.5" and 6000000
// Hz gives "6".
std::string MegaHertz(double hz) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", hz / 1e6);
    return text;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The longest MHz value a note repeats.
constexpr std::size_t kShownCharacters = 20;

}  // namespace

// Works on the digits themselves instead of a floating-point number, so even a tiny fraction of a
// Hz is noticed. "12.5" splits into "12" and "5", which make 12 * 1000000 + 500000 = 12500000 Hz.
Expected<ClockRequest> CheckClockRequest(const std::string& text) {
    const std::string range = "--clock: DCLK goes from " + std::to_string(kMinDclkHz / 1000) +
                              " kHz to " + std::to_string(kHighSpeedMaxDclkHz / 1000000) +
                              " MHz (" + std::to_string(kFullSpeedMaxDclkHz / 1000000) +
                              " MHz on a full-speed chip), in MHz: ";
    const std::string given = PrintableStart(text, kShownCharacters);
    // Digits, at most one point, at least one digit.
    std::string whole, fraction;
    bool point = false;
    bool anyDigit = false;
    bool wellFormed = true;
    for (const char c : text) {
        if (c == '.' && !point) {
            point = true;
        } else if (IsDigit(c)) {
            (point ? fraction : whole) += c;
            anyDigit = true;
        } else {
            wellFormed = false;
            break;
        }
    }
    if (!wellFormed || !anyDigit)
        return Failure::Usage(range + "\"" + given +
                              "\" is not a number (digits with at most one point: 6, 0.5, 12.5).");

    // Strips zeros that don't change the value: "007.50" becomes "7" and "5". If a part is all
    // zeros the search gives npos, and both erase calls then empty it; in the second, npos + 1
    // wraps to 0.
    whole.erase(0, whole.find_first_not_of('0'));
    fraction.erase(fraction.find_last_not_of('0') + 1);
    // More than three digits of MHz is far beyond the range.
    if (whole.size() > 3)
        return Failure::Usage(range + given + " is out of range.");
    // Hz: the whole MHz and the first six digits of the fraction.
    std::uint64_t micro = 0;
    // Missing digits count as zeros, so "5" becomes 500000 and not 5.
    for (std::size_t i = 0; i < 6; ++i)
        micro =
            micro * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
    // At most three digits are left in `whole`, so neither stoull nor the product can overflow.
    const std::uint64_t rate = (whole.empty() ? 0 : std::stoull(whole)) * 1000000 + micro;
    const bool cut = fraction.size() > 6;  // a fraction of a Hz (its last digit is not zero)
    // At exactly the highest rate a cut fraction means the value lies above it, which `rate` alone
    // can't show.
    if (rate < kMinDclkHz || rate > kHighSpeedMaxDclkHz || (rate == kHighSpeedMaxDclkHz && cut))
        return Failure::Usage(range + given + " is out of range.");
    ClockRequest request;
    request.hz = static_cast<std::uint32_t>(rate);
    request.whole = !cut;
    std::string shown = whole.empty() ? "0" : whole;
    if (!fraction.empty())
        shown += "." + fraction;
    if (shown.size() > kShownCharacters)
        shown = shown.substr(0, kShownCharacters) + "...";
    request.shown = shown;
    return request;
}

// The window's note, for a rate it keeps in Hz (front.h).
std::string ClockNote(const RunResult& r, std::uint32_t askedHz) {
    ClockRequest asked;
    asked.hz = askedHz;
    asked.shown = MegaHertz(askedHz);
    return ClockNote(r, asked);
}

std::string ClockNote(const RunResult& r, const ClockRequest& asked) {
    if (r.outcome == RunOutcome::ClockNotSupported)
        return r.text + "; --clock " + asked.shown + " asks for more";
    // A rate of 0 means none was set up. With a cut fraction the note appears even if both Hz
    // values are equal, since the rate used is still not the one asked for.
    if (r.dclkHz != 0 && (r.dclkHz != asked.hz || !asked.whole))
        return "DCLK " + asked.shown +
               " MHz is not a rate the chip can make; the next one below, " + MegaHertz(r.dclkHz) +
               " MHz, was used";
    return {};
}

Expected<bitstream::FileFacts> ReadFileFacts(const std::string& path) {
    ConfigurationFile file;
    if (const Expected<void> opened = file.Open(path); !opened)
        return opened.failure();
    std::vector<std::uint8_t> head(
        static_cast<std::size_t>(std::min<std::uint64_t>(file.Size(), bitstream::kHeadBytes)));
    std::size_t got = 0;
    // An empty file skips the read and reaches Inspect with a size of 0.
    if (!head.empty()) {
        const Expected<std::size_t> read = file.Read(head.data(), head.size());
        if (!read)
            return read.failure();
        got = *read;
    }
    // `head` was sized from the file's size at opening, so fewer bytes mean the file came up
    // short.
    if (got != head.size())
        return Failure::Input("Cannot read configuration file \"" + path + "\": it ended early");
    (void)file.Close();
    return bitstream::Inspect(head.data(), head.size(), file.Size());
}

}  // namespace qv::app
