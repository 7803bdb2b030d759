/* The SQLite work every floor program shares: the spool and registry opened
   with the same pragmas and statements lumo uses, nothing more. */
#ifndef FLOOR_SPOOL_H
#define FLOOR_SPOOL_H

#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

static const char *const kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)";

static inline sqlite3 *floor_open(const char *file, const char *create) {
  sqlite3 *db = NULL;
  if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) != SQLITE_OK) {
    sqlite3_close(db);
    return NULL;
  }
  sqlite3_exec(db, "PRAGMA busy_timeout = 5000", NULL, NULL, NULL);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", NULL, NULL, NULL);
  sqlite3_exec(db, create, NULL, NULL, NULL);
  return db;
}

static inline sqlite3 *floor_open_spool(const char *perch_dir) {
  char file[4096];
  snprintf(file, sizeof file, "%s/spool.db", perch_dir);
  sqlite3 *db = floor_open(file, kCreateMessages);
  if (db == NULL) return NULL;
  sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0", NULL, NULL, NULL);
  sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0", NULL, NULL, NULL);
  return db;
}

/* Inserts one message and writes the marker; 0 on success. */
static inline int floor_enqueue(const char *perch_dir, const char *from, const char *body, int body_len) {
  sqlite3 *db = floor_open_spool(perch_dir);
  if (db == NULL) return 1;
  sqlite3_stmt *st = NULL;
  int rc = sqlite3_prepare_v2(db,
                              "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                              "VALUES (?1, ?2, ?3, ?4, 0)",
                              -1, &st, NULL);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(st, 1, from, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, body, body_len, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, (sqlite3_int64)time(NULL));
    sqlite3_bind_int64(st, 4, 0);
    rc = sqlite3_step(st) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return 1;
  char marker[4096];
  snprintf(marker, sizeof marker, "%s/.has-messages", perch_dir);
  FILE *f = fopen(marker, "w");
  if (f != NULL) fclose(f);
  return 0;
}

static inline long long floor_pending(const char *perch_dir) {
  sqlite3 *db = floor_open_spool(perch_dir);
  if (db == NULL) return 0;
  sqlite3_stmt *st = NULL;
  long long n = 0;
  if (sqlite3_prepare_v2(db,
                         "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR "
                         "created_at + ttl_seconds >= ?1)",
                         -1, &st, NULL) == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, (sqlite3_int64)time(NULL));
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

#endif
