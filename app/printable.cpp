#include "printable.h"

#include <cstdint>
#include <cstdio>

namespace qv::app {
namespace {

// One character of a text: a code point of a well-formed UTF-8 sequence, or
// a single byte that is not part of one.
struct Character {
    std::size_t length = 1;  // bytes
    bool utf8 = false;       // a well-formed sequence (else one stray byte)
    std::uint32_t codePoint = 0;
};

Character Next(const std::string& text, std::size_t at) {
    Character c;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        c.utf8 = true;
        c.codePoint = lead;
        return c;
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    std::uint32_t least = 0;  // the smallest code point of this length (no overlong forms)
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        least = 0x10000;
    } else {
        return c;  // a continuation byte alone, 0xC0, 0xC1 or 0xF5..0xFF
    }
    if (at + length > text.size())
        return c;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(at + i);
        if ((b & 0xC0) != 0x80)
            return c;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return c;
    c.length = length;
    c.utf8 = true;
    c.codePoint = cp;
    return c;
}

// Characters that do not print, or that change how what follows them is
// shown: written out by their number.
bool WrittenOut(std::uint32_t cp) {
    if (cp >= 0x80 && cp <= 0x9F)
        return true;  // C1 controls
    if (cp == 0x061C)
        return true;  // Arabic letter mark
    if (cp == 0x200E || cp == 0x200F)
        return true;  // left-to-right and right-to-left marks
    if (cp == 0x2028 || cp == 0x2029)
        return true;  // line and paragraph separators
    if (cp >= 0x202A && cp <= 0x202E)
        return true;  // embeddings and overrides
    if (cp >= 0x2066 && cp <= 0x2069)
        return true;  // isolates
    return false;
}

void AppendEscaped(std::string& out, const std::string& text, std::size_t at, const Character& c) {
    char code[16];
    if (!c.utf8) {
        std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(text[at]));
        out += code;
    } else if (c.codePoint < 0x20 || c.codePoint == 0x7F) {
        std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned>(c.codePoint));
        out += code;
    } else if (WrittenOut(c.codePoint)) {
        std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(c.codePoint));
        out += code;
    } else {
        out.append(text, at, c.length);
    }
}

std::string Escaped(const std::string& text, std::size_t characters, bool* cut) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    std::size_t n = 0;
    while (at < text.size() && n < characters) {
        const Character c = Next(text, at);
        AppendEscaped(out, text, at, c);
        at += c.length;
        ++n;
    }
    if (cut)
        *cut = at < text.size();
    return out;
}

}  // namespace

std::string Printable(const std::string& text) {
    return Escaped(text, static_cast<std::size_t>(-1), nullptr);
}

std::string PrintableStart(const std::string& text, std::size_t characters) {
    bool cut = false;
    std::string out = Escaped(text, characters, &cut);
    if (cut)
        out += "...";
    return out;
}

std::size_t CharacterCount(const std::string& printable) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < printable.size(); at += Next(printable, at).length) ++n;
    return n;
}

std::string FirstCharacters(const std::string& printable, std::size_t characters) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < characters && at < printable.size(); ++n)
        at += Next(printable, at).length;
    return printable.substr(0, at);
}

std::string Enumeration(const std::vector<std::string>& items, const char* last) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
    return out;
}

}  // namespace qv::app
