// Regular-expression search of text values: the LIKE and REGEX conditions
// of String, VarChar and Text fields.
//
// A pattern is compiled once and then searched in any number of values; it
// matches a value when it occurs anywhere in it. The syntax is the GNU regex
// family's as the engine's users write it: . [] [^] [[:alpha:]] and the other
// POSIX classes, * + ? {n,m}, | and ( ), ^ $ (at line boundaries), \w \s \d
// \b, (?:...) groups and the inline options (?i) (?-i) (?i:...) (?x) (?m).
// Bytes 0x80-0xFF are characters of their own: values and patterns are the
// engine's single-byte Windows Latin-1 text, never UTF-8.
//
// Case-insensitive matching folds by the language's case table
// (BuildRegexCaseTable): for "ASCII" only a-z and A-Z are the same letters,
// for the other languages the accented cp1252 letters fold too, and the
// character classes ([[:alpha:]], \w ...) count the accented letters as
// letters as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class KNL_Language;

class KNL_RegExpr {
 public:
  // Compiles `pattern` (NUL-terminated; null is the empty pattern, which
  // matches every value) for the language (null is "ASCII"). A condition's
  // option 0 asks for case-insensitive matching, so callers pass
  // `caseSensitive` = option != 0. A pattern that does not compile throws
  // 305 (xKNL_Exception): it is never searched.
  KNL_RegExpr(const char* pattern, bool caseSensitive, const KNL_Language* language);
  // The same for a pattern of `length` bytes (which may hold NUL bytes).
  KNL_RegExpr(const void* pattern, size_t length, bool caseSensitive, const KNL_Language* language);
  KNL_RegExpr(const KNL_RegExpr&) = delete;
  KNL_RegExpr& operator=(const KNL_RegExpr&) = delete;
  ~KNL_RegExpr();

  // True when the pattern occurs anywhere in the `length` bytes of `text`.
  // A search that the library gives up on (a pattern that backtracks without
  // end over the value) throws 305 rather than running on; running out of
  // memory throws 311.
  bool Search(const void* text, size_t length);
  // The same for a NUL-terminated text; null is no text and never matches.
  bool Search(const char* text);

  bool IsCaseSensitive() const { return caseSensitive_; }

 private:
  struct Compiled;
  void Compile(const uint8_t* pattern, size_t length, const KNL_Language* language);

  std::unique_ptr<Compiled> compiled_;
  bool caseSensitive_;
};
