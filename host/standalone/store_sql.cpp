#include "host/standalone/store_sql.h"

#include <utility>

namespace standalone {

Store::Conn::~Conn() {
  for (auto& [sql, st] : stmts) sqlite3_finalize(st);
  if (db) sqlite3_close_v2(db);
}

std::string Store::Conn::error(std::string_view what) const {
  std::string s(what);
  s += ": ";
  s += db ? sqlite3_errmsg(db) : "database closed";
  return s;
}

sqlite3_stmt* Store::Conn::prepare(const char* sql) {
  auto it = stmts.find(sql);
  if (it != stmts.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    return nullptr;
  stmts.emplace(sql, st);
  return st;
}

bool Store::Conn::step(const char* sql) {
  sqlite3_stmt* st = prepare(sql);
  if (!st) return false;
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc == SQLITE_DONE;
}

bool Store::Conn::exec(const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::expected<std::unique_ptr<Store::Conn>, std::string> Store::openConn(bool writer,
                                                                         bool queryOnly) {
  auto c = std::make_unique<Conn>();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (writer ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path_.c_str(), &c->db, flags, nullptr) != SQLITE_OK)
    return std::unexpected(c->error("open " + path_));
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, 10000);
  if (writer) {
    // NORMAL keeps every committed transaction across a crash of the process (the WAL is written
    // before COMMIT returns); only a power loss may drop the last ones.
    if (!c->exec("PRAGMA journal_mode=WAL") || !c->exec("PRAGMA synchronous=NORMAL") ||
        !c->exec("PRAGMA wal_autocheckpoint=0") || !c->exec(sql::kSchema))
      return std::unexpected(c->error("prepare database " + path_));
    // SQLite opens a file it may not write read-only without a word, and a folder that is not
    // writable shows only at the first commit; one real commit now tells before anything is
    // served.
    if (sqlite3_db_readonly(c->db, "main") == 1)
      return std::unexpected("the store cannot be written: " + path_ + " is read-only");
    if (!c->exec("BEGIN IMMEDIATE; PRAGMA user_version = 1; COMMIT"))
      return std::unexpected(c->error("the store cannot be written: " + path_));
  } else if (queryOnly && !c->exec("PRAGMA query_only=1")) {
    return std::unexpected(c->error("open reader"));
  }
  return c;
}

namespace sql {

void bindText(sqlite3_stmt* st, int i, std::string_view v) {
  // SQLITE_TRANSIENT: the statement may outlive the caller's buffer.
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void bindBlob(sqlite3_stmt* st, int i, std::string_view v) {
  sqlite3_bind_blob(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* st, int i) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
  const int n = sqlite3_column_bytes(st, i);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::string_view columnView(sqlite3_stmt* st, int i) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
  const int n = sqlite3_column_bytes(st, i);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

PostRow readPost(sqlite3_stmt* st) {
  PostRow r;
  r.Id = columnText(st, 0);
  r.CreateAt = sqlite3_column_int64(st, 1);
  r.UpdateAt = sqlite3_column_int64(st, 2);
  r.EditAt = sqlite3_column_int64(st, 3);
  r.UserId = columnText(st, 4);
  r.ChannelId = columnText(st, 5);
  r.RootId = columnText(st, 6);
  r.Message = columnText(st, 7);
  r.Type = columnText(st, 8);
  r.Props = columnText(st, 9);
  return r;
}

}  // namespace sql
}  // namespace standalone
