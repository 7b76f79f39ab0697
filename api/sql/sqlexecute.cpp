// HDK_DataBase::SqlExecute: runs one SQL statement other than SELECT. The
// first word picks the statement; a text that starts with no statement word
// does nothing.
#include "api/sql/sqltokens.h"
#include "api/sql/statements.h"
#include "holx/database.h"
#include "kernel/base/errors.h"

namespace {

using Runner = void (hdksql::Statement::*)();

struct StatementWord {
  const char* word;
  Runner run;
};

constexpr StatementWord kStatements[] = {
    {"insert", &hdksql::Statement::Insert},       {"update", &hdksql::Statement::Update},
    {"delete", &hdksql::Statement::Delete},       {"create", &hdksql::Statement::Create},
    {"alter", &hdksql::Statement::Alter},         {"drop", &hdksql::Statement::Drop},
    {"convert", &hdksql::Statement::Convert},     {"reindex", &hdksql::Statement::Reindex},
    {"compact", &hdksql::Statement::Compact},     {"defragment", &hdksql::Statement::Defragment},
    {"diagnose", &hdksql::Statement::Diagnose},
};

}  // namespace

void HDK_DataBase::SqlExecute(const char* sql, uint32_t* count, KNL_Array<HDK_IParameter*>* binds) {
  if (!sql) return;
  for (const StatementWord& s : kStatements) {
    const char* p = sql;
    if (!hdksql::IsKeyword(p, s.word)) continue;
    if (!IsOpen()) ThrowError(KNL_ERR_DB_NOT_OPENED);
    hdksql::Statement statement(this, sql, p, count, binds);
    (statement.*s.run)();
    return;
  }
}
