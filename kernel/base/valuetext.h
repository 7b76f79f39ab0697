// Values of every field type as text and back, the names of the field types,
// and the table of powers of ten.
//
// Numbers follow the C library's decimal rules but never depend on the
// process locale: the decimal point is always ".". Dates and times use the
// current date settings (datetime.h).
#pragma once

#include <cstdint>

#include "kernel/base/fieldtypes.h"

// Reads `text` as a value of the type into `buffer`, which holds `maxLength`
// bytes; returns the number of value bytes written (0 when nothing is).
//  - 2 Boolean: 1 for "1" or a text beginning with TRUE in any case, else 0;
//  - 3 Byte, 4 Short, 5 UShort, 6 Long, 22 Medium: the signed decimal value
//    (saturated to 32 bits), cut to the type's width; 7 ULong, 15 ObjectPtr,
//    30 ID, 23 UMedium: the unsigned one (a "-" wraps); 27 Long Long and
//    28 ULong Long likewise at 64 bits; text without a number gives 0;
//  - 8 Float, 9 Double: the decimal floating value (also INF and NAN);
//  - 10 String, 26 VarChar: the text cut to maxLength - 1 bytes, with a NUL;
//  - 24 FixedBinary, 25 VarBinary: the text's bytes (no NUL), at most
//    maxLength of them;
//  - 12 Date, 13 Time, 14 DateTime: the packed value (a time word, then a date
//    word for DateTime); text that does not read gives 0;
//  - any other type writes nothing.
// A buffer too small for a fixed-width value is left alone.
uint32_t TextToValue(void* buffer, uint8_t type, uint32_t maxLength, const char* text);

// `dataLength` of a binary value when it is not given: its bytes up to the
// first zero byte.
constexpr uint32_t kLengthUntilNul = 0xFFFFFFFFu;

// Writes the text of a value of the type into `out`, which holds `maxLength`
// bytes (at most maxLength - 1 characters and a NUL), and returns the
// position of the NUL (`out` itself when maxLength is 0):
//  - integers in decimal, Float and Double in the shortest form that reads
//    back to the same value, from "%G" (Float) and "%.16G" (Double) up to 9
//    and 17 significant digits ("INF", "-INF", "NAN" for those values);
//  - String and VarChar: the bytes up to the first NUL;
//  - FixedBinary and VarBinary: the hexadecimal text of the `dataLength` data
//    bytes at `value`, whole bytes only;
//  - Date, Time and DateTime in the current date settings;
//  - any other type: the empty text.
char* ValueToText(const void* value, uint8_t type, char* out, uint32_t maxLength,
                  uint32_t dataLength = kLengthUntilNul);

// The name of a type code ("Boolean", "Long Long" ...); "" for codes without
// one (0, 11, 16, 30 and above).
const char* GetTypeName(uint32_t code);
// The code of a name compared exactly: the names of GetTypeName, with
// "LDouble" for 29, and "ID" for 30; 0 for any other name.
uint8_t GetTypeByName(const char* name);

// 10 to the power 0 to 31.
extern const double KNL_PowersOfTen[32];
// 10 to the power n: from the table up to 31, computed above.
double KNL_PowerOfTen(uint32_t n);
