// Text keys: what String, VarChar and Text share in making keys of their
// texts. For the index and the sorters a text becomes a key: a length byte L
// and the first L bytes of the text, L at most 255 (and at most the maximum
// length). While the index works with a key the field's value pointer points
// at it; with the pointer on the field's own buffer the key operations use the
// key of the current text.
//
// Equality searches and unique checks of values whose key is cut (a full
// 255-byte key) compare the whole values, so two long values that share their
// first 255 bytes are told apart. A words-indexed field keeps one key for each
// distinct word of a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "kernel/fields/field.h"
#include "kernel/base/language.h"

class KNL_ArraySet;
class KNL_BitSet;

// The length of a zero-terminated text of at most `limit` bytes.
inline size_t KNL_BoundedLength(const void* text, size_t limit) {
  const auto* p = static_cast<const uint8_t*>(text);
  const void* end = std::memchr(p, 0, limit);
  return end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - p) : limit;
}

// String and VarChar: the types whose values are texts of a language.
inline bool KNL_IsTextType(uint8_t type) { return type == KNL_TYPE_STRING || type == KNL_TYPE_VARCHAR; }

// What String, VarChar and Text share in making keys of their texts, indexing
// them (whole or by words), searching the index by text bounds and searching
// the stored texts with a regular expression. `Reader` gives the stored text
// of a RecID (false for a NULL or empty value) without touching the field's
// own value.
class KNL_TextKeys {
 public:
  using Reader = std::function<bool(uint32_t recID, std::string* text)>;

  // Texts of at most `maxLength` bytes (the field's maximum length; bounds
  // are cut to it), keys of at most min(maxLength, 255).
  KNL_TextKeys(KNL_BaseField* field, uint32_t maxLength);

  KNL_Language* GetLanguage() const { return language_; }
  // Nothing for null.
  void SetLanguage(KNL_Language* language);
  void SetMaxKeyLength(uint32_t length) { maxKey_ = length; }
  uint32_t GetMaxKeyLength() const { return maxKey_; }
  // The byte a begins-with bound is extended with: the language's highest
  // byte (String, VarChar) or a fixed one (Text: 0xFF).
  void UsePrefixByte(uint8_t byte) { fixedPrefix_ = true, prefixByte_ = byte; }

  // The key of a text into `key` (256 bytes); returns its length byte.
  uint8_t MakeKey(const void* text, uint32_t length, uint8_t* key) const;
  // The sign of a minus b, two keys.
  int32_t Compare(const void* a, const void* b) const;
  // Whole texts equal under the language.
  bool SameText(const void* a, size_t countA, const void* b, size_t countB) const;

  // The keys of a text (the one key, or each distinct word with `words`)
  // into the sorter or the index; the index's record count changes by one
  // for the record.
  void Insert(KNL_SecondaryIndex* index, uint32_t recID, const void* text, uint32_t length, bool words,
              KNL_FieldSorter* sorter);
  void Remove(KNL_SecondaryIndex* index, uint32_t recID, const void* text, uint32_t length, bool words);
  // Whether a record holds the text (the key, and for a full key the whole
  // stored text); `out` receives the number of such records.
  bool Holds(KNL_SecondaryIndex* index, const void* text, uint32_t length, const Reader& read, uint32_t* out);
  // The RecIDs whose text lies between the text bounds (null: open); a
  // begins-with pair (the same text, low inclusive, high exclusive) gives
  // every text that begins with it. A null index gives an empty set.
  KNL_BitSet* Range(KNL_SecondaryIndex* index, const char* low, bool lowInclusive, const char* high,
                    bool highInclusive, const Reader& read);
  KNL_ArraySet* RangeSorted(KNL_SecondaryIndex* index, const char* low, bool lowInclusive, const char* high,
                            bool highInclusive, const Reader& read);
  // The live records whose text holds a match of the pattern (option 0:
  // case-insensitive by the language's case table). A pattern that does not
  // compile throws 305 before any record is read.
  KNL_BitSet* Search(const char* pattern, intptr_t option, const Reader& read) const;

  // The words bit of the text fields: before the bits are set, a change to
  // words drops the index (its keys change) and clears unique, which a words
  // index never is; returns the bits left to set.
  static uint16_t BeforeSetFlags(KNL_BaseField* field, uint16_t bits, bool save);
  // Before the bits are cleared: clearing words drops the index.
  static void BeforeClearFlags(KNL_BaseField* field, uint16_t bits);
  // An indexed, attached field without an index object gets one, built.
  static void AfterFlags(KNL_BaseField* field);
  // Takes the language; an indexed field whose order changes with it drops
  // its index (built again when next used). False when nothing changed.
  bool ChangeLanguage(KNL_Language* language);
  // Writes the language's name as property -321 of the field's item.
  static void SaveLanguage(KNL_BaseField* field, KNL_PropertyStore* store, const KNL_Language* language);
  // The language a stored property names (a number: the default one).
  static KNL_Language* LanguageOfProperty(const KNL_String& text);

 private:
  struct Bounds;
  void Prepare(const char* low, bool lowInclusive, const char* high, bool highInclusive, Bounds* b) const;
  // The stored text of the RecID passes the whole-text check of the bounds.
  bool Passes(const Bounds& b, uint32_t recID, const Reader& read) const;
  // The keys of the distinct words of a text, one after another.
  std::string WordKeys(const void* text, uint32_t length) const;
  // Inserts (removes) one key for the RecID with the field's value pointer
  // on it.
  void KeyToIndex(KNL_SecondaryIndex* index, uint32_t recID, uint8_t* key, bool insert);

  KNL_BaseField* field_;
  KNL_Language* language_;
  uint32_t maxKey_;
  uint8_t prefixByte_ = 0xFF;
  bool fixedPrefix_ = false;
};
