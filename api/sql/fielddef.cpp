// Reading field definitions.
#include "api/sql/fielddef.h"

#include <cstring>

#include "api/sql/sqltokens.h"
#include "kernel/base/errors.h"
#include "kernel/base/fieldtypes.h"
#include "kernel/base/language.h"

namespace hdksql {

namespace {

// Turns the text of one field definition, or of a parenthesised list of them, into fieldInfo
// records without touching the database. ReadFieldList calls ReadFieldDefinition for each entry,
// which reads name and type first and then loops over attributes, handing the bracketed ones to
// helpers. One position, passed by reference, runs through all of them, and each helper leaves it
// past trailing blanks so that its caller can test the next character directly. The type must be
// known before the helpers run, because it decides how a parameter is read and whether a language
// or REFERENCES is accepted.
bool TakesLanguage(uint8_t type) {
  return type == KNL_TYPE_STRING || type == KNL_TYPE_TEXT || type == KNL_TYPE_VARCHAR;
}

bool HasLength16(uint8_t type) {
  return type == KNL_TYPE_STRING || type == KNL_TYPE_VARCHAR || type == KNL_TYPE_FIXEDBINARY ||
         type == KNL_TYPE_VARBINARY;
}

// The parameter as a decimal number: the length of the string and binary
// types fits 16 bits, a segment size 32; any other text is 627.
uint32_t ParameterNumber(const fieldInfo& info) {
  const char* s = info.parameter.c_str();
  // The limit is tested after each digit, so n cannot overflow its 64 bits however long the text
  // is. For a String, 65535 passes, while 65536 reaches 6553 * 10 + 6 and throws 627.
  const uint64_t limit = HasLength16(info.type) ? 0xFFFFu : 0xFFFFFFFFu;
  uint64_t n = 0;
  for (const char* q = s; *q; ++q) {
    if (*q < '0' || *q > '9') ThrowError(627);
    n = n * 10 + static_cast<uint64_t>(*q - '0');
    if (n > limit) ThrowError(627);
  }
  return static_cast<uint32_t>(n);
}

// "( parameter [ , language ] )" after the type.
void ReadParameter(const char*& p, fieldInfo* info) {
  ++p;  // "("
  p = SkipBlanks(p);
  // A plain token ends at a separator, so "-5" gives an empty token and 627, while "1.5" gives "1"
  // and then fails on the "." with 608.
  if (ReadToken(p, &info->parameter, kTokenMax) != TokenResult::kOk || info->parameter.IsEmpty()) ThrowError(627);
  // A pointer's parameter is a table name and stays text; for the other types it must be a number.
  if (info->type != KNL_TYPE_OBJECTPTR) info->length = ParameterNumber(*info);
  if (*p == ',') {
    ++p;
    p = SkipBlanks(p);
    KNL_String language;
    if (!TakesLanguage(info->type) || ReadToken(p, &language, kTokenMax) != TokenResult::kOk ||
        language.IsEmpty()) {
      ThrowError(604);
    }
    info->languageName = language;
    info->language = KNL_Language::Get(language.c_str());
    if (*p != ')') ThrowError(608);
  } else if (*p != ')') {
    ThrowError(608);
  }
  p = SkipBlanks(p + 1);
}

// METHOD ( expression ): the text between the parentheses.
void ReadMethod(const char*& p, fieldInfo* info) {
  p = SkipBlanks(p);
  if (*p != '(') ThrowError(607);
  const char* close = FindClosing(p + 1, '(', ')');
  if (!close) ThrowError(608);
  // With "(a+b)" at p, close is p + 4 and 3 characters are copied.
  info->method.AssignChars(p + 1, static_cast<uint32_t>(close - p - 1));
  if (close == p + 1) info->method = "";
  info->hasMethod = 1;
  p = SkipBlanks(close + 1);
}

// REFERENCES table [ ON DELETE CASCADE | RESTRICT | SET NULL ].
void ReadReferences(const char*& p, fieldInfo* info) {
  if (info->type != KNL_TYPE_OBJECTPTR) ThrowError(610);
  p = SkipBlanks(p);
  // This replaces a table name given in parentheses after the type, so the REFERENCES name wins.
  if (ReadToken(p, &info->parameter, kTableNameMax) != TokenResult::kOk || info->parameter.IsEmpty()) {
    ThrowError(602);
  }
  if (!IsKeyword(p, "on")) return;
  if (!IsKeyword(p, "delete")) ThrowError(604);
  if (IsKeyword(p, "cascade")) {
    info->deletionControl = 1;
  } else if (IsKeyword(p, "restrict")) {
    info->deletionControl = 2;
  } else if (IsKeyword(p, "set")) {
    if (!IsKeyword(p, "null")) ThrowError(606);
    info->deletionControl = 0;
  } else {
    ThrowError(604);
  }
  p = SkipBlanks(p);
}

}  // namespace

fieldInfo* ReadFieldDefinition(const char*& p) {
  auto* info = new fieldInfo;
  KNL_Deleter<fieldInfo> guard(info);
  p = SkipBlanks(p);
  if (ReadToken(p, &info->name, kTokenMax) != TokenResult::kOk || info->name.IsEmpty()) ThrowError(603);
  // Names of 256 to 504 characters end here with 604; a longer token has already failed above with
  // 603.
  if (info->name.Length() > kNameMax) ThrowError(604);
  KNL_String typeName;
  if (ReadToken(p, &typeName, kTokenMax) != TokenResult::kOk) ThrowError(610);
  info->type = TypeByName(typeName.c_str());
  if (info->type == 0) ThrowError(610);
  if (*p == '(') ReadParameter(p, info);
  for (;;) {
    if (IsKeyword(p, "method")) {
      ReadMethod(p, info);
    } else if (IsKeyword(p, "null")) {
    } else if (IsKeyword(p, "not")) {
      if (!IsKeyword(p, "null")) ThrowError(606);
      // NULL alone changes nothing because nullable starts at 1; only NOT NULL clears it.
      info->nullable = 0;
    } else if (IsKeyword(p, "unique")) {
      info->unique = 1;
    } else if (IsKeyword(p, "indexed")) {
      info->indexed = 1;
    } else if (IsKeyword(p, "words")) {
      info->words = 1;
    } else if (IsKeyword(p, "compressed")) {
      info->compressed = 1;
    } else if (IsKeyword(p, "references")) {
      ReadReferences(p, info);
    } else {
      // An unknown word ends the definition without an error here; in a field list it then meets
      // the 618 check.
      break;
    }
  }
  p = SkipBlanks(p);
  // From here the caller owns the record; until now the guard held it against a throw.
  guard.Release();
  return info;
}

void ReadFieldList(const char*& p, KNL_Array<fieldInfo*>* out) {
  p = SkipBlanks(p);
  if (!*p || *p == ';') return;
  if (*p != '(') ThrowError(607);
  ++p;
  for (;;) {
    fieldInfo* info = ReadFieldDefinition(p);
    // Added before the name checks, so that a throw below leaves the record in the caller's list.
    out->Add(info);
    if (CompareNoCase(info->name.c_str(), "RecID") == 0) ThrowError(KNL_ERR_NAME_NOT_UNIQUE);
    // The list counts from 1 and the new entry is last, so stopping before Count() keeps it from
    // matching itself: for a third field, only entries 1 and 2 are compared.
    for (uint32_t i = 1; i < out->Count(); ++i) {
      if (CompareNoCase(out->GetAt(i)->name.c_str(), info->name.c_str()) == 0) ThrowError(KNL_ERR_NAME_NOT_UNIQUE);
    }
    if (*p == ')') {
      ++p;
      return;
    }
    if (*p == '\0') return;
    if (*p != ',') ThrowError(618);
    ++p;
  }
}

}  // namespace hdksql
