// Field definitions of CREATE TABLE and ALTER TABLE ... ADD:
//   name type [ ( parameter [ , language ] ) ] { attribute }
// with the attributes METHOD ( expression ), NULL, NOT NULL, UNIQUE,
// INDEXED, WORDS, COMPRESSED and REFERENCES table [ ON DELETE CASCADE |
// RESTRICT | SET NULL ].
#pragma once

#include <cstdint>

#include "kernel/base/strings.h"
#include "kernel/base/utils.h"

class KNL_Language;

namespace hdksql {

// One field definition as read, before anything is made.
struct fieldInfo {
  KNL_String name;
  // The length or segment size as written, or for a pointer the name of the
  // target table.
  KNL_String parameter;
  KNL_String method;
  uint8_t type = 0;
  // String, Text and VarChar: the language named (null and an empty name
  // for the default).
  KNL_Language* language = nullptr;
  KNL_String languageName;
  // ObjectPtr: 0 set null, 1 cascade, 2 restrict.
  uint16_t deletionControl = 0;
  uint8_t nullable = 1;
  uint8_t unique = 0;
  uint8_t indexed = 0;
  uint8_t words = 0;
  uint8_t compressed = 0;
  uint8_t hasMethod = 0;
  // The parameter as a number (length or segment size); 0 when none.
  uint32_t length = 0;
};

// Reads one definition at the position (603 no name or one too long, 604 a
// name over 255 characters, 610 an unknown type, 627 an empty or invalid
// length, 604 a language for a type without one, 608 a missing ")", 607 and
// 608 for METHOD, 606 NOT or SET without NULL, 610 REFERENCES on a field
// that is no pointer). The position moves to the character that follows
// the definition. A new definition the caller owns.
fieldInfo* ReadFieldDefinition(const char*& p);

// The definitions of a CREATE TABLE field list, which stands at the
// position: "(" definition { "," definition } ")" (607 without "(", 618 for
// another character after a definition, 346 for a name given twice or the
// name RecID). Nothing when the text ends at the position.
void ReadFieldList(const char*& p, KNL_Array<fieldInfo*>* out);

}  // namespace hdksql
