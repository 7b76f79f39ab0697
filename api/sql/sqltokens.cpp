// Scanning operations and value tokens of the statement interpreter.
#include "api/sql/sqltokens.h"

#include <cstring>
#include <memory>

#include "api/sql/parameter.h"
#include "kernel/base/cp1252.h"
#include "kernel/base/errors.h"
#include "kernel/base/fieldtypes.h"

namespace hdksql {

namespace {

// Separators of a plain token.
constexpr char kSeparators[] = ". \t\r\n,()=><*/-+%;:@#^&{}|";

struct TypeName {
  const char* name;
  uint8_t type;
};

constexpr TypeName kTypeNames[] = {
    {"Boolean", KNL_TYPE_BOOLEAN},   {"Byte", KNL_TYPE_BYTE},
    {"Short", KNL_TYPE_SHORT},       {"UShort", KNL_TYPE_USHORT},
    {"Medium", KNL_TYPE_MEDIUM},     {"UMedium", KNL_TYPE_UMEDIUM},
    {"Long", KNL_TYPE_LONG},         {"ULong", KNL_TYPE_ULONG},
    {"LLong", KNL_TYPE_LLONG},       {"ULLong", KNL_TYPE_ULLONG},
    {"Float", KNL_TYPE_FLOAT},       {"Double", KNL_TYPE_DOUBLE},
    {"ObjectPtr", KNL_TYPE_OBJECTPTR}, {"Date", KNL_TYPE_DATE},
    {"Time", KNL_TYPE_TIME},         {"DateTime", KNL_TYPE_DATETIME},
    {"String", KNL_TYPE_STRING},     {"VarChar", KNL_TYPE_VARCHAR},
    {"FixedBinary", KNL_TYPE_FIXEDBINARY}, {"VarBinary", KNL_TYPE_VARBINARY},
    {"BLOB", KNL_TYPE_BLOB},         {"Text", KNL_TYPE_TEXT},
    {"Picture", KNL_TYPE_PICTURE},
};

bool IsSeparator(char c) { return c == '\0' || std::strchr(kSeparators, c) != nullptr; }

// Past a quoted run that starts at an opening quote: up to the same quote
// that is not escaped by a backslash ("\\" is an escaped backslash). Returns
// the position of the closing quote, or the end of the text.
const char* EndOfQuoted(const char* p) {
  const char quote = *p++;
  while (*p && *p != quote) {
    // The escaped character is skipped together with its backslash, so an escaped quote does not
    // end the run. The test of p[1] keeps a backslash at the very end from carrying the scan past
    // the terminator.
    if (*p == '\\' && p[1]) ++p;
    ++p;
  }
  return p;
}

}  // namespace

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

const char* SkipBlanks(const char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

const char* SkipWord(const char* p, bool quoted) {
  // Backslashes have no meaning here, unlike in EndOfQuoted: the first matching quote ends the
  // run.
  if (quoted && (*p == '\'' || *p == '"')) {
    const char quote = *p++;
    while (*p && *p != quote) ++p;
    return *p ? p + 1 : p;
  }
  while (IsWordChar(*p)) ++p;
  return p;
}

int CompareWordNoCase(const char* a, const char* b, uint32_t n) {
  int r = CompareNoCase(a, b, n);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool IsKeyword(const char*& p, const char* word) {
  const char* q = SkipBlanks(p);
  // The text's end differs from every letter of the word: no length is
  // needed first.
  const uint8_t* upper = cp1252::UpperTable();
  uint32_t n = 0;
  for (; word[n]; ++n) {
    if (upper[static_cast<uint8_t>(q[n])] != upper[static_cast<uint8_t>(word[n])]) return false;
  }
  // Without this check "settings" would pass for "set". The caller's position moves only on a
  // match, so keywords can be tried one after another from the same place.
  if (IsWordChar(q[n])) return false;
  p = q + n;
  return true;
}

TokenResult ReadToken(const char*& p, KNL_String* out, uint32_t maximum) {
  const char* start = p;
  const char* end;
  const char* next;
  uint32_t limit = maximum;
  // No escapes are handled in names, so the first matching quote ends the token, and a missing one
  // lets it run to the end of the text.
  if (*p == '\'' || *p == '"') {
    const char quote = *p;
    start = p + 1;
    end = start;
    while (*end && *end != quote) ++end;
    next = *end ? end + 1 : end;
    // With a maximum of 128, a quoted or bracketed name may have 127 characters and a plain one
    // 128.
    limit = maximum - 1;
  } else if (*p == '[') {
    start = p + 1;
    end = start;
    while (*end && *end != ']') ++end;
    next = *end ? end + 1 : end;
    limit = maximum - 1;
  } else {
    end = p;
    while (!IsSeparator(*end)) ++end;
    next = end;
  }
  const uint32_t n = static_cast<uint32_t>(end - start);
  // The position moves even when the token is too long, and for a plain token it stops on the
  // separator itself, which callers then test, such as "(" after a type or "." after a table.
  p = SkipBlanks(next);
  if (n > limit) {
    *out = "";
    return TokenResult::kTooLong;
  }
  out->AssignChars(start, n);
  if (n == 0) *out = "";
  return TokenResult::kOk;
}

const char* FindClosing(const char* p, char open, char close) {
  // The opening character was passed by the caller and counts as depth 1. In "f(a) + ')')" the
  // inner pair goes to 2 and back, the quoted ")" is passed over, and the last one brings the
  // depth to 0.
  int depth = 1;
  while (*p) {
    if (*p == '\'' || *p == '"') {
      p = EndOfQuoted(p);
      // An unclosed quote has reached the terminator, and the step below would move beyond it.
      if (!*p) return nullptr;
    } else if (*p == open) {
      ++depth;
    } else if (*p == close) {
      if (--depth == 0) return p;
    }
    ++p;
  }
  return nullptr;
}

uint8_t TypeByName(const char* name) {
  if (!name) return 0;
  for (const TypeName& t : kTypeNames) {
    if (CompareNoCase(name, t.name) == 0) return t.type;
  }
  return 0;
}

HDK_Value* ReadValue(const char*& p, const KNL_Array<HDK_IParameter*>* binds) {
  if (*p == ':') {
    const char* q = p + 1;
    uint64_t n = 0;
    bool digits = false;
    while (*q >= '0' && *q <= '9') {
      digits = true;
      // Once n exceeds 32 bits it stops growing, so a long run of digits cannot wrap round to a
      // valid number; the remaining digits are still passed and 628 follows.
      if (n <= 0xFFFFFFFFull) n = n * 10 + static_cast<uint64_t>(*q - '0');
      ++q;
    }
    if (!digits || n == 0 || n > 0xFFFFFFFFull) ThrowError(628);
    // The unique_ptr frees the value if TakeBind throws 628.
    auto value = std::make_unique<HDK_Value>();
    value->TakeBind(static_cast<uint32_t>(n), binds);
    p = SkipBlanks(q);
    return value.release();
  }
  if (*p == '\'' || *p == '"') {
    const char* start = p + 1;
    const char* close = EndOfQuoted(p);
    bool escaped = false;
    for (const char* q = start; q < close; ++q) {
      if (*q == '\\' && q + 1 < close) {
        escaped = true;
        break;
      }
    }
    // The position moves on before the value is built; start and close still mark the content.
    p = SkipBlanks(*close ? close + 1 : close);
    // Without a backslash the value points straight into the statement text, which must outlive it
    // or be replaced through MoveToCopy.
    if (!escaped) return new HDK_Value(start, close, 0, false, false);
    const char quote = start[-1];
    KNL_String text;
    for (const char* q = start; q < close; ++q) {
      // Only the opening quote's own kind and the backslash are unescaped: 'it\'s' becomes it's,
      // while in 'a\nb' the backslash and the n both stay.
      if (*q == '\\' && q + 1 < close && (q[1] == quote || q[1] == '\\')) ++q;
      text.AppendChar(*q);
    }
    return new HDK_ValueStrQuoted(std::move(text));
  }
  const char* start = p;
  while (*p && !IsBlank(*p) && !std::strchr("(),:;", *p)) ++p;
  const char* end = p;
  p = SkipBlanks(p);
  return new HDK_Value(start, end, 0, true, false);
}

}  // namespace hdksql

void HDK_Value::TakeBind(uint32_t number, const KNL_Array<HDK_IParameter*>* binds) {
  // The list counts from 1, so N equal to Count() is the last entry. A missing list, a number past
  // its end and a null entry all give 628.
  HDK_IParameter* bind = binds && number <= binds->Count() ? binds->GetAt(number) : nullptr;
  if (!bind) ThrowError(628);
  const char* data = static_cast<const char*>(bind->GetData());
  uint32_t size = bind->GetSize();
  // Null data becomes an empty value with size 0, so that the start pointer is never null and the
  // reported size is not applied to it.
  if (!data) {
    data = "";
    size = 0;
  }
  // The bytes are not copied; the value points into the parameter's own data.
  start_ = data;
  end_ = data + size;
  extra_ = bind->GetQuality();
  bare_ = false;
  fromBind_ = true;
  bind_ = number;
}

// The length is tested first because the value has no terminator of its own: the text after it may
// continue, and NULLS must not count as NULL.
bool HDK_Value::IsNull() const { return bare_ && Length() == 4 && CompareNoCase(start_, "NULL", 4) == 0; }

HDK_ValueStrQuoted::HDK_ValueStrQuoted(KNL_String text)
    : HDK_Value(nullptr, nullptr, 0, false, false), text_(std::move(text)) {
  start_ = text_.c_str();
  end_ = start_ + text_.Length();
}
