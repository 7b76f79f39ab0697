// Calculated-field formulas: the nodes of a compiled formula (ENT_Item and
// its families), the parser that builds a tree of them from formula text, and
// the compiler that the kernel's method fields reach through their hook.
//
// Every node answers for one RecID as a 32-bit integer, a 64-bit integer, a
// real or text, and sets its NULL flag on every evaluation. RecID 0 asks for
// what the fields' buffers hold now. A node's length is an upper bound of its
// text; texts are never longer than kMaxFormulaText bytes.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/base/strings.h"
#include "kernel/base/utils.h"
#include "kernel/fields/methoditem.h"

class KNL_BaseField;
class ENT_Object;
class ENT_ObjectTable;

// The longest text one node produces; longer results are cut.
constexpr uint32_t kMaxFormulaText = 64u << 20;
// The deepest nesting of parentheses, signs and calls the parser reads.
constexpr int32_t kMaxFormulaDepth = 256;

// Errors of formula text.
enum ENT_FormulaError : int32_t {
  ENT_ERR_SYNTAX = 604,            // "Syntax error"
  ENT_ERR_EXPECTED_NULL = 606,     // "Expected key word NULL"
  ENT_ERR_EXPECTED_CLOSE = 608,    // "Expected ')'"
  ENT_ERR_WRONG_EXPRESSION = 616,  // "Wrong expression": nested too deep, or reads itself
  ENT_ERR_EXPECTED_COMMA = 618,    // "Expected ','"
  ENT_ERR_FEW_PARAMETERS = 619,    // "Not enough parameters"
};

// Item kinds.
enum ENT_FormulaItemKind : int32_t {
  ENT_ITEM_EMPTY = 0,
  ENT_ITEM_NUMBER = 2,
  ENT_ITEM_STRING = 3,
  ENT_ITEM_FUNCTION = 4,
  ENT_ITEM_FIELD = 5,
};

// Length kinds.
enum ENT_LengthKind : int32_t {
  ENT_LENGTH_UNKNOWN = 0,
  ENT_LENGTH_FIXED = 1,
  ENT_LENGTH_VARYING = 2,
};

// The node. The base is also the empty placeholder: every value reads NULL.
class ENT_Item : public KNL_MethodItem {
 public:
  explicit ENT_Item(int32_t kind = ENT_ITEM_EMPTY) : kind_(kind) {}
  ~ENT_Item() override = default;

  int32_t GetLong(uint32_t recID) override;
  int64_t GetLLong(uint32_t recID) override;
  double GetDouble(uint32_t recID) override;
  // A new string of at most `max` bytes (the caller deletes it); none only
  // where a class says so. A NULL value gives an empty string.
  virtual KNL_String* GetString(uint32_t recID, uint32_t max);
  char* GetText(uint32_t recID, char* buffer, uint32_t size) override;
  virtual bool IsConstant() { return false; }
  uint32_t GetLength(uint32_t recID) override { return length_; }
  virtual void ResolveLengthKind() { lengthKind_ = ENT_LENGTH_VARYING; }
  bool IsDirty() override { return false; }
  bool DependsOnField(const KNL_BaseField* field) override { return false; }
  // Whether the value reads the field, directly or through the formulas of
  // the method fields it reads (`depth` bounds the walk).
  virtual bool ReadsField(const KNL_BaseField* field, int32_t depth) { return false; }

  bool IsNull() const override { return null_; }
  int32_t GetResultClass() const override { return resultClass_; }
  int32_t GetKind() const { return kind_; }
  int32_t GetLengthKind();
  uint32_t GetCachedLength(uint32_t recID);

 protected:
  int32_t kind_;
  int32_t resultClass_ = KNL_RESULT_UNSET;
  bool null_ = false;
  int32_t lengthKind_ = ENT_LENGTH_UNKNOWN;
  uint32_t length_ = 0;
};

// A number constant.
class ENT_Item_Double : public ENT_Item {
 public:
  explicit ENT_Item_Double(double value);
  int32_t GetLong(uint32_t) override;
  int64_t GetLLong(uint32_t) override;
  double GetDouble(uint32_t) override { return value_; }
  KNL_String* GetString(uint32_t, uint32_t max) override;
  char* GetText(uint32_t, char* buffer, uint32_t size) override;
  bool IsConstant() override { return true; }

 private:
  double value_;
  KNL_String text_;
};

// A string constant (the lexer also carries names in it).
class ENT_Item_Str : public ENT_Item {
 public:
  ENT_Item_Str(const char* text, uint32_t n);
  int32_t GetLong(uint32_t) override;
  int64_t GetLLong(uint32_t) override;
  double GetDouble(uint32_t) override;
  KNL_String* GetString(uint32_t, uint32_t max) override;
  char* GetText(uint32_t, char* buffer, uint32_t size) override;
  bool IsConstant() override { return true; }
  KNL_String& Text() { return text_; }

 private:
  KNL_String text_;
};

// A node with arguments (owned); a missing argument becomes a placeholder.
class ENT_Item_Func : public ENT_Item {
 public:
  explicit ENT_Item_Func(KNL_Array<ENT_Item*>& args);
  ~ENT_Item_Func() override;
  bool IsDirty() override;
  bool DependsOnField(const KNL_BaseField* field) override;
  bool ReadsField(const KNL_BaseField* field, int32_t depth) override;
  void CollectFields(std::vector<KNL_BaseField*>& out, int32_t depth) override;
  uint16_t GetArgCount() const { return count_; }
  ENT_Item* Arg(uint16_t i) const { return args_[i]; }
  // Takes the argument out (a placeholder is put in its place).
  ENT_Item* TakeArg(uint16_t i);

 protected:
  uint16_t count_ = 0;
  ENT_Item** args_ = nullptr;
};

// Integer-result functions: GetLLong is GetLong widened unless overridden;
// the real and the text are those of GetLLong.
class ENT_Item_Func_Int : public ENT_Item_Func {
 public:
  explicit ENT_Item_Func_Int(KNL_Array<ENT_Item*>& args) : ENT_Item_Func(args) {
    resultClass_ = KNL_RESULT_INTEGER;
    lengthKind_ = ENT_LENGTH_FIXED;
    length_ = 21;
  }
  int64_t GetLLong(uint32_t recID) override { return GetLong(recID); }
  double GetDouble(uint32_t recID) override { return static_cast<double>(GetLLong(recID)); }
  char* GetText(uint32_t recID, char* buffer, uint32_t size) override;
};

// Real-result functions: the integers truncate the real; the text is "%.16G".
class ENT_Item_Func_Double : public ENT_Item_Func {
 public:
  explicit ENT_Item_Func_Double(KNL_Array<ENT_Item*>& args) : ENT_Item_Func(args) {
    resultClass_ = KNL_RESULT_REAL;
    lengthKind_ = ENT_LENGTH_FIXED;
    length_ = 30;
  }
  int32_t GetLong(uint32_t recID) override;
  int64_t GetLLong(uint32_t recID) override;
  char* GetText(uint32_t recID, char* buffer, uint32_t size) override;
};

// String-result functions: a subclass computes its text into a std::string
// (false for NULL); the text forms cut it to their room and the numeric forms
// read its first bytes.
class ENT_Item_Func_String : public ENT_Item_Func {
 public:
  explicit ENT_Item_Func_String(KNL_Array<ENT_Item*>& args) : ENT_Item_Func(args) {
    resultClass_ = KNL_RESULT_STRING;
  }
  int32_t GetLong(uint32_t recID) override;
  int64_t GetLLong(uint32_t recID) override;
  double GetDouble(uint32_t recID) override;
  KNL_String* GetString(uint32_t recID, uint32_t max) override;
  char* GetText(uint32_t recID, char* buffer, uint32_t size) override;
  uint32_t GetLength(uint32_t recID) override;
  void ResolveLengthKind() override;

 protected:
  // The text, at most `room` bytes (more are allowed and cut by the caller).
  virtual bool Compute(uint32_t recID, std::string& out, uint32_t room) = 0;
  // The length bound for the RecID (kind varying) or for all (kind fixed).
  virtual uint64_t LengthBound(uint32_t recID) { return ArgLength(0, recID); }
  // The length kind by default: that of the first argument.
  virtual int32_t LengthKindOf() { return count_ ? args_[0]->GetLengthKind() : ENT_LENGTH_FIXED; }
  uint64_t ArgLength(uint16_t i, uint32_t recID) { return i < count_ ? args_[i]->GetCachedLength(recID) : 0; }
};

// ---------------------------------------------------------------- helpers

// The weighted character sum of a name: sum of (255 - i) times the byte as a
// signed value, in 32 bits (wrapping).
int32_t NameHash(const char* text, uint32_t n);
// (1, 1) gives 1, (3, 3) gives 3, anything else 2.
int32_t CommonResultClass(int32_t a, int32_t b);
// The argument's text as bytes (false when NULL); at most kMaxFormulaText.
bool ENT_ReadText(ENT_Item* item, uint32_t recID, std::string& out);
// Saturating conversions of text and reals.
int32_t ENT_TextToLong(const char* text, uint32_t n);      // C atol rules
int64_t ENT_TextToLLong(const char* text, uint32_t n);     // C "%i" rules
int64_t ENT_TextToI64(const char* text, uint32_t n);       // decimal only
double ENT_TextToDouble(const char* text, uint32_t n);     // C atof rules, C locale
int32_t ENT_DoubleToLong(double value);                    // clamped, NaN 0
int64_t ENT_DoubleToLLong(double value);                   // clamped, NaN 0
// Copies the bytes into the buffer within its room; returns the end.
char* ENT_CopyText(const char* bytes, size_t n, char* buffer, uint32_t size);
// Writes "%.16G" of the value.
char* ENT_WriteDouble(double value, char* buffer, uint32_t size);
char* ENT_WriteLLong(int64_t value, char* buffer, uint32_t size);

// A node that reads the field's value, for RecIDs of the main table given
// (null: the field's own table); none for a type without a node.
ENT_Item* CreateFieldItem(KNL_BaseField* field, ENT_ObjectTable* mainTable);

// The field a field value node reads (none for any other node).
KNL_BaseField* ENT_FieldOfItem(ENT_Item* item);
// Brings the record of a field value node into its field (computing a method
// field); false when the value is NULL. The node's NULL flag follows.
bool ENT_BringFieldRecord(ENT_Item* item, uint32_t recID);

// ---------------------------------------------------------------- parser

// Token codes.
enum ENT_Token : int32_t {
  ENT_TOK_AND = 2, ENT_TOK_OR = 3, ENT_TOK_NOT = 4,
  ENT_TOK_EQ = 5, ENT_TOK_LT = 6, ENT_TOK_GT = 7, ENT_TOK_LE = 8, ENT_TOK_GE = 9, ENT_TOK_NE = 10,
  ENT_TOK_NULL = 13, ENT_TOK_END = 19, ENT_TOK_COMMA = 20, ENT_TOK_SHL = 23, ENT_TOK_SHR = 24,
  ENT_TOK_PLUS = 25, ENT_TOK_MINUS = 26, ENT_TOK_MULT = 27, ENT_TOK_DIV = 28, ENT_TOK_MOD = 29,
  ENT_TOK_OPEN = 30, ENT_TOK_CLOSE = 31, ENT_TOK_IS = 40, ENT_TOK_NAME = 51, ENT_TOK_NUMBER = 52,
  ENT_TOK_STRING = 54,
  ENT_TOK_INVALID = 99,  // a character that begins no token: ends the expression
};

class ENT_MethodParser {
 public:
  // Names are found in the context's fields; none: every name is unknown.
  explicit ENT_MethodParser(ENT_Object* context, ENT_ObjectTable* mainTable = nullptr)
      : context_(context), mainTable_(mainTable) {}
  ~ENT_MethodParser() { delete pending_; }
  ENT_MethodParser(const ENT_MethodParser&) = delete;
  ENT_MethodParser& operator=(const ENT_MethodParser&) = delete;

  // The tree of the text (the caller owns it) or none. Throws
  // xENT_ParserError (606, 608, 616, 618, 619) or xKNL_Exception 604.
  ENT_Item* Parse(const char* text, uint32_t n);
  ENT_Item* Parse(const char* text);
  // The field whose formula is parsed: its name finds it even before it
  // joins the context's fields.
  void SetOwnField(KNL_BaseField* field) { ownField_ = field; }

  int32_t NextToken();
  ENT_Item* ParseOr(bool next);
  ENT_Item* ParseAnd(bool next);
  ENT_Item* ParseComparison(bool next);
  ENT_Item* ParseNot(bool next);
  ENT_Item* ParseShift(bool next);
  ENT_Item* ParseAdditive(bool next);
  ENT_Item* ParseMultiplicative(bool next);
  ENT_Item* ParsePrimary(bool next);
  // Reads arguments up to ")" (left as the current token) into the array.
  uint32_t ParseArguments(KNL_Array<ENT_Item*>& out, uint32_t minimum, uint32_t maximum);
  void ParseArgumentList(KNL_Array<ENT_Item*>& out);
  ENT_Item* CreateFunction(ENT_Item_Str* name);
  int32_t Position() const { return static_cast<int32_t>(position_ - start_); }
  [[noreturn]] void Fail(int32_t code) const;

 private:
  ENT_Item* TakePending();

  ENT_Object* context_;
  ENT_ObjectTable* mainTable_;
  KNL_BaseField* ownField_ = nullptr;
  int32_t token_ = ENT_TOK_END;
  ENT_Item* pending_ = nullptr;
  const char* start_ = nullptr;
  const char* end_ = nullptr;
  const char* position_ = nullptr;
  int32_t depth_ = 0;
};

// Whether the node is a NOT node.
bool ENT_IsNotNode(ENT_Item* item);

// Comparison node of the two operands (owned; both are freed on failure).
ENT_Item* CreateComparison(ENT_Item* left, ENT_Item* right, int32_t op);

// Functions of the language: how a call reads its arguments and makes its
// node.
struct ENT_FunctionEntry {
  const char* name;
  int32_t minimum;  // -1: one expression, no count check; -2: a list
  int32_t maximum;
  ENT_Item* (*make)(KNL_Array<ENT_Item*>& args);
};
// The functions of each family (null-name terminated).
extern const ENT_FunctionEntry kNumberFunctions[];
extern const ENT_FunctionEntry kStringFunctions[];

// Registers the object layer's compiler with the kernel (once; harmless to
// repeat).
void ENT_RegisterFormulaCompiler();
