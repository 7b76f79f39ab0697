// Value conversions of the forms toolkit: the leading number of a text, numbers read in the
// system's number format, whole numbers of 16 and 32 bits, single-precision numbers and
// Booleans. A conversion that cannot be made throws ConversionError.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace forms {

class ConversionError : public std::runtime_error {
 public:
  explicit ConversionError(const std::string& what) : std::runtime_error(what) {}
};

// The numeric value at the start of a text: blanks, tabs and line feeds are ignored
// anywhere, reading stops at the first character that cannot belong to the number, "&H" and
// "&O" introduce hexadecimal and octal numbers; a text without a number gives 0.
double LeadingNumber(std::string_view text);

// The whole text as a decimal number (spaces around it allowed); nothing for other text,
// the empty text included.
std::optional<double> ParseNumber(std::string_view text);

// The leading number rounded down, as a signed 16-bit number; fails outside its range.
int16_t IntVal(std::string_view text);
// The whole text as a number rounded to the nearest whole number (halves to even), as a
// signed 32-bit number; fails for other text and outside the range.
int32_t ToLong(std::string_view text);
// The whole text as a single-precision number; fails for other text and on overflow.
float ToSingle(std::string_view text);
// True or False in any case, or a number (0 false, any other true); fails otherwise.
bool ToBool(std::string_view text);
// A number rounded down to a signed 16-bit number; fails outside the range.
int16_t FloorToInt16(double value);

}  // namespace forms
