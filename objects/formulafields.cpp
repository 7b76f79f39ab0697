// Field value nodes: a formula's names of fields read the field's value for
// a RecID, one family per storage form of the value, in a plain form for
// stored fields and a method form for fields that are calculated themselves.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "kernel/base/fieldtypes.h"
#include "kernel/fields/field.h"
#include "objects/formula.h"
#include "objects/objecttable.h"

namespace {

// The class follows from the type code alone. Codes without a case, 24 and 25 among them, leave it
// unset.
int32_t ResultClassOf(uint8_t type) {
  switch (type) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 15: case 22: case 23: case 27: case 28: case 30:
      return KNL_RESULT_INTEGER;
    case 8: case 9: return KNL_RESULT_REAL;
    case 10: case 12: case 13: case 14: case 17: case 26: return KNL_RESULT_STRING;
    default: return KNL_RESULT_UNSET;
  }
}

}  // namespace

// The node holds no value of its own. It moves the shared field to the wanted record and reads the
// field's buffer, so a value holds only until something else moves the same field. Subclasses call
// Bring before they touch the buffer.
class ENT_Item_Field : public ENT_Item {
 public:
  // The method form is settled here once, while ReadsField asks the field again, so a field that
  // became a method field later is still walked there. The length is capped to keep the text limit
  // of all nodes.
  ENT_Item_Field(KNL_BaseField* field, ENT_ObjectTable* mainTable)
      : ENT_Item(ENT_ITEM_FIELD), field_(field), main_(mainTable), method_(field->IsMethod()) {
    resultClass_ = ResultClassOf(field->GetType());
    lengthKind_ = ENT_LENGTH_FIXED;
    length_ = std::min(field->GetMaxStringLength(), kMaxFormulaText);
  }
  KNL_BaseField* Field() const { return field_; }

  // Moves the field to the record (a RecID of the main table) and takes its
  // NULL flag.
  bool Bring(uint32_t recID) {
    const uint32_t own = OwnRecID(recID);
    // A method field is computed on every call, also for RecID 0. A stored field is read only when
    // another record is wanted: 0 means the buffers as they stand, and the RecID already loaded
    // needs no second read.
    if (method_) {
      field_->ComputeMethodValue(own, nullptr);
    } else if (own != 0 && own != field_->GetRecID()) {
      field_->ReadRecord(own, nullptr);
    }
    // The flag is taken after the record is in place, since before that it would describe the
    // previous record.
    null_ = field_->IsNull();
    return !null_;
  }

  char* GetText(uint32_t recID, char* buffer, uint32_t size) override {
    if (!Bring(recID)) return ENT_CopyText("", 0, buffer, size);
    return field_->GetStringTo(buffer, size);
  }
  // Unlike the base class this returns no string for NULL, so callers must test the pointer. A
  // field that yields no string also counts as NULL.
  KNL_String* GetString(uint32_t recID, uint32_t max) override {
    if (!Bring(recID)) return nullptr;
    KNL_String* s = field_->GetString(std::min(max, kMaxFormulaText));
    null_ = !s;
    return s;
  }
  // A method field is as dirty as its formula. The answer is also written back to the field, so
  // asking has a side effect.
  bool IsDirty() override {
    if (!method_) return field_->IsDirty();
    KNL_MethodItem* item = field_->GetMethodItem();
    const bool dirty = item && item->IsDirty();
    field_->SetDirty(dirty);
    return dirty;
  }
  bool DependsOnField(const KNL_BaseField* other) override {
    if (!other) return false;
    // Comparing descriptors lets another field object with the same descriptor match. A method
    // field passes the question to its formula and does not match by itself, whereas ReadsField
    // matches it first.
    if (!method_) return other == field_ || other->GetDescriptor() == field_->GetDescriptor();
    KNL_MethodItem* item = field_->GetMethodItem();
    return item && item->DependsOnField(other);
  }
  // The field itself comes before the fields of its formula, and duplicates are kept. At depth 0 a
  // method field is still listed, but its formula is not entered.
  void CollectFields(std::vector<KNL_BaseField*>& out, int32_t depth) override {
    out.push_back(field_);
    if (method_ && depth > 0 && field_->GetMethodItem()) field_->GetMethodItem()->CollectFields(out, depth - 1);
  }
  bool ReadsField(const KNL_BaseField* other, int32_t depth) override {
    if (!other) return false;
    if (other == field_ || other->GetDescriptor() == field_->GetDescriptor()) return true;
    // The depth drops by one per method field, so formulas that read each other in a circle end
    // the walk with false instead of recursing forever.
    if (!field_->IsMethod() || depth <= 0) return false;
    // ReadsField belongs to ENT_Item and not to the kernel's item class, hence the cast; an item
    // of another class counts as not reading the field.
    auto* item = dynamic_cast<ENT_Item*>(field_->GetMethodItem());
    return item && item->ReadsField(other, depth - 1);
  }

 protected:
  // The RecID of the record's part in the field's own table: inherited
  // fields sit in the tables of the upper levels.
  uint32_t OwnRecID(uint32_t recID) const {
    // The walk starts at the main table with its RecID and trades it for the upper table's RecID
    // at each level until the field's table is reached. With the field two levels up, UpperRecID
    // is applied twice. A level without an upper record gives 0.
    if (!recID || !main_) return recID;
    uint32_t id = recID;
    for (ENT_ObjectTable* t = main_; t; t = t->GetUpperTable()) {
      if (static_cast<KNL_RecordTable*>(t) == field_->GetTable()) return id;
      id = t->UpperRecID(id);
      if (!id) return 0;
    }
    return recID;  // not a table of the chain: the RecID is the field's own
  }

  KNL_BaseField* field_;
  ENT_ObjectTable* main_;
  bool method_;
};

namespace {

// Numbers held in the value buffer (T the C type; 3-byte Medium forms too).
template <typename T, int kMediumBytes = 0, bool kSignedMedium = false>
class ENT_Item_NumberField : public ENT_Item_Field {
 public:
  using ENT_Item_Field::ENT_Item_Field;
  // Integers keep their low 32 bits, so a 64-bit 4294967301 gives 5, while reals are clamped.
  int32_t GetLong(uint32_t recID) override {
    const T v = Read(recID);
    if constexpr (std::is_floating_point_v<T>) return ENT_DoubleToLong(static_cast<double>(v));
    else return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
  }
  int64_t GetLLong(uint32_t recID) override {
    const T v = Read(recID);
    if constexpr (std::is_floating_point_v<T>) return ENT_DoubleToLLong(static_cast<double>(v));
    else return static_cast<int64_t>(v);
  }
  double GetDouble(uint32_t recID) override { return static_cast<double>(Read(recID)); }

 private:
  // NULL or a missing buffer reads as zero; callers tell NULL from a real zero by the flag that
  // Bring set.
  T Read(uint32_t recID) {
    if (!Bring(recID)) return T{};
    const uint8_t* p = field_->GetValuePointer();
    if (!p) return T{};
    if constexpr (kMediumBytes == 3) {
      // Three bytes, lowest first. The signed form copies bit 23 into the top byte: FF FF FF gives
      // -1 signed and 16777215 unsigned.
      uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
      if (kSignedMedium && (v & 0x800000u)) v |= 0xFF000000u;
      return static_cast<T>(static_cast<std::conditional_t<kSignedMedium, int32_t, uint32_t>>(v));
    } else {
      T v;
      // Copying the bytes works at any alignment of the value buffer.
      std::memcpy(&v, p, sizeof v);
      return v;
    }
  }
};

// Texts (and the other types shown as text): numbers read the value buffer
// as text, within the value's size.
class ENT_Item_StringField : public ENT_Item_Field {
 public:
  using ENT_Item_Field::ENT_Item_Field;
  // The integer forms follow different rules for prefixes: "010" gives 10 here but 8 in GetLLong,
  // which reads a leading 0 as octal.
  int32_t GetLong(uint32_t recID) override {
    return Bring(recID) ? ENT_TextToLong(Value(), Size()) : 0;
  }
  int64_t GetLLong(uint32_t recID) override {
    return Bring(recID) ? ENT_TextToLLong(Value(), Size()) : 0;
  }
  double GetDouble(uint32_t recID) override {
    return Bring(recID) ? ENT_TextToDouble(Value(), Size()) : 0;
  }

 private:
  const char* Value() const {
    const uint8_t* p = field_->GetValuePointer();
    return p ? reinterpret_cast<const char*>(p) : "";
  }
  uint32_t Size() const { return field_->GetValuePointer() ? field_->GetValueSize() : 0; }
};

// Text fields: a varying length; the numeric forms are NULL.
class ENT_Item_TextField : public ENT_Item_Field {
 public:
  ENT_Item_TextField(KNL_BaseField* field, ENT_ObjectTable* mainTable) : ENT_Item_Field(field, mainTable) {
    // Replaces the fixed kind set by the base constructor, because GetLength differs from record
    // to record.
    lengthKind_ = ENT_LENGTH_VARYING;
  }
  uint32_t GetLength(uint32_t recID) override {
    // The length is found by fetching the whole text and measuring it, so it costs as much as
    // reading the value.
    KNL_String* s = GetString(recID, kMaxFormulaText);
    const uint32_t n = s ? s->Length() : 0;
    delete s;
    return n;
  }
  char* GetText(uint32_t recID, char* buffer, uint32_t size) override {
    // Size 0 must leave here, or size - 1 below would wrap to the largest unsigned value.
    if (!buffer || size == 0) return buffer;
    KNL_String* s = GetString(recID, size - 1);
    char* end = ENT_CopyText(s ? s->c_str() : "", s ? s->Length() : 0, buffer, size);
    delete s;
    return end;
  }
  void ResolveLengthKind() override { lengthKind_ = ENT_LENGTH_VARYING; }
};

}  // namespace

// The template argument must match the width and sign of the stored value, as Read copies exactly
// that many bytes. Other types give no node, which the caller has to check.
ENT_Item* CreateFieldItem(KNL_BaseField* field, ENT_ObjectTable* mainTable) {
  if (!field) return nullptr;
  switch (field->GetType()) {
    case 1: case 2: case 3: return new ENT_Item_NumberField<uint8_t>(field, mainTable);
    case 4: return new ENT_Item_NumberField<int16_t>(field, mainTable);
    case 5: return new ENT_Item_NumberField<uint16_t>(field, mainTable);
    case 6: return new ENT_Item_NumberField<int32_t>(field, mainTable);
    case 7: case 15: case 30: return new ENT_Item_NumberField<uint32_t>(field, mainTable);
    case 27: return new ENT_Item_NumberField<int64_t>(field, mainTable);
    case 28: return new ENT_Item_NumberField<uint64_t>(field, mainTable);
    case 8: return new ENT_Item_NumberField<float>(field, mainTable);
    case 9: return new ENT_Item_NumberField<double>(field, mainTable);
    case 22: return new ENT_Item_NumberField<int32_t, 3, true>(field, mainTable);
    case 23: return new ENT_Item_NumberField<uint32_t, 3, false>(field, mainTable);
    case 10: case 12: case 13: case 14: case 24: case 25: case 26: return new ENT_Item_StringField(field, mainTable);
    case 17: return new ENT_Item_TextField(field, mainTable);
    default: return nullptr;
  }
}

KNL_BaseField* ENT_FieldOfItem(ENT_Item* item) {
  auto* node = dynamic_cast<ENT_Item_Field*>(item);
  return node ? node->Field() : nullptr;
}

// A node that is no field node gives false and keeps its own flag untouched.
bool ENT_BringFieldRecord(ENT_Item* item, uint32_t recID) {
  auto* node = dynamic_cast<ENT_Item_Field*>(item);
  return node && node->Bring(recID);
}
