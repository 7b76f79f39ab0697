// Text helpers of the menu program. Texts are UTF-8 inside the program; lengths that the
// menu's rules count in characters are counted in UTF-8 characters, positions in bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace menu {

// Leading and trailing spaces removed (only spaces; a tab stays).
std::string TrimSpaces(std::string_view text);
// ASCII letters upper-cased; other bytes unchanged.
std::string UpperAscii(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWith(std::string_view text, std::string_view prefix);
// Pieces of `text` between the separators; n separators give n + 1 pieces.
std::vector<std::string> Split(std::string_view text, std::string_view separator);
std::string ReplaceAll(std::string text, std::string_view find, std::string_view with);
// Number of UTF-8 characters (bytes that do not continue a character).
size_t CharCount(std::string_view text);
// The text without its last UTF-8 character; an empty text stays empty.
std::string DropLastChar(std::string_view text);

bool IsValidUtf8(std::string_view bytes);
// Windows Latin-1 bytes as UTF-8.
std::string Cp1252ToUtf8(std::string_view bytes);
// The bytes of a data file as UTF-8: kept when valid UTF-8, else read as Windows Latin-1.
std::string DecodeDataText(std::string_view bytes);

}  // namespace menu
