// Languages: how the engine's texts compare and sort.
//
// A language is either "ASCII", which compares plain bytes, or one of the
// named languages of the table in language.cpp, which compares through an ICU
// collator for its locale over the text converted from cp1252. The process
// keeps one list of the languages in use, "ASCII" first; fields and indexes
// hold pointers into it (they do not own them).
//
// This file also holds the two other text services that depend on the
// language: the word splitter of by-words indexes and the case table of the
// regular-expression search.
#pragma once

#include <cstdint>

#include "kernel/base/strings.h"

class KNL_Language;
struct UCollator;

// Compares two byte ranges under a language: negative, 0 or positive.
using KNL_CompareFunction = int (*)(const uint8_t* a, uint16_t countA, const uint8_t* b, uint16_t countB,
                                    const KNL_Language* language);

// Byte comparison: the first min(countA, countB) bytes as unsigned bytes,
// -1 or 1 at the first difference; equal prefixes give countA - countB.
int KNL_CompareBytes(const uint8_t* a, uint16_t countA, const uint8_t* b, uint16_t countB,
                     const KNL_Language* language);
// Collation of the language's locale: -1, 0 or 1.
int KNL_CompareLocale(const uint8_t* a, uint16_t countA, const uint8_t* b, uint16_t countB,
                      const KNL_Language* language);

class KNL_Language {
 public:
  // The longest key a text value makes.
  static constexpr uint32_t kMaxKeyLength = 255;

  // "ASCII" (any case) compares bytes; every other name compares through the
  // collator of its locale (the root collation when the name has none).
  explicit KNL_Language(const char* name);
  KNL_Language(const KNL_Language&) = delete;
  KNL_Language& operator=(const KNL_Language&) = delete;
  virtual ~KNL_Language();

  // The language of a name. A null or empty name gives the first language
  // ("ASCII"); a language already in the list is returned; a name of the
  // table makes its language, which joins the list; any other name gives the
  // first language and adds nothing. Names match as the table says: the first
  // letter exactly, the rest without regard to case ("ASCII" in any case).
  // The list is made when it does not exist yet.
  static KNL_Language* Get(const char* name);
  // As Get, but a non-empty name that names no language throws 350
  // ("Language not found") instead of giving "ASCII".
  static KNL_Language* GetStrict(const char* name);
  // The first language of the list, or null when there is no list.
  static KNL_Language* GetDefault();
  // The locale identifier of a name of the table (primary | sub << 10), 0 for
  // any other name.
  static uint32_t LocaleIdOf(const char* name);

  const KNL_String& GetName() const { return name_; }
  KNL_CompareFunction GetCompareFunction() const { return compare_; }
  uint8_t GetHighestByte() const { return highest_; }
  uint32_t GetLocaleId() const { return localeId_; }
  // The ICU locale of the collator ("" for "ASCII").
  const char* GetLocaleName() const { return localeName_; }
  bool IsBytewise() const { return compare_ == &KNL_CompareBytes; }

  int Compare(const void* a, uint16_t countA, const void* b, uint16_t countB) const {
    return compare_(static_cast<const uint8_t*>(a), countA, static_cast<const uint8_t*>(b), countB, this);
  }

  // The key of a text value: a length byte L followed by L key bytes, the
  // first min(length, maxLength, 255) bytes of the text as they are. `key`
  // has room for L + 1 bytes (256 always suffice). Returns L.
  uint8_t MakeKey(const void* text, uint32_t length, uint8_t* key, uint32_t maxLength = kMaxKeyLength) const;
  // The same for a NUL-terminated text (null counts as empty).
  uint8_t MakeKey(const char* text, uint8_t* key, uint32_t maxLength = kMaxKeyLength) const;

  // The collator behind KNL_CompareLocale; null for the byte comparison.
  UCollator* GetCollator() const { return collator_; }

 private:
  void FindHighestByte();

  KNL_String name_;
  KNL_CompareFunction compare_;
  uint8_t highest_ = 0;
  uint32_t localeId_ = 0;
  const char* localeName_ = "";
  UCollator* collator_ = nullptr;
};

// Makes the language list with "ASCII" when there is none.
void InitLanguages();
// Deletes the list and every language in it.
void ShutdownLanguages();
// Number of languages in the list (0 without a list).
uint32_t LanguageCount();

// ---------------------------------------------------------------- words

struct KNL_Word {
  const char* text;  // into the split text; null when the word was removed
  uint32_t length;
};

// The words of a text: maximal runs of letters and digits of the engine's
// character set, those longer than a minimum length, in text order until
// sorted. The list points into the text, which must outlive it.
class KNL_WordList {
 public:
  KNL_WordList(const char* text, uint32_t minLength);  // NUL-terminated (null: no words)
  KNL_WordList(const char* text, uint32_t length, uint32_t minLength);
  KNL_WordList(const KNL_WordList&) = delete;
  KNL_WordList& operator=(const KNL_WordList&) = delete;
  virtual ~KNL_WordList();

  // Words found (removed ones included).
  uint32_t Count() const { return count_; }
  // Word i (0-based) in the current order; its text is null when removed.
  const KNL_Word& GetWord(uint32_t i) const { return *order_[i]; }

  // Heap sort of the words by the compare function; words that it finds
  // equal are ordered by their bytes, so identical words end up side by side.
  void Sort(KNL_CompareFunction compare, const KNL_Language* language);
  // After sorting: a word equal in length and bytes to the last kept word is
  // removed (its text cleared).
  void RemoveDuplicates();

 private:
  void Split(const char* text, uint32_t length, uint32_t minLength);

  uint32_t count_ = 0;
  KNL_Word* words_ = nullptr;
  KNL_Word** order_ = nullptr;
};

// ---------------------------------------------------------------- regular expressions

// Fills `table` (256 bytes) with the upper case of every byte under the
// language: a-z to A-Z for "ASCII", the engine's cp1252 upper case (accented
// letters included) for the other languages; every other byte maps to itself.
// The regular-expression search folds pattern and text through it.
void BuildRegexCaseTable(const KNL_Language* language, uint8_t* table);
