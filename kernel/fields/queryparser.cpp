#include "kernel/fields/queryparser.h"

#include <cstring>

#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/base/fieldtypes.h"
#include "kernel/storage/sets.h"
#include "kernel/fields/recordtable.h"
#include "kernel/base/utils.h"

namespace {

// White space by the C library's test in the "C" locale.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The characters that end a bare word.
bool EndsWord(char c) {
  return c == ' ' || c == ',' || c == '(' || c == ')' || c == '=' || c == '>' || c == '<';
}

[[noreturn]] void Fail(int32_t code) {
  if (code == KNL_ERR_PARSER) throw xKNL_ParserError(code);
  ThrowError(code);
}

// Combines two sets of the terms (both deleted): AND intersects, OR unites;
// a side without a set gives the other side.
KNL_BitSet* Combine(KNL_BitSet* a, KNL_BitSet* b, uint32_t op) {
  if (!a || !b) return a ? a : b;
  std::unique_ptr<KNL_BitSet> ga(a);
  std::unique_ptr<KNL_BitSet> gb(b);
  return op == KNL_QT_AND ? KNL_BitSet::IntersectionOfSets(*a, *b) : KNL_BitSet::UnionOfSets(*a, *b);
}

}  // namespace

// The bounds of a range term as it is read.
struct KNL_QueryParser::Bounds {
  std::unique_ptr<KNL_String> low;
  std::unique_ptr<KNL_String> high;
  bool lowInclusive = false;
  bool highInclusive = false;
};

KNL_QueryParser::KNL_QueryParser(KNL_BaseField* field, const char* text, uint32_t length) : field_(field) {
  if (text) {
    cursor_ = text;
    end_ = text + length;
  }
}

KNL_QueryParser::KNL_QueryParser(KNL_BaseField* field, const KNL_String* text)
    : KNL_QueryParser(field, text ? text->c_str() : nullptr, text ? text->Length() : 0) {}

KNL_QueryParser::~KNL_QueryParser() = default;

bool KNL_QueryParser::IsTextField() const {
  uint8_t type = field_->GetType();
  return type == KNL_TYPE_STRING || type == KNL_TYPE_VARCHAR || type == KNL_TYPE_TEXT;
}

// ---------------------------------------------------------------- tokens

void KNL_QueryParser::ReadWord() {
  const char* start = cursor_;
  while (cursor_ < end_ && !EndsWord(*cursor_)) ++cursor_;
  const uint32_t n = static_cast<uint32_t>(cursor_ - start);
  static const struct {
    const char* word;
    uint32_t token;
  } keywords[] = {{"AND", KNL_QT_AND}, {"OR", KNL_QT_OR}, {"NOT", KNL_QT_NOT}, {"NULL", KNL_QT_NULL}};
  for (const auto& keyword : keywords) {
    if (n == std::strlen(keyword.word) && CompareNoCase(start, keyword.word, n) == 0) {
      token_ = keyword.token;
      return;
    }
  }
  text_ = std::make_unique<KNL_String>();
  text_->AssignChars(start, n);
  token_ = KNL_QT_VALUE;
}

uint32_t KNL_QueryParser::NextToken() {
  text_.reset();
  while (cursor_ < end_ && IsBlank(*cursor_)) ++cursor_;
  if (!cursor_ || cursor_ >= end_) return token_ = KNL_QT_END;
  const char c = *cursor_;
  const bool equalFollows = cursor_ + 1 < end_ && cursor_[1] == '=';
  switch (c) {
    case '\'':
      text_.reset(ReadQuotedLiteral(cursor_, end_));
      return token_ = KNL_QT_VALUE;
    case '<':
      cursor_ += equalFollows ? 2 : 1;
      return token_ = equalFollows ? KNL_QT_LESS_EQUAL : KNL_QT_LESS;
    case '=':
      cursor_ += equalFollows ? 2 : 1;
      return token_ = equalFollows ? KNL_QT_MATCH : KNL_QT_EQUAL;
    case '>':
      cursor_ += equalFollows ? 2 : 1;
      return token_ = equalFollows ? KNL_QT_GREATER_EQUAL : KNL_QT_GREATER;
    case '(':
    case ')':
    case ',':
      // The language has no groups and no lists.
      Fail(KNL_ERR_PARSER);
    default:
      ReadWord();
      return token_;
  }
}

void KNL_QueryParser::RequireValue() {
  if (NextToken() != KNL_QT_VALUE) Fail(KNL_ERR_NEED_VALUE);
}

// ---------------------------------------------------------------- searches

KNL_BitSet* KNL_QueryParser::FindEqual(const char* value) { return field_->FindRangeByText(value, true, value, true); }

KNL_BitSet* KNL_QueryParser::FindNotNull() { return field_->FindRange(nullptr, false, nullptr, false); }

KNL_BitSet* KNL_QueryParser::FindNotEqual(const char* value) {
  std::unique_ptr<KNL_BitSet> equal(FindEqual(value));
  KNL_RecordTable* table = field_->GetTable();
  if (!table) return nullptr;
  if (equal && equal->Count() >= table->GetRecordCount()) return table->MakeRecordSet();
  KNL_BitSet* live = table->GetLiveRecords();
  if (equal) live->Subtract(*equal);
  return live;
}

// ---------------------------------------------------------------- terms

KNL_BitSet* KNL_QueryParser::Parse() {
  if (!field_ || !cursor_) return nullptr;
  if (NextToken() == KNL_QT_END) return nullptr;
  return ParseTerms();
}

KNL_BitSet* KNL_QueryParser::ParseTerms() {
  std::unique_ptr<KNL_BitSet> result(ParseTerm());
  for (;;) {
    // A term that ends on its value (NOT x, == x) leaves it to pass over.
    if (token_ == KNL_QT_VALUE) NextToken();
    if (token_ != KNL_QT_AND && token_ != KNL_QT_OR) break;
    const uint32_t op = token_;
    NextToken();
    std::unique_ptr<KNL_BitSet> next(ParseTerm());
    result.reset(Combine(result.release(), next.release(), op));
  }
  return result.release();
}

KNL_BitSet* KNL_QueryParser::ParseTerm() {
  std::unique_ptr<KNL_BitSet> set;
  switch (token_) {
    case KNL_QT_VALUE: {
      std::unique_ptr<KNL_String> value = std::move(text_);
      const char* x = value->c_str();
      set.reset(IsTextField() ? field_->FindRangeByText(x, true, x, false) : FindEqual(x));
      break;
    }
    case KNL_QT_EQUAL:
      NextToken();
      if (token_ == KNL_QT_NULL) {
        set.reset(field_->FindNulls());
        break;
      }
      if (token_ != KNL_QT_VALUE) Fail(KNL_ERR_NEED_VALUE);
      set.reset(FindEqual(text_->c_str()));
      break;
    case KNL_QT_NULL:
      set.reset(field_->FindNulls());
      break;
    case KNL_QT_MATCH:
      RequireValue();
      return ParseMatch();
    case KNL_QT_NOT:
      NextToken();
      return ParseNot();
    case KNL_QT_GREATER:
    case KNL_QT_GREATER_EQUAL:
    case KNL_QT_LESS:
    case KNL_QT_LESS_EQUAL:
      return ParseBounds(token_);
    default:
      // OR, AND or the end where a term should be: every value that is not NULL.
      return FindNotNull();
  }
  // The term's last token is taken.
  NextToken();
  return set.release();
}

KNL_BitSet* KNL_QueryParser::ParseMatch() {
  // The value stays current; the terms pass over it.
  if (!IsTextField()) return nullptr;
  KNL_BitSet* set = field_->FindLike(text_->c_str(), 1);
  // A text field always answers with a set; none means that the pattern is
  // no regular expression.
  if (!set) Fail(KNL_ERR_PARSER);
  return set;
}

KNL_BitSet* KNL_QueryParser::ParseNot() {
  if (token_ == KNL_QT_NULL) {
    std::unique_ptr<KNL_BitSet> set(FindNotNull());
    NextToken();
    return set.release();
  }
  if (token_ != KNL_QT_VALUE) Fail(KNL_ERR_NEED_VALUE);
  // The value stays current; the terms pass over it.
  return FindNotEqual(text_->c_str());
}

KNL_BitSet* KNL_QueryParser::ParseBounds(uint32_t first) {
  Bounds bounds;
  uint32_t op = first;
  for (;;) {
    // `op` is a bound operator whose value follows.
    RequireValue();
    if (op == KNL_QT_GREATER || op == KNL_QT_GREATER_EQUAL) {
      bounds.low = std::move(text_);
      bounds.lowInclusive = op == KNL_QT_GREATER_EQUAL;
    } else {
      bounds.high = std::move(text_);
      bounds.highInclusive = op == KNL_QT_LESS_EQUAL;
    }
    NextToken();
    switch (token_) {
      case KNL_QT_GREATER:
      case KNL_QT_GREATER_EQUAL:
      case KNL_QT_LESS:
      case KNL_QT_LESS_EQUAL:
        op = token_;
        continue;
      case KNL_QT_AND:
        if (!bounds.low) Fail(KNL_ERR_NEED_LEFT_BOUND);
        NextToken();
        if (token_ != KNL_QT_LESS && token_ != KNL_QT_LESS_EQUAL) Fail(KNL_ERR_NEED_RIGHT_BOUND);
        op = token_;
        continue;
      case KNL_QT_NULL:
        // The bounds give way to the NULL term.
        return ParseTerm();
      case KNL_QT_EQUAL:
        NextToken();
        if (token_ == KNL_QT_NULL) return ParseTerm();
        if (token_ != KNL_QT_VALUE) Fail(KNL_ERR_NEED_VALUE);
        NextToken();
        break;
      case KNL_QT_MATCH:
      case KNL_QT_NOT:
        return ParseTerm();
      case KNL_QT_VALUE:
        NextToken();
        break;
      default:
        break;
    }
    break;
  }
  return field_->FindRangeByText(bounds.low ? bounds.low->c_str() : nullptr, bounds.lowInclusive,
                                 bounds.high ? bounds.high->c_str() : nullptr, bounds.highInclusive);
}
