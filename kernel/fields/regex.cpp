#include "kernel/fields/regex.h"

#include <oniguruma.h>

#include <cstring>
#include <mutex>

#include "kernel/base/cp1252.h"
#include "kernel/base/errors.h"
#include "kernel/base/language.h"

namespace {

// A search gives up after this many backtracking steps over one value (the
// library's own limit of 10 million steps from one start position also
// holds), so that a pattern such as ^(a|aa)+$ cannot hang a table scan.
constexpr unsigned long kRetryLimitInSearch = 100000000ul;

// ---------------------------------------------------------------- case classes

// Bytes are the same letter when the case table maps them to the same byte.
// Each class is represented by its smallest byte; `others` lists the rest of
// a byte's class.
struct CaseClasses {
  static constexpr int kMaxOthers = ONIGENC_GET_CASE_FOLD_CODES_MAX_NUM;
  uint8_t fold[256];
  uint8_t others[256][kMaxOthers];
  uint8_t otherCount[256];

  explicit CaseClasses(const uint8_t* table) {
    for (int c = 0; c < 256; ++c) {
      otherCount[c] = 0;
      fold[c] = static_cast<uint8_t>(c);
      for (int d = 255; d >= 0; --d) {
        if (table[d] != table[c]) continue;
        if (d < fold[c]) fold[c] = static_cast<uint8_t>(d);
        if (d != c && otherCount[c] < kMaxOthers) others[c][otherCount[c]++] = static_cast<uint8_t>(d);
      }
    }
  }
};

// The case table of every language other than "ASCII".
const CaseClasses& Cp1252Classes() {
  static const CaseClasses classes(cp1252::UpperTable());
  return classes;
}

// ---------------------------------------------------------------- the cp1252 encoding

// The library's single-byte "ASCII" encoding with the cp1252 case folding and
// character classes: every byte is one character.
int Cp1252CaseFold(OnigCaseFoldType, const OnigUChar** p, const OnigUChar*, OnigUChar* to) {
  *to = Cp1252Classes().fold[**p];
  ++*p;
  return 1;
}

int Cp1252ApplyAllCaseFold(OnigCaseFoldType, OnigApplyAllCaseFoldFunc f, void* arg) {
  const CaseClasses& classes = Cp1252Classes();
  for (int c = 0; c < 256; ++c) {
    for (int i = 0; i < classes.otherCount[c]; ++i) {
      OnigCodePoint other = classes.others[c][i];
      int r = f(static_cast<OnigCodePoint>(c), &other, 1, arg);
      if (r != 0) return r;
    }
  }
  return 0;
}

int Cp1252CaseFoldCodes(OnigCaseFoldType, const OnigUChar* p, const OnigUChar*, OnigCaseFoldCodeItem items[]) {
  const CaseClasses& classes = Cp1252Classes();
  int n = classes.otherCount[*p];
  for (int i = 0; i < n; ++i) {
    items[i].byte_len = 1;
    items[i].code_len = 1;
    items[i].code[0] = classes.others[*p][i];
  }
  return n;
}

bool IsGraph(uint8_t c) {
  // Blanks, controls and the five codes the code page leaves undefined.
  if (c <= 0x20 || c == 0x7F || c == 0xA0) return false;
  return c != 0x81 && c != 0x8D && c != 0x8F && c != 0x90 && c != 0x9D;
}

int Cp1252IsCodeCtype(OnigCodePoint code, OnigCtype ctype) {
  if (code > 0xFF) return 0;
  auto c = static_cast<uint8_t>(code);
  switch (ctype) {
    case ONIGENC_CTYPE_NEWLINE: return c == 0x0A;
    case ONIGENC_CTYPE_ALPHA: return cp1252::IsAlpha(c);
    case ONIGENC_CTYPE_BLANK: return c == ' ' || c == '\t';
    case ONIGENC_CTYPE_CNTRL: return c < 0x20 || c == 0x7F;
    case ONIGENC_CTYPE_DIGIT: return cp1252::IsDigit(c);
    case ONIGENC_CTYPE_GRAPH: return IsGraph(c);
    case ONIGENC_CTYPE_LOWER: return cp1252::IsLower(c);
    case ONIGENC_CTYPE_PRINT: return IsGraph(c) || c == ' ' || c == 0xA0;
    case ONIGENC_CTYPE_PUNCT: return IsGraph(c) && !cp1252::IsAlnum(c);
    case ONIGENC_CTYPE_SPACE: return cp1252::IsSpace(c);
    case ONIGENC_CTYPE_UPPER: return cp1252::IsUpper(c);
    case ONIGENC_CTYPE_XDIGIT: return cp1252::IsXDigit(c);
    case ONIGENC_CTYPE_WORD: return cp1252::IsAlnum(c) || c == '_';
    case ONIGENC_CTYPE_ALNUM: return cp1252::IsAlnum(c);
    case ONIGENC_CTYPE_ASCII: return c < 0x80;
    default: return 0;
  }
}

int NothingToInitialise() { return ONIG_NORMAL; }
int AlwaysInitialised() { return 1; }

OnigEncodingType MakeCp1252Encoding() {
  OnigEncodingType encoding = OnigEncodingASCII;
  encoding.name = "Windows-1252";
  encoding.mbc_case_fold = &Cp1252CaseFold;
  encoding.apply_all_case_fold = &Cp1252ApplyAllCaseFold;
  encoding.get_case_fold_codes_by_str = &Cp1252CaseFoldCodes;
  encoding.is_code_ctype = &Cp1252IsCodeCtype;
  encoding.init = &NothingToInitialise;
  encoding.is_initialized = &AlwaysInitialised;
  return encoding;
}

OnigEncoding Cp1252Encoding() {
  static OnigEncodingType encoding = MakeCp1252Encoding();
  return &encoding;
}

// The library is initialised once for both encodings.
void InitialiseLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[2] = {ONIG_ENCODING_ASCII, Cp1252Encoding()};
    onig_initialize(encodings, 2);
  });
}

// The encoding whose case folding is the language's case table: the library's
// own "ASCII" folds exactly a-z, ours the whole code page.
OnigEncoding EncodingFor(const KNL_Language* language) {
  uint8_t table[256];
  BuildRegexCaseTable(language, table);
  bool asciiOnly = true;
  for (int c = 0; c < 256 && asciiOnly; ++c) asciiOnly = table[c] == cp1252::ToUpperAscii(static_cast<uint8_t>(c));
  if (asciiOnly) return ONIG_ENCODING_ASCII;
  KNL_Assert(std::memcmp(table, cp1252::UpperTable(), 256) == 0);
  return Cp1252Encoding();
}

[[noreturn]] void ThrowLibraryError(int code) {
  ThrowError(code == ONIGERR_MEMORY ? KNL_ERR_NO_RAM : KNL_ERR_PARSER);
}

}  // namespace

struct KNL_RegExpr::Compiled {
  OnigRegex regex = nullptr;
  OnigMatchParam* param = nullptr;
  ~Compiled() {
    if (param) onig_free_match_param(param);
    if (regex) onig_free(regex);
  }
};

KNL_RegExpr::KNL_RegExpr(const char* pattern, bool caseSensitive, const KNL_Language* language)
    : KNL_RegExpr(pattern ? pattern : "", pattern ? std::strlen(pattern) : 0, caseSensitive, language) {}

KNL_RegExpr::KNL_RegExpr(const void* pattern, size_t length, bool caseSensitive, const KNL_Language* language)
    : compiled_(new Compiled), caseSensitive_(caseSensitive) {
  Compile(pattern ? static_cast<const uint8_t*>(pattern) : reinterpret_cast<const uint8_t*>(""),
          pattern ? length : 0, language);
}

KNL_RegExpr::~KNL_RegExpr() = default;

void KNL_RegExpr::Compile(const uint8_t* pattern, size_t length, const KNL_Language* language) {
  InitialiseLibrary();
  OnigErrorInfo info;
  OnigOptionType options = caseSensitive_ ? ONIG_OPTION_NONE : ONIG_OPTION_IGNORECASE;
  int r = onig_new(&compiled_->regex, pattern, pattern + length, options, EncodingFor(language), ONIG_SYNTAX_RUBY,
                   &info);
  if (r != ONIG_NORMAL) {
    compiled_->regex = nullptr;
    ThrowLibraryError(r);
  }
  compiled_->param = onig_new_match_param();
  if (!compiled_->param) ThrowError(KNL_ERR_NO_RAM);
  onig_initialize_match_param(compiled_->param);
  onig_set_retry_limit_in_search_of_match_param(compiled_->param, kRetryLimitInSearch);
}

bool KNL_RegExpr::Search(const void* text, size_t length) {
  const auto* start = text ? static_cast<const OnigUChar*>(text) : reinterpret_cast<const OnigUChar*>("");
  const OnigUChar* end = start + (text ? length : 0);
  int r = onig_search_with_param(compiled_->regex, start, end, start, end, nullptr, ONIG_OPTION_NONE,
                                 compiled_->param);
  if (r >= 0) return true;
  if (r == ONIG_MISMATCH) return false;
  ThrowLibraryError(r);
}

bool KNL_RegExpr::Search(const char* text) {
  if (!text) return false;
  return Search(text, std::strlen(text));
}
