// The one-byte type codes of fields, shared by fields, the schema, dumps, SQL
// and scripts.
#pragma once

#include <cstdint>

enum KNL_FieldType : uint8_t {
  KNL_TYPE_TABLEPTR = 0,  // record pointer of an inheritance chain
  KNL_TYPE_ENUM = 1,
  KNL_TYPE_BOOLEAN = 2,
  KNL_TYPE_BYTE = 3,
  KNL_TYPE_SHORT = 4,
  KNL_TYPE_USHORT = 5,
  KNL_TYPE_LONG = 6,
  KNL_TYPE_ULONG = 7,
  KNL_TYPE_FLOAT = 8,
  KNL_TYPE_DOUBLE = 9,
  KNL_TYPE_STRING = 10,
  KNL_TYPE_DATE = 12,
  KNL_TYPE_TIME = 13,
  KNL_TYPE_DATETIME = 14,
  KNL_TYPE_OBJECTPTR = 15,
  KNL_TYPE_TEXT = 17,
  KNL_TYPE_SOUND = 18,
  KNL_TYPE_PICTURE = 19,
  KNL_TYPE_MOVIE = 20,
  KNL_TYPE_BLOB = 21,
  KNL_TYPE_MEDIUM = 22,
  KNL_TYPE_UMEDIUM = 23,
  KNL_TYPE_FIXEDBINARY = 24,
  KNL_TYPE_VARBINARY = 25,
  KNL_TYPE_VARCHAR = 26,
  KNL_TYPE_LLONG = 27,
  KNL_TYPE_ULLONG = 28,
  KNL_TYPE_LDOUBLE = 29,
  KNL_TYPE_ID = 30,
};

// The number types, Boolean and ID included: their values convert into each
// other as numbers.
inline bool KNL_IsNumberType(uint8_t type) {
  switch (type) {
    case KNL_TYPE_BOOLEAN:
    case KNL_TYPE_BYTE:
    case KNL_TYPE_SHORT:
    case KNL_TYPE_USHORT:
    case KNL_TYPE_LONG:
    case KNL_TYPE_ULONG:
    case KNL_TYPE_FLOAT:
    case KNL_TYPE_DOUBLE:
    case KNL_TYPE_MEDIUM:
    case KNL_TYPE_UMEDIUM:
    case KNL_TYPE_LLONG:
    case KNL_TYPE_ULLONG:
    case KNL_TYPE_ID:
      return true;
    default:
      return false;
  }
}
