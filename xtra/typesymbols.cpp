/*
 * Translates between the script's type symbols and the engine's type codes, and turns script flag
 * bits into engine flags. Both type lookups scan one table from the top, so a new row serves both
 * directions and the first match wins. Flags go through a table of their own, in one direction.
 */
#include "xtra/typesymbols.h"

#include "kernel/base/fieldtypes.h"
#include "kernel/base/strings.h"

namespace {

struct TypeSymbol {
  const char* text;
  uint8_t type;
};

constexpr TypeSymbol kTypeSymbols[] = {
    {"kTypeBoolean", KNL_TYPE_BOOLEAN},   {"kTypeByte", KNL_TYPE_BYTE},
    {"kTypeShort", KNL_TYPE_SHORT},       {"kTypeUShort", KNL_TYPE_USHORT},
    {"kTypeMedium", KNL_TYPE_MEDIUM},     {"kTypeUMedium", KNL_TYPE_UMEDIUM},
    {"kTypeLong", KNL_TYPE_LONG},         {"kTypeULong", KNL_TYPE_ULONG},
    {"kTypeFloat", KNL_TYPE_FLOAT},       {"kTypeDouble", KNL_TYPE_DOUBLE},
    {"kTypeObjectPtr", KNL_TYPE_OBJECTPTR}, {"kTypeDate", KNL_TYPE_DATE},
    {"kTypeTime", KNL_TYPE_TIME},         {"kTypeDateTime", KNL_TYPE_DATETIME},
    {"kTypeString", KNL_TYPE_STRING},     {"kTypeVarChar", KNL_TYPE_VARCHAR},
    {"kTypeFixedBinary", KNL_TYPE_FIXEDBINARY}, {"kTypeVarBinary", KNL_TYPE_VARBINARY},
    {"kTypeBLOB", KNL_TYPE_BLOB},         {"kTypeText", KNL_TYPE_TEXT},
    {"kTypePicture", KNL_TYPE_PICTURE},
};

}  // namespace

uint8_t TypeFromSymbolName(const char* text) {
  if (!text) return 0;
  for (const TypeSymbol& row : kTypeSymbols) {
    if (CompareNoCase(row.text, text) == 0) return row.type;
  }
  return 0;
}

const char* SymbolNameOfType(uint8_t type) {
  for (const TypeSymbol& row : kTypeSymbols) {
    if (row.type == type) return row.text;
  }
  return nullptr;
}

uint16_t MapFieldFlags(int32_t scriptFlags) {
  struct Bit {
    int32_t script;
    uint16_t engine;
  };
  static constexpr Bit kBits[] = {{1, 0x0001}, {2, 0x0002}, {4, 0x0010}, {8, 0x0020}, {16, 0x0400}, {32, 0x0040}};
  uint16_t flags = 0;
  // Each known bit adds its engine bit: script flags 5 are 1 and 4, giving 0x0001 | 0x0010 =
  // 0x0011, while 64 has no row and adds nothing.
  for (const Bit& bit : kBits) {
    if (scriptFlags & bit.script) flags |= bit.engine;
  }
  return flags;
}

