/*
 * Checks the language list and the work done through a language: lookup by name, comparison of
 * texts, counted keys, splitting into words and the case table for regular expressions.
 * KNL_Language::Get makes a language on its first lookup and keeps it in one shared list, so
 * counts and spellings depend on the lookups made earlier in the same test. A language then
 * supplies the comparison that sorts texts and word lists, either by plain bytes or by the
 * collation of its locale. Most cases are tables of rows, traced by name so that a failure shows
 * its row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/base/language.h"

namespace {

// Every test starts with a fresh language list.
class LanguageTest : public ::testing::Test {
 protected:
  // The shutdown comes first because InitLanguages leaves an existing list as it is; without it,
  // languages left by earlier code would upset the counts. A fresh list holds one language, ASCII.
  void SetUp() override {
    ShutdownLanguages();
    InitLanguages();
  }
  void TearDown() override { ShutdownLanguages(); }

  // Passes the lengths explicitly, so zero bytes inside a text take part in the comparison. The
  // casts limit a text to 65535 bytes.
  static int Cmp(const KNL_Language* language, const std::string& a, const std::string& b) {
    return language->Compare(a.data(), static_cast<uint16_t>(a.size()), b.data(),
                             static_cast<uint16_t>(b.size()));
  }
  // Compare promises a sign, not a size: it may answer 2 or -3, which become 1 and -1 here so that
  // rows can be checked for equality.
  static int Sign(int v) { return (v > 0) - (v < 0); }
};

// The shift binds tighter than the bar, so 12 | 3 << 10 is 12 + 3072 = 3084 for French Canadian; a
// language without a sub-identifier has just its primary number.
struct NamedLanguage {
  const char* name;
  uint32_t localeId;
};

// The whole table: names and their locale identifiers (primary | sub << 10).
const NamedLanguage kTable[] = {
    {"Afrikaans", 54},  {"Albanian", 28},
    {"Arabic", 1},      {"Armenian", 43},
    {"Bangladesh", 69}, {"Basque", 45},
    {"Bulgarian", 2},   {"Byelorussian", 35},
    {"Catalan", 3},     {"Chinese", 4},
    {"Croatian", 26},   {"Czech", 5},
    {"Danish", 6},      {"Dutch", 19},
    {"English", 9},     {"Estonian", 37},
    {"Farsi", 41},      {"Finnish", 11},
    {"French", 12},     {"French Canadian", 12 | 3 << 10},
    {"German", 7},      {"Greek", 8},
    {"Hebrew", 13},     {"Hindi", 57},
    {"Hungarian", 14},  {"Icelandic", 15},
    {"Indonesian", 33}, {"Italian", 16},
    {"Japanese", 17},   {"Korean", 18},
    {"Latvian", 38},    {"Lithuanian", 39},
    {"Norwegian", 20},  {"Polish", 21},
    {"Portuguese", 22}, {"Romanian", 24},
    {"Russian", 25},    {"Simplified Chinese", 4 | 2 << 10},
    {"Slovakian", 27},  {"Slovenian", 36},
    {"Spanish", 10},    {"Swedish", 29},
    {"Thai", 30},       {"Traditional Chinese", 4 | 1 << 10},
    {"Turkish", 31},    {"Ukrainian", 34},
    {"Vietnamese", 42},
};

TEST_F(LanguageTest, EveryNameOfTheTableMakesItsLanguageOnce) {
  ASSERT_EQ(LanguageCount(), 1u);
  uint32_t expectedCount = 1;
  for (const NamedLanguage& entry : kTable) {
    SCOPED_TRACE(entry.name);
    KNL_Language* language = KNL_Language::Get(entry.name);
    ASSERT_NE(language, nullptr);
    EXPECT_STREQ(language->GetName().c_str(), entry.name);
    EXPECT_EQ(language->GetLocaleId(), entry.localeId);
    EXPECT_EQ(KNL_Language::LocaleIdOf(entry.name), entry.localeId);
    EXPECT_FALSE(language->IsBytewise());
    // The count is taken before the second Get of the same name. A duplicate made by that Get
    // would show in the next round, or in the total after the loop for the last name.
    EXPECT_EQ(LanguageCount(), ++expectedCount) << "joins the list";
    EXPECT_EQ(KNL_Language::Get(entry.name), language) << "found again, not made twice";
  }
  EXPECT_EQ(LanguageCount(), 1u + sizeof kTable / sizeof kTable[0]);
}

struct LookupCase {
  const char* given;
  const char* expectedName;  // name of the language Get answers
};

// The first letter has to match exactly and the rest may be in either case; an unknown name
// answers ASCII instead of failing. The language keeps the spelling of the lookup that made it, so
// the FRENCH row expects capitals and must not follow a lookup of "French". "Frenc" and "French "
// show that neither a prefix nor a trailing blank is accepted.
TEST_F(LanguageTest, NamesMatchByTheTablesCaseRule) {
  const LookupCase cases[] = {
      {nullptr, "ASCII"},   {"", "ASCII"},
      {"ASCII", "ASCII"},   {"ascii", "ASCII"},
      {"Ascii", "ASCII"},   {"french", "ASCII"},  // the first letter must be the capital
      {"FRENCH", "FRENCH"}, {"FrEnCh CaNaDiAn", "FrEnCh CaNaDiAn"},
      {"Klingon", "ASCII"}, {"Frenc", "ASCII"},
      {"French ", "ASCII"},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.given ? c.given : "(null)");
    KNL_Language* language = KNL_Language::Get(c.given);
    ASSERT_NE(language, nullptr);
    EXPECT_STREQ(language->GetName().c_str(), c.expectedName);
  }
  // ASCII, FRENCH and the Canadian variant; nothing for the unknown names.
  EXPECT_EQ(LanguageCount(), 3u);
}

TEST_F(LanguageTest, LookupDoesNotDependOnWhatWasLookedUpBefore) {
  KNL_Language* french = KNL_Language::Get("French");
  EXPECT_EQ(KNL_Language::Get("FRENCH"), french) << "same language whatever the case of the rest";
  EXPECT_STREQ(KNL_Language::Get("french")->GetName().c_str(), "ASCII")
      << "a small first letter never names the language, even once it is in the list";
}

// LocaleIdOf answers 0 both for unknown names and for ASCII, so 0 alone can't tell them apart.
// GetStrict differs from Get in throwing for an unknown name, while an empty name still means
// ASCII.
TEST_F(LanguageTest, UnknownNamesAndTheStrictLookup) {
  EXPECT_EQ(KNL_Language::LocaleIdOf("Klingon"), 0u);
  EXPECT_EQ(KNL_Language::LocaleIdOf("ASCII"), 0u);
  EXPECT_EQ(KNL_Language::LocaleIdOf(nullptr), 0u);

  try {
    KNL_Language::GetStrict("Klingon");
    // Without this line a call that throws nothing would pass the test unnoticed.
    FAIL() << "no error for an unknown name";
  } catch (const xKNL_Exception& e) {
    EXPECT_EQ(e.GetCode(), KNL_ERR_LANGUAGE);
  }
  EXPECT_THROW(KNL_Language::GetStrict("german"), xKNL_Exception);
  // The failed lookups, strict ones included, must leave nothing behind in the list.
  EXPECT_EQ(LanguageCount(), 1u);
  EXPECT_STREQ(KNL_Language::GetStrict("")->GetName().c_str(), "ASCII");
  EXPECT_STREQ(KNL_Language::GetStrict("ascii")->GetName().c_str(), "ASCII");
  EXPECT_EQ(KNL_Language::GetStrict("German"), KNL_Language::Get("German"));
}

TEST_F(LanguageTest, ListLifecycle) {
  EXPECT_STREQ(KNL_Language::GetDefault()->GetName().c_str(), "ASCII");
  InitLanguages();  // a second start changes nothing
  EXPECT_EQ(LanguageCount(), 1u);
  ShutdownLanguages();
  EXPECT_EQ(KNL_Language::GetDefault(), nullptr);
  EXPECT_EQ(LanguageCount(), 0u);
  // A lookup without a list makes it rather than failing.
  EXPECT_STREQ(KNL_Language::Get("German")->GetName().c_str(), "German");
  // The lookup of German rebuilt the whole list, default language included, after the shutdown had
  // left GetDefault with null.
  EXPECT_STREQ(KNL_Language::GetDefault()->GetName().c_str(), "ASCII");
}

// The texts are std::string so that a row can hold a zero byte, given with its length: "a\0b" and
// "a\0c" differ only after the zero.
struct CompareCase {
  std::string a, b;
  int sign;
};

TEST_F(LanguageTest, ByteComparison) {
  const KNL_Language* ascii = KNL_Language::Get("ASCII");
  EXPECT_TRUE(ascii->IsBytewise());
  EXPECT_EQ(ascii->GetCompareFunction(), &KNL_CompareBytes);
  const CompareCase cases[] = {
      {"ab", "abc", -1},  {"abc", "ab", 1},
      {"abc", "abc", 0},  {"", "", 0},
      {"abc", "abd", -1}, {"B", "a", -1},
      {"a", "A", 1},      {"\xE9", "z", 1},  // unsigned bytes
      {"e\xE9", "ez", 1}, {std::string("a\0b", 3), std::string("a\0c", 3), -1},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(Sign(Cmp(ascii, c.a, c.b)), c.sign);
  }
  // Equal prefixes answer the difference of the lengths.
  EXPECT_EQ(Cmp(ascii, "abcd", "ab"), 2);
  // 2 - 5 = -3: the shorter text sorts first when it is a prefix of the longer.
  EXPECT_EQ(Cmp(ascii, "ab", "abcde"), -3);
}

struct CollationCase {
  const char* language;
  std::string a, b;
  int sign;
};

TEST_F(LanguageTest, CollatedLanguagesFollowTheirLocale) {
  const CollationCase cases[] = {
      // Case is a minor difference: letters sort alphabetically first.
      {"English", "a", "B", -1},
      {"English", "B", "c", -1},
      {"English", "apple", "Banana", -1},
      {"English", "a", "A", -1},
      {"English", "abc", "abc", 0},
      // Accented letters sort with their base letter (cp1252 bytes).
      {"French", "\xE9t\xE9", "ete", 1},   // été after ete
      {"French", "\xE9t\xE9", "etf", -1},  // but before etf
      {"French", "\xC9", "f", -1},         // É before f
      {"German", "\xE4", "b", -1},         // ä with a
      {"Swedish", "\xE4", "z", 1},         // ä after z
      {"Swedish", "\xE5", "\xE4", -1},     // å before ä
      {"Czech", "ch", "h", 1},             // ch after h
      {"Czech", "ch", "i", -1},
      {"Spanish", "\xF1", "o", -1},  // ñ before o
      {"Spanish", "\xF1", "n", 1},   // and after n
      // Bytes of 0x80 to 0x9F are the cp1252 letters, not control codes.
      {"French", "\x9C", "od", 1},  // œ sorts as oe
      {"French", "\x9C", "of", -1},
      {"English", "\x8A", "T", -1},  // Š with S
  };
  for (const CollationCase& c : cases) {
    SCOPED_TRACE(std::string(c.language) + ": " + c.a + " vs " + c.b);
    const KNL_Language* language = KNL_Language::Get(c.language);
    // Stops at a language that compares by bytes, since the rows rely on a collation: by bytes 'a'
    // (0x61) would follow 'B' (0x42).
    ASSERT_FALSE(language->IsBytewise());
    EXPECT_EQ(Sign(Cmp(language, c.a, c.b)), c.sign);
    // Swapping the texts must flip the sign; a sort needs this to give one consistent order. A row
    // of 0 stays 0.
    EXPECT_EQ(Sign(Cmp(language, c.b, c.a)), -c.sign) << "antisymmetric";
  }
  // The same pair orders differently under bytes and under a collation.
  EXPECT_LT(Cmp(KNL_Language::Get("ASCII"), "B", "a"), 0);
  EXPECT_GT(Cmp(KNL_Language::Get("English"), "B", "a"), 0);
}

// The texts differ in their last byte alone, at index 999, so a comparison that looked at a
// shorter part would answer 0.
TEST_F(LanguageTest, LongTextsCompareWhole) {
  const KNL_Language* german = KNL_Language::Get("German");
  std::string a(1000, 'x');
  std::string b = a;
  b[999] = 'y';
  EXPECT_LT(Cmp(german, a, b), 0);
  EXPECT_EQ(Cmp(german, a, a), 0);
}

TEST_F(LanguageTest, HighestByteSortsAboveEveryOtherByte) {
  EXPECT_EQ(KNL_Language::Get("ASCII")->GetHighestByte(), 0xFF);
  for (const char* name : {"English", "German", "Swedish", "Czech"}) {
    SCOPED_TRACE(name);
    const KNL_Language* language = KNL_Language::Get(name);
    uint8_t high = language->GetHighestByte();
    EXPECT_NE(high, 0);
    // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and never end
    // the loop.
    for (unsigned v = 0; v < 256; ++v) {
      auto b = static_cast<uint8_t>(v);
      // Ties are allowed: the highest byte is compared with itself too, and other bytes may
      // collate equal to it.
      EXPECT_LE(language->Compare(&b, 1, &high, 1), 0) << "byte " << v;
    }
  }
}

TEST_F(LanguageTest, KeysAreTheFirstBytesAsTheyAre) {
  const KNL_Language* french = KNL_Language::Get("French");
  // One length byte plus at most 255 bytes of text.
  uint8_t key[256];

  EXPECT_EQ(french->MakeKey("Caf\xE9", key), 4);
  // Five bytes are compared: the length 4, then the text. The literal is split because C, a and f
  // are hex digits and would be read as part of the \x04 escape.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 5),
            "\x04"
            "Caf\xE9")
      << "no folding of case or accents";

  std::string longText(300, 'q');
  // Index 254 is the 255th byte and lands in key[255], behind the length byte. The 'X' after it
  // must be dropped.
  longText[254] = 'L';
  longText[255] = 'X';
  EXPECT_EQ(french->MakeKey(longText.data(), static_cast<uint32_t>(longText.size()), key), 255);
  EXPECT_EQ(key[0], 255);
  EXPECT_EQ(key[255], 'L') << "the 255th byte is the last one kept";

  // The maximum counts text bytes without the length byte, so the key takes four bytes here.
  EXPECT_EQ(french->MakeKey("abcdef", key, 3), 3) << "cut at the given maximum";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key + 1), 3), "abc");

  // A null text gives an empty key, and the length byte is still written over the 3 left by the
  // previous key.
  EXPECT_EQ(french->MakeKey(nullptr, key), 0);
  EXPECT_EQ(key[0], 0);
  const char withZero[] = {'a', 'b', '\0', 'c'};
  EXPECT_EQ(french->MakeKey(withZero, 4, key), 4) << "a counted text keeps its zero bytes";
  // With no length given, reading stops at index 2, leaving "ab".
  EXPECT_EQ(french->MakeKey(static_cast<const char*>(withZero), key), 2) << "a C string ends at its NUL";
}

// Count includes words that RemoveDuplicates has cleared, so entries with a null text are skipped.
// Each word is copied by its length.
std::vector<std::string> LiveWords(const KNL_WordList& list) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < list.Count(); ++i) {
    const KNL_Word& w = list.GetWord(i);
    if (w.text) out.emplace_back(w.text, w.length);
  }
  return out;
}

using Words = std::vector<std::string>;

// A word is kept when it is longer than minLength: for "a bc, def", 1 drops "a" and 3 drops even
// "def", while 0 keeps all three.
struct SplitCase {
  const char* text;
  uint32_t minLength;
  Words words;
};

TEST_F(LanguageTest, WordListSplitsRunsOfLettersAndDigits) {
  const SplitCase cases[] = {
      {"a bc, def", 1, {"bc", "def"}},
      {"a bc, def", 0, {"a", "bc", "def"}},
      {"a bc, def", 3, {}},
      {"", 0, {}},
      {",;  ..", 0, {}},
      {"x1 2y\t\r\nz_z", 0, {"x1", "2y", "z", "z"}},
      {"caf\xE9 cr\xE8me-br\xFBl\xE9"
       "e",
       2,
       {"caf\xE9", "cr\xE8me",
        "br\xFBl\xE9"
        "e"}},
      {"\x8Akoda \x9C"
       "uvre",
       0,
       {"\x8Akoda",
        "\x9C"
        "uvre"}},  // Š and œ are letters
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.text);
    KNL_WordList list(c.text, c.minLength);
    EXPECT_EQ(LiveWords(list), c.words);
    // Words that are too short never enter the list, unlike removed duplicates, which still count.
    EXPECT_EQ(list.Count(), c.words.size());
  }
  KNL_WordList none(nullptr, 0);
  EXPECT_EQ(none.Count(), 0u);
  // The second argument is the byte count, the third the minimum length. Five bytes cover "ab cd",
  // and the end of the counted part also ends a word.
  KNL_WordList counted("ab cd ef", 5, 0);  // only the first five bytes
  EXPECT_EQ(LiveWords(counted), (Words{"ab", "cd"}));
}

TEST_F(LanguageTest, WordListSortsAndDropsDuplicates) {
  KNL_WordList list("pear apple pear fig apple pear", 0);
  list.Sort(&KNL_CompareBytes, KNL_Language::Get("ASCII"));
  EXPECT_EQ(LiveWords(list), (Words{"apple", "apple", "fig", "pear", "pear", "pear"}));
  // Sorting first puts equal words side by side, and one of each group survives.
  list.RemoveDuplicates();
  EXPECT_EQ(LiveWords(list), (Words{"apple", "fig", "pear"}));
  EXPECT_EQ(list.Count(), 6u) << "removed words stay in the list with a cleared text";

  // Under a collation equal-looking words that differ in case stay apart,
  // and identical ones are still found next to each other.
  const KNL_Language* german = KNL_Language::Get("German");
  // Six words, of which only \xC4pfel occurs twice in the same bytes, so five remain.
  KNL_WordList mixed("Zebra \xC4pfel apfel Apfel zebra \xC4pfel", 0);
  mixed.Sort(german->GetCompareFunction(), german);
  mixed.RemoveDuplicates();
  Words words = LiveWords(mixed);
  ASSERT_EQ(words.size(), 5u);
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end(), [&](const std::string& x, const std::string& y) {
    return Cmp(german, x, y) < 0;
  }));
  EXPECT_EQ(std::count(words.begin(), words.end(), "\xC4pfel"), 1);
  // Either spelling of zebra may come last; the check leaves out the first letter so as not to fix
  // their order.
  EXPECT_EQ(words.back().substr(1), "ebra");
}

// The table maps each byte to its capital. ASCII changes only a to z, while French also folds
// cp1252 letters, such as 0xE9 to 0xC9 and 0xFF to 0x9F. 0xDF stays itself, having no single-byte
// capital in cp1252.
TEST_F(LanguageTest, RegexCaseTable) {
  uint8_t ascii[256];
  uint8_t french[256];
  BuildRegexCaseTable(KNL_Language::Get("ASCII"), ascii);
  BuildRegexCaseTable(KNL_Language::Get("French"), french);
  struct Row {
    uint8_t in, asciiOut, frenchOut;
  };
  const Row rows[] = {
      {0, 0, 0},          {'a', 'A', 'A'},    {'z', 'Z', 'Z'},    {'A', 'A', 'A'},
      {'0', '0', '0'},    {'[', '[', '['},    {0xE9, 0xE9, 0xC9}, {0x9C, 0x9C, 0x8C},
      {0xFF, 0xFF, 0x9F}, {0xC9, 0xC9, 0xC9}, {0xDF, 0xDF, 0xDF},
  };
  for (const Row& r : rows) {
    // The cast makes the trace print a number instead of a raw character.
    SCOPED_TRACE(static_cast<int>(r.in));
    EXPECT_EQ(ascii[r.in], r.asciiOut);
    EXPECT_EQ(french[r.in], r.frenchOut);
  }
}

}  // namespace
