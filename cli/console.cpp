/*
 * Shows the progress of one or several runs on the standard error stream. Update turns byte counts
 * into a percentage, then redraws one terminal line or writes plain lines; lastShown_ keeps what
 * each module showed last, so an unchanged value prints nothing. Call Break before writing other
 * text, since a drawn bar leaves its line unfinished.
 */
#include "console.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qv::cli {
namespace {

constexpr int kBarWidth = 30;
constexpr int kPercent = 100;
constexpr int kPlainSteps = 10;  // plain lines at each tenth of the file

// Stays within 0 to 100: a total of zero counts as finished, and sent beyond total is capped. The
// padding in Update relies on at most three digits.
int Percent(std::uint64_t sent, std::uint64_t total) {
    if (total == 0)
        return kPercent;
    if (sent >= total)
        return kPercent;
    return static_cast<int>(sent * kPercent / total);
}

}  // namespace

bool ErrorStreamIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

// There is at least one slot, so a run without descriptions can use module 0; -1 makes even 0% a
// change on a terminal.
ProgressView::ProgressView(std::string label, bool terminal, std::vector<std::string> modules)
    : label_(std::move(label)),
      terminal_(terminal),
      modules_(std::move(modules)),
      lastShown_(std::max<std::size_t>(1, modules_.size()), -1) {}

void ProgressView::Update(std::size_t module, std::uint64_t sent, std::uint64_t total) {
    if (module >= lastShown_.size())
        return;
    const int percent = Percent(sent, total);
    const std::string counts = std::to_string(sent) + " of " + std::to_string(total) + " bytes";
    const bool several = modules_.size() > 1;
    if (terminal_) {
        if (percent == lastShown_[module])
            return;
        lastShown_[module] = percent;
        std::string bar = "\r" + label_;
        if (several) {
            // One line for all: each module's description and percentage.
            for (std::size_t i = 0; i < modules_.size(); ++i) {
                const int shown = std::max(0, lastShown_[i]);
                bar += "  " + modules_[i] + " " + std::to_string(shown) + "%";
            }
        } else {
            // Rounds down: 99% fills 29 of 30 cells, so the bar is full only at 100%.
            const int filled = percent * kBarWidth / kPercent;
            bar += " [";
            bar.append(static_cast<std::size_t>(filled), '#');
            bar.append(static_cast<std::size_t>(kBarWidth - filled), '-');
            std::string shown = std::to_string(percent);
            bar += "] " + std::string(3 - shown.size(), ' ') + shown + "%  " + counts;
        }
        std::fputs(bar.c_str(), stderr);
        std::fflush(stderr);
        lineOpen_ = true;
        return;
    }
    // At 35% the step is 3 and the line says 35%; the next comes at 40%. Tenths jumped over get no
    // line.
    const int step = percent * kPlainSteps / kPercent;
    if (step <= lastShown_[module] || step == 0)
        return;
    lastShown_[module] = step;
    std::string line = label_ + ": " + std::to_string(percent) + "% (" + counts + ")\n";
    if (several)
        line = modules_[module] + ": " + line;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void ProgressView::Break() {
    if (!lineOpen_)
        return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    lineOpen_ = false;
}

}  // namespace qv::cli
