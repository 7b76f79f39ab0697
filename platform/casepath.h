// File names written on systems that ignore case, found on file systems that do not: each
// part of a path that does not exist as written is matched, in its folder, to a name that
// differs only in case, by the upper case of Windows Latin-1 (cp1252). An exact match
// always wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// The Unicode code point of a Windows Latin-1 byte; the five bytes that the code page
// leaves unassigned keep their C1 control value.
uint32_t Cp1252CodePoint(unsigned char byte);

// Whether the bytes are UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF);
// their code points go to `out` when it is given.
bool DecodeUtf8(std::string_view bytes, std::u32string* out = nullptr);

// Whether two names are the same once both are upper-cased by the rules of Windows
// Latin-1 (a-z and the accented letters; no other letters). A name that is not UTF-8 is
// read as Windows Latin-1 bytes.
bool SameNameIgnoringCase(std::string_view a, std::string_view b);

// The path as the file system holds it: unchanged when it exists as written; otherwise
// every part that does not exist is replaced by the name in its folder that differs from
// it only in case (the first in byte order when several do). Unchanged as well when some
// part matches nothing. Parts are separated by '/' or '\'; a changed path is built with
// '/'.
std::string FindPathIgnoringCase(const std::string& path);

}  // namespace plat
