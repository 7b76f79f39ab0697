// The scanning operations of the statement interpreter: blanks, words,
// keywords, name tokens, matching parentheses, type names, and the value
// tokens of INSERT and UPDATE (inline text or ":N" bind parameters).
//
// Every operation reads a zero-terminated statement text in place and never
// changes it.
#pragma once

#include <cstdint>

#include "kernel/base/strings.h"
#include "kernel/base/utils.h"

class HDK_IParameter;

namespace hdksql {

// Tab, line feed, carriage return or space.
bool IsBlank(char c);
// A letter, a digit or "_": the characters of a word.
bool IsWordChar(char c);

const char* SkipBlanks(const char* p);
// Past letters, digits and "_"; in quoted mode a text that starts with a
// single or double quote is passed up to and including the matching quote
// (at most to the end of the text).
const char* SkipWord(const char* p, bool quoted);
// At most n characters without regard to case; a shorter string compares
// lower. -1, 0 or 1.
int CompareWordNoCase(const char* a, const char* b, uint32_t n);
// After blanks the text starts with the word (without regard to case) and
// the next character is no letter, digit or "_". When it does, the position
// moves past the word.
bool IsKeyword(const char*& p, const char* word);

// How a name token was read.
enum class TokenResult {
  kOk,
  // Longer than the buffer the statement gives it: the whole token was
  // passed over, and its text must not be used (a cut name could match
  // another table or field).
  kTooLong,
};

// A token that starts with a single or double quote runs to the matching
// quote, one in brackets to "]" (quotes and brackets are not copied, escapes
// are not processed); any other token runs up to a separator. A quoted or
// bracketed token may hold at most maximum - 1 characters, a plain one
// maximum. The position moves past the token and the blanks after it.
TokenResult ReadToken(const char*& p, KNL_String* out, uint32_t maximum);

// The first close character at nesting depth 1 (the position stands after
// the opening character), counting further open characters and passing over
// quoted literals; null when the text ends first.
const char* FindClosing(const char* p, char open, char close);

// The type code of a field definition's type name (any case); 0 for a name
// outside the table.
uint8_t TypeByName(const char* name);

// Token buffers of the statements.
constexpr uint32_t kTableNameMax = 128;
constexpr uint32_t kTokenMax = 504;
// The longest name that a table or a field may have.
constexpr uint32_t kNameMax = 255;

}  // namespace hdksql

// A value of a statement: its bytes, in the statement text or in a bind
// parameter's data, and the bind parameter's quality (0 for inline values).
class HDK_Value {
 public:
  HDK_Value() = default;
  HDK_Value(const char* start, const char* end, uint32_t extra, bool bare, bool fromBind, uint32_t bind = 0)
      : start_(start), end_(end), extra_(extra), bare_(bare), fromBind_(fromBind), bind_(bind) {}
  virtual ~HDK_Value() = default;
  HDK_Value(const HDK_Value&) = delete;
  HDK_Value& operator=(const HDK_Value&) = delete;

  const char* Start() const { return start_; }
  const char* End() const { return end_; }
  uint32_t Length() const { return static_cast<uint32_t>(end_ - start_); }
  uint32_t Extra() const { return extra_; }
  bool FromBind() const { return fromBind_; }
  // The number N of a ":N" value; 0 for a value written in the text.
  uint32_t BindNumber() const { return bind_; }
  // Written without quotes in the statement.
  bool IsBare() const { return bare_; }
  // Only the bare word NULL (any case) is null: a quoted 'NULL' is text, and
  // a bind parameter is never null.
  bool IsNull() const;
  // A zero-terminated copy of the value.
  KNL_String Text() const { return KNL_String(start_, Length()); }
  // A value written in a text now stands at the same place in a copy of
  // that text (a value that owns its text or is a bind stays).
  virtual void MoveToCopy(const char* text, const char* copy) {
    if (fromBind_) return;
    end_ = copy + (end_ - text);
    start_ = copy + (start_ - text);
  }
  // Takes bind parameter N of the list: 628 when the list has no entry N.
  void TakeBind(uint32_t number, const KNL_Array<HDK_IParameter*>* binds);

 protected:
  const char* start_ = nullptr;
  const char* end_ = nullptr;
  uint32_t extra_ = 0;
  bool bare_ = false;
  bool fromBind_ = false;
  uint32_t bind_ = 0;
};

// A quoted value that held escapes: it owns the text with them resolved
// ("\\" one backslash, a backslash and the quote the quote; any other
// backslash is kept with the character after it).
class HDK_ValueStrQuoted : public HDK_Value {
 public:
  explicit HDK_ValueStrQuoted(KNL_String text);
  void MoveToCopy(const char*, const char*) override {}

 private:
  KNL_String text_;
};

namespace hdksql {

// The value at the position:
// - ":" and a decimal number N from 1: bind parameter N (628 when N is 0,
//   not a number, past the list or an empty entry);
// - a single or double quote: the text up to the same quote that is not
//   escaped (a value without its closing quote runs to the end of the text);
// - otherwise the text up to the end or to a blank, "(", ")", ",", ":" or
//   ";".
// The blanks after it are passed. A new value the caller owns.
HDK_Value* ReadValue(const char*& p, const KNL_Array<HDK_IParameter*>* binds);

}  // namespace hdksql
