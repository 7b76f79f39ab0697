// The one-field condition parser: evaluates a field's query text (handed over
// by KNL_BaseField::SetQueryText) term by term through the field's own
// searches, without building a tree.
//
// Terms, combined left to right without precedence by AND and OR:
//   x           String, VarChar, Text: the values that begin with x; other
//               types: the values equal to x
//   = x         the values equal to x          = NULL, NULL   the NULL values
//   == x        String, VarChar, Text: a case-sensitive regular-expression
//               search for x anywhere in the value; other types: no set
//   > x, >= x, < x, <= x   bounds, continued by further bounds: > 5 AND < 10,
//               > 5 <= 9 and <= 9 > 5 are ranges
//   NOT NULL    every value that is not NULL    NOT x   the values other than x
// A value is a bare word or a quoted text ('...', \' for a quote inside).
// Keywords (AND, OR, NOT, NULL) are found in any case.
//
// Failures: 380 an operator without its value, 381 AND that follows no lower
// bound, 382 AND after a lower bound not followed by < or <=, 305 a "(", ")"
// or "," in the text (the language has no groups or lists) and a regular
// expression that does not compile.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/base/strings.h"

class KNL_BaseField;
class KNL_BitSet;

enum KNL_QueryToken : uint32_t {
  KNL_QT_VALUE = 0,
  KNL_QT_EQUAL = 1,          // =
  KNL_QT_MATCH = 2,          // ==
  KNL_QT_GREATER = 3,        // >
  KNL_QT_GREATER_EQUAL = 4,  // >=
  KNL_QT_LESS = 5,           // <
  KNL_QT_LESS_EQUAL = 6,     // <=
  KNL_QT_AND = 7,
  KNL_QT_OR = 8,
  KNL_QT_NOT = 9,
  KNL_QT_NULL = 10,
  KNL_QT_END = 11,
};

class KNL_QueryParser {
 public:
  // Parses `length` bytes of `text` (the field's query text; null: none) on
  // the field. Neither is owned.
  KNL_QueryParser(KNL_BaseField* field, const char* text, uint32_t length);
  KNL_QueryParser(KNL_BaseField* field, const KNL_String* text);
  KNL_QueryParser(const KNL_QueryParser&) = delete;
  KNL_QueryParser& operator=(const KNL_QueryParser&) = delete;
  virtual ~KNL_QueryParser();

  // The RecIDs the text selects (the caller owns the set); none when there is
  // no text, when the text holds no token, or when every term gave no set.
  KNL_BitSet* Parse();

  // Reads the next token; its text, for a value, is GetTokenText.
  uint32_t NextToken();
  uint32_t GetToken() const { return token_; }
  const KNL_String* GetTokenText() const { return text_.get(); }

 private:
  struct Bounds;

  KNL_BitSet* ParseTerms();
  KNL_BitSet* ParseTerm();
  KNL_BitSet* ParseBounds(uint32_t first);
  // The term after a NOT (its token current): NOT NULL or NOT x.
  KNL_BitSet* ParseNot();
  // The term after "==" (its token current).
  KNL_BitSet* ParseMatch();
  // Reads the value that an operator requires (380 otherwise).
  void RequireValue();
  // Reads a bare word at the cursor.
  void ReadWord();
  bool IsTextField() const;
  KNL_BitSet* FindEqual(const char* value);
  // The records other than those whose value equals x.
  KNL_BitSet* FindNotEqual(const char* value);
  KNL_BitSet* FindNotNull();

  KNL_BaseField* field_;
  const char* cursor_ = nullptr;
  const char* end_ = nullptr;
  uint32_t token_ = KNL_QT_END;
  std::unique_ptr<KNL_String> text_;
};
