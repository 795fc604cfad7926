// The store's SQL: the schema, the statements, and the connection that keeps them prepared.
#pragma once

#include <sqlite3.h>

#include <map>
#include <string>
#include <string_view>

#include "host/standalone/store.h"

namespace standalone {

struct Store::Conn {
  sqlite3* db = nullptr;
  // Keyed by the statement text's address: each statement below is one array, the same in every
  // file.
  std::map<const char*, sqlite3_stmt*> stmts;

  ~Conn();
  std::string error(std::string_view what) const;
  // A cached statement, reset and with its bindings cleared; nullptr on failure.
  sqlite3_stmt* prepare(const char* sql);
  // Runs a cached statement that takes no bindings, such as BEGIN, without parsing it again.
  bool step(const char* sql);
  bool exec(const char* sql);
};

namespace sql {

inline constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS posts (
  id TEXT PRIMARY KEY,
  create_at INTEGER NOT NULL,
  update_at INTEGER NOT NULL,
  edit_at INTEGER NOT NULL DEFAULT 0,
  user_id TEXT NOT NULL,
  channel_id TEXT NOT NULL,
  root_id TEXT NOT NULL,
  message TEXT NOT NULL,
  type TEXT NOT NULL,
  props TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS posts_by_channel ON posts (channel_id, create_at, id);
)sql";

inline constexpr char kBegin[] = "BEGIN IMMEDIATE";
inline constexpr char kCommit[] = "COMMIT";
inline constexpr char kRollback[] = "ROLLBACK";
inline constexpr char kKVSet[] =
    "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2";
inline constexpr char kKVGet[] = "SELECT value FROM kv WHERE key = ?1";
inline constexpr char kKVDelete[] = "DELETE FROM kv WHERE key = ?1";
inline constexpr char kPostInsert[] =
    "INSERT INTO posts (id, create_at, update_at, edit_at, user_id, channel_id, root_id, message, "
    "type, props) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
inline constexpr char kPostColumns[] =
    "SELECT id, create_at, update_at, edit_at, user_id, channel_id, root_id, message, type, props "
    "FROM posts WHERE id = ?1";
inline constexpr char kPostUpdate[] =
    "UPDATE posts SET edit_at = CASE WHEN message <> ?2 THEN ?4 ELSE edit_at END, message = ?2, "
    "props = ?3, update_at = max(?4, update_at + 1) WHERE id = ?1";
inline constexpr char kChannelPosts[] =
    "SELECT id, create_at, update_at, edit_at, user_id, channel_id, root_id, message, type, props "
    "FROM posts WHERE channel_id = ?1 ORDER BY create_at DESC, id DESC LIMIT ?2 OFFSET ?3";
inline constexpr char kChannels[] =
    "SELECT channel_id, count(*), max(create_at) FROM posts GROUP BY channel_id "
    "ORDER BY channel_id LIMIT ?1 OFFSET ?2";

// Resets a statement when the scope ends, so a reader never keeps a read transaction open.
struct Resetter {
  sqlite3_stmt* st;
  ~Resetter() {
    if (st) sqlite3_reset(st);
  }
};

void bindText(sqlite3_stmt* st, int i, std::string_view v);
void bindBlob(sqlite3_stmt* st, int i, std::string_view v);
std::string columnText(sqlite3_stmt* st, int i);
// Valid until the statement steps or resets.
std::string_view columnView(sqlite3_stmt* st, int i);
PostRow readPost(sqlite3_stmt* st);

}  // namespace sql
}  // namespace standalone
