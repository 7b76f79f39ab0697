/*
 * Turns a cursor's SQL text into a select list, a FROM list, a condition tree, the links between
 * FROM items and the grouping and sort keys. ParseStatement finds SELECT and FROM by scanning,
 * reads the FROM list before the select list so that column names can be resolved, and then goes
 * on with WHERE, links, GROUP BY and ORDER BY. The parsing methods share a lexer with one current
 * token: Next replaces the token together with its column and literal, so a method copies what it
 * needs before it advances. Errors are stored at the cursor, and the methods answer false or a
 * null node. Restart must come before Parse, and Empty clears a statement's results for the next
 * one.
 */
#include "objects/query/parser.h"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/base/cp1252.h"
#include "kernel/base/errors.h"
#include "kernel/fields/condition.h"
#include "kernel/fields/fixedfields.h"
#include "objects/database.h"
#include "objects/link.h"
#include "objects/query/cursor.h"
#include "objects/relation.h"

// ================================================================ small parts

ENT_Psevdonim::ENT_Psevdonim(ENT_BaseObject* baseObject, const char* alias) : baseObject_(baseObject), alias_(alias) {}

ENT_BaseObject* SQL_BaseObjectOf(ENT_Object* item) { return item ? item->GetBaseObjectBehind() : nullptr; }

// A plain base object is the object behind itself, while an alias has another one behind it. The
// cast brings both pointers to the same type before they are compared.
bool SQL_IsAlias(ENT_Object* item) {
  return item && static_cast<ENT_Object*>(item->GetBaseObjectBehind()) != item;
}

SQL_ObjectsArray::~SQL_ObjectsArray() { DeleteAliases(); }

// Deletes the aliases but leaves their entries in the array, so the caller must drop the entries
// or the array next. Each entry is asked for its base object to tell aliases apart, which means
// that the base objects must still be alive here.
void SQL_ObjectsArray::DeleteAliases() {
  if (!ownsAliases_) return;
  for (uint32_t i = 1; i <= Count(); ++i) {
    if (SQL_IsAlias(GetAt(i))) delete static_cast<ENT_Psevdonim*>(GetAt(i));
  }
}

void SQL_ObjectsArray::Empty() {
  DeleteAliases();
  RemoveAll();
}

// The answer is 0-based although GetAt counts from 1: the item at GetAt(1) answers 0. Items are
// compared by address, so two aliases of one table are different items.
int32_t SQL_ObjectsArray::IndexOf(const ENT_Object* item) const {
  for (uint32_t i = 1; i <= Count(); ++i) {
    if (GetAt(i) == item) return static_cast<int32_t>(i - 1);
  }
  return -1;
}

// The link is deleted only when it was made for this statement, as AddJoinPredicate does for a
// value comparison. The link of a pointer field belongs to the database.
SQL_LInfo::~SQL_LInfo() {
  if (owned) delete link;
}

// The new key belongs to this list, and the pointer returned is only for further use. ParseOrderBy
// passes position 0 for a column that is not in the select list.
ENT_SortItem* ENT_SortOrder::AddItem(uint16_t position, bool ascending, KNL_BaseField* field, ENT_Object* item) {
  auto* key = new ENT_SortItem;
  key->position = position;
  key->ascending = ascending ? 1 : 0;
  key->field = field;
  key->item = item;
  Add(key);
  return key;
}

// ================================================================ text helpers

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNumberChar(char c) { return IsDigit(c) || c == '+' || c == '-' || c == '.'; }

// Past a quoted literal that starts at p (on its quote), by the rules of
// ReadQuotedLiteral: a backslash takes the character after it along.
const char* SkipQuoted(const char* p, const char* end) {
  ++p;
  while (p < end) {
    // A backslash that is the last character takes nothing along and is passed as an ordinary one,
    // so p cannot run beyond end.
    if (*p == '\\' && p + 1 < end) {
      p += 2;
    } else if (*p == '\'') {
      return p + 1;
    } else {
      ++p;
    }
  }
  // A literal without its closing quote reaches to the end of the text.
  return end;
}

// Past a bracketed name that starts at p (on its bracket).
const char* SkipBracketed(const char* p, const char* end) {
  while (p < end && *p != ']') ++p;
  return p < end ? p + 1 : end;
}

// The decimal number of an all-digit text, saturated at the limit; false
// for a text that is not all digits.
bool ReadDecimal(const char* text, uint32_t limit, uint32_t* out) {
  // An empty text fails here too, because its terminator is not a digit.
  if (!IsDigit(*text)) return false;
  uint64_t value = 0;
  for (; *text; ++text) {
    if (!IsDigit(*text)) return false;
    value = value * 10 + static_cast<uint32_t>(*text - '0');
    // Too large a value becomes limit + 1 and stays there, however many digits follow. With limit
    // 100, "12345" runs 1, 12, 101, 101, 101. A caller detects the overflow by comparing with the
    // limit, which must be below the largest uint32_t for limit + 1 to fit the result.
    if (value > limit) value = static_cast<uint64_t>(limit) + 1;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

struct Keyword {
  const char* word;
  int32_t token;
  uint32_t length = std::char_traits<char>::length(word);
};

// The words must be in capitals, start with a letter from A to Z and have 2 to 11 characters, or
// UpperWord and KeywordToken cannot match them. Whole lengths are compared, so AS and ASC may
// stand in either order. GROUP BY and ORDER BY are not here because ReadWord has to look at a
// second word for them.
constexpr Keyword kKeywords[] = {
    {"AND", SQL_TK_AND},         {"ASC", SQL_TK_ASC},       {"AVG", SQL_TK_AVG},
    {"AS", SQL_TK_AS},           {"ALL", SQL_TK_ALL},       {"BETWEEN", SQL_TK_BETWEEN},
    {"COUNT", SQL_TK_COUNT},     {"DESC", SQL_TK_DESC},     {"DISTINCT", SQL_TK_DISTINCT},
    {"FROM", SQL_TK_FROM},       {"IN", SQL_TK_IN},         {"IS", SQL_TK_IS},
    {"LIKE", SQL_TK_LIKE},       {"LEFT", SQL_TK_LEFT},     {"MIN", SQL_TK_MIN},
    {"MAX", SQL_TK_MAX},         {"NOT", SQL_TK_NOT},       {"NULL", SQL_TK_NULL},
    {"NO_CASE", SQL_TK_NO_CASE}, {"OR", SQL_TK_OR},         {"REGEX", SQL_TK_REGEX},
    {"SELECT", SQL_TK_SELECT},   {"SUM", SQL_TK_SUM},       {"WHERE", SQL_TK_WHERE},
};

// The word in capitals (as CompareNoCase compares) when it may be a
// keyword, else empty: keywords are short words of letters and '_'.
struct UpperWord {
  UpperWord(const char* word, uint32_t n) {
    // A word that is too short or too long for a keyword leaves length at 0. Such a word equals no
    // keyword, and KeywordToken answers 0 for it.
    if (n < 2 || n >= sizeof text) return;
    const uint8_t* upper = cp1252::UpperTable();
    for (uint32_t i = 0; i < n; ++i) text[i] = static_cast<char>(upper[static_cast<uint8_t>(word[i])]);
    text[n] = 0;
    length = n;
  }
  bool Is(const char* keyword, uint32_t n) const { return n == length && std::memcmp(text, keyword, n) == 0; }
  bool Is(const Keyword& keyword) const { return Is(keyword.word, keyword.length); }
  char text[12] = {};
  uint32_t length = 0;
};

// A new literal text of exactly the n bytes given.
KNL_String* NewText(const char* bytes, uint32_t n) {
  // The caller owns the new text.
  auto* text = new KNL_String;
  text->AssignChars(bytes, n);
  return text;
}

// The keyword's token, 0 for a word that is none. The keywords are looked
// for among those of the word's first letter only.
int32_t KeywordToken(const UpperWord& upper) {
  struct Letters {
    uint8_t first[27] = {};  // for 'A' + i, the keywords first[i] .. first[i + 1] - 1
    uint8_t order[std::size(kKeywords)] = {};
  };
  // Built once, on the first call. The five words with A are entries 0 to 4 of the table, so
  // first[0] is 0 and first[1] is 5; BETWEEN follows as entry 5, and first[2] is 6. A letter
  // without keywords gets two equal bounds and an empty loop.
  static const Letters letters = [] {
    Letters built;
    uint8_t n = 0;
    for (int letter = 0; letter < 26; ++letter) {
      built.first[letter] = n;
      for (uint8_t k = 0; k < std::size(kKeywords); ++k) {
        if (kKeywords[k].word[0] == 'A' + letter) built.order[n++] = k;
      }
    }
    // The extra bound closes the range of Z, since the search reads first[letter + 1].
    built.first[26] = n;
    return built;
  }();
  if (upper.length == 0) return 0;
  const int letter = upper.text[0] - 'A';
  if (letter < 0 || letter >= 26) return 0;
  for (uint8_t i = letters.first[letter]; i < letters.first[letter + 1]; ++i) {
    const Keyword& keyword = kKeywords[letters.order[i]];
    if (upper.Is(keyword)) return keyword.token;
  }
  return 0;
}

// Depends on the numbering of the tokens: whatever lies between these two values counts as a
// comparison and is used as the kind of a condition node. A new token must not be placed inside
// that range unless it is a comparison.
bool IsComparison(int32_t token) { return token >= SQL_TK_EQUAL && token <= SQL_TK_NOT_EQUAL; }

// SQL_TK_EQUAL is a comparison as well as a join operator. ParseColumnPredicate decides by the
// right side: a literal makes a condition, a column makes a link.
bool IsJoinOperator(int32_t token) {
  return token == SQL_TK_EQUAL || token == SQL_TK_LEFT_OUTER || token == SQL_TK_RIGHT_OUTER ||
         token == SQL_TK_FULL_OUTER;
}

// The comparison that holds exactly where the given one does not (NULLs
// aside: every operator of this dialect keeps its own NULL handling).
uint32_t Opposite(uint32_t kind) {
  switch (kind) {
    case SQL_TK_EQUAL: return SQL_TK_NOT_EQUAL;
    case SQL_TK_NOT_EQUAL: return SQL_TK_EQUAL;
    case SQL_TK_LESS: return SQL_TK_GREATER_EQUAL;
    case SQL_TK_GREATER_EQUAL: return SQL_TK_LESS;
    case SQL_TK_GREATER: return SQL_TK_LESS_EQUAL;
    case SQL_TK_LESS_EQUAL: return SQL_TK_GREATER;
    default: return kind;
  }
}

// Applies NOT to a subtree, without recursion: AND and OR exchange (each
// losing its own negation), the comparisons exchange with their opposites,
// and every other node (an IN list included) toggles its negation.
void PushNot(KNL_ConditionNode* root) {
  // NOT (x = 1 AND y < 2) becomes x <> 1 OR y >= 2: the AND turns into OR, and both children are
  // put on the list to be changed in turn. The explicit list keeps a deep tree from using up the
  // call stack.
  std::vector<KNL_ConditionNode*> pending{root};
  while (!pending.empty()) {
    KNL_ConditionNode* node = pending.back();
    pending.pop_back();
    const uint32_t kind = node->GetKind();
    // An IN list is also of kind OR but holds values instead of children. It must not turn into
    // AND, so it goes to the last branch, where its negation is toggled.
    if (kind == KNL_COND_AND || (kind == KNL_COND_OR && !node->IsInList())) {
      node->SetKind(kind == KNL_COND_AND ? KNL_COND_OR : KNL_COND_AND);
      node->SetNegated(false);
      if (node->GetLeft()) pending.push_back(node->GetLeft());
      if (node->GetRight()) pending.push_back(node->GetRight());
    } else if (IsComparison(static_cast<int32_t>(kind))) {
      node->SetKind(Opposite(kind));
    } else {
      node->ToggleNegated();
    }
  }
}

bool IsIDField(KNL_BaseField* field) { return field && field->GetType() == KNL_TYPE_ID; }

// The two string types may be joined with each other in either order although their type codes
// differ.
bool IsStringPair(uint8_t a, uint8_t b) {
  return (a == KNL_TYPE_STRING && b == KNL_TYPE_VARCHAR) || (a == KNL_TYPE_VARCHAR && b == KNL_TYPE_STRING);
}

}  // namespace

// ================================================================ parser

ENT_Parser::ENT_Parser(ENT_Cursor* cursor, const ENT_Parser* outer) { Restart(cursor, outer); }

ENT_Parser::~ENT_Parser() {
  delete where_;
  delete literal_;
}

void ENT_Parser::Empty() {
  // A lone leaf is kept for the first node of the next statement; a tree
  // goes now, with any nested query in it.
  const bool leaf = where_ && !where_->GetLeft() && !where_->GetRight() && !where_->GetValueList() &&
                    !where_->GetNestedCursor();
  // The kept leaf is handed out again by NewNode, which resets it first. Storing it here deletes
  // an earlier spare that was not used.
  if (leaf) spareNode_.reset(where_);
  else delete where_;
  where_ = nullptr;
  SetLiteral(nullptr, false);
  orderBy_.DeleteAll();
  groupBy_.RemoveAll();
  links_.DeleteAll();
  from_.Empty();
  // The select list's entries stay as room for the next statement's
  // columns (a bounded number of them).
  for (SQL_SelectExpr* expr : selectList_) {
    // The entries move to the spare list or are deleted, so selectList_ must afterwards only be
    // emptied and not delete them again.
    if (spareExprs_.Count() < kSpareExprs) spareExprs_.Add(expr);
    else delete expr;
  }
  selectList_.RemoveAll();
  hasAggregate_ = 0;
  hasPlainColumn_ = 0;
  distinct_ = 0;
  fromDistinct_ = 0;
  // Without a cursor Parse answers 0 at once and Fail has nowhere to store a code, so Restart has
  // to set one before the next statement.
  cursor_ = nullptr;
  start_ = nullptr;
  end_ = nullptr;
  selectPos_ = -1;
  fromPos_ = -1;
  position_ = nullptr;
  tokenStart_ = nullptr;
  token_ = SQL_TK_NONE;
  item_ = nullptr;
  field_ = nullptr;
  level_ = 0;
  depth_ = 0;
  nodes_ = 0;
}

// Sets the cursor and the counters but clears no results; that is the work of Empty. A nested
// parser starts one level below its outer one and goes on from its node count, so the limits on
// nesting and nodes hold for the whole statement and not for each query in it.
void ENT_Parser::Restart(ENT_Cursor* cursor, const ENT_Parser* outer) {
  cursor_ = cursor;
  level_ = outer ? outer->level_ + 1 : 0;
  depth_ = level_;
  nodes_ = outer ? outer->nodes_ : 0;
}

ENT_DataBase* ENT_Parser::GetDataBase() const { return cursor_ ? cursor_->GetDataBase() : nullptr; }

// Answers false in every case, so that a caller can store the error and leave in one statement.
// FailNode does the same for methods that answer a node.
bool ENT_Parser::Fail(int32_t code) {
  if (cursor_) cursor_->StoreError(code);
  return false;
}

ENT_Parser::Node ENT_Parser::FailNode(int32_t code) {
  Fail(code);
  return nullptr;
}

// The lexer reports an error through the cursor and the token SQL_TK_NONE, so code that looks at
// tokens alone needs this check to tell an error from an unexpected token.
bool ENT_Parser::Failed() const { return cursor_ && cursor_->GetLastError() != 0; }

// ---------------------------------------------------------------- Parse

int32_t ENT_Parser::Parse() {
  if (!cursor_) return 0;
  try {
    ParseStatement();
  } catch (const xKNL_Exception& e) {
    // An exception without a code is stored as an internal error, because a code of 0 would make
    // the failure look like success.
    Fail(e.GetCode() ? e.GetCode() : KNL_ERR_INTERNAL);
  }
  return cursor_->GetLastError();
}

bool ENT_Parser::ParseStatement() {
  // Nested queries are parsed by recursion, each with a parser of its own. This check stops them
  // at the same limit that Enter applies to parentheses and NOT.
  if (level_ > SQL_MAX_NESTING) return Fail(SQL_ERR_WRONG_EXPRESSION);
  // The working copy: line breaks outside quoted text (and bracketed
  // names) become blanks.
  const KNL_String& sql = cursor_->GetSQLText();
  start_ = sql.c_str();
  end_ = start_ + sql.Length();
  // A text without line breaks is read where it stands.
  const bool breaks = std::memchr(start_, '\r', sql.Length()) || std::memchr(start_, '\n', sql.Length());
  // The copy leaves the cursor's own text untouched. Each line break is replaced by one blank, so
  // the length and end_ stay right. The lexer's positions point into the text chosen here, which
  // must not change while the statement is parsed.
  if (breaks) {
    text_ = sql;
    start_ = text_.c_str();
    end_ = start_ + text_.Length();
  }
  for (char* p = breaks ? text_.Data() : nullptr; p && p < end_;) {
    if (*p == '\'') {
      p = const_cast<char*>(SkipQuoted(p, end_));
    } else if (*p == '[') {
      p = const_cast<char*>(SkipBracketed(p, end_));
    } else {
      if (*p == '\r' || *p == '\n') *p = ' ';
      ++p;
    }
  }
  // The blank is part of the keyword searched for, so a longer word that starts with the same
  // letters does not match. The steps of 6 and 4 characters below pass the words themselves, and
  // the lexer skips the blank.
  selectPos_ = FindKeyword(0, "SELECT ");
  if (selectPos_ < 0) return Fail(SQL_ERR_EXPECTED_SELECT);
  fromPos_ = FindKeyword(selectPos_ + 6, "FROM ");
  if (fromPos_ < 0) return Fail(SQL_ERR_EXPECTED_FROM);

  // The FROM list first, so that the select list can name its columns;
  // then back to where the FROM list ended.
  position_ = start_ + fromPos_ + 4;
  if (!ParseFrom()) return false;
  // The token that ended the FROM list has been read already. All three values are saved, because
  // the select list is parsed with the same lexer and would otherwise lose the WHERE, GROUP BY,
  // ORDER BY or end found there.
  const char* afterFrom = position_;
  const char* afterFromStart = tokenStart_;
  const int32_t afterFromToken = token_;
  position_ = start_ + selectPos_ + 6;
  if (!ParseSelectList()) return false;
  position_ = afterFrom;
  tokenStart_ = afterFromStart;
  token_ = afterFromToken;

  if (token_ == SQL_TK_WHERE) {
    Next();
    Node root = ParseOr();
    if (!root) return Fail(SQL_ERR_WRONG_EXPRESSION);
    // The tree is stored before the next check, so that it is freed by Empty or the destructor
    // when the statement fails after this point.
    where_ = root.release();
    // What follows the condition is another clause or nothing.
    if (token_ != SQL_TK_GROUP_BY && token_ != SQL_TK_ORDER_BY && token_ != SQL_TK_END) {
      return Fail(SQL_ERR_WRONG_EXPRESSION);
    }
  }
  // Must follow the WHERE clause, whose join predicates fill links_, and runs without a WHERE too,
  // since declared links may join the items. It reads no tokens, so token_ still names the clause
  // that comes next.
  if (!BuildLinks()) return false;
  if (token_ == SQL_TK_GROUP_BY && !ParseGroupBy()) return false;
  if (token_ == SQL_TK_ORDER_BY && !ParseOrderBy()) return false;
  return true;
}

// Answers the offset of the keyword from start_, or -1. Quoted text and bracketed names are
// skipped as a whole, so a keyword inside them is not found. The keyword must be given in
// capitals, because only the statement's letters are converted.
int32_t ENT_Parser::FindKeyword(int32_t from, const char* keyword) const {
  const int32_t n = static_cast<int32_t>(end_ - start_);
  const int32_t length = static_cast<int32_t>(std::strlen(keyword));
  const uint8_t* upper = cp1252::UpperTable();
  const auto at = [&](int32_t p) {
    for (int32_t i = 0; i < length; ++i) {
      if (upper[static_cast<uint8_t>(start_[p + i])] != static_cast<uint8_t>(keyword[i])) return false;
    }
    return true;
  };
  for (int32_t p = from; p < n;) {
    const char c = start_[p];
    if (c == '\'') {
      p = static_cast<int32_t>(SkipQuoted(start_ + p, end_) - start_);
      continue;
    }
    if (c == '[') {
      p = static_cast<int32_t>(SkipBracketed(start_ + p, end_) - start_);
      continue;
    }
    // A word of its own: at the start, or after a separator that is not
    // the dot of a qualified name. Most places fail on their first letter.
    if (upper[static_cast<uint8_t>(c)] != static_cast<uint8_t>(keyword[0])) {
      ++p;
      continue;
    }
    // The test for p == 0 comes first because the others read the character before p. In "T.FROM "
    // the word follows a dot and is passed over as a field name, while "[My Table]FROM " matches
    // after the bracket.
    const bool wordStart = p == 0 || (IsNameSeparator(start_[p - 1]) && start_[p - 1] != '.') || start_[p - 1] == ']' ||
                           start_[p - 1] == '\'';
    // The length is checked before the comparison, which would otherwise read beyond the end of
    // the text.
    if (wordStart && p + length <= n && at(p)) return p;
    ++p;
  }
  return -1;
}

// ---------------------------------------------------------------- lexer

void ENT_Parser::SetLiteral(KNL_String* text, bool word) {
  // Takes over the text and frees the previous one. A current literal is held either in literal_,
  // for quoted text and dotted names, or in word_, for numbers and plain words; this call selects
  // the first place, SetWordLiteral the second.
  delete literal_;
  literal_ = text;
  literalInWord_ = false;
  literalIsWord_ = word;
}

void ENT_Parser::SetWordLiteral(bool word) {
  SetLiteral(nullptr, word);
  // Set after SetLiteral, which clears this flag. From here on the literal is whatever word_
  // holds, so it lasts only until the next word or number is read.
  literalInWord_ = true;
}

// The pointer is good until the next call of Next; a caller that needs the text longer must take
// it with TakeLiteral or TakeLiteralInto.
const char* ENT_Parser::LiteralText() const {
  if (literal_) return literal_->c_str();
  return literalInWord_ ? word_.c_str() : "";
}

// The caller owns the result, which is never null: without a current literal it is a new empty
// text. Afterwards the literal is used up, and LiteralText answers "".
KNL_String* ENT_Parser::TakeLiteral() {
  KNL_String* text = literal_;
  literal_ = nullptr;
  if (!text && literalInWord_) text = NewText(word_.c_str(), word_.Length());
  literalInWord_ = false;
  return text ? text : new KNL_String("");
}

// Moves the literal into a text the caller already has, which saves making one for each condition.
// Without a current literal the value stays as it was.
void ENT_Parser::TakeLiteralInto(KNL_String* value) {
  if (literal_) {
    *value = std::move(*literal_);
    delete literal_;
    literal_ = nullptr;
  } else if (literalInWord_) {
    value->AssignChars(word_.c_str(), word_.Length());
  }
  literalInWord_ = false;
}

// Drops the column and literal of the previous token before it reads the next. In column mode a
// word is looked up among the FROM items; ParseFrom turns this off, because there the words are
// table names and aliases and from_ is still being filled.
int32_t ENT_Parser::Next(bool columnMode) {
  item_ = nullptr;
  field_ = nullptr;
  if (literal_) SetLiteral(nullptr, false);
  literalInWord_ = false;
  literalIsWord_ = false;
  while (position_ < end_ && IsBlank(*position_)) ++position_;
  // The start is kept for two callers: ParseSelectList checks that the FROM it meets is the one
  // found by the scan, and ParseInSelect cuts out the nested statement from here.
  tokenStart_ = position_;
  if (position_ >= end_ || *position_ == '\0') return token_ = SQL_TK_END;
  const char c = *position_;
  const char next = position_ + 1 < end_ ? position_[1] : '\0';
  const char third = position_ + 2 < end_ ? position_[2] : '\0';
  if (c == '\'') {
    SetLiteral(ReadQuotedLiteral(position_, end_), false);
    return token_ = SQL_TK_LITERAL;
  }
  // Signs and dots belong to the number wherever they stand, so 5-3 is a single literal and not a
  // subtraction. Whether the text is a proper number is left to those who use it.
  if (IsNumberChar(c)) {
    const char* begin = position_;
    while (position_ < end_ && IsNumberChar(*position_)) ++position_;
    // The number is read from the word's room: no text is made for it
    // unless a condition takes it.
    word_.Assign(begin, static_cast<uint32_t>(position_ - begin));
    SetWordLiteral(false);
    return token_ = SQL_TK_LITERAL;
  }
  // The longest operator is tried first: *=* is a full outer join, *= a left one, and * alone a
  // star. Taking the star at once would split the join operators.
  int32_t token = SQL_TK_NONE;
  uint32_t length = 1;
  switch (c) {
    case '(': token = SQL_TK_OPEN; break;
    case ')': token = SQL_TK_CLOSE; break;
    case ',': token = SQL_TK_COMMA; break;
    case '*':
      if (next == '*') {
        token = SQL_TK_STAR_STAR, length = 2;
      } else if (next == '=') {
        token = third == '*' ? SQL_TK_FULL_OUTER : SQL_TK_LEFT_OUTER;
        length = third == '*' ? 3 : 2;
      } else {
        token = SQL_TK_STAR;
      }
      break;
    case '=':
      if (next == '*') token = SQL_TK_RIGHT_OUTER, length = 2;
      else token = SQL_TK_EQUAL;
      break;
    case '<':
      if (next == '=') token = SQL_TK_LESS_EQUAL, length = 2;
      else if (next == '>') token = SQL_TK_NOT_EQUAL, length = 2;
      else token = SQL_TK_LESS;
      break;
    case '>':
      if (next == '=') token = SQL_TK_GREATER_EQUAL, length = 2;
      else token = SQL_TK_GREATER;
      break;
    case '!':
      if (next == '=') token = SQL_TK_NOT_EQUAL, length = 2;
      break;
    default: break;
  }
  if (token != SQL_TK_NONE) {
    position_ += length;
    return token_ = token;
  }
  return token_ = ReadWord(columnMode);
}

void ENT_Parser::WordText::Assign(const char* bytes, uint32_t n) {
  // The text must be shorter than the small buffer, since the terminator needs the last place.
  // text_ is the terminated copy, while bytes_ keeps pointing at the source, which therefore has
  // to outlive its use.
  if (n < sizeof small_) {
    std::memcpy(small_, bytes, n);
    small_[n] = 0;
    text_ = small_;
  } else {
    large_.AssignChars(bytes, n);
    text_ = large_.c_str();
  }
  bytes_ = bytes;
  length_ = n;
}

void ENT_Parser::ReadWordText() {
  const KNL_NameSpan name = ScanIdentifier(position_, end_);
  word_.Assign(name.begin, name.length);
}

int32_t ENT_Parser::ReadWord(bool columnMode) {
  // Remembered before the name is read, because a bracketed name is never a keyword: [ORDER] can
  // name a table or a field.
  const bool bracketed = *position_ == '[';
  const char* before = position_;
  ReadWordText();
  if (position_ == before) {
    // A separator that is no token of the statement (% ; : @ # ^ & { } |
    // /): nothing can be read from here on.
    Fail(SQL_ERR_SYNTAX);
    return SQL_TK_NONE;
  }
  if (!bracketed) {
    const UpperWord upper(word_.Bytes(), word_.Length());
    if (const int32_t token = KeywordToken(upper)) return token;
    // GROUP and ORDER become keywords only when BY is the next word, with any number of blanks
    // between. The look ahead uses its own pointer; without BY the position stays after the first
    // word, which then counts as an ordinary name. A bracketed [BY] does not complete the keyword.
    const bool group = upper.Is("GROUP", 5);
    if (group || upper.Is("ORDER", 5)) {
      const char* after = position_;
      const char* peek = position_;
      while (peek < end_ && IsBlank(*peek)) ++peek;
      if (peek < end_ && *peek != '[') {
        KNL_String by = ReadIdentifier(peek, end_);
        if (by.Compare("BY") == 0) {
          position_ = peek;
          return group ? SQL_TK_GROUP_BY : SQL_TK_ORDER_BY;
        }
      }
      position_ = after;
    }
  }
  if (columnMode) return ResolveColumn();
  SetWordLiteral(true);
  return SQL_TK_LITERAL;
}

int32_t ENT_Parser::ResolveColumn() {
  const char* word = word_.c_str();
  // The dot has to follow the name directly. A name before a dot must be that of a FROM item, and
  // an unknown one is an error, whereas an unknown field of a known item makes the whole text a
  // literal.
  if (position_ < end_ && *position_ == '.') {
    ENT_Object* item = nullptr;
    // An aliased item is found by its own name in the list, and the first match in FROM order is
    // taken.
    for (ENT_Object* candidate : from_) {
      if (candidate->GetName().Compare(word) == 0) {
        item = candidate;
        break;
      }
    }
    if (!item) {
      Fail(SQL_ERR_TABLE_NOT_FOUND);
      return SQL_TK_NONE;
    }
    ++position_;
    if (position_ < end_ && *position_ == '*') {
      const bool two = position_ + 1 < end_ && position_[1] == '*';
      position_ += two ? 2 : 1;
      item_ = item;
      return two ? SQL_TK_ITEM_STAR_STAR : SQL_TK_ITEM_STAR;
    }
    KNL_String name = ReadIdentifier(position_, end_);
    if (KNL_BaseField* field = name.IsEmpty() ? nullptr : item->FindField(name.c_str())) {
      item_ = item;
      field_ = field;
      return SQL_TK_COLUMN;
    }
    // No such field: the whole text is a literal.
    KNL_String* text = NewText(word_.Bytes(), word_.Length());
    text->AppendChar('.');
    text->Append(name.c_str(), name.Length());
    SetLiteral(text, true);
    return SQL_TK_LITERAL;
  }
  // A name without a table goes to the first FROM item that has such a field. With FROM A, B and a
  // field Name in both, Name means A.Name.
  for (ENT_Object* candidate : from_) {
    if (KNL_BaseField* field = candidate->FindField(word)) {
      item_ = candidate;
      field_ = field;
      return SQL_TK_COLUMN;
    }
  }
  // A word that names no field is a literal, so a value can be written without quotes: in City =
  // Paris the right side is the text Paris, unless some FROM item has a field Paris.
  SetWordLiteral(true);
  return SQL_TK_LITERAL;
}

// ---------------------------------------------------------------- FROM

bool ENT_Parser::ParseFrom() {
  ENT_DataBase* database = GetDataBase();
  if (!database) return Fail(SQL_ERR_TABLE_NOT_FOUND);
  Next(false);
  if (token_ == SQL_TK_DISTINCT) {
    fromDistinct_ = 1;
    Next(false);
  }
  // A table waits here until the next token shows whether an alias follows. In "Orders o, Items"
  // Orders waits, o adds the alias and sets aliased, the comma starts a new item, Items waits, and
  // the end adds Items itself. A third word in one item fails because aliased is set.
  ENT_BaseObject* pending = nullptr;
  bool aliased = false;  // the item just read has its alias
  for (;;) {
    if (token_ == SQL_TK_LITERAL && literalIsWord_ && !aliased) {
      if (!pending) {
        pending = database->FindBaseObject(LiteralText());
        if (!pending) return Fail(SQL_ERR_TABLE_NOT_FOUND);
      } else {
        from_.Add(new ENT_Psevdonim(pending, LiteralText()));
        pending = nullptr;
        aliased = true;
      }
    } else if (token_ == SQL_TK_COMMA) {
      if (pending) from_.Add(pending);
      else if (!aliased) return Fail(SQL_ERR_TABLE_NOT_FOUND);  // an empty item
      pending = nullptr;
      aliased = false;
    } else if (token_ == SQL_TK_WHERE || token_ == SQL_TK_GROUP_BY || token_ == SQL_TK_ORDER_BY ||
               token_ == SQL_TK_END) {
      if (pending) from_.Add(pending);
      else if (!aliased) return Fail(SQL_ERR_TABLE_NOT_FOUND);  // an empty list or item
      // The token that ended the list stays current, so that ParseStatement can go on from it.
      return true;
    } else {
      return Fail(SQL_ERR_TABLE_NOT_FOUND);
    }
    Next(false);
  }
}

// ---------------------------------------------------------------- select list

bool ENT_Parser::AddFields(ENT_Object* item, bool withMethods) {
  // The array of fields belongs to this method and is freed here, but the fields in it do not. A
  // missing array adds no columns.
  std::unique_ptr<KNL_Array<KNL_BaseField*>> fields(item->GetFields(withMethods ? ENT_FIELDS_ALL : ENT_FIELDS_STORED));
  for (uint32_t i = 1; fields && i <= fields->Count(); ++i) AddColumn(fields->GetAt(i), item);
  return true;
}

void ENT_Parser::AddColumn(KNL_BaseField* field, ENT_Object* item) {
  // Spare entries are taken from the end of their list. Each is reset before use, so that no
  // aggregate kind or DISTINCT of an earlier statement remains; the kind is then the default,
  // which ParseOrderBy expects to be SQL_TK_COLUMN.
  SQL_SelectExpr* expr = spareExprs_.IsEmpty() ? new SQL_SelectExpr : spareExprs_.RemoveAt(spareExprs_.Count());
  *expr = SQL_SelectExpr{};
  expr->field = field;
  expr->item = item;
  selectList_.Add(expr);
  hasPlainColumn_ = 1;
}

// Starts with the function's name as the current token and ends on the closing parenthesis, so the
// caller's own Next moves past it. The expression joins the select list only after that
// parenthesis, and an error before it frees the expression.
bool ENT_Parser::ParseAggregate(int32_t kind) {
  if (Next() != SQL_TK_OPEN) return Fail(SQL_ERR_EXPECTED_OPEN);
  Next();
  auto expr = std::make_unique<SQL_SelectExpr>();
  expr->kind = kind;
  if (token_ == SQL_TK_STAR) {
    // COUNT is the only function that takes a star. COUNT(*) gets a kind of its own and has
    // neither field nor item.
    if (kind != SQL_TK_COUNT) return Fail(SQL_ERR_FIELD_NOT_FOUND);
    expr->kind = SQL_TK_COUNT_STAR;
  } else {
    if (token_ == SQL_TK_DISTINCT) {
      expr->distinct = 1;
      Next();
    }
    if (token_ != SQL_TK_COLUMN) return Fail(SQL_ERR_FIELD_NOT_FOUND);
    expr->field = field_;
    expr->item = item_;
  }
  if (Next() != SQL_TK_CLOSE) return Fail(SQL_ERR_EXPECTED_CLOSE);
  selectList_.Add(expr.release());
  hasAggregate_ = 1;
  return true;
}

bool ENT_Parser::ParseSelectList() {
  Next();
  if (token_ == SQL_TK_DISTINCT) {
    distinct_ = 1;
    Next();
  } else if (token_ == SQL_TK_ALL) {
    Next();
  }
  for (;;) {
    switch (token_) {
      case SQL_TK_STAR:
      case SQL_TK_STAR_STAR:
        for (ENT_Object* item : from_) AddFields(item, token_ == SQL_TK_STAR_STAR);
        break;
      case SQL_TK_ITEM_STAR:
      case SQL_TK_ITEM_STAR_STAR:
        AddFields(item_, token_ == SQL_TK_ITEM_STAR_STAR);
        break;
      case SQL_TK_COLUMN:
        AddColumn(field_, item_);
        break;
      case SQL_TK_COUNT:
      case SQL_TK_SUM:
      case SQL_TK_AVG:
      case SQL_TK_MIN:
      case SQL_TK_MAX:
        if (!ParseAggregate(token_)) return false;
        break;
      default:
        return Fail(SQL_ERR_FIELD_NOT_FOUND);
    }
    Next();
    if (token_ == SQL_TK_COMMA) {
      Next();
      continue;
    }
    // The list ends at the FROM keyword that the statement was split at.
    if (token_ == SQL_TK_FROM && tokenStart_ == start_ + fromPos_) return true;
    return Fail(SQL_ERR_FIELD_NOT_FOUND);
  }
}

// ---------------------------------------------------------------- WHERE

bool ENT_Parser::Enter() {
  // Bounds the recursion through parentheses and NOT. depth_ keeps the deepest level reached, also
  // by nested queries, whose value ParseInSelect takes over.
  ++level_;
  if (level_ > depth_) depth_ = level_;
  if (level_ > SQL_MAX_NESTING) return Fail(SQL_ERR_WRONG_EXPRESSION);
  return true;
}

ENT_Parser::Node ENT_Parser::NewNode(uint32_t kind) {
  // Nodes are counted as they are made, including join predicates that Join drops again later, and
  // nested queries add to the same count.
  if (++nodes_ > SQL_MAX_NODES) return FailNode(SQL_ERR_WRONG_EXPRESSION);
  if (spareNode_) {
    spareNode_->Reset(kind);
    return std::move(spareNode_);
  }
  return std::make_unique<KNL_ConditionNode>(kind);
}

ENT_Parser::Node ENT_Parser::NewLeaf(uint32_t kind, KNL_BaseField* field, ENT_Object* item, KNL_String* text) {
  // Owned from the first line on, so that the text is freed when no node can be made.
  std::unique_ptr<KNL_String> owned(text);
  Node node = NewNode(kind);
  if (!node) return nullptr;
  node->SetField(field);
  node->SetAlias(item);
  if (owned) node->GetValue() = std::move(*owned);
  return node;
}

ENT_Parser::Node ENT_Parser::NewLiteralLeaf(uint32_t kind, KNL_BaseField* field, ENT_Object* item) {
  // Must be called before the next token is read, as Next would drop the literal.
  Node node = NewLeaf(kind, field, item, nullptr);
  if (node) TakeLiteralInto(&node->GetValue());
  return node;
}

ENT_Parser::Node ENT_Parser::Join(uint32_t kind, Node left, Node right) {
  if (kind == KNL_COND_AND) {
    // A join predicate asks nothing of the records: the AND is its other side.
    if (left->GetKind() == KNL_COND_NEUTRAL) return right;
    if (right->GetKind() == KNL_COND_NEUTRAL) return left;
  }
  Node node = NewNode(kind);
  if (!node) return nullptr;
  // The new node carries a FROM item only when both sides have the same one. With a.x = 1 AND a.y
  // = 2 the AND belongs to a; joined with b.z = 3, the outer AND belongs to no single item.
  if (left->GetAlias() && left->GetAlias() == right->GetAlias()) node->SetAlias(left->GetAlias());
  node->SetLeft(left.release());
  node->SetRight(right.release());
  return node;
}

ENT_Parser::Node ENT_Parser::ParseOr() {
  // AND binds closer than OR because each operand is a whole AND chain: p OR q AND r becomes OR(p,
  // AND(q, r)). Chains are built from left to right in a loop. Every parsing method leaves the
  // first token after its part current, which is what the loop tests.
  Node left = ParseAnd();
  while (left && token_ == SQL_TK_OR) {
    Next();
    Node right = ParseAnd();
    if (!right) return FailNode(SQL_ERR_WRONG_EXPRESSION);
    left = Join(KNL_COND_OR, std::move(left), std::move(right));
  }
  return left;
}

ENT_Parser::Node ENT_Parser::ParseAnd() {
  Node left = ParsePredicate();
  while (left && token_ == SQL_TK_AND) {
    Next();
    Node right = ParsePredicate();
    if (!right) return FailNode(SQL_ERR_WRONG_EXPRESSION);
    left = Join(KNL_COND_AND, std::move(left), std::move(right));
  }
  return left;
}

ENT_Parser::Node ENT_Parser::ParsePredicate() {
  // An error from the lexer or an earlier step ends the parsing here, before the current token is
  // looked at.
  if (Failed()) return nullptr;
  switch (token_) {
    case SQL_TK_OPEN: {
      if (!Enter()) return nullptr;
      Next();
      Node node = ParseOr();
      // The level is given back before the result is checked, so it is balanced whether or not the
      // inner part succeeded.
      Leave();
      if (!node) return nullptr;
      if (token_ != SQL_TK_CLOSE) return FailNode(SQL_ERR_EXPECTED_CLOSE);
      Next();
      return node;
    }
    case SQL_TK_NOT: {
      Next();
      if (token_ == SQL_TK_END || token_ == SQL_TK_CLOSE || token_ == SQL_TK_AND || token_ == SQL_TK_OR ||
          token_ == SQL_TK_GROUP_BY || token_ == SQL_TK_ORDER_BY) {
        return FailNode(SQL_ERR_EXPECTED_EXPRESSION);
      }
      if (!Enter()) return nullptr;
      // NOT takes one predicate, so NOT p AND q means (NOT p) AND q; a parenthesised expression
      // counts as one. The negation is worked into the finished subtree, and no NOT node is made.
      Node node = ParsePredicate();
      Leave();
      if (!node) return FailNode(SQL_ERR_EXPECTED_EXPRESSION);
      PushNot(node.get());
      return node;
    }
    case SQL_TK_LEFT:
      return ParseLeft();
    case SQL_TK_COLUMN: {
      KNL_BaseField* field = field_;
      ENT_Object* item = item_;
      Next();
      return ParseColumnPredicate(field, item);
    }
    case SQL_TK_LITERAL: {
      // literal op column reads as column op literal.
      std::unique_ptr<KNL_String> text(TakeLiteral());
      // The literal had to be taken before this call, since Next drops it.
      const int32_t op = Next();
      if (!IsComparison(op) || Next() != SQL_TK_COLUMN) break;
      Node node = NewLeaf(static_cast<uint32_t>(op), field_, item_, text.release());
      Next();
      return node;
    }
    default:
      break;
  }
  return FailNode(SQL_ERR_WRONG_EXPRESSION);
}

// The column has been copied by the caller, and its operator is the current token.
ENT_Parser::Node ENT_Parser::ParseColumnPredicate(KNL_BaseField* field, ENT_Object* item) {
  const int32_t op = token_;
  if (IsComparison(op) || IsJoinOperator(op)) {
    Next();
    if (token_ == SQL_TK_COLUMN) {
      // Two columns may be joined by equality or an outer join operator only. The predicate is
      // recorded as a link, and the neutral node takes its place in the tree until Join drops it
      // from an AND.
      if (op != SQL_TK_EQUAL && !IsJoinOperator(op)) return FailNode(SQL_ERR_WRONG_LINK);
      if (!AddJoinPredicate(field, item, field_, item_, op)) return nullptr;
      Next();
      return NewNode(KNL_COND_NEUTRAL);
    }
    if (token_ == SQL_TK_LITERAL && IsComparison(op)) {
      Node node = NewLiteralLeaf(static_cast<uint32_t>(op), field, item);
      Next();
      return node;
    }
  } else if (op == SQL_TK_LIKE || op == SQL_TK_REGEX) {
    if (Next() == SQL_TK_LITERAL) {
      Node node = NewLiteralLeaf(static_cast<uint32_t>(op), field, item);
      if (!node) return nullptr;
      // The option is 1 unless NO_CASE follows the pattern.
      node->SetOption(1);
      if (Next() == SQL_TK_NO_CASE) {
        node->SetOption(0);
        Next();
      }
      return node;
    }
  } else if (op == SQL_TK_IS) {
    uint32_t kind = KNL_COND_IS_NULL;
    if (Next() == SQL_TK_NOT) {
      kind = KNL_COND_IS_NOT_NULL;
      Next();
    }
    if (token_ != SQL_TK_NULL) return FailNode(SQL_ERR_EXPECTED_NULL);
    Next();
    return NewLeaf(kind, field, item, nullptr);
  } else if (op == SQL_TK_BETWEEN) {
    return ParseBetween(field, item);
  } else if (op == SQL_TK_IN) {
    return ParseIn(field, item);
  } else if (op == SQL_TK_NOT) {
    const int32_t negated = Next();
    // These four operators may follow NOT after a column. The call goes one level deeper at most,
    // because the operator is already current and is not another NOT. NOT IN toggles a flag, while
    // NOT BETWEEN exchanges the kinds of its nodes.
    if (negated == SQL_TK_LIKE || negated == SQL_TK_REGEX || negated == SQL_TK_IN || negated == SQL_TK_BETWEEN) {
      Node node = ParseColumnPredicate(field, item);
      if (node) PushNot(node.get());
      return node;
    }
  }
  return FailNode(SQL_ERR_WRONG_EXPRESSION);
}

ENT_Parser::Node ENT_Parser::ParseLeft() {
  if (Next() != SQL_TK_OPEN) return FailNode(SQL_ERR_EXPECTED_OPEN);
  if (Next() != SQL_TK_COLUMN) return FailNode(SQL_ERR_FIELD_NOT_FOUND);
  KNL_BaseField* field = field_;
  ENT_Object* item = item_;
  if (Next() != SQL_TK_COMMA) return FailNode(SQL_ERR_EXPECTED_COMMA);
  uint32_t count = 0;
  // The count must consist of digits alone: the lexer also accepts -3 or 3.0 as literals, but they
  // fail here. LEFT(Name, 3) = 'Abc' becomes a begins-with leaf with the option 3 and the value
  // Abc.
  if (Next() != SQL_TK_LITERAL || !ReadDecimal(LiteralText(), 0x7FFFFFFF, &count)) {
    return FailNode(SQL_ERR_EXPECTED_VALUE);
  }
  if (Next() != SQL_TK_CLOSE) return FailNode(SQL_ERR_EXPECTED_CLOSE);
  if (Next() != SQL_TK_EQUAL) return FailNode(SQL_ERR_WRONG_EXPRESSION);
  if (Next() != SQL_TK_LITERAL) return FailNode(SQL_ERR_EXPECTED_VALUE);
  Node node = NewLiteralLeaf(KNL_COND_BEGINS_WITH, field, item);
  if (!node) return nullptr;
  node->SetOption(static_cast<intptr_t>(count));
  Next();
  return node;
}

ENT_Parser::Node ENT_Parser::ParseBetween(KNL_BaseField* field, ENT_Object* item) {
  if (Next() != SQL_TK_LITERAL) return FailNode(SQL_ERR_EXPECTED_VALUE);
  std::unique_ptr<KNL_String> low(TakeLiteral());
  // This AND belongs to BETWEEN and is read here, so ParseAnd never sees it. In x BETWEEN 3 AND 7
  // AND y = 1 only the second AND joins predicates.
  if (Next() != SQL_TK_AND) return FailNode(SQL_ERR_EXPECTED_AND);
  if (Next() != SQL_TK_LITERAL) return FailNode(SQL_ERR_EXPECTED_VALUE);
  std::unique_ptr<KNL_String> high(TakeLiteral());
  Next();
  Node lower = NewLeaf(KNL_COND_GREATER_EQUAL, field, item, low.release());
  if (!lower) return nullptr;
  Node upper = NewLeaf(KNL_COND_LESS_EQUAL, field, item, high.release());
  if (!upper) return nullptr;
  // The range is an ordinary AND of two leaves, which includes both bounds. Negated, x BETWEEN 3
  // AND 7 becomes x < 3 OR x > 7 without a rule of its own. It costs three nodes of the limit.
  return Join(KNL_COND_AND, std::move(lower), std::move(upper));
}

ENT_Parser::Node ENT_Parser::ParseIn(KNL_BaseField* field, ENT_Object* item) {
  if (Next() != SQL_TK_OPEN) return FailNode(SQL_ERR_EXPECTED_OPEN);
  if (Next() == SQL_TK_SELECT) return ParseInSelect(field, item);
  auto values = std::make_unique<KNL_ValueList>(10, true);
  for (;;) {
    // Checked before the first value and after each comma, so an empty list and a trailing comma
    // both fail.
    if (token_ != SQL_TK_LITERAL) return FailNode(SQL_ERR_EXPECTED_VALUE);
    values->Add(TakeLiteral());
    Next();
    if (token_ == SQL_TK_CLOSE) break;
    if (token_ != SQL_TK_COMMA) return FailNode(SQL_ERR_EXPECTED_COMMA);
    Next();
  }
  Next();
  // The list is one OR node with values in place of children, and counts as a single node however
  // many values it has.
  Node node = NewLeaf(KNL_COND_OR, field, item, nullptr);
  if (!node) return nullptr;
  node->SetValueList(values.release());
  return node;
}

ENT_Parser::Node ENT_Parser::ParseInSelect(KNL_BaseField* field, ENT_Object* item) {
  // The nested statement runs to the parenthesis that closes the list;
  // parentheses inside quoted text or bracketed names do not count.
  const char* begin = tokenStart_;
  const char* close = nullptr;
  // Starts at 1 for the parenthesis after IN, which has been read. In IN (SELECT p FROM t WHERE (q
  // = 1)) the count goes to 2, back to 1, and reaches 0 at the last parenthesis.
  uint32_t open = 1;
  for (const char* p = begin; p < end_;) {
    if (*p == '\'') {
      p = SkipQuoted(p, end_);
    } else if (*p == '[') {
      p = SkipBracketed(p, end_);
    } else {
      if (*p == '(') ++open;
      if (*p == ')' && --open == 0) {
        close = p;
        break;
      }
      ++p;
    }
  }
  if (!close) return FailNode(SQL_ERR_EXPECTED_CLOSE);
  // Made before the nested query is parsed, so that it is in the node count which the nested
  // parser continues.
  Node node = NewLeaf(KNL_COND_IN_SELECT, field, item, nullptr);
  if (!node) return nullptr;
  KNL_String sql(begin, static_cast<uint32_t>(close - begin));
  ENT_Cursor* nested = nullptr;
  std::unique_ptr<KNL_NestedCursor> query(ENT_MakeNestedQuery(GetDataBase(), sql.c_str(), this, &nested));
  if (nested && nested->GetParser()) {
    const ENT_Parser* inner = nested->GetParser();
    // The nested count already includes the outer nodes, so it replaces the outer count instead of
    // being added. With 3 nodes outside and 4 inside, the nested parser ends at 7, and so does
    // this one.
    nodes_ = inner->nodes_ > nodes_ ? inner->nodes_ : nodes_;
    depth_ = inner->depth_ > depth_ ? inner->depth_ : depth_;
  }
  if (!nested) return FailNode(SQL_ERR_WRONG_EXPRESSION);
  if (nested->GetLastError()) return FailNode(nested->GetLastError());
  // The field is compared with single values, so the nested select list must have exactly one
  // column. The query is given to the node only after this last check, and an earlier failure
  // frees it.
  if (!nested->GetParser() || nested->GetParser()->GetSelectCount() != 1) return FailNode(SQL_ERR_NESTED_COLUMNS);
  node->SetNestedCursor(query.release());
  // The nested text has been parsed by its own parser, so the lexer jumps behind the closing
  // parenthesis.
  position_ = close + 1;
  Next();
  return node;
}

// ---------------------------------------------------------------- links

bool ENT_Parser::AddJoinPredicate(KNL_BaseField* x, ENT_Object* a, KNL_BaseField* y, ENT_Object* b, int32_t kind) {
  // Items are compared, not tables, so a table can be joined with itself through an alias.
  if (a == b) return Fail(SQL_ERR_WRONG_LINK);  // a link needs two FROM items
  auto info = std::make_unique<SQL_LInfo>();
  info->a = a;
  info->b = b;
  info->kind = kind;
  auto* pointerX = dynamic_cast<F_ObjectPTR*>(x);
  auto* pointerY = dynamic_cast<F_ObjectPTR*>(y);
  if ((IsIDField(x) && pointerY) || (pointerX && IsIDField(y))) {
    // RecID = ObjectPtr: the pointer's own link, when it aims at the table
    // whose RecID it is.
    F_ObjectPTR* pointer = pointerX ? pointerX : pointerY;
    // The target is the item on the other side of the pointer. In Orders.Customer =
    // Customers.RecID the pointer is x, and the target is b. The pointer field itself serves as
    // the link, and it is not marked as owned, so SQL_LInfo leaves it alone.
    ENT_Object* target = pointerX ? b : a;
    if (pointer->GetTargetBaseObject() != SQL_BaseObjectOf(target)) return Fail(SQL_ERR_WRONG_LINK);
    info->link = pointer;
    info->fieldA = x;
    info->fieldB = y;
  } else {
    const uint8_t tx = x->GetType();
    const uint8_t ty = y->GetType();
    // Values are compared as stored under one type, so the types must be equal, with the two
    // string types as the one exception.
    if (tx != ty && !IsStringPair(tx, ty)) return Fail(SQL_ERR_WRONG_LINK);
    KNL_String name(a->GetName());
    name.AppendChar('.');
    name.AppendCString(x->GetName().c_str());
    name.AppendChar('=');
    name.AppendCString(b->GetName().c_str());
    name.AppendChar('.');
    name.AppendCString(y->GetName().c_str());
    // The relation exists for this statement only, hence the owned mark. It connects the base
    // objects, while the info keeps the FROM items, which may be aliases.
    info->link = new ENT_RdbRelation(name.c_str(), SQL_BaseObjectOf(a), x, SQL_BaseObjectOf(b), y);
    info->owned = 1;
    info->fieldA = x;
    info->fieldB = y;
  }
  links_.Add(info.release());
  return true;
}

void ENT_Parser::MergeValueRelations() {
  for (uint32_t i = 1; i <= links_.Count(); ++i) {
    SQL_LInfo* first = links_.GetAt(i);
    auto* relation = first->owned ? dynamic_cast<ENT_RdbRelationMult*>(first->link) : nullptr;
    if (!relation) continue;
    for (uint32_t j = i + 1; j <= links_.Count();) {
      SQL_LInfo* later = links_.GetAt(j);
      const bool same = later->a == first->a && later->b == first->b;
      const bool swapped = later->a == first->b && later->b == first->a;
      if (later->owned && later->fieldA && (same || swapped)) {
        // A later predicate may name the items in the other order, as in B.y = A.x. The fields are
        // exchanged then, so that onA is always the field of first->a.
        KNL_BaseField* onA = same ? later->fieldA : later->fieldB;
        KNL_BaseField* onB = same ? later->fieldB : later->fieldA;
        relation->AddFieldPair(SQL_BaseObjectOf(first->a), onA, SQL_BaseObjectOf(first->b), onB);
        // The next entry moves into place j, so j is not advanced here.
        links_.DeleteAt(j);
      } else {
        ++j;
      }
    }
  }
}

// Tests that there are at least items - 1 links and that each item takes part in one. Whether the
// links connect all items with each other shows when ENT_JoinSet_Builder joins them.
bool ENT_Parser::LinksCoverFrom() const {
  const uint32_t items = from_.Count();
  if (items <= 1) return true;
  if (links_.Count() < items - 1) return false;
  for (ENT_Object* item : from_) {
    bool linked = false;
    for (SQL_LInfo* info : links_) linked = linked || info->a == item || info->b == item;
    if (!linked) return false;
  }
  return true;
}

void ENT_Parser::AddDeclaredLinks() {
  for (uint32_t i = 1; i <= from_.Count(); ++i) {
    for (uint32_t j = i + 1; j <= from_.Count(); ++j) {
      ENT_BaseObject* first = SQL_BaseObjectOf(from_.GetAt(i));
      ENT_BaseObject* second = SQL_BaseObjectOf(from_.GetAt(j));
      if (!first || !second) continue;
      const uint32_t count = first->CountLinksWith(second);
      for (uint32_t n = 1; n <= count; ++n) {
        ENT_Link* link = first->GetLinkWith(second, n);
        // Links are recognised by address. A pointer field's link that the WHERE clause already
        // uses is thus not added a second time.
        bool known = false;
        for (SQL_LInfo* info : links_) known = known || info->link == link;
        if (!link || known) continue;
        auto* info = new SQL_LInfo;
        info->link = link;
        info->a = from_.GetAt(i);
        info->b = from_.GetAt(j);
        info->kind = SQL_JOIN_INNER;
        links_.Add(info);
      }
    }
  }
}

bool ENT_Parser::BuildLinks() {
  // Merging comes first, because the count in LinksCoverFrom must not be met by several equalities
  // of one pair. With four items, two equalities between A and B and one between C and D make
  // three links, but two after merging, which is too few. Declared links are added only when the
  // statement's own links are not enough.
  MergeValueRelations();
  if (LinksCoverFrom()) return true;
  AddDeclaredLinks();
  if (LinksCoverFrom()) return true;
  return Fail(SQL_ERR_MISSING_LINK);
}

// ---------------------------------------------------------------- GROUP BY, ORDER BY

bool ENT_Parser::ParseGroupBy() {
  for (;;) {
    // Each key, the first and every one after a comma, is a column.
    if (Next() != SQL_TK_COLUMN) return Fail(SQL_ERR_FIELD_NOT_FOUND);
    groupBy_.Add(field_);
    // The token after the last key stays current for ORDER BY. A lexer error also ends the list,
    // so it is checked for here.
    if (Next() != SQL_TK_COMMA) return !Failed();
  }
}

bool ENT_Parser::ParseOrderBy() {
  for (;;) {
    Next();
    // Stays 0 for a column that is not in the select list; positions count from 1.
    uint32_t position = 0;
    KNL_BaseField* field = nullptr;
    ENT_Object* item = nullptr;
    if (token_ == SQL_TK_LITERAL && IsDigit(*LiteralText())) {
      // A position in the select list.
      if (!ReadDecimal(LiteralText(), SQL_MAX_ORDER_POSITION, &position)) return Fail(SQL_ERR_SYNTAX);
      // ReadDecimal answers SQL_MAX_ORDER_POSITION + 1 for any larger number, and the last test
      // catches that. The position must be checked before it is used on the select list.
      if (position == 0 || position > selectList_.Count() || position > SQL_MAX_ORDER_POSITION) {
        return Fail(SQL_ERR_FIELD_NOT_FOUND);
      }
      field = selectList_.GetAt(position)->field;
      item = selectList_.GetAt(position)->item;
    } else if (token_ == SQL_TK_LITERAL) {
      return Fail(SQL_ERR_SYNTAX);
    } else if (token_ == SQL_TK_COLUMN) {
      field = field_;
      item = item_;
      // A named column is looked up among the plain columns, so SELECT Name, City ... ORDER BY
      // City gets position 2, as ORDER BY 2 does. Aggregates over the same field do not match. The
      // bound keeps the position within what a number in the text could give.
      for (uint32_t i = 1; i <= selectList_.Count() && i <= SQL_MAX_ORDER_POSITION; ++i) {
        const SQL_SelectExpr* expr = selectList_.GetAt(i);
        if (expr->kind == SQL_TK_COLUMN && expr->field == field && expr->item == item) {
          position = i;
          break;
        }
      }
    } else {
      return Fail(SQL_ERR_FIELD_NOT_FOUND);
    }
    bool ascending = true;
    Next();
    if (token_ == SQL_TK_ASC || token_ == SQL_TK_DESC) {
      ascending = token_ == SQL_TK_ASC;
      Next();
    }
    orderBy_.AddItem(static_cast<uint16_t>(position), ascending, field, item);
    // ORDER BY is the last clause, so only the end of the text or a comma may follow a key.
    if (token_ == SQL_TK_END) return true;
    if (token_ != SQL_TK_COMMA) return Fail(SQL_ERR_FIELD_NOT_FOUND);
  }
}
