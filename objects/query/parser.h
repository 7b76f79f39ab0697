// The SELECT parser: the text of one SELECT statement becomes the parsed
// query that a cursor builds its rows from. The select list, the FROM list
// with its aliases, the WHERE condition as a tree of KNL_ConditionNode, the
// join links between the FROM items, the GROUP BY fields and the ORDER BY
// keys.
//
// The dialect is the engine's own: LIKE is a regular-expression search,
// `literal op column` reads as `column op literal`, literals stay text (the
// field converts them to its type when it searches), a word that names no
// column is a literal, and tables that the database links join without a
// predicate.
//
// The parser never throws: the first failure is stored in the owning cursor
// (ENT_Cursor::StoreError) and the parse stops there, leaving what it had
// parsed so far in place.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/base/strings.h"
#include "kernel/base/utils.h"
#include "kernel/fields/condition.h"
#include "objects/baseobject.h"

class ENT_Cursor;
class ENT_DataBase;
class ENT_Link;
class ENT_Parser;
class KNL_BaseField;
class KNL_ConditionNode;
class KNL_NestedCursor;

// ---------------------------------------------------------------- tokens
// Token codes of the lexer; the operator codes are also the kinds of the
// condition nodes (KNL_ConditionNode).
enum SQL_TokenCode : int32_t {
  SQL_TK_NONE = 0,           // a failed column reference
  SQL_TK_NEUTRAL = 1,        // node only: left by a join predicate
  SQL_TK_AND = 2,
  SQL_TK_OR = 3,             // also a node holding an IN value list
  SQL_TK_NOT = 4,
  SQL_TK_EQUAL = 5,
  SQL_TK_LESS = 6,
  SQL_TK_GREATER = 7,
  SQL_TK_LESS_EQUAL = 8,
  SQL_TK_GREATER_EQUAL = 9,
  SQL_TK_NOT_EQUAL = 10,     // <> or !=
  SQL_TK_LIKE = 11,
  SQL_TK_REGEX = 12,
  SQL_TK_NULL = 13,          // node: IS NULL
  SQL_TK_NOT_NULL = 14,      // node only: IS NOT NULL
  SQL_TK_LEFT = 15,          // node: begins with
  SQL_TK_LEFT_OUTER = 16,    // *=
  SQL_TK_RIGHT_OUTER = 17,   // =*
  SQL_TK_FULL_OUTER = 18,    // *=*
  SQL_TK_END = 19,           // end of text; node: IN (SELECT ...)
  SQL_TK_COMMA = 20,
  SQL_TK_IN = 21,
  SQL_TK_BETWEEN = 22,
  SQL_TK_OPEN = 30,          // (
  SQL_TK_CLOSE = 31,         // )
  SQL_TK_SELECT = 34,
  SQL_TK_FROM = 35,
  SQL_TK_WHERE = 36,
  SQL_TK_ORDER_BY = 37,
  SQL_TK_GROUP_BY = 38,
  SQL_TK_IS = 40,
  SQL_TK_ASC = 41,
  SQL_TK_DESC = 42,
  SQL_TK_STAR = 43,          // *
  SQL_TK_STAR_STAR = 44,     // **
  SQL_TK_COLUMN = 45,        // column reference
  SQL_TK_ITEM_STAR = 46,     // item.*
  SQL_TK_ITEM_STAR_STAR = 47,  // item.**
  SQL_TK_AS = 48,
  SQL_TK_LITERAL = 50,
  SQL_TK_NO_CASE = 55,
  SQL_TK_DISTINCT = 56,
  SQL_TK_ALL = 57,
  SQL_TK_COUNT_STAR = 58,    // select item only: Count(*)
  SQL_TK_COUNT = 59,
  SQL_TK_SUM = 60,
  SQL_TK_AVG = 61,
  SQL_TK_MIN = 62,
  SQL_TK_MAX = 63,
};

// Link kinds of SQL_LInfo (the join operators' token codes).
constexpr int32_t SQL_JOIN_INNER = SQL_TK_EQUAL;
constexpr int32_t SQL_JOIN_LEFT = SQL_TK_LEFT_OUTER;
constexpr int32_t SQL_JOIN_RIGHT = SQL_TK_RIGHT_OUTER;
constexpr int32_t SQL_JOIN_FULL = SQL_TK_FULL_OUTER;

// Error codes of the parser (the texts are the engine's error table's).
enum SQL_ErrorCode : int32_t {
  SQL_ERR_EXPECTED_SELECT = 600,
  SQL_ERR_EXPECTED_FROM = 601,
  SQL_ERR_TABLE_NOT_FOUND = 602,
  SQL_ERR_FIELD_NOT_FOUND = 603,
  SQL_ERR_SYNTAX = 604,
  SQL_ERR_READ_ONLY = 605,
  SQL_ERR_EXPECTED_NULL = 606,
  SQL_ERR_EXPECTED_OPEN = 607,
  SQL_ERR_EXPECTED_CLOSE = 608,
  SQL_ERR_EXPECTED_EXPRESSION = 609,
  SQL_ERR_EXPECTED_VALUE = 612,
  SQL_ERR_WRONG_LINK = 613,
  SQL_ERR_MISSING_LINK = 615,
  SQL_ERR_WRONG_EXPRESSION = 616,
  SQL_ERR_EXPECTED_COMMA = 618,
  SQL_ERR_EXPECTED_AND = 631,       // BETWEEN without AND (no text)
  SQL_ERR_NESTED_COLUMNS = 632,     // IN (SELECT ...) of other than one item (no text)
  SQL_ERR_ORDER_BY_TABLE = 640,
};

// Bounds of one statement, its nested statements included: the nesting
// depth of parentheses, NOT and sub-selects, and the number of condition
// nodes. Beyond either the parse stores 616.
constexpr uint32_t SQL_MAX_NESTING = 256;
constexpr uint32_t SQL_MAX_NODES = 10000;
// The largest ORDER BY position (a 16-bit field).
constexpr uint32_t SQL_MAX_ORDER_POSITION = 65535;

// ---------------------------------------------------------------- FROM items
// An alias of a table in the FROM list: its name is the alias, its fields
// are the base object's.
class ENT_Psevdonim : public ENT_Object {
 public:
  ENT_Psevdonim(ENT_BaseObject* baseObject, const char* alias);

  const KNL_String& GetName() const override { return alias_; }
  uint16_t GetFieldCount(int32_t kind) override { return baseObject_->GetFieldCount(kind); }
  KNL_Array<KNL_BaseField*>* GetFields(int32_t kind) override { return baseObject_->GetFields(kind); }
  KNL_BaseField* FindField(const char* name) override { return baseObject_->FindField(name); }
  KNL_BaseField* GetField(uint32_t position) override { return baseObject_->GetField(position); }
  ENT_BaseObject* GetBaseObjectBehind() override { return baseObject_; }

  ENT_BaseObject* GetBaseObject() const { return baseObject_; }

 private:
  ENT_BaseObject* baseObject_;
  KNL_String alias_;
};

// The base object behind a FROM item (the item itself or the aliased table);
// null for null.
ENT_BaseObject* SQL_BaseObjectOf(ENT_Object* item);
// Whether the FROM item is an alias (ENT_Psevdonim) rather than the table.
bool SQL_IsAlias(ENT_Object* item);

// FROM items: base objects (never deleted here) and aliases (deleted with
// the array when it owns its aliases).
class SQL_ObjectsArray : public KNL_Array<ENT_Object*> {
 public:
  // No room is taken before the first item (most statements name one table).
  explicit SQL_ObjectsArray(bool ownsAliases = false) : KNL_Array<ENT_Object*>(0, false), ownsAliases_(ownsAliases) {}
  ~SQL_ObjectsArray() override;
  // The 0-based index of the item, -1 when absent.
  int32_t IndexOf(const ENT_Object* item) const;
  // No items (the aliases deleted when owned); the room stays.
  void Empty();

 private:
  void DeleteAliases();

  bool ownsAliases_;
};

// ---------------------------------------------------------------- select list
struct SQL_SelectExpr {
  // SQL_TK_COLUMN, SQL_TK_COUNT_STAR, SQL_TK_COUNT, SQL_TK_SUM, SQL_TK_AVG,
  // SQL_TK_MIN or SQL_TK_MAX.
  int32_t kind = SQL_TK_COLUMN;
  KNL_BaseField* field = nullptr;  // none for Count(*)
  ENT_Object* item = nullptr;      // the FROM item of the field
  int32_t distinct = 0;            // 1: an aggregate over distinct values
};

// ---------------------------------------------------------------- links
// One join link between two FROM items.
struct SQL_LInfo {
  SQL_LInfo() = default;
  SQL_LInfo(const SQL_LInfo&) = delete;
  SQL_LInfo& operator=(const SQL_LInfo&) = delete;
  // Deletes the link when it is a temporary relation made by the parser.
  ~SQL_LInfo();

  ENT_Link* link = nullptr;
  uint8_t owned = 0;       // the link is a temporary value relation made here
  ENT_Object* a = nullptr;  // FROM item of the link's first side
  ENT_Object* b = nullptr;  // FROM item of the second side
  int32_t kind = SQL_JOIN_INNER;
  int32_t processed = 0;   // used by the join builder
  // The fields of the predicate on sides a and b (of a value relation the
  // first pair of a merged relation); none for a declared link.
  KNL_BaseField* fieldA = nullptr;
  KNL_BaseField* fieldB = nullptr;
};

// The links of a query (owning).
class SQL_LinkArray : public KNL_Array<SQL_LInfo*> {
 public:
  SQL_LinkArray() : KNL_Array<SQL_LInfo*>(0, true) {}
};

// ---------------------------------------------------------------- sort keys
// One key of ORDER BY, DISTINCT, GROUP BY or an aggregate.
struct ENT_SortItem {
  uint16_t position = 0;   // 1-based select-list position; 0 when not selected
  uint8_t ascending = 1;
  KNL_BaseField* field = nullptr;
  int32_t tableIndex = 0;  // 0-based index within the cursor's tuple (set by the cursor table)
  // The FROM item the key's column was named through (an alias tells the
  // two sides of a self-join apart); none when only the field is known.
  ENT_Object* item = nullptr;
};

// Sort keys in order (owning).
class ENT_SortOrder : public KNL_Array<ENT_SortItem*> {
 public:
  ENT_SortOrder() : KNL_Array<ENT_SortItem*>(0, true) {}
  // Appends a key; returns it.
  ENT_SortItem* AddItem(uint16_t position, bool ascending, KNL_BaseField* field, ENT_Object* item = nullptr);
};

// ---------------------------------------------------------------- parser
class ENT_Parser {
 public:
  // A parser of the cursor's SQL text. A parser of a nested statement
  // (IN (SELECT ...)) is given the parser of the statement around it, whose
  // nesting depth and node count it continues.
  explicit ENT_Parser(ENT_Cursor* cursor, const ENT_Parser* outer = nullptr);
  ENT_Parser(const ENT_Parser&) = delete;
  ENT_Parser& operator=(const ENT_Parser&) = delete;
  ~ENT_Parser();

  // A parser as new, for a statement of the cursor; the room its lists
  // took stays.
  void Empty();
  void Restart(ENT_Cursor* cursor, const ENT_Parser* outer = nullptr);

  // Parses the cursor's SQL text (a copy of it: the cursor's text is not
  // changed) and answers the cursor's error code (0 success).
  int32_t Parse();

  // ---- the parsed query
  uint32_t GetSelectCount() const { return selectList_.Count(); }
  // 1-based; null outside.
  SQL_SelectExpr* GetSelectExpr(uint32_t n) const { return selectList_.GetAt(n); }
  const KNL_Array<SQL_SelectExpr*>& GetSelectList() const { return selectList_; }
  bool HasAggregate() const { return hasAggregate_ != 0; }
  bool HasPlainColumn() const { return hasPlainColumn_ != 0; }
  SQL_ObjectsArray& GetFromList() { return from_; }
  const SQL_ObjectsArray& GetFromList() const { return from_; }
  bool IsDistinct() const { return distinct_ != 0; }
  bool IsFromDistinct() const { return fromDistinct_ != 0; }
  SQL_LinkArray& GetLinks() { return links_; }
  const SQL_LinkArray& GetLinks() const { return links_; }
  // The WHERE tree (owned by the parser); none without WHERE.
  KNL_ConditionNode* GetWhere() const { return where_; }
  const KNL_Array<KNL_BaseField*>& GetGroupBy() const { return groupBy_; }
  ENT_SortOrder& GetOrderBy() { return orderBy_; }
  const ENT_SortOrder& GetOrderBy() const { return orderBy_; }

  ENT_Cursor* GetCursor() const { return cursor_; }
  ENT_DataBase* GetDataBase() const;
  // The deepest nesting reached and the condition nodes made, nested
  // statements included.
  uint32_t GetNesting() const { return depth_; }
  uint32_t GetNodeCount() const { return nodes_; }

 private:
  using Node = std::unique_ptr<KNL_ConditionNode>;

  // ---- errors
  // Stores the code in the cursor unless it holds one; answers false.
  bool Fail(int32_t code);
  // The same for a parse step that answers a node.
  Node FailNode(int32_t code);
  bool Failed() const;

  // ---- lexer
  // Reads the next token into token_; in column mode words may be column
  // references. Answers the token.
  int32_t Next(bool columnMode = true);
  int32_t ReadWord(bool columnMode);
  // Reads the word at the lexer position into word_.
  void ReadWordText();
  // Resolves word_ as a column reference (a literal when it is none).
  int32_t ResolveColumn();
  // The literal text of the current token, handed to the caller.
  KNL_String* TakeLiteral();
  // The same into a value of the caller's.
  void TakeLiteralInto(KNL_String* value);
  void SetLiteral(KNL_String* text, bool word);
  // The literal is the text of word_ (a name or a number as it stands).
  void SetWordLiteral(bool word);
  // The current literal's text, zero-terminated ("" without one).
  const char* LiteralText() const;
  // The keyword (in capitals, followed by a blank) at or after `from` in
  // the text, in any case, as a word of its own and outside quoted text and
  // bracketed names; -1 when none.
  int32_t FindKeyword(int32_t from, const char* keyword) const;

  // ---- clauses
  // The steps of Parse; false once a failure is stored.
  bool ParseStatement();
  bool ParseFrom();
  bool ParseSelectList();
  bool AddFields(ENT_Object* item, bool withMethods);
  // Appends a plain column to the select list.
  void AddColumn(KNL_BaseField* field, ENT_Object* item);
  bool ParseAggregate(int32_t kind);
  bool ParseGroupBy();
  bool ParseOrderBy();

  // ---- WHERE
  Node ParseOr();
  Node ParseAnd();
  Node ParsePredicate();
  Node ParseColumnPredicate(KNL_BaseField* field, ENT_Object* item);
  Node ParseLeft();
  Node ParseIn(KNL_BaseField* field, ENT_Object* item);
  Node ParseInSelect(KNL_BaseField* field, ENT_Object* item);
  Node ParseBetween(KNL_BaseField* field, ENT_Object* item);
  Node NewNode(uint32_t kind);
  Node NewLeaf(uint32_t kind, KNL_BaseField* field, ENT_Object* item, KNL_String* text);
  // A leaf that takes the current literal.
  Node NewLiteralLeaf(uint32_t kind, KNL_BaseField* field, ENT_Object* item);
  Node Join(uint32_t kind, Node left, Node right);
  // One level deeper (false, with 616 stored, beyond the bound); Leave
  // comes back.
  bool Enter();
  void Leave() { --level_; }

  // ---- links
  bool AddJoinPredicate(KNL_BaseField* x, ENT_Object* a, KNL_BaseField* y, ENT_Object* b, int32_t kind);
  bool BuildLinks();
  void MergeValueRelations();
  bool LinksCoverFrom() const;
  void AddDeclaredLinks();

  // ---- the parsed query
  // The lists take room with their first item: a parse of a short
  // statement leaves most of them empty.
  KNL_Array<SQL_SelectExpr*> selectList_{0, true};
  // Entries of an earlier statement's select list, kept for new columns.
  static constexpr uint32_t kSpareExprs = 64;
  KNL_Array<SQL_SelectExpr*> spareExprs_{0, true};
  uint8_t hasAggregate_ = 0;
  uint8_t hasPlainColumn_ = 0;
  SQL_ObjectsArray from_{true};
  uint8_t distinct_ = 0;
  uint8_t fromDistinct_ = 0;
  SQL_LinkArray links_;
  KNL_ConditionNode* where_ = nullptr;
  // The lone leaf of an earlier statement, kept for a new node (none: null).
  Node spareNode_;
  KNL_Array<KNL_BaseField*> groupBy_{0, false};
  ENT_SortOrder orderBy_;

  // ---- parsing state
  ENT_Cursor* cursor_ = nullptr;
  KNL_String text_;                 // the working copy of the statement
  const char* start_ = nullptr;
  const char* end_ = nullptr;
  int32_t selectPos_ = -1;
  int32_t fromPos_ = -1;
  const char* position_ = nullptr;    // the lexer position
  const char* tokenStart_ = nullptr;  // where the current token began
  int32_t token_ = SQL_TK_NONE;
  ENT_Object* item_ = nullptr;      // of the current column reference
  KNL_BaseField* field_ = nullptr;  // of the current column reference
  KNL_String* literal_ = nullptr;   // owned until taken
  bool literalInWord_ = false;      // the literal is word_'s text (no literal_)
  bool literalIsWord_ = false;      // the literal is a word (a name)

  // The text of the word just read, zero-terminated: in the parser's own
  // room when it is short (names and keywords are), else on the heap.
  class WordText {
   public:
    void Assign(const char* bytes, uint32_t n);
    const char* c_str() const { return text_; }
    // The word as it stands in the statement (n bytes; the bytes of a
    // bracketed name without its brackets).
    const char* Bytes() const { return bytes_; }
    uint32_t Length() const { return length_; }

   private:
    char small_[64] = {};
    KNL_String large_;
    const char* text_ = small_;
    const char* bytes_ = small_;
    uint32_t length_ = 0;
  };
  WordText word_;

  // ---- bounds
  uint32_t level_ = 0;  // current nesting
  uint32_t depth_ = 0;  // deepest nesting reached
  uint32_t nodes_ = 0;  // condition nodes made
};

// ---------------------------------------------------------------- nested cursors
// The hook through which the parser makes the nested statement of an
// IN (SELECT ...) condition. It is defined with ENT_Cursor (cursor.cpp):
// a cursor over `database` with Location 1, LockType 2 and Direction 1,
// owned by the condition alone (it is not kept in the database's list of
// cursors), is given `sql` through ENT_Cursor::SetSQL(sql, outer), so that
// its parser continues the outer statement's nesting depth and node count.
// Answers the condition's nested query (the caller owns it; deleting it
// deletes the cursor; running it opens the cursor and reads its first
// column row by row) and, in `*cursor`, the cursor itself, through which
// the caller reads the nested error code and select list. Never null.
KNL_NestedCursor* ENT_MakeNestedQuery(ENT_DataBase* database, const char* sql, const ENT_Parser* outer,
                                      ENT_Cursor** cursor);
