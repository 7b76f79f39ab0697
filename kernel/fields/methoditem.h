// The one upward call of the kernel: a method (calculated) field has its
// formula text compiled by the object layer into a tree of items, and asks the
// root item for its value record by record. The object layer registers its
// compiler here; until one is registered every formula compiles to the empty
// placeholder, whose values read as NULL.
#pragma once

#include <cstdint>
#include <vector>

class KNL_BaseField;
class KNL_FieldOwner;

// Result classes of an item.
enum KNL_ResultClass : int32_t {
  KNL_RESULT_UNSET = 0,
  KNL_RESULT_INTEGER = 1,
  KNL_RESULT_REAL = 2,
  KNL_RESULT_STRING = 3,
};

// The root of a compiled formula. RecID 0 asks for the value that the fields'
// buffers hold now, without reading a record. Every evaluation sets the NULL
// flag that IsNull reads right after it.
class KNL_MethodItem {
 public:
  KNL_MethodItem() = default;
  KNL_MethodItem(const KNL_MethodItem&) = delete;
  KNL_MethodItem& operator=(const KNL_MethodItem&) = delete;
  virtual ~KNL_MethodItem() = default;

  virtual int32_t GetLong(uint32_t recID) = 0;
  virtual int64_t GetLLong(uint32_t recID) = 0;
  virtual double GetDouble(uint32_t recID) = 0;
  // Writes at most size - 1 bytes of text and a zero byte into the buffer;
  // returns the position of the zero byte.
  virtual char* GetText(uint32_t recID, char* buffer, uint32_t size) = 0;
  // An upper bound of the text's length for the RecID.
  virtual uint32_t GetLength(uint32_t recID) = 0;
  // The NULL flag of the last evaluation.
  virtual bool IsNull() const = 0;
  virtual int32_t GetResultClass() const = 0;
  // A field that the value reads was changed in its buffer since its record
  // was read or written.
  virtual bool IsDirty() = 0;
  virtual bool DependsOnField(const KNL_BaseField* field) = 0;
  // Adds the fields whose buffers an evaluation moves (through the formulas
  // of the method fields it reads, `depth` levels deep).
  virtual void CollectFields(std::vector<KNL_BaseField*>& out, int32_t depth) {}
};

// The empty placeholder: every value reads as NULL (0, 0.0, empty text).
class KNL_NullMethodItem : public KNL_MethodItem {
 public:
  int32_t GetLong(uint32_t) override { return 0; }
  int64_t GetLLong(uint32_t) override { return 0; }
  double GetDouble(uint32_t) override { return 0.0; }
  char* GetText(uint32_t, char* buffer, uint32_t size) override;
  uint32_t GetLength(uint32_t) override { return 0; }
  bool IsNull() const override { return true; }
  int32_t GetResultClass() const override { return KNL_RESULT_UNSET; }
  bool IsDirty() override { return false; }
  bool DependsOnField(const KNL_BaseField*) override { return false; }
};

// The formula compiler of the object layer.
class KNL_MethodCompiler {
 public:
  virtual ~KNL_MethodCompiler() = default;
  // A new item tree for the text (the caller owns it), with the owner as the
  // context in which field names are found. A text that does not compile
  // throws the parser's error.
  virtual KNL_MethodItem* Compile(const char* text, KNL_FieldOwner* owner) = 0;
  // The same for the formula of the field, which the tree must not read
  // (directly or through other method fields): such a text throws.
  virtual KNL_MethodItem* Compile(const char* text, KNL_FieldOwner* owner, KNL_BaseField* field) {
    return Compile(text, owner);
  }
  // Throws when the text may not become the field's formula (it reads the
  // field itself); text that does not compile passes here.
  virtual void CheckMethod(const char* text, KNL_FieldOwner* owner, KNL_BaseField* field) {}
};

// The process-wide compiler (not owned); null unregisters it.
void KNL_SetMethodCompiler(KNL_MethodCompiler* compiler);
KNL_MethodCompiler* KNL_GetMethodCompiler();
