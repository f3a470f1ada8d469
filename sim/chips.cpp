// The chips a module can have, and which of their channels a module is.
#include "sim.h"

namespace qv::sim {
namespace {

// Maps chip names and enumerators to a fixed table of facts, and works out which channel of its
// chip a module is. A channel set in the configuration wins; a negative one leaves ChannelOf() to
// read it from the description. ChannelOf() does not range-check a set channel, so CheckChannel()
// has to pass first.
constexpr unsigned kChannelA = 1u << 0;
constexpr unsigned kChannelB = 1u << 1;

constexpr ChipFacts k2232D{"2232D", false, 2, kChannelA, 384, 64};
constexpr ChipFacts k2232H{"2232H", true, 2, kChannelA | kChannelB, 4096, 512};
constexpr ChipFacts k4232H{"4232H", true, 4, kChannelA | kChannelB, 2048, 512};
constexpr ChipFacts k232H{"232H", true, 1, kChannelA, 1024, 512};

char Letter(int channel) {
    return static_cast<char>('A' + channel);
}

std::string Letters(int channels) {
    std::string out;
    for (int i = 0; i < channels; ++i) {
        // The separator goes before each letter but the first: 4 channels give "A, B, C and D", 2
        // give "A and B".
        if (i > 0)
            out += i + 1 == channels ? " and " : ", ";
        out += Letter(i);
    }
    return out;
}

}  // namespace

const ChipFacts& ChipFactsOf(Chip chip) {
    switch (chip) {
        case Chip::FullSpeed:
            return k2232D;
        case Chip::HighSpeed:
            return k2232H;
        case Chip::FourChannel:
            return k4232H;
        case Chip::OneChannel:
            return k232H;
    }
    // Reached only by a value that no case names.
    return k2232D;
}

// Names match exactly, case included. Without a match *chip is left untouched.
bool ChipFromName(const std::string& name, Chip* chip) {
    static const struct {
        const char* name;
        Chip chip;
    } kNames[] = {{"2232D", Chip::FullSpeed},      {"2232H", Chip::HighSpeed},
                  {"4232H", Chip::FourChannel},    {"232H", Chip::OneChannel},
                  {"full-speed", Chip::FullSpeed}, {"high-speed", Chip::HighSpeed}};
    for (const auto& n : kNames) {
        if (name == n.name) {
            *chip = n.chip;
            return true;
        }
    }
    return false;
}

int ChannelOf(const ModuleConfig& module) {
    if (module.channel >= 0)
        return module.channel;
    const std::string& d = module.description;
    const int channels = ChipFactsOf(module.chip).channels;
    // "Board B" is channel B of a chip that has one; a one-channel chip
    // lists its description as it is.
    if (channels > 1 && d.size() >= 3 && d[d.size() - 2] == ' ') {
        // "Board C" gives 2: channel C on a 4232H, but out of range on a 2232H, which falls back
        // to 0.
        const int letter = d.back() - 'A';
        if (letter >= 0 && letter < channels)
            return letter;
    }
    return 0;
}

Expected<void> CheckChannel(const ModuleConfig& module, const std::string& where) {
    const ChipFacts& facts = ChipFactsOf(module.chip);
    // A negative channel passes, since ChannelOf() then picks one within range.
    if (module.channel < 0 || module.channel < facts.channels)
        return Success();
    // Letters end at 25, which is Z; from 26 on the number itself is shown.
    const std::string channel = module.channel < 26 ? std::string(1, Letter(module.channel))
                                                    : std::to_string(module.channel);
    return Failure::Input(where + ".channel: the " + facts.name + " has no channel " + channel +
                          " (its channels: " + Letters(facts.channels) + ")");
}

}  // namespace qv::sim
