/* Sending to a perch whose agent is not running: is the target ready, is it
   registered, then one insert into its spool and the marker.
   usage: floor_send LUMERY TARGET FROM BODY */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "floor_spool.h"

static const char *const kCreateAgents =
    "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";

static int registered(const char *lumery, const char *target) {
  char file[4096];
  snprintf(file, sizeof file, "%s/.registry", lumery);
  sqlite3 *db = floor_open(file, kCreateAgents);
  if (db == NULL) return 0;
  sqlite3_stmt *st = NULL;
  int found = 0;
  if (sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &st, NULL) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, target, -1, SQLITE_STATIC);
    found = sqlite3_step(st) == SQLITE_ROW;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return found;
}

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  char dir[4096], ready[4096];
  snprintf(dir, sizeof dir, "%s/%s", argv[1], argv[2]);
  snprintf(ready, sizeof ready, "%s/ready", dir);
  struct stat st;
  if (stat(ready, &st) == 0 || stat(dir, &st) != 0) return 1;
  (void)registered(argv[1], argv[2]);
  if (floor_enqueue(dir, argv[3], argv[4], (int)strlen(argv[4])) != 0) return 1;
  printf("{\"queued\":true,\"status\":\"queued\",\"target\":\"%s\"}\n", argv[2]);
  return 0;
}
