// Text the programs did not write themselves (descriptions and serial
// numbers of modules, file names, paths, values given on the command line or
// in a bench), made safe to show: nothing in it can move the cursor, change
// colours, break a line, or turn the text around. And such texts joined
// into one list, as a sentence names them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv::app {

// `text` with every character that does not print written out:
//   C0 controls (line breaks, tabs, ESC, ...) and DEL  -> \xNN
//   C1 controls (U+0080..U+009F), the bidirectional marks and embeddings
//   (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and the line
//   and paragraph separators (U+2028, U+2029)           -> \uNNNN
//   bytes that are not UTF-8 (a lone 0x85, an overlong form, a surrogate) -> \xNN
// Everything else, other languages' letters included, is kept as it is.
std::string Printable(const std::string& text);

// Printable() of the first `characters` characters of `text` (a byte that is
// not UTF-8 counts as one), followed by "..." when there was more: a value
// of ten megabytes is not worth repeating in a message.
std::string PrintableStart(const std::string& text, std::size_t characters = 60);

// How many characters (terminal columns, near enough) a text made by
// Printable() takes.
std::size_t CharacterCount(const std::string& printable);

// The first `characters` characters of a text made by Printable().
std::string FirstCharacters(const std::string& printable, std::size_t characters);

// The items as a sentence lists them: "x", "x and y", "x, y and z" (with
// `last` in place of " and ": " or ", "; ").
std::string Enumeration(const std::vector<std::string>& items, const char* last = " and ");

}  // namespace qv::app
