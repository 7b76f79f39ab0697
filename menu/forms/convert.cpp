#include "menu/forms/convert.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace forms {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

double RadixNumber(std::string_view digits, int radix) {
  uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    if (d >= radix) break;
    value = value * radix + d;
    if (value > 0xFFFFFFFFull) return static_cast<double>(value);
  }
  // Like the classic toolkit, 16- and 32-bit patterns with the top bit set are negative.
  if (value >= 0x8000 && value <= 0xFFFF) return static_cast<double>(value) - 65536.0;
  if (value >= 0x80000000ull && value <= 0xFFFFFFFFull) return static_cast<double>(value) - 4294967296.0;
  return static_cast<double>(value);
}

}  // namespace

double LeadingNumber(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (!IsBlank(c)) clean += c;
  }
  if (clean.size() >= 2 && clean[0] == '&') {
    const char k = static_cast<char>(std::toupper(static_cast<unsigned char>(clean[1])));
    if (k == 'H') return RadixNumber(std::string_view(clean).substr(2), 16);
    if (k == 'O') return RadixNumber(std::string_view(clean).substr(2), 8);
  }
  // Longest prefix of the form [sign] digits [. digits] [E|D [sign] digits].
  std::string num;
  size_t i = 0;
  auto digits = [&]() {
    size_t n = 0;
    while (i < clean.size() && std::isdigit(static_cast<unsigned char>(clean[i]))) {
      num += clean[i++];
      ++n;
    }
    return n;
  };
  if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) num += clean[i++];
  size_t mantissa = digits();
  if (i < clean.size() && clean[i] == '.') {
    num += clean[i++];
    mantissa += digits();
  }
  if (mantissa == 0) return 0.0;
  if (i < clean.size() && std::strchr("EeDd", clean[i]) != nullptr) {
    std::string keep = num;
    size_t at = i;
    num += 'e';
    ++i;
    if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) num += clean[i++];
    if (digits() == 0) {
      num = keep;
      i = at;
    }
  }
  return std::strtod(num.c_str(), nullptr);
}

std::optional<double> ParseNumber(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  std::string s(text.substr(b, e - b));
  if (s.empty()) return std::nullopt;
  // Only the decimal form: sign, digits with an optional point, optional exponent.
  size_t i = 0, mantissa = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++mantissa;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++mantissa;
  }
  if (mantissa == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const double v = std::strtod(s.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

int16_t FloorToInt16(double value) {
  const double f = std::floor(value);
  if (!(f >= -32768.0 && f <= 32767.0)) throw ConversionError("overflow");
  return static_cast<int16_t>(f);
}

int16_t IntVal(std::string_view text) { return FloorToInt16(LeadingNumber(text)); }

int32_t ToLong(std::string_view text) {
  auto v = ParseNumber(text);
  if (!v) throw ConversionError("type mismatch");
  const double r = std::nearbyint(*v);  // the default rounding mode rounds halves to even
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) throw ConversionError("overflow");
  return static_cast<int32_t>(r);
}

float ToSingle(std::string_view text) {
  auto v = ParseNumber(text);
  if (!v) throw ConversionError("type mismatch");
  if (std::fabs(*v) > std::numeric_limits<float>::max()) throw ConversionError("overflow");
  return static_cast<float>(*v);
}

bool ToBool(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  std::string s(text.substr(b, e - b));
  std::string up;
  for (char c : s) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "TRUE") return true;
  if (up == "FALSE") return false;
  auto v = ParseNumber(s);
  if (!v) throw ConversionError("type mismatch");
  return *v != 0.0;
}

}  // namespace forms
