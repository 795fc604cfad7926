// The raw rate of single-row upserts into SQLite on this machine, with the stand-alone store's
// settings (WAL, synchronous=NORMAL, one autocommit transaction per row): the yardstick the load
// test's request rate is held against.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DB_PATH [ROWS]\n", argv[0]);
    return 2;
  }
  const long rows = argc > 2 ? std::atol(argv[2]) : 100000;
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value BLOB NOT NULL) "
               "WITHOUT ROWID",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE "
                     "SET value = ?2",
                     -1, &st, nullptr);
  // A session record of typical size.
  const std::string value =
      R"({"session_key":"bench-0000","post_id":"abcdefghijklmnopqrstuvwxyz","channel_id":"c1",)"
      R"("agent_id":"agent","status":"active","lines":["step one","step two"],"elapsed_ms":1500,)"
      R"("token_count":20,"start_time_ms":0})";
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < rows; ++i) {
    const std::string key = "pb_session_bench-" + std::to_string(i % 1000);
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) {
      std::fprintf(stderr, "upsert: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_reset(st);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::printf("%.0f\n", static_cast<double>(rows) / secs);
  return 0;
}
