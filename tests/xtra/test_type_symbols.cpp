// The type symbols of scripts and the script flag bits, on their own.
#include <gtest/gtest.h>

#include <string>

#include "xtra/typesymbols.h"

namespace {

TEST(TypeSymbols, EverySymbolNamesItsTypeWithoutRegardToCase) {
  const struct {
    const char* symbol;
    uint8_t type;
  } rows[] = {
      {"kTypeBoolean", 2},    {"kTypeByte", 3},         {"kTypeShort", 4},      {"kTypeUShort", 5},
      {"kTypeMedium", 22},    {"kTypeUMedium", 23},     {"kTypeLong", 6},       {"kTypeULong", 7},
      {"kTypeFloat", 8},      {"kTypeDouble", 9},       {"kTypeObjectPtr", 15}, {"kTypeDate", 12},
      {"kTypeTime", 13},      {"kTypeDateTime", 14},    {"kTypeString", 10},    {"kTypeVarChar", 26},
      {"kTypeFixedBinary", 24}, {"kTypeVarBinary", 25}, {"kTypeBLOB", 21},      {"kTypeText", 17},
      {"kTypePicture", 19},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.type, TypeFromSymbolName(r.symbol)) << r.symbol;
    EXPECT_STREQ(r.symbol, SymbolNameOfType(r.type));
    std::string lower(r.symbol);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(r.type, TypeFromSymbolName(lower.c_str())) << lower;
  }
  for (const char* unknown : {"kTypeLLong", "String", "", "kTypeStrings"}) EXPECT_EQ(0, TypeFromSymbolName(unknown)) << unknown;
  EXPECT_EQ(0, TypeFromSymbolName(nullptr));
  for (uint8_t type : {0, 1, 11, 16, 18, 20, 27, 28, 30}) EXPECT_EQ(nullptr, SymbolNameOfType(type)) << int(type);
}

TEST(TypeSymbols, ScriptFlagBitsMapToTheFieldFlagWord) {
  const struct {
    int32_t script;
    uint16_t engine;
  } rows[] = {
      {0, 0},          {1, 0x0001},  {2, 0x0002},  {4, 0x0010},  {8, 0x0020},
      {16, 0x0400},    {32, 0x0040}, {63, 0x0473}, {64, 0},      {-1, 0x0473},
      {0x100 | 2, 0x0002},
  };
  for (const auto& r : rows) EXPECT_EQ(r.engine, MapFieldFlags(r.script)) << r.script;
}

}  // namespace
