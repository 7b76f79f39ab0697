// The field factory: every field class of the kernel by its type code, and
// the makers that the layers above register for the codes they add. It lives
// above the concrete field classes, which never call it.
#include "kernel/fields/textfields.h"
#include "kernel/fields/field.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/fields/varcharfields.h"
#include "kernel/base/errors.h"
#include "kernel/base/utils.h"
#include "kernel/storage/database.h"
#include "kernel/storage/file.h"

namespace {

// Makers registered for type codes the kernel has no class of its own for.
KNL_FieldMaker g_makers[256] = {};

}  // namespace

// A uint8_t index cannot leave the 256 entries, so no range check is needed. A second registration
// for the same code replaces the first.
void KNL_RegisterFieldMaker(uint8_t type, KNL_FieldMaker maker) { g_makers[type] = maker; }

// Registered makers are asked only in the default branch, so registering one for a code that has
// its own case above has no effect. The name may be null: the base constructor then makes no
// descriptor, which is what CloneField relies on.
KNL_BaseField* KNL_BaseField::CreateFieldByType(const char* name, uint8_t type) {
  switch (type) {
    case KNL_TYPE_BOOLEAN: return new BF_BOOL(name, 0);
    case KNL_TYPE_BYTE: return new BF_BYTE(name, 0);
    case KNL_TYPE_SHORT: return new BF_SHORT(name, 0);
    case KNL_TYPE_USHORT: return new BF_USHORT(name, 0);
    case KNL_TYPE_LONG: return new BF_LONG(name, 0);
    case KNL_TYPE_ULONG: return new BF_ULONG(name, 0);
    case KNL_TYPE_FLOAT: return new BF_FLOAT(name, 0);
    case KNL_TYPE_DOUBLE: return new BF_DOUBLE(name, 0);
    case KNL_TYPE_DATE: return new BF_DATE(name, 0);
    case KNL_TYPE_TIME: return new BF_TIME(name, 0);
    case KNL_TYPE_DATETIME: return new BF_DateTime(name, 0);
    case KNL_TYPE_MEDIUM: return new BF_Medium(name, 0);
    case KNL_TYPE_UMEDIUM: return new BF_UMedium(name, 0);
    case KNL_TYPE_LLONG: return new BF_LLong(name, 0);
    case KNL_TYPE_ULLONG: return new BF_ULLong(name, 0);
    case KNL_TYPE_ID: return new F_ID(name);
    case KNL_TYPE_STRING: return new BF_STRING(name);
    case KNL_TYPE_VARCHAR: return new BF_VarChar(name);
    case KNL_TYPE_FIXEDBINARY: return new BF_FixedBinary(name);
    case KNL_TYPE_VARBINARY: return new BF_VarBinary(name);
    case KNL_TYPE_BLOB: return new BF_BLOB(name, 0);
    case KNL_TYPE_TEXT: return new BF_TEXT(name, 0);
    case KNL_TYPE_PICTURE: return new BF_Picture(name, 0);
    case KNL_TYPE_TABLEPTR: return nullptr;  // made by the object layer with its target
    default: return g_makers[type] ? g_makers[type](name) : nullptr;
  }
}

KNL_BaseField* KNL_BaseField::CreateFieldFromSysItem(KNL_PropertyStore* store, uint32_t item) {
  if (!store || !item) return nullptr;
  KNL_String name = store->GetPropertyText(item, KNL_PROP_FIELD_NAME);
  int32_t type = store->GetPropertyNumber(item, KNL_PROP_FIELD_TYPE);
  // The range is checked before the cast because narrowing would turn a bad code into a valid one:
  // 259 would become 3.
  if (type < 0 || type > 255) return nullptr;
  KNL_BaseField* field = CreateFieldByType(name.c_str(), static_cast<uint8_t>(type));
  if (!field) return nullptr;
  // The guard owns the field until its properties are loaded, so an exception from LoadProperties
  // does not leak it.
  KNL_Deleter<KNL_BaseField> guard(field);
  // The item must be set first, since LoadProperties finds the properties through GetSystemItem.
  field->SetSystemItem(item);
  field->LoadProperties(store);
  guard.Release();
  return field;
}

// Reads in the order WriteDescription writes: the name, one type byte, then the flags and method
// text through ReadDescription.
KNL_BaseField* KNL_BaseField::CreateFieldFromStream(KNL_File* stream) {
  KNL_Assert(stream != nullptr);
  KNL_String name;
  stream->ReadString(&name);
  uint8_t type = 0;
  stream->Read(&type, 1);
  KNL_BaseField* field = CreateFieldByType(name.c_str(), type);
  // Throws where the other makers return null: the rest of this field's description is still
  // unread, so the caller could not go on to the next one.
  if (!field) ThrowError(KNL_ERR_READ_DOMAIN);
  KNL_Deleter<KNL_BaseField> guard(field);
  field->ReadDescription(stream);
  guard.Release();
  return field;
}

KNL_BaseField* KNL_BaseField::CloneField(KNL_BaseField* source, KNL_RecordTable* table) {
  if (!source) return nullptr;
  // The null name leaves the clone without a descriptor of its own, and CloneFrom then gives it
  // the source's descriptor and name.
  KNL_BaseField* clone = CreateFieldByType(nullptr, source->GetType());
  if (!clone) return nullptr;
  KNL_Deleter<KNL_BaseField> guard(clone);
  clone->CloneFrom(source, table);
  guard.Release();
  return clone;
}
