#include "objects/query/cursor.h"

#include "kernel/base/errors.h"
#include "kernel/fields/condition.h"
#include "objects/query/parser.h"

ENT_Cursor::ENT_Cursor(ENT_DataBase* database, int32_t location, int32_t lockType, int32_t direction)
    : database_(database), sql_(""), location_(location), lockType_(lockType), direction_(direction) {}

ENT_Cursor::~ENT_Cursor() { delete parser_; }

int32_t ENT_Cursor::SetSQL(const char* text, const ENT_Parser* outer) {
  error_ = 0;
  delete parser_;
  parser_ = nullptr;
  sql_ = text ? text : "";
  sql_.AppendChar(' ');
  parser_ = new ENT_Parser(this, outer);
  return parser_->Parse();
}

KNL_String ENT_Cursor::GetSQLString() const {
  const uint32_t n = sql_.Length();
  return n ? sql_.Left(n - 1) : KNL_String("");
}

namespace {

// The nested query of an IN (SELECT ...) condition over its own cursor.
class NestedQuery : public KNL_NestedCursor {
 public:
  explicit NestedQuery(ENT_Cursor* cursor) : cursor_(cursor) {}
  ~NestedQuery() override { delete cursor_; }
  void Run() override {
    if (cursor_->GetLastError()) throw xKNL_Exception(cursor_->GetLastError());
  }
  bool FirstRow() override { return false; }
  bool NextRow() override { return false; }
  bool GetFirstColumnText(KNL_String*) override { return false; }

 private:
  ENT_Cursor* cursor_;
};

}  // namespace

KNL_NestedCursor* ENT_MakeNestedQuery(ENT_DataBase* database, const char* sql, const ENT_Parser* outer,
                                      ENT_Cursor** cursor) {
  auto* nested = new ENT_Cursor(database, 1, 2, 1);
  auto* query = new NestedQuery(nested);
  nested->SetSQL(sql, outer);
  if (cursor) *cursor = nested;
  return query;
}
