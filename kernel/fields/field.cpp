// The field base: construction and release of the shared descriptor,
// attaching and cloning, the flag word with its index and NULL-file upkeep,
// the schema properties, the old structure stream and the key bytes of the
// types.
#include "kernel/fields/field.h"

#include <cstring>
#include <exception>

#include "kernel/storage/compress.h"
#include "kernel/storage/container.h"
#include "kernel/storage/database.h"
#include "kernel/base/errors.h"
#include "kernel/fields/fieldowner.h"
#include "kernel/index/index.h"
#include "kernel/fields/methoditem.h"
#include "kernel/base/utils.h"
#include "kernel/index/sortmap.h"
#include "kernel/fields/recordtable.h"

namespace {

// Closes every nesting of the file; failures are swallowed (used on release).
void CloseQuietly(KNL_File* file) {
  // Null is accepted because ReleaseDescriptor passes on whatever the descriptor holds, and a
  // field may have no aux file, NULL file or index.
  if (!file) return;
  try {
    while (file->IsOpen()) file->Close();
  } catch (...) {
    // Releasing a descriptor passes nothing on.
  }
}

// The flag bits that have a property of their own, with the property.
struct FlagProperty {
  uint16_t bit;
  int32_t property;
};
// WriteFlagProperties, LoadProperties and SaveProperties all walk this table, so a flag added here
// is written and read everywhere at once. The unique mark is absent because WithUniqueBits derives
// it, and the method flag because it is stored together with its text.
constexpr FlagProperty kFlagProperties[] = {
    {KNL_FIELD_INDEXED, KNL_PROP_FIELD_INDEXED},   {KNL_FIELD_UNIQUE, KNL_PROP_FIELD_UNIQUE},
    {KNL_FIELD_NULLABLE, KNL_PROP_FIELD_NULLABLE}, {KNL_FIELD_WORDS, KNL_PROP_FIELD_BY_WORDS},
    {KNL_FIELD_COMPRESSED, KNL_PROP_FIELD_COMPRESSED},
};

// Unique always carries indexed and its mark.
uint16_t WithUniqueBits(uint16_t flags) {
  // Applied both in SetFlags and in ReadDescription, so a unique flag that arrives alone, from a
  // property or an old stream, still brings the other two bits.
  return (flags & KNL_FIELD_UNIQUE) ? flags | KNL_FIELD_INDEXED | KNL_FIELD_UNIQUE_MARK : flags;
}

// Shifting the 24 bits up and back down spreads the sign: the bytes FF FF FF become 0xFFFFFF00 and
// then -1, while 01 00 00 stays 1.
int32_t LoadMedium(const void* p) { return static_cast<int32_t>(GetLE24(p) << 8) >> 8; }

}  // namespace

// ================================================================ construction and release

KNL_BaseField::KNL_BaseField(const char* name, uint8_t type, uint16_t flags) {
  // CloneField passes a null name; the descriptor stays null until CloneFrom shares one.
  if (!name) return;
  descriptor_ = new KNL_FieldDescriptor();
  descriptor_->type = type;
  name_ = name;
  // The base SetFlags: a field without a table makes no index or file here.
  KNL_BaseField::SetFlags(flags, false);
}

KNL_BaseField::~KNL_BaseField() {
  // Comes first because the list of pending fields holds a raw pointer to this field; a later
  // KNL_CompleteAllPendingLoads would otherwise call into a destroyed object.
  DropPendingLoad();
  delete queryText_;
  queryText_ = nullptr;
  ReleaseDescriptor();
  // While the old value is swapped in, value_ points at the heap block about to be freed, so it is
  // set back to the buffer kept in oldValue_.
  if (oldHeap_ && value_ == oldHeap_) value_ = oldValue_;
  delete[] oldHeap_;
  oldHeap_ = nullptr;
  oldValue_ = nullptr;
}

void KNL_BaseField::ReleaseDescriptor() {
  KNL_FieldDescriptor* descriptor = descriptor_;
  if (!descriptor) return;
  // With two sharers the count goes from 2 to 1 and this field merely lets go of the descriptor;
  // files and index stay open for the other. Only the release that brings it to 0 goes on to close
  // and delete.
  if (--descriptor->refCount > 0) {
    descriptor_ = nullptr;
    return;
  }
  // The index and the sort map still read the field's type while they write
  // themselves out, so the descriptor stays in place until they are gone.
  CloseQuietly(descriptor->dataFile);
  CloseQuietly(descriptor->auxFile);
  CloseQuietly(descriptor->nullFile);
  CloseQuietly(descriptor->index);
  CloseQuietly(descriptor->sortMap);
  // Each pointer is nulled after its delete, so a destructor further down that looks at the
  // descriptor finds no dangling one.
  auto drop = [](auto*& p) {
    delete p;
    p = nullptr;
  };
  drop(descriptor->index);
  drop(descriptor->sortMap);
  drop(descriptor->dataFile);
  drop(descriptor->auxFile);
  drop(descriptor->nullFile);
  drop(descriptor->methodItem);
  drop(descriptor->methodText);
  drop(descriptor->compressor);
  descriptor_ = nullptr;
  delete descriptor;
}

// Without registerIt the field only learns its table and current RecID; no files are made and no
// index is opened.
void KNL_BaseField::AttachToTable(KNL_RecordTable* table, bool registerIt, bool noCompile) {
  if (!table) return;
  table_ = table;
  if (registerIt) {
    // The field joins the list before CreateFiles, because its number is its position in that list
    // and the file identifiers are built from the number.
    if (!table->FindFieldPosition(this)) table->AddField(this);
    if (!noCompile && GetMethodText()) {
      try {
        CompileMethod();
      } catch (const xKNL_Exception&) {
        // The placeholder reads as NULL; the text stays for a later compile.
      }
    }
    CreateFiles(GetFieldNumber());
    OpenIndex();
  }
  recID_ = table->GetCurrentRecID();
}

void KNL_BaseField::CopyProperties(KNL_BaseField* source) {}

// Shares rather than copies: after this both fields work on one set of files, one index, one flag
// word and one method item, so a change to any of these through one field shows in the other.
void KNL_BaseField::CloneFrom(KNL_BaseField* source, KNL_RecordTable* table) {
  KNL_Assert(source != nullptr && source->descriptor_ != nullptr);
  CopyProperties(source);
  // A field that already had a descriptor gives up its reference here, which closes and deletes
  // the files if it was the last holder.
  ReleaseDescriptor();
  descriptor_ = source->descriptor_;
  ++descriptor_->refCount;
  name_ = source->name_;
  origin_ = source;
  owner_ = source->owner_;
  // Attaches without compiling: the method item is in the shared descriptor, and CompileMethod
  // would delete the one the source is using.
  if (table) AttachToTable(table, true, true);
}

void KNL_BaseField::SetOwner(KNL_FieldOwner* owner) { owner_ = owner; }

uint16_t KNL_BaseField::GetFieldNumber() const {
  return table_ ? static_cast<uint16_t>(table_->FindFieldPosition(this)) : 0;
}

uint32_t KNL_BaseField::GetTableFileID() const { return table_ ? table_->GetFileID() : 0; }
uint32_t KNL_BaseField::GetTableRecordCount() const { return table_ ? table_->GetRecordCount() : 0; }
uint32_t KNL_BaseField::GetTableMaxRecID() const { return table_ ? table_->GetMaxRecID() : 0; }
const char* KNL_BaseField::GetTableName() const { return table_ ? table_->GetName().c_str() : ""; }
KNL_BitSet* KNL_BaseField::GetTableRecords() { return LiveRecords(); }

bool KNL_BaseField::IsTemporary() const { return owner_ && owner_->GetOwnerID() < 0; }

// The table's database wins; the owner's answers for a field that is not attached yet, so that its
// properties can be stored before it joins a table.
KNL_DataBase* KNL_BaseField::GetDataBase() const {
  if (table_ && table_->GetDataBase()) return table_->GetDataBase();
  return owner_ ? owner_->GetOwnerDataBase() : nullptr;
}

void KNL_BaseField::MissingOperation() const { ThrowError(KNL_ERR_INTERNAL); }

// Null is a normal answer meaning the schema cannot be used now. Writers return quietly on it, so
// on a read-only database a changed flag or name lives in memory only.
KNL_PropertyStore* KNL_BaseField::Store(bool forWriting) const {
  KNL_DataBase* database = GetDataBase();
  if (!database || !database->IsOpen()) return nullptr;
  if (forWriting && database->IsReadOnly()) return nullptr;
  return database->GetPropertyStore();
}

// ================================================================ flags

uint16_t KNL_BaseField::GetFlags() { return descriptor_ ? descriptor_->flags : 0; }

// Touches only the properties of the bits given, and flushes once after the loop. A field without
// an item in the schema writes nothing.
void KNL_BaseField::WriteFlagProperties(uint16_t bits, bool on) {
  KNL_PropertyStore* store = Store(true);
  uint32_t item = GetSystemItem();
  if (!store || !item) return;
  for (const FlagProperty& p : kFlagProperties) {
    if (bits & p.bit) store->SetPropertyNumber(item, p.property, on ? 1 : 0);
  }
  store->Flush();
}

// Only adds bits; ClearFlags takes them away. The work is driven by the bits that are new: adding
// unique to an indexed field gives unique and its mark as new, so the existing index is replaced
// by a unique one. When nothing is new it returns without touching files or properties.
void KNL_BaseField::SetFlags(uint16_t bits, bool save) {
  // Runs even when no flag changes in the end. It also raises the change count, so callers that
  // remembered what GetDeferLimit told them ask again.
  KNL_CompletePendingLoads();
  if (!descriptor_) return;
  bits = WithUniqueBits(bits);
  const uint16_t old = descriptor_->flags;
  const uint16_t added = bits & ~old;
  if (!added) return;
  // The flags change before the index work, because OpenIndex decides from them whether an index
  // is due and of which kind.
  descriptor_->flags = old | bits;
  // Kept to tell a NULL file made by this call from one that was there before: only a new one is
  // created and sized below, and only a new one is deleted on failure.
  KNL_EmbededFile* nullsBefore = descriptor_->nullFile;
  // Set when the index object was made (anew) for the new setting.
  bool madeIndex = false;
  try {
    if (!descriptor_->index) {
      OpenIndex();
      madeIndex = descriptor_->index != nullptr;
      if (table_ && descriptor_->index) descriptor_->index->Build();
    } else if (added & KNL_FIELD_UNIQUE) {
      DropIndex(true);
      delete descriptor_->index;
      descriptor_->index = nullptr;
      // Set before OpenIndex, since the old index object is already gone: a failure from here on
      // must take the cleanup path for a replaced index.
      madeIndex = true;
      OpenIndex();
      if (table_ && descriptor_->index) descriptor_->index->Build();
    }
    if (added & KNL_FIELD_NULLABLE) {
      CreateNullFile();
      KNL_EmbededFile* nulls = descriptor_->nullFile;
      KNL_EmbededFile* records = table_ ? table_->GetRecordFile() : nullptr;
      // The new file follows the state of the table's record file: created if that exists, opened
      // if that is open. Sizing it to the highest RecID adds zero bits, so the records already
      // stored count as not NULL.
      if (nulls && nulls != nullsBefore && records) {
        if (records->Exists()) nulls->Create();
        if (records->IsOpen()) {
          nulls->Open();
          if (table_->GetMaxRecID()) KNL_ResizeBits(nulls, table_->GetMaxRecID());
        }
      }
    }
  } catch (...) {
    // Restored first, so that the OpenIndex at the end of the cleanup makes an index for the old
    // setting and not for the one that failed.
    descriptor_->flags = old;
    std::exception_ptr failure = std::current_exception();
    try {
      if (descriptor_->nullFile != nullsBefore) {
        KNL_EmbededFile* nulls = descriptor_->nullFile;
        // The descriptor gets its former NULL file back before the new one is closed and deleted,
        // so a failure there cannot leave it pointing at the abandoned file.
        descriptor_->nullFile = nullsBefore;
        CloseQuietly(nulls);
        if (nulls && nulls->Exists()) nulls->Delete();
        delete nulls;
      }
      if (madeIndex) {
        // The index made for the new setting goes; the one of the old setting
        // is built again when next used.
        if (descriptor_->index && descriptor_->index->Exists()) descriptor_->index->Remove();
        delete descriptor_->index;
        descriptor_->index = nullptr;
      }
      OpenIndex();
    } catch (...) {
      // The first failure is the one that matters.
    }
    // The cleanup has its own try block, and the failure is captured before it, so the caller sees
    // the original error even when the cleanup throws too.
    std::rethrow_exception(failure);
  }
  // Written last, so the schema does not record a flag whose index or NULL file could not be made.
  if (save) WriteFlagProperties(added, true);
}

void KNL_BaseField::ClearFlags(uint16_t bits, bool save) {
  KNL_CompletePendingLoads();
  if (!descriptor_) return;
  // The mark goes with unique, but indexed stays: clearing unique alone leaves the field with an
  // ordinary index.
  if (bits & KNL_FIELD_UNIQUE) bits |= KNL_FIELD_UNIQUE_MARK;
  const uint16_t old = descriptor_->flags;
  const uint16_t cleared = bits & old;
  if (!cleared) return;
  descriptor_->flags = old & ~bits;
  try {
    if (descriptor_->index) {
      // Unique and non-unique indexes are different objects, so the old one is dropped and
      // OpenIndex makes another. If indexed was cleared in the same call, OpenIndex returns none
      // and nothing is built.
      if (cleared & KNL_FIELD_UNIQUE) {
        DropIndex(true);
        delete descriptor_->index;
        descriptor_->index = nullptr;
        OpenIndex();
        if (descriptor_->index) descriptor_->index->Build();
      } else if (cleared & KNL_FIELD_INDEXED) {
        DropIndex(true);
        delete descriptor_->index;
        descriptor_->index = nullptr;
      }
    }
    if ((cleared & KNL_FIELD_NULLABLE) && descriptor_->nullFile) {
      KNL_EmbededFile* nulls = descriptor_->nullFile;
      while (nulls->IsOpen()) nulls->Close();
      if (nulls->Exists()) nulls->Delete();
      // Detached from the descriptor before the delete, so nothing reached through the descriptor
      // can use the freed file.
      descriptor_->nullFile = nullptr;
      delete nulls;
      // Records that were NULL had no key: the index is built again.
      DropIndex(true);
    }
  } catch (...) {
    descriptor_->flags = old;
    std::exception_ptr failure = std::current_exception();
    try {
      // The index object may already be of the non-unique kind, so it is discarded and OpenIndex
      // makes one from the restored flags.
      if ((cleared & KNL_FIELD_UNIQUE) && descriptor_->index) {
        delete descriptor_->index;
        descriptor_->index = nullptr;
      }
      OpenIndex();
    } catch (...) {
      // The first failure is the one that matters.
    }
    std::rethrow_exception(failure);
  }
  if (save) WriteFlagProperties(cleared, false);
}

// ================================================================ method fields

void KNL_BaseField::SetMethod(const char* text, bool save, bool compile) {
  // A field with a data file holds stored values and cannot become a method field, so the call is
  // ignored. The same text again is ignored as well, which keeps the compiled item in place.
  if (!descriptor_ || descriptor_->dataFile) return;
  if (!text) text = "";
  if (descriptor_->methodText && std::strcmp(descriptor_->methodText->c_str(), text) == 0) return;
  // A formula that reads the field itself is refused before anything changes.
  if (compile && owner_ && KNL_GetMethodCompiler()) KNL_GetMethodCompiler()->CheckMethod(text, owner_, this);
  if (descriptor_->methodText) {
    // The owner is told while the old item still exists, so it can let go of it before the delete.
    if (owner_) owner_->OnMethodDropped(this);
    delete descriptor_->methodItem;
    descriptor_->methodItem = nullptr;
    delete descriptor_->methodText;
    descriptor_->methodText = nullptr;
  }
  descriptor_->methodText = new KNL_String(text);
  // Method on and stored off is also what makes GetDeferLimit answer 0, so the load of a computed
  // value is not deferred.
  SetFlags(KNL_FIELD_METHOD, save);
  ClearFlags(KNL_FIELD_STORED, save);
  if (compile) {
    try {
      CompileMethod();
    } catch (const xKNL_Exception&) {
      // The placeholder reads as NULL.
    }
  }
  // SetFlags writes no property for the method flag, as it is not in kFlagProperties; flag and
  // text are stored here together.
  if (save) {
    KNL_PropertyStore* store = Store(true);
    if (store && GetSystemItem()) {
      store->SetPropertyNumber(GetSystemItem(), KNL_PROP_FIELD_METHOD, IsMethod() ? 1 : 0);
      store->SetPropertyText(GetSystemItem(), KNL_PROP_FIELD_METHOD_TEXT, text);
      store->Flush();
    }
  }
}

void KNL_BaseField::CompileMethod() {
  if (!descriptor_) return;
  // The old item goes first, so a formula that fails to compile cannot leave the result of an
  // earlier text behind. Afterwards the item is null when there is no owner, text or compiler, and
  // otherwise the compiled item or the NULL placeholder.
  delete descriptor_->methodItem;
  descriptor_->methodItem = nullptr;
  if (!owner_ || !descriptor_->methodText) return;
  KNL_MethodCompiler* compiler = KNL_GetMethodCompiler();
  if (!compiler) return;  // no formula language yet: the field reads as NULL
  try {
    descriptor_->methodItem = compiler->Compile(descriptor_->methodText->c_str(), owner_, this);
  } catch (...) {
    descriptor_->methodItem = new KNL_NullMethodItem();
    // Passed on after the placeholder is in place; AttachToTable and SetMethod catch it and carry
    // on with a field that reads as NULL.
    throw;
  }
  if (!descriptor_->methodItem) descriptor_->methodItem = new KNL_NullMethodItem();
}

// ================================================================ the schema

void KNL_BaseField::SetName(const char* name, bool save) {
  if (!name) return;
  // The name is kept in the field and not in the descriptor, so renaming a field does not rename
  // its clones.
  name_ = name;
  if (!save) return;
  KNL_PropertyStore* store = Store(true);
  if (!store || !GetSystemItem()) return;
  store->SetPropertyText(GetSystemItem(), KNL_PROP_FIELD_NAME, name_.c_str());
  store->Flush();
}

void KNL_BaseField::LoadProperties(KNL_PropertyStore* store) {
  if (!store || !descriptor_) return;
  const uint32_t item = GetSystemItem();
  // The bits are gathered before a single SetFlags call, so an indexed and unique field gets its
  // index made once, already unique. Nothing is saved, as the values have just come from the
  // schema.
  uint16_t bits = 0;
  for (const FlagProperty& p : kFlagProperties) {
    if (store->GetPropertyNumber(item, p.property) != 0) bits |= p.bit;
  }
  SetFlags(bits, false);
  if (store->GetPropertyNumber(item, KNL_PROP_FIELD_METHOD) != 0) {
    KNL_String text = store->GetPropertyText(item, KNL_PROP_FIELD_METHOD_TEXT);
    // Not compiled here: the field may have no owner yet, and the owner is the context of the
    // formula. AttachToTable compiles it later.
    SetMethod(text.c_str(), false, false);
  }
}

uint32_t KNL_BaseField::SaveProperties() {
  KNL_PropertyStore* store = Store(true);
  if (!store || !descriptor_) return GetSystemItem();
  // The item number is in the descriptor, so clones write to the same item and only the first save
  // adds one.
  if (!descriptor_->systemItem) {
    descriptor_->systemItem = store->AddItem(owner_ ? owner_->GetOwnerItem() : 0, KNL_ITEM_KIND_FIELD);
  }
  const uint32_t item = descriptor_->systemItem;
  if (!item) return 0;
  store->SetPropertyText(item, KNL_PROP_FIELD_NAME, name_.c_str());
  store->SetPropertyNumber(item, KNL_PROP_FIELD_TYPE, GetType());
  KNL_EncryptionPtr key = GetDataFileKey();
  store->SetPropertyNumber(item, KNL_PROP_FIELD_ENCRYPTED, key ? 1 : 0);
  if (key) {
    KNL_EncryptionPtr ownerKey = owner_ ? owner_->GetDataEncryptor() : KNL_EncryptionPtr();
    // An example is stored only for a key that differs from the owner's. It lets a key supplied
    // later be checked against the one the files were written with.
    if (!ownerKey || !key->IsEqual(ownerKey)) {
      key->MakeExample();
      store->SetPropertyText(item, KNL_PROP_FIELD_KEY_EXAMPLE, key->GetExample());
    }
  }
  const uint16_t flags = GetFlags();
  // Writes 0 for clear flags too, so a property left from an earlier state is overwritten. Unlike
  // SetName, this method does not flush the store.
  for (const FlagProperty& p : kFlagProperties) store->SetPropertyNumber(item, p.property, (flags & p.bit) ? 1 : 0);
  store->SetPropertyNumber(item, KNL_PROP_FIELD_METHOD, (flags & KNL_FIELD_METHOD) ? 1 : 0);
  const KNL_String* text = GetMethodText();
  store->SetPropertyText(item, KNL_PROP_FIELD_METHOD_TEXT, text ? text->c_str() : "");
  return item;
}

void KNL_BaseField::DeleteSysItem() {
  KNL_PropertyStore* store = Store(true);
  if (!store || !GetSystemItem()) return;
  store->DeleteItem(GetSystemItem());
  // With the number back at 0, later property writes find no item and do nothing, and
  // SaveProperties would add a new one.
  SetSystemItem(0);
}

void KNL_BaseField::WriteDescription(KNL_File* stream) {
  KNL_Assert(stream != nullptr);
  stream->WriteString(name_.c_str());
  uint8_t type = GetType();
  stream->Write(&type, 1);
  uint8_t flags[2];
  // The flags are written in the stream's byte order; ReadDescription asks the stream the same
  // question, so the two must stay in step.
  Put16(flags, GetFlags(), stream->IsByteSwapped());
  stream->Write(flags, 2);
  if (GetFlags() & KNL_FIELD_METHOD) {
    const KNL_String* text = GetMethodText();
    // A method field without a text still writes an empty string, because the reader expects one
    // whenever the method flag is set.
    stream->WriteString(text ? text->c_str() : "");
  }
}

void KNL_BaseField::ReadDescription(KNL_File* stream) {
  KNL_Assert(stream != nullptr && descriptor_ != nullptr);
  uint8_t bytes[2];
  stream->Read(bytes, 2);
  // Set directly and not through SetFlags: reading a description makes no index and no files,
  // which follow when the field is attached.
  descriptor_->flags = WithUniqueBits(Get16(bytes, stream->IsByteSwapped()));
  // Streams of formats below 384 carry no method text after the flags; reading one would consume
  // the bytes that follow this field.
  if ((descriptor_->flags & KNL_FIELD_METHOD) && KNL_GetOpeningFormatVersion() >= 384) {
    auto* text = new KNL_String();
    KNL_Deleter<KNL_String> guard(text);
    stream->ReadString(text);
    guard.Release();
    // The compiled item belongs to the former text, so both are replaced together, and only after
    // the new text was read completely. The new text stays uncompiled until the field is attached.
    delete descriptor_->methodItem;
    descriptor_->methodItem = nullptr;
    delete descriptor_->methodText;
    descriptor_->methodText = text;
  }
}

// ================================================================ key bytes

uint8_t KNL_BaseField::GetKeyByte(const void* value) {
  // A type without a key byte function, or a null value, gives 0.
  const KNL_KeyByteInfo& info = GetKeyByteInfo();
  return info.keyByte && value ? info.keyByte(value) : 0;
}

uint8_t KNL_KeyByteOfByte(const void* value) { return LoadUnaligned<uint8_t>(value); }

// Flipping the top bit puts negative numbers before positive ones: -32768 gives 0x00, -1 gives
// 0x7F, 0 gives 0x80 and 32767 gives 0xFF.
uint8_t KNL_KeyByteOfShort(const void* value) {
  return static_cast<uint8_t>((static_cast<uint16_t>(LoadUnaligned<int16_t>(value)) >> 8) ^ 0x80);
}

// Unsigned values are in order already, so no bit is flipped: 300 is 0x012C and gives 1.
uint8_t KNL_KeyByteOfUShort(const void* value) { return static_cast<uint8_t>(LoadUnaligned<uint16_t>(value) >> 8); }

// Takes bits 16 to 23, the top byte of the 24-bit number: 0x123456 gives 0x12 and, with the sign
// bit flipped, 0x92; -1 gives 0x7F.
uint8_t KNL_KeyByteOfMedium(const void* value) {
  return static_cast<uint8_t>(((static_cast<uint32_t>(LoadMedium(value)) >> 16) & 0xFF) ^ 0x80);
}

uint8_t KNL_KeyByteOfUMedium(const void* value) {
  // The top byte of the value widened to 32 bits with zeros: always 0, so
  // every UMedium key lies in the first segment (the stored indexes rely on it).
  return static_cast<uint8_t>(GetLE24(value) >> 24);
}

// The cast to unsigned makes the shift bring in zeros: -1 gives 0xFF and then 0x7F, and 1 gives
// 0x80.
uint8_t KNL_KeyByteOfLong(const void* value) {
  return static_cast<uint8_t>((static_cast<uint32_t>(LoadUnaligned<int32_t>(value)) >> 24) ^ 0x80);
}

// 0x80000000 gives 0x80 and 0x7FFFFFFF gives 0x7F, so the upper half of the range sorts last
// without a flip.
uint8_t KNL_KeyByteOfULong(const void* value) { return static_cast<uint8_t>(LoadUnaligned<uint32_t>(value) >> 24); }
