// The SQL dump: a header, then per base object a CREATE TABLE statement and
// one INSERT line per record.
#include <memory>

#include "kernel/base/errors.h"
#include "kernel/base/language.h"
#include "kernel/base/valuetext.h"
#include "kernel/fields/blobfields.h"
#include "kernel/fields/field.h"
#include "kernel/fields/stringfields.h"
#include "kernel/fields/textfields.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/dump/dump.h"
#include "objects/link.h"

namespace {

// Chooses which values ValueText wraps in quotes and escapes; the text of every other type goes
// into the statement just as GetString returned it.
bool IsQuoted(uint8_t type) {
  return type == KNL_TYPE_STRING || type == KNL_TYPE_TEXT || type == KNL_TYPE_VARCHAR;
}

// The comma belongs to the language, so a null one leaves the bare length in the parentheses: a
// maximum of 40 gives (40), and with a language called X it gives (40,'X').
void AppendLanguage(KNL_String& out, const KNL_Language* language) {
  if (!language) return;
  out.AppendCString(",'");
  out.AppendCString(language->GetName().c_str());
  out.AppendChar('\'');
}

// The value of the field in the current record as SQL text.
KNL_String ValueText(KNL_BaseField* field) {
  // NULL stands without quotes, so a null field differs from a string holding those four letters,
  // which comes out as 'NULL'.
  if (field->IsNull()) return "NULL";
  std::unique_ptr<KNL_String> text(field->GetString());
  if (!text) return "NULL";
  if (!IsQuoted(field->GetType())) return *text;
  // Backslashes are escaped with the quotes, so that no value can end the
  // literal early.
  std::unique_ptr<char[]> escaped(EscapeString(text->c_str(), false));
  KNL_String quoted("'");
  quoted.AppendCString(escaped.get());
  quoted.AppendChar('\'');
  return quoted;
}

}  // namespace

void ENT_DumpSQL::Comment(const char* text) {
  Text().AppendCString("#\n# ");
  Text().AppendCString(text);
  Text().AppendCString("\n#\n\n");
  Flush();
}

// Any nonzero flags value turns the comment blocks on, but only 1 also dumps the records: with 2
// the result is headings and CREATE TABLE statements, with 0 the bare statements.
void ENT_DumpSQL::DumpDatabase(ENT_DataBase* database, uint32_t flags) {
  if (flags) {
    Text().AppendCString("# Holmira dump \n#");
    for (int i = 0; i < 50; ++i) Text().AppendChar('-');
    Text().AppendCString("\n\n");
    Flush();
  }
  // Base objects are numbered from 1 with the system tables first, so starting past
  // ENT_SYSTEM_TABLE_COUNT keeps those out of the dump.
  for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= database->GetBaseObjectCount(); ++i) {
    ENT_BaseObject* baseObject = database->GetBaseObject(i);
    DumpBaseObject(baseObject, flags);
    if (flags == 1) DumpData(baseObject, 1);
  }
}

void ENT_DumpSQL::DumpBaseObject(ENT_BaseObject* baseObject, uint32_t flags) {
  if (flags) {
    KNL_String comment("Table structure for '");
    comment.AppendCString(baseObject->GetName().c_str());
    comment.AppendChar('\'');
    Comment(comment.c_str());
  }
  KNL_String& text = Text();
  text.AppendCString("CREATE TABLE ");
  text.AppendCString(baseObject->GetName().c_str());
  text.AppendCString(" (\n");
  const uint32_t count = baseObject->GetFieldCount(ENT_FIELDS_ALL);
  for (uint32_t i = 1; i <= count; ++i) DumpFieldLine(baseObject->GetField(i));
  // The last column's ",\n" gives way to the statement's end; without
  // columns the statement closes as it is.
  if (count) text.Truncate(text.Length() - 2);
  text.AppendCString(count ? "\n);\n\n" : ");\n\n");
  Flush();
}

// Adds one column line and leaves it unflushed in the buffer for DumpBaseObject. The line has to
// end in exactly two characters, the comma and the newline, since the caller cuts that many off
// the buffer after the last column.
void ENT_DumpSQL::DumpFieldLine(KNL_BaseField* field) {
  KNL_String& text = Text();
  const uint8_t type = field->GetType();
  text.AppendChar('\t');
  text.AppendCString(field->GetName().c_str());
  text.AppendChar(' ');
  text.AppendCString(GetTypeName(type));
  switch (type) {
    case KNL_TYPE_STRING:
    case KNL_TYPE_VARCHAR:
    case KNL_TYPE_FIXEDBINARY:
    case KNL_TYPE_VARBINARY:
      if (auto* string = dynamic_cast<BF_STRING*>(field)) {
        text.AppendChar('(');
        text.AppendULong(string->GetMaxLength());
        if (type == KNL_TYPE_STRING || type == KNL_TYPE_VARCHAR) AppendLanguage(text, string->GetLanguage());
        text.AppendChar(')');
      }
      break;
    case KNL_TYPE_BLOB:
    case KNL_TYPE_TEXT:
    case KNL_TYPE_PICTURE:
      if (auto* blob = dynamic_cast<BF_BLOB*>(field)) {
        text.AppendChar('(');
        text.AppendULong(blob->GetSegmentSize());
        if (auto* textField = dynamic_cast<BF_TEXT*>(field)) AppendLanguage(text, textField->GetLanguage());
        text.AppendChar(')');
      }
      break;
    case KNL_TYPE_OBJECTPTR:
      // A pointer without a target references nothing.
      if (auto* pointer = dynamic_cast<F_ObjectPTR*>(field); pointer && pointer->GetTargetBaseObject()) {
        text.AppendCString(" REFERENCES ");
        text.AppendCString(pointer->GetTargetBaseObject()->GetName().c_str());
        text.AppendCString(" ON DELETE");
        // Every deletion control other than clearing and cascading reads as RESTRICT, including a
        // value this switch does not know.
        switch (pointer->GetDeletionControl()) {
          case ENT_DELETE_CLEARS: text.AppendCString(" SET NULL"); break;
          case ENT_DELETE_CASCADES: text.AppendCString(" CASCADE"); break;
          default: text.AppendCString(" RESTRICT"); break;
        }
      }
      break;
    default: break;
  }
  const uint16_t flags = field->GetFlags();
  if ((flags & KNL_FIELD_METHOD) && field->GetMethodText()) {
    text.AppendCString(" METHOD(");
    text.AppendCString(field->GetMethodText()->c_str());
    text.AppendChar(')');
  }
  // Nullable is the one flag written by its absence: a field that is unique and not nullable ends
  // in NOT NULL UNIQUE.
  if (!(flags & KNL_FIELD_NULLABLE)) text.AppendCString(" NOT NULL");
  if (flags & KNL_FIELD_UNIQUE) text.AppendCString(" UNIQUE");
  if (flags & KNL_FIELD_INDEXED) text.AppendCString(" INDEXED");
  if (flags & KNL_FIELD_WORDS) text.AppendCString(" WORDS");
  if (flags & KNL_FIELD_COMPRESSED) text.AppendCString(" COMPRESSED");
  text.AppendCString(",\n");
}

void ENT_DumpSQL::DumpData(ENT_BaseObject* baseObject, uint32_t flags) {
  const uint32_t count = baseObject->GetFieldCount(ENT_FIELDS_ALL);
  // Without columns there is nothing to insert.
  if (count == 0) return;
  if (flags) {
    KNL_String comment("Dumping data for table '");
    comment.AppendCString(baseObject->GetName().c_str());
    comment.AppendChar('\'');
    Comment(comment.c_str());
  }
  // Built once for the table. The column list and each record's values both run through fields 1
  // to count, so the order must stay the same in the two loops.
  KNL_String prefix("INSERT INTO ");
  prefix.AppendCString(baseObject->GetName().c_str());
  prefix.AppendCString(" (");
  for (uint32_t i = 1; i <= count; ++i) {
    if (i > 1) prefix.AppendCString(", ");
    prefix.AppendCString(baseObject->GetField(i)->GetName().c_str());
  }
  prefix.AppendCString(") VALUES (");
  // Moves the base object's current record, which ValueText reads through the fields; the position
  // it had before is not restored.
  for (bool more = baseObject->FirstRecord(); more; more = baseObject->NextRecord()) {
    KNL_String& line = Text();
    line.AppendCString(prefix.c_str());
    bool any = false;
    for (uint32_t i = 1; i <= count; ++i) {
      try {
        // The value is complete before the line is touched, so a read that throws leaves no
        // partial text behind.
        KNL_String value = ValueText(baseObject->GetField(i));
        line.Append(value.c_str(), value.Length());
        line.AppendCString(", ");
        any = true;
      } catch (const xKNL_Exception& e) {
        ENT_PassOnFileFailure(e);
        // A value that cannot be read is left out.
      }
    }
    // Only a written value leaves a trailing comma and space; without the check an empty list
    // would lose the space and the parenthesis that end the prefix.
    if (any) line.Truncate(line.Length() - 2);
    line.AppendCString(");\n");
    Flush();
  }
  Text().AppendChar('\n');
  Flush();
}
