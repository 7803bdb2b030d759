/* The unavoidable work of the conversation paths, with lumo's statements.
   send LUMERY TARGET SENDER BODY: an offline send that keeps its id (one
     insert that skips a stored id) and is recorded in the sender's own spool.
   status LUMERY SENDER: the sender's 20 newest records, and for each the row
     of its id in the recipient's spool. */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "floor_spool.h"

static const char *const kCreateSent =
    "CREATE TABLE IF NOT EXISTS sent (message_id TEXT NOT NULL, to_id TEXT NOT NULL, body TEXT NOT NULL, "
    "reply_to TEXT NOT NULL DEFAULT '', sent_ms INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "urgent INTEGER NOT NULL DEFAULT 0, route TEXT NOT NULL DEFAULT '', PRIMARY KEY (message_id, to_id))";

/* The spool as lumo keeps it: the message columns and the index of ids. */
static sqlite3 *open_conversation_spool(const char *dir) {
  sqlite3 *db = floor_open_spool(dir);
  if (db == NULL) return NULL;
  sqlite3_stmt *check = NULL;
  if (sqlite3_prepare_v2(db, "SELECT message_id, reply_to, urgent, acknowledged, sent_ms FROM messages LIMIT 0", -1,
                         &check, NULL) != SQLITE_OK) {
    static const char *const kAdd[] = {
        "ALTER TABLE messages ADD COLUMN claimed_at INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE messages ADD COLUMN message_id TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE messages ADD COLUMN reply_to TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE messages ADD COLUMN urgent INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE messages ADD COLUMN acknowledged INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE messages ADD COLUMN sent_ms INTEGER NOT NULL DEFAULT 0"};
    for (size_t i = 0; i < sizeof kAdd / sizeof kAdd[0]; ++i) sqlite3_exec(db, kAdd[i], NULL, NULL, NULL);
  }
  sqlite3_finalize(check);
  sqlite3_exec(db, "CREATE INDEX IF NOT EXISTS messages_by_message_id ON messages (message_id)", NULL, NULL, NULL);
  return db;
}

static void new_id(char out[33]) {
  unsigned char bytes[16];
  FILE *r = fopen("/dev/urandom", "rb");
  if (r == NULL || fread(bytes, 1, 16, r) != 16) memset(bytes, 7, 16);
  if (r != NULL) fclose(r);
  for (int i = 0; i < 16; ++i) sprintf(out + 2 * i, "%02x", bytes[i]);
}

static long long now_ms(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

static int send(const char *lumery, const char *target, const char *sender, const char *body) {
  char dir[4096], sender_dir[4096], ready[4096], id[33];
  snprintf(dir, sizeof dir, "%s/%s", lumery, target);
  snprintf(sender_dir, sizeof sender_dir, "%s/%s", lumery, sender);
  snprintf(ready, sizeof ready, "%s/ready", dir);
  struct stat st;
  if (stat(ready, &st) == 0 || stat(dir, &st) != 0) return 1;
  new_id(id);
  const long long sent = now_ms();
  sqlite3 *db = open_conversation_spool(dir);
  if (db == NULL) return 1;
  sqlite3_stmt *s = NULL;
  int rc = sqlite3_prepare_v2(db,
                              "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, message_id, "
                              "reply_to, urgent, sent_ms) SELECT ?1, ?2, ?3, 0, 0, ?4, '', 0, ?5 WHERE NOT EXISTS "
                              "(SELECT 1 FROM messages WHERE message_id = ?4)",
                              -1, &s, NULL);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(s, 1, sender, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, body, -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 3, sent / 1000);
    sqlite3_bind_text(s, 4, id, -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 5, sent);
    rc = sqlite3_step(s) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return 1;
  char marker[4096];
  snprintf(marker, sizeof marker, "%s/.has-messages", dir);
  FILE *f = fopen(marker, "w");
  if (f != NULL) fclose(f);

  char file[4096];
  snprintf(file, sizeof file, "%s/spool.db", sender_dir);
  db = floor_open(file, kCreateSent);
  if (db == NULL) return 1;
  rc = sqlite3_prepare_v2(db,
                          "INSERT OR REPLACE INTO sent (message_id, to_id, body, reply_to, sent_ms, ttl_seconds, "
                          "urgent, route) VALUES (?1, ?2, ?3, '', ?4, 0, 0, 'spool')",
                          -1, &s, NULL);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(s, 1, id, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, target, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, body, -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 4, sent);
    rc = sqlite3_step(s) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  printf("{\"target\":\"%s\",\"status\":\"queued\",\"queued\":true}\n", target);
  return rc == SQLITE_OK ? 0 : 1;
}

static int status(const char *lumery, const char *sender) {
  char file[4096];
  snprintf(file, sizeof file, "%s/%s/spool.db", lumery, sender);
  sqlite3 *db = floor_open(file, kCreateSent);
  if (db == NULL) return 1;
  sqlite3_stmt *s = NULL;
  if (sqlite3_prepare_v2(db, "SELECT message_id, to_id, body FROM sent ORDER BY sent_ms DESC LIMIT 20", -1, &s,
                         NULL) != SQLITE_OK) {
    sqlite3_close(db);
    return 1;
  }
  while (sqlite3_step(s) == SQLITE_ROW) {
    const char *id = (const char *)sqlite3_column_text(s, 0);
    const char *to = (const char *)sqlite3_column_text(s, 1);
    char dir[4096];
    snprintf(dir, sizeof dir, "%s/%s", lumery, to);
    sqlite3 *target = open_conversation_spool(dir);
    const char *state = "unknown";
    if (target != NULL) {
      sqlite3_stmt *q = NULL;
      if (sqlite3_prepare_v2(target, "SELECT delivered, acknowledged FROM messages WHERE message_id = ?1 LIMIT 1",
                             -1, &q, NULL) == SQLITE_OK) {
        sqlite3_bind_text(q, 1, id, -1, SQLITE_STATIC);
        if (sqlite3_step(q) == SQLITE_ROW) {
          state = sqlite3_column_int64(q, 1) != 0 ? "acknowledged"
                  : sqlite3_column_int64(q, 0) > 0 ? "delivered"
                                                   : "stored";
        }
      }
      sqlite3_finalize(q);
      sqlite3_close(target);
    }
    printf("%s  to %s: %s\n  %s\n", id, to, state, (const char *)sqlite3_column_text(s, 2));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 6 && strcmp(argv[1], "send") == 0) return send(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 4 && strcmp(argv[1], "status") == 0) return status(argv[2], argv[3]);
  return 2;
}
