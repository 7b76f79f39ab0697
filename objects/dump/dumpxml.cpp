// The XML dump: the database's description (its settings, every base object
// and field) and then every record, in ISO-8859-1 with its document type.
#include <cstring>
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
#include "objects/dump/xmltext.h"
#include "objects/link.h"

namespace {

// AppendEscaped passes bytes above 127 through as they are. The declared encoding makes each of
// them one character, where a reader assuming UTF-8 would refuse a lone one.
constexpr const char kProlog[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\" ?>\n\n";

// The declarations both document types share, after their root's.
constexpr const char kBaseObjectDeclarations[] =
    "<!ELEMENT BaseObjectDesc (FieldCount, FieldDesc*)>\n"
    "<!ATTLIST BaseObjectDesc\n\tName\t\tID\t\t#REQUIRED\n>\n"
    "<!ELEMENT FieldDesc (Type, Indexed, Unique, Nullable, IndexByWords, Compressed, Target?, DeletionControl?, "
    "MaxLength?, Language?, SegmentSize?, Method?)>\n"
    "<!ATTLIST FieldDesc\n\tName\t\tID\t\t#REQUIRED\n>\n"
    "<!ELEMENT Name (#PCDATA)>\n"
    "<!ELEMENT DateFormat (#PCDATA)>\n"
    "<!ELEMENT DateSeparator (#PCDATA)>\n"
    "<!ELEMENT TimeSeparator (#PCDATA)>\n"
    "<!ELEMENT BaseObjectCount (#PCDATA)>\n"
    "<!ELEMENT FieldCount (#PCDATA)>\n"
    "<!ELEMENT Type (#PCDATA)>\n"
    "<!ELEMENT Indexed (#PCDATA)>\n"
    "<!ELEMENT Unique (#PCDATA)>\n"
    "<!ELEMENT Nullable (#PCDATA)>\n"
    "<!ELEMENT IndexByWords (#PCDATA)>\n"
    "<!ELEMENT Compressed (#PCDATA)>\n"
    "<!ELEMENT Target (#PCDATA)>\n"
    "<!ELEMENT DeletionControl (#PCDATA)>\n"
    "<!ELEMENT MaxLength (#PCDATA)>\n"
    "<!ELEMENT Language (#PCDATA)>\n"
    "<!ELEMENT SegmentSize (#PCDATA)>\n"
    "<!ELEMENT Method (#PCDATA)>\n"
    "<!ELEMENT BaseObjectData (RecordCount, IsPointedByObjectPTR, Record*)>\n"
    "<!ATTLIST BaseObjectData\n\tName\t\tCDATA\t\t#REQUIRED\n>\n"
    "<!ELEMENT RecordCount (#PCDATA)>\n"
    "<!ELEMENT Record (Field*)>\n"
    "<!ELEMENT Field (#PCDATA)>\n"
    "<!ATTLIST Field\n\tName\t\tCDATA\t\t#REQUIRED\n>\n"
    "]>\n\n\n";

// Leaves the bracket of the internal subset open; the shared declarations close it with ]>. The
// prolog, a root part and the shared part must therefore be written in that order.
constexpr const char kDatabaseDocument[] =
    "<!DOCTYPE Database [\n"
    "<!ELEMENT Database (DatabaseDesc, DatabaseData)>\n"
    "<!ATTLIST Database\n\tName\t\tID\t\t#REQUIRED\n>\n"
    "<!ELEMENT DatabaseDesc (DateFormat, DateSeparator, TimeSeparator, BaseObjectCount, BaseObjectDesc*)>\n"
    "<!ELEMENT DatabaseData (BaseObjectData*)>\n";

constexpr const char kBaseObjectDocument[] =
    "<!DOCTYPE BaseObject [\n"
    "<!ELEMENT BaseObject (BaseObjectDesc, BaseObjectData)>\n";

// KNL_TYPE_TEXT counts as binary here, though the SQL dump quotes it as a string. DumpRecord never
// gives values of these types the form attribute, so only the field's type tells a reader that
// they are hexadecimal.
bool IsBinaryText(uint8_t type) {
  return type == KNL_TYPE_FIXEDBINARY || type == KNL_TYPE_VARBINARY || type == KNL_TYPE_BLOB ||
         type == KNL_TYPE_TEXT || type == KNL_TYPE_PICTURE;
}

}  // namespace

// ---------------------------------------------------------------- elements

ENT_DumpXML::Element::Element(ENT_DumpXML* writer, const char* name, const char* attribute, const char* value)
    : writer_(writer), name_(name) {
  // The start tag takes its indent from depth_ now, the end tag takes it when the object is
  // destroyed. Callers therefore raise depth_ after creating the element and put it back before
  // its scope closes.
  writer_->Start(name, attribute, value);
}

ENT_DumpXML::Element::~Element() {
  // A destructor is noexcept by default, so an exception let out of here would end the program
  // through std::terminate.
  try {
    writer_->End(name_);
  } catch (...) {
    // Leaving by an exception: the failure on its way out is the one told.
  }
}

void ENT_DumpXML::Indent() {
  for (uint16_t i = 0; i < depth_ && i < 10; ++i) Text().AppendChar('\t');
}

void ENT_DumpXML::Start(const char* name, const char* attribute, const char* value) {
  Indent();
  KNL_String& text = Text();
  text.AppendChar('<');
  text.AppendCString(name);
  if (attribute) {
    const uint32_t length = static_cast<uint32_t>(std::strlen(value));
    const bool hex = ent_xml::NameNeedsHexForm(value, length);
    text.AppendChar(' ');
    text.AppendCString(attribute);
    text.AppendCString("=\"");
    if (hex) ent_xml::AppendHexName(&text, value, length);
    else ent_xml::AppendEscaped(&text, value, length, true);
    text.AppendChar('"');
    if (hex) {
      text.AppendChar(' ');
      text.AppendCString(ent_xml::kNameFormAttribute);
      text.AppendCString("=\"hex\"");
    }
  }
  text.AppendCString(">\n");
  Flush();
}

void ENT_DumpXML::End(const char* name) {
  // Only collected: an element ends in a destructor, which cannot pass a
  // failure to write on; the next flush (at the latest Finish) writes it.
  Indent();
  Text().AppendCString("</");
  Text().AppendCString(name);
  Text().AppendCString(">\n");
}

// One control character puts the whole value into hex form, not just that character; an empty
// value gives an empty element. The text is only collected, and a later flush by the caller or the
// next start tag writes it.
void ENT_DumpXML::Value(const char* name, const char* value, uint32_t length) {
  Indent();
  KNL_String& text = Text();
  text.AppendChar('<');
  text.AppendCString(name);
  if (ent_xml::NeedsHexForm(value, length)) {
    text.AppendCString(" form=\"hex\">");
    ent_xml::AppendHexText(&text, value, length, depth_);
  } else {
    text.AppendChar('>');
    ent_xml::AppendEscaped(&text, value, length, false);
  }
  text.AppendCString("</");
  text.AppendCString(name);
  text.AppendCString(">\n");
}

void ENT_DumpXML::Value(const char* name, const char* value) {
  Value(name, value, static_cast<uint32_t>(std::strlen(value)));
}

void ENT_DumpXML::SignedValue(const char* name, int32_t value) {
  KNL_String text;
  text.AssignLong(value);
  Value(name, text.c_str());
}

// Needed beside SignedValue for counts over 2147483647: 3000000000 stays as it is here, where a
// 32-bit signed number would read -1294967296.
void ENT_DumpXML::UnsignedValue(const char* name, uint32_t value) {
  KNL_String text;
  text.AssignULong(value);
  Value(name, text.c_str());
}

// ---------------------------------------------------------------- documents

void ENT_DumpXML::DumpDatabase(ENT_DataBase* database, uint32_t flags) {
  Text().AppendCString(kProlog);
  Text().AppendCString(kDatabaseDocument);
  Text().AppendCString(kBaseObjectDeclarations);
  Flush();
  const KNL_String name = database->GetName();
  depth_ = 0;
  // Lives until the function returns, after depth_ is back at 0, so the closing Database tag
  // stands at the margin and comes after everything else.
  Element root(this, "Database", "Name", name.c_str());
  depth_ = 1;
  {
    Element description(this, "DatabaseDesc", "Name", name.c_str());
    depth_ = 2;
    SignedValue("DatabaseMode", static_cast<int32_t>(database->GetMode()));
    SignedValue("DatabaseSegment", static_cast<int32_t>(database->GetClusterSize()));
    SignedValue("SchemaVersion", database->GetSchemaVersion());
    SignedValue("DateFormat", database->GetDateFormat());
    // The length is given as 1 instead of measured, so a zero character would still go out, in hex
    // form, rather than as an empty element.
    Value("DateSeparator", KNL_String(1, database->GetDateSeparator()).c_str(), 1);
    Value("TimeSeparator", KNL_String(1, database->GetTimeSeparator()).c_str(), 1);
    const uint32_t count = database->GetBaseObjectCount();
    // The guard keeps the unsigned subtraction from wrapping. With three tables beyond the system
    // ones the count is 3, matching the loop below; with fewer tables than system ones it is 0
    // rather than a negative number.
    SignedValue("BaseObjectCount", static_cast<int32_t>(count > ENT_SYSTEM_TABLE_COUNT ? count - ENT_SYSTEM_TABLE_COUNT : 0));
    for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= count; ++i) DescribeBaseObject(database->GetBaseObject(i));
    depth_ = 1;
  }
  Text().AppendCString("\n\n\n");
  {
    Element data(this, "DatabaseData");
    depth_ = 2;
    for (uint32_t i = ENT_SYSTEM_TABLE_COUNT + 1; i <= database->GetBaseObjectCount(); ++i) {
      DumpData(database->GetBaseObject(i));
    }
    depth_ = 1;
  }
  depth_ = 0;
}

void ENT_DumpXML::DumpBaseObject(ENT_BaseObject* baseObject, uint32_t flags) {
  Text().AppendCString(kProlog);
  Text().AppendCString(kBaseObjectDocument);
  Text().AppendCString(kBaseObjectDeclarations);
  Flush();
  depth_ = 0;
  DescribeBaseObject(baseObject);
}

// Works relative to the depth it finds, since DumpDatabase calls it at depth 2 and DumpBaseObject
// at 0.
void ENT_DumpXML::DescribeBaseObject(ENT_BaseObject* baseObject) {
  const uint16_t depth = depth_;
  Element element(this, "BaseObjectDesc", "Name", baseObject->GetName().c_str());
  depth_ = depth + 1;
  const uint32_t count = baseObject->GetFieldCount(ENT_FIELDS_ALL);
  SignedValue("FieldCount", static_cast<int32_t>(count));
  Flush();
  for (uint32_t i = 1; i <= count; ++i) DescribeField(baseObject->GetField(i));
  depth_ = depth;
}

// The values follow the sequence in the FieldDesc declaration, which fixes the order and not just
// the set of elements. A new one needs its place in both.
void ENT_DumpXML::DescribeField(KNL_BaseField* field) {
  const uint16_t depth = depth_;
  Element element(this, "FieldDesc", "Name", field->GetName().c_str());
  depth_ = depth + 1;
  const uint8_t type = field->GetType();
  const uint16_t flags = field->GetFlags();
  Value("Type", GetTypeName(type));
  Value("Indexed", flags & KNL_FIELD_INDEXED ? "1" : "0");
  Value("Unique", flags & KNL_FIELD_UNIQUE ? "1" : "0");
  Value("Nullable", flags & KNL_FIELD_NULLABLE ? "1" : "0");
  Value("IndexByWords", flags & KNL_FIELD_WORDS ? "1" : "0");
  Value("Compressed", flags & KNL_FIELD_COMPRESSED ? "1" : "0");
  if (auto* pointer = dynamic_cast<F_ObjectPTR*>(field)) {
    ENT_BaseObject* target = pointer->GetTargetBaseObject();
    Value("Target", target ? target->GetName().c_str() : "");
    SignedValue("DeletionControl", pointer->GetDeletionControl());
  }
  const KNL_Language* language = nullptr;
  // Fields of this class get a MaxLength whatever their type; the language is asked only of the
  // two character types.
  if (auto* string = dynamic_cast<BF_STRING*>(field)) {
    UnsignedValue("MaxLength", string->GetMaxLength());
    if (type == KNL_TYPE_STRING || type == KNL_TYPE_VARCHAR) language = string->GetLanguage();
  }
  if (auto* text = dynamic_cast<BF_TEXT*>(field)) language = text->GetLanguage();
  if (language) Value("Language", language->GetName().c_str());
  // The cast alone does not decide: a field of this class with another type code gets no
  // SegmentSize.
  if (auto* blob = dynamic_cast<BF_BLOB*>(field); blob && (type == KNL_TYPE_BLOB || type == KNL_TYPE_TEXT || type == KNL_TYPE_PICTURE)) {
    SignedValue("SegmentSize", static_cast<int32_t>(blob->GetSegmentSize()));
  }
  if ((flags & KNL_FIELD_METHOD) && field->GetMethodText()) Value("Method", field->GetMethodText()->c_str());
  depth_ = depth;
}

// Writes the records in the order FirstRecord and NextRecord give them, which moves the base
// object's current record. RecordCount is taken before reading, so it can exceed the number of
// Record elements when some are left out.
void ENT_DumpXML::DumpData(ENT_BaseObject* baseObject) {
  const uint16_t depth = depth_;
  Element element(this, "BaseObjectData", "Name", baseObject->GetName().c_str());
  depth_ = depth + 1;
  UnsignedValue("RecordCount", baseObject->GetRecordCount());
  // Empties the buffer before the first record, as the flush in the loop does before each later
  // one. That is what lets a failed record be dropped by truncating to 0 without losing finished
  // output.
  Flush();
  bool more = false;
  // If the failure is not passed on, the table keeps its element and count but has no records, and
  // the dump goes on with the next table.
  try {
    more = baseObject->FirstRecord();
  } catch (const xKNL_Exception& e) {
    ENT_PassOnFileFailure(e);
    more = false;
  }
  while (more) {
    try {
      DumpRecord(baseObject);
    } catch (const xKNL_Exception& e) {
      ENT_PassOnFileFailure(e);
      // A record that cannot be read is left out; what it had collected is
      // dropped.
      Text().Truncate(0);
    }
    // Outside the guard: a failure to write the dump fails the dump.
    Flush();
    // A failed step that is not passed on ends this table; the records written so far stay in the
    // dump.
    try {
      more = baseObject->NextRecord();
    } catch (const xKNL_Exception& e) {
      ENT_PassOnFileFailure(e);
      more = false;
    }
  }
  depth_ = depth;
}

// Builds its tags by hand and not through Element, whose start tag flushes: that would write out
// part of a record that may still fail.
void ENT_DumpXML::DumpRecord(ENT_BaseObject* baseObject) {
  const uint16_t depth = depth_;
  // The record is collected whole, so that a failure leaves none of it.
  KNL_String& text = Text();
  Indent();
  text.AppendCString("<Record>\n");
  depth_ = depth + 1;
  Indent();
  // The source RecID goes first in each record; the loader needs it to match dumped pointer values
  // with the records it adds.
  text.AppendCString("<f n=\"RecID\">");
  text.AppendULong(baseObject->GetCurrentRecID());
  text.AppendCString("</f>\n");
  const uint32_t count = baseObject->GetFieldCount(ENT_FIELDS_ALL);
  for (uint32_t i = 1; i <= count; ++i) {
    KNL_BaseField* field = baseObject->GetField(i);
    // A null field is left out altogether, so for a field that is not a method an absent element
    // means null, while an empty one means an empty value or one that could not be read.
    if (field->IsMethod() || field->IsNull()) continue;
    std::unique_ptr<KNL_String> value;
    try {
      value.reset(field->GetDumpString(depth_));
    } catch (const xKNL_Exception& e) {
      ENT_PassOnFileFailure(e);
      value.reset();  // the element stays empty
    }
    const char* name = field->GetName().c_str();
    const uint32_t nameLength = field->GetName().Length();
    Indent();
    text.AppendCString("<f n=\"");
    const bool hexName = ent_xml::NameNeedsHexForm(name, nameLength);
    if (hexName) ent_xml::AppendHexName(&text, name, nameLength);
    else ent_xml::AppendEscaped(&text, name, nameLength, true);
    text.AppendChar('"');
    if (hexName) text.AppendCString(" nameform=\"hex\"");
    const char* bytes = value ? value->c_str() : "";
    const uint32_t length = value ? value->Length() : 0;
    // Binary values are hexadecimal already.
    if (!IsBinaryText(field->GetType()) && ent_xml::NeedsHexForm(bytes, length)) {
      text.AppendCString(" form=\"hex\">");
      ent_xml::AppendHexText(&text, bytes, length, depth_);
    } else {
      text.AppendChar('>');
      ent_xml::AppendEscaped(&text, bytes, length, false);
    }
    text.AppendCString("</f>\n");
  }
  depth_ = depth;
  Indent();
  text.AppendCString("</Record>\n");
  depth_ = depth;
}
