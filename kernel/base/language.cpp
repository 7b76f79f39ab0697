/*
 * Decides how texts compare and sort. A name is looked up in a fixed table that gives the ICU
 * locale for a collator, while "ASCII" compares raw bytes and needs none. One process-wide list
 * owns the languages and hands out pointers to them; it is made on the first lookup and lives
 * until shutdown. The other two services build on this choice: the word list sorts with a compare
 * function and language passed to it, and the case table folds accented letters only when the
 * language is not bytewise.
 */
#include "kernel/base/language.h"

#include <unicode/ucol.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "kernel/base/cp1252.h"
#include "kernel/base/errors.h"
#include "kernel/base/utils.h"

namespace {

// The locale id packs both numbers as primary | sub << 10, so primary has to stay below 1024 or it
// would run into the sub part.
struct LanguageEntry {
  const char* name;
  uint16_t primary;
  uint16_t sub;
  const char* locale;  // ICU locale of the collator
};

// The named languages, their system language ids and the ICU locale whose
// collation they use.
constexpr LanguageEntry kLanguages[] = {
    {"Afrikaans", 54, 0, "af"},  {"Albanian", 28, 0, "sq"},
    {"Arabic", 1, 0, "ar"},      {"Armenian", 43, 0, "hy"},
    {"Bangladesh", 69, 0, "bn"}, {"Basque", 45, 0, "eu"},
    {"Bulgarian", 2, 0, "bg"},   {"Byelorussian", 35, 0, "be"},
    {"Catalan", 3, 0, "ca"},     {"Chinese", 4, 0, "zh"},
    {"Croatian", 26, 0, "hr"},   {"Czech", 5, 0, "cs"},
    {"Danish", 6, 0, "da"},      {"Dutch", 19, 0, "nl"},
    {"English", 9, 0, "en"},     {"Estonian", 37, 0, "et"},
    {"Farsi", 41, 0, "fa"},      {"Finnish", 11, 0, "fi"},
    {"French", 12, 0, "fr"},     {"French Canadian", 12, 3, "fr_CA"},
    {"German", 7, 0, "de"},      {"Greek", 8, 0, "el"},
    {"Hebrew", 13, 0, "he"},     {"Hindi", 57, 0, "hi"},
    {"Hungarian", 14, 0, "hu"},  {"Icelandic", 15, 0, "is"},
    {"Indonesian", 33, 0, "id"}, {"Italian", 16, 0, "it"},
    {"Japanese", 17, 0, "ja"},   {"Korean", 18, 0, "ko"},
    {"Latvian", 38, 0, "lv"},    {"Lithuanian", 39, 0, "lt"},
    {"Norwegian", 20, 0, "nb"},  {"Polish", 21, 0, "pl"},
    {"Portuguese", 22, 0, "pt"}, {"Romanian", 24, 0, "ro"},
    {"Russian", 25, 0, "ru"},    {"Simplified Chinese", 4, 2, "zh_Hans_CN"},
    {"Slovakian", 27, 0, "sk"},  {"Slovenian", 36, 0, "sl"},
    {"Spanish", 10, 0, "es"},    {"Swedish", 29, 0, "sv"},
    {"Thai", 30, 0, "th"},       {"Traditional Chinese", 4, 1, "zh_Hant_TW"},
    {"Turkish", 31, 0, "tr"},    {"Ukrainian", 34, 0, "uk"},
    {"Vietnamese", 42, 0, "vi"},
};

// Not an entry of kLanguages, so code that checks a name against the table has to test for this
// one separately.
constexpr const char kAscii[] = "ASCII";

KNL_Array<KNL_Language*>* g_languages = nullptr;

bool IsAsciiName(const char* name) { return CompareNoCase(name, kAscii) == 0; }

// The table's rule: the first letter exactly, the rest without regard to case.
bool NameMatches(const char* given, const char* canonical) {
  return given[0] == canonical[0] && CompareNoCase(given, canonical) == 0;
}

// Because the first letter must match exactly, "GERMAN" finds "German" but "german" gives null.
const LanguageEntry* FindEntry(const char* name) {
  if (!name || !*name) return nullptr;
  for (const LanguageEntry& e : kLanguages) {
    if (NameMatches(name, e.name)) return &e;
  }
  return nullptr;
}

// Expects the list to exist already; Get makes sure of that before it calls.
KNL_Language* FindInList(const char* name) {
  for (KNL_Language* language : *g_languages) {
    const char* own = language->GetName().c_str();
    bool same = IsAsciiName(own) ? IsAsciiName(name) : NameMatches(name, own);
    if (same) return language;
  }
  return nullptr;
}

// Converts cp1252 bytes to UTF-16 into `small` when it is large enough,
// otherwise into a heap buffer held by `heap`.
const UChar* ToUtf16(const uint8_t* bytes, uint16_t count, UChar* small, size_t smallSize,
                     std::unique_ptr<UChar[]>& heap) {
  UChar* out = small;
  if (count > smallSize) {
    heap.reset(new UChar[count]);
    out = heap.get();
  }
  // One cp1252 byte becomes exactly one UTF-16 unit, so the caller can pass its byte counts on as
  // UTF-16 lengths.
  for (uint16_t i = 0; i < count; ++i) out[i] = static_cast<UChar>(cp1252::ToUnicode(bytes[i]));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- comparisons

int KNL_CompareBytes(const uint8_t* a, uint16_t countA, const uint8_t* b, uint16_t countB,
                     const KNL_Language*) {
  uint16_t n = std::min(countA, countB);
  for (uint16_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  // The size of this result carries no meaning beyond its sign: "ab" against "abcd" gives -2, not
  // -1.
  return static_cast<int>(countA) - static_cast<int>(countB);
}

int KNL_CompareLocale(const uint8_t* a, uint16_t countA, const uint8_t* b, uint16_t countB,
                      const KNL_Language* language) {
  UCollator* collator = language ? language->GetCollator() : nullptr;
  // Without a language or a collator the order falls back to plain bytes, so the function stays
  // usable for "ASCII" too.
  if (!collator) return KNL_CompareBytes(a, countA, b, countB, language);
  constexpr size_t kSmall = 256;
  UChar smallA[kSmall];
  UChar smallB[kSmall];
  std::unique_ptr<UChar[]> heapA;
  std::unique_ptr<UChar[]> heapB;
  const UChar* ua = ToUtf16(a, countA, smallA, kSmall, heapA);
  const UChar* ub = ToUtf16(b, countB, smallB, kSmall, heapB);
  switch (ucol_strcoll(collator, ua, countA, ub, countB)) {
    case UCOL_LESS:
      return -1;
    case UCOL_GREATER:
      return 1;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- KNL_Language

KNL_Language::KNL_Language(const char* name) : name_(name ? name : "") {
  const char* text = name_.c_str();
  if (IsAsciiName(text)) {
    compare_ = &KNL_CompareBytes;
  } else {
    compare_ = &KNL_CompareLocale;
    if (const LanguageEntry* entry = FindEntry(text)) {
      // "French Canadian" gives 12 | 3 << 10 = 3084. LocaleIdOf repeats this formula, and the two
      // must stay in step.
      localeId_ = static_cast<uint32_t>(entry->primary) | (static_cast<uint32_t>(entry->sub) << 10);
      localeName_ = entry->locale;
    }
    UErrorCode status = U_ZERO_ERROR;
    collator_ = ucol_open(localeName_, &status);
    // Only real errors count here; ICU's warning that it fell back to another locale is not a
    // failure. The status has to be reset before the second open, because ICU functions return at
    // once when they are given a failing status.
    if (U_FAILURE(status)) {
      // Without the locale's data the root collation still orders the text.
      status = U_ZERO_ERROR;
      collator_ = ucol_open("", &status);
      if (U_FAILURE(status)) ThrowKernelError(KNL_ERR_LANGUAGE);
    }
  }
  // Must come last: it calls Compare on this object, which needs both the compare function and the
  // collator in place.
  FindHighestByte();
}

KNL_Language::~KNL_Language() {
  if (collator_) ucol_close(collator_);
}

void KNL_Language::FindHighestByte() {
  uint8_t best = 0;
  for (unsigned value = 1; value <= 255; ++value) {
    uint8_t candidate = static_cast<uint8_t>(value);
    // The strict test keeps the lower byte when two collate as equal. Under the byte comparison
    // every step wins, so the result is 255.
    if (Compare(&candidate, 1, &best, 1) > 0) best = candidate;
  }
  highest_ = best;
}

uint8_t KNL_Language::MakeKey(const void* text, uint32_t length, uint8_t* key, uint32_t maxLength) const {
  // The cap of 255 is what lets the length fit in the single leading byte. A text of 300 bytes
  // with maxLength 40 gives key[0] = 40 and 40 bytes after it.
  uint32_t n = std::min({length, maxLength, kMaxKeyLength});
  key[0] = static_cast<uint8_t>(n);
  if (n) std::memcpy(key + 1, text, n);
  return static_cast<uint8_t>(n);
}

uint8_t KNL_Language::MakeKey(const char* text, uint8_t* key, uint32_t maxLength) const {
  if (!text) text = "";
  // Never look further than the key can hold.
  uint32_t limit = std::min(maxLength, kMaxKeyLength);
  uint32_t length = static_cast<uint32_t>(strnlen(text, limit));
  return MakeKey(text, length, key, maxLength);
}

// The new language keeps the caller's spelling as its name. A later request in another spelling
// still finds it, since the first letters agree and the rest is compared without case, so no
// second copy is made. The result belongs to the list; callers must not delete it.
KNL_Language* KNL_Language::Get(const char* name) {
  InitLanguages();
  KNL_Language* first = g_languages->First();
  if (!name || !*name) return first;
  if (KNL_Language* known = FindInList(name)) return known;
  if (!FindEntry(name)) return first;
  auto* made = new KNL_Language(name);
  g_languages->Add(made);
  return made;
}

KNL_Language* KNL_Language::GetStrict(const char* name) {
  // The check has to run before Get, which would quietly turn an unknown name into the first
  // language.
  if (name && *name && !IsAsciiName(name) && !FindEntry(name)) ThrowKernelError(KNL_ERR_LANGUAGE);
  return Get(name);
}

// Unlike Get, this does not create the list.
KNL_Language* KNL_Language::GetDefault() { return g_languages ? g_languages->First() : nullptr; }

uint32_t KNL_Language::LocaleIdOf(const char* name) {
  const LanguageEntry* entry = FindEntry(name);
  return entry ? (static_cast<uint32_t>(entry->primary) | (static_cast<uint32_t>(entry->sub) << 10)) : 0;
}

void InitLanguages() {
  if (g_languages) return;
  auto* list = new KNL_Array<KNL_Language*>(10, true);
  try {
    list->Add(new KNL_Language(kAscii));
  } catch (...) {
    delete list;
    throw;
  }
  // The list is published only once "ASCII" is in it. If making that language throws, the global
  // stays null and the next call tries again, and Get can rely on First() being "ASCII".
  g_languages = list;
}

// Pointers obtained from Get are dangling after this. The global is cleared, so a later Get starts
// a new list.
void ShutdownLanguages() {
  delete g_languages;
  g_languages = nullptr;
}

uint32_t LanguageCount() { return g_languages ? g_languages->Count() : 0; }

// ---------------------------------------------------------------- KNL_WordList

KNL_WordList::KNL_WordList(const char* text, uint32_t minLength) {
  if (text) Split(text, static_cast<uint32_t>(std::strlen(text)), minLength);
}

KNL_WordList::KNL_WordList(const char* text, uint32_t length, uint32_t minLength) {
  if (text) Split(text, length, minLength);
}

KNL_WordList::~KNL_WordList() {
  delete[] words_;
  delete[] order_;
}

void KNL_WordList::Split(const char* text, uint32_t length, uint32_t minLength) {
  auto isWordByte = [&](uint32_t i) { return cp1252::IsAlnum(static_cast<uint8_t>(text[i])); };
  // Two passes: count the words, then record them.
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t found = 0;
    uint32_t i = 0;
    while (i < length) {
      while (i < length && !isWordByte(i)) ++i;
      uint32_t start = i;
      while (i < length && isWordByte(i)) ++i;
      uint32_t n = i - start;
      // The minimum itself is excluded: with minLength 2, "to the sea-side" gives "the", "sea" and
      // "side". A text that ends in separators leaves an empty run here, which is dropped.
      if (n > 0 && n > minLength) {
        if (pass == 1) words_[found] = KNL_Word{text + start, n};
        ++found;
      }
    }
    if (pass == 0) {
      count_ = found;
      // The arrays stay null when there are no words; Sort and RemoveDuplicates then work on an
      // empty range.
      if (!found) return;
      words_ = new KNL_Word[found];
      order_ = new KNL_Word*[found];
    }
  }
  // Sorting moves only these pointers; the word records stay in text order.
  for (uint32_t i = 0; i < count_; ++i) order_[i] = &words_[i];
}

void KNL_WordList::Sort(KNL_CompareFunction compare, const KNL_Language* language) {
  // Compare functions take 16-bit counts, so longer words are compared by their first 65535 bytes.
  auto clip = [](uint32_t n) { return static_cast<uint16_t>(std::min<uint32_t>(n, 0xFFFF)); };
  auto less = [&](const KNL_Word* x, const KNL_Word* y) {
    const auto* px = reinterpret_cast<const uint8_t*>(x->text ? x->text : "");
    const auto* py = reinterpret_cast<const uint8_t*>(y->text ? y->text : "");
    uint16_t nx = x->text ? clip(x->length) : 0;
    uint16_t ny = y->text ? clip(y->length) : 0;
    int c = compare(px, nx, py, ny, language);
    // A collator can call different byte sequences equal. Without this second comparison such
    // words could lie between two identical ones, and RemoveDuplicates, which looks only at the
    // last kept word, would miss the repeat.
    if (c == 0) c = KNL_CompareBytes(px, nx, py, ny, language);
    return c < 0;
  };
  std::make_heap(order_, order_ + count_, less);
  std::sort_heap(order_, order_ + count_, less);
}

// Of three sorted entries "sea", the first is kept and the other two get a null text, while
// Count() still gives 3, so readers have to skip null texts. Entries already removed are passed
// over, which makes a second call harmless.
void KNL_WordList::RemoveDuplicates() {
  const KNL_Word* kept = nullptr;
  for (uint32_t i = 0; i < count_; ++i) {
    KNL_Word* word = order_[i];
    if (!word->text) continue;
    if (kept && kept->length == word->length && std::memcmp(kept->text, word->text, word->length) == 0) {
      word->text = nullptr;
    } else {
      kept = word;
    }
  }
}

// ---------------------------------------------------------------- regular expressions

void BuildRegexCaseTable(const KNL_Language* language, uint8_t* table) {
  bool ascii = !language || language->IsBytewise();
  // The counter is wider than a byte because a uint8_t could never reach 256 and the loop would
  // not end.
  for (unsigned c = 0; c < 256; ++c) {
    auto b = static_cast<uint8_t>(c);
    table[c] = ascii ? cp1252::ToUpperAscii(b) : cp1252::ToUpper(b);
  }
}
