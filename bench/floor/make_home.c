/* Builds a scratch lumery of N perches for the bench: every tenth perch has a
   running agent (ready file, pid 1), the rest are offline with a record; each
   has a worker perch nested under every fiftieth one. With "spools", every
   perch gets a spool holding two waiting messages.
   usage: make_home LUMERY N spools|fresh */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "floor_spool.h"

/* Two waiting messages in one transaction, without waiting for the disk:
   seeding is not what is measured. */
static void seed_spool(const char *dir) {
  sqlite3 *db = floor_open_spool(dir);
  if (db == NULL) return;
  sqlite3_exec(db,
               "PRAGMA synchronous = OFF; BEGIN; "
               "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
               "VALUES ('bench-sender', 'first waiting message', strftime('%s','now'), 0, 0); "
               "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
               "VALUES ('bench-sender', 'second waiting message', strftime('%s','now'), 0, 0); COMMIT",
               NULL, NULL, NULL);
  sqlite3_close(db);
  char marker[4096];
  snprintf(marker, sizeof marker, "%s/.has-messages", dir);
  FILE *f = fopen(marker, "w");
  if (f != NULL) fclose(f);
}

static char *template_bytes;
static size_t template_size;

/* Every spool is a copy of one seeded spool: a closed WAL database is a
   single file. */
static void copy_template(const char *dir) {
  char file[4096];
  snprintf(file, sizeof file, "%s/spool.db", dir);
  FILE *f = fopen(file, "wb");
  if (f == NULL) return;
  fwrite(template_bytes, 1, template_size, f);
  fclose(f);
  snprintf(file, sizeof file, "%s/.has-messages", dir);
  if ((f = fopen(file, "w")) != NULL) fclose(f);
}

static void load_template(const char *lumery) {
  char dir[4096], file[4096];
  snprintf(dir, sizeof dir, "%s/.bench-template", lumery);
  mkdir(dir, 0755);
  seed_spool(dir);
  snprintf(file, sizeof file, "%s/spool.db", dir);
  FILE *f = fopen(file, "rb");
  if (f == NULL) exit(1);
  template_bytes = malloc(1 << 20);
  template_size = fread(template_bytes, 1, 1 << 20, f);
  fclose(f);
  remove(file);
  snprintf(file, sizeof file, "%s/.has-messages", dir);
  remove(file);
  rmdir(dir);
}

static void make_perch(const char *dir, const char *id, int up, int spools) {
  mkdir(dir, 0755);
  char file[4096];
  snprintf(file, sizeof file, "%s/info.json", dir);
  FILE *f = fopen(file, "w");
  fprintf(f,
          "{\"lumo_id\":\"%s\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"cli\",\"pid\":%d,"
          "\"session_id\":\"bench\",\"state\":\"listener\",\"cwd\":\"/tmp\",\"project_history\":[]}\n",
          id, up ? 1 : 999999999);
  fclose(f);
  if (up) {
    snprintf(file, sizeof file, "%s/ready", dir);
    fclose(fopen(file, "w"));
  }
  if (spools) copy_template(dir);
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  const int n = atoi(argv[2]);
  const int spools = strcmp(argv[3], "spools") == 0;
  if (mkdir(argv[1], 0755) != 0) return 1;
  if (spools) load_template(argv[1]);
  char dir[4096], id[64];
  for (int i = 0; i < n; ++i) {
    snprintf(id, sizeof id, "agent%05d", i);
    snprintf(dir, sizeof dir, "%s/%s", argv[1], id);
    make_perch(dir, id, i % 10 == 0, spools);
    if (i % 50 == 1) {
      char nested[4096];
      snprintf(nested, sizeof nested, "%s/nested", dir);
      mkdir(nested, 0755);
      snprintf(id, sizeof id, "agent%05d-w1", i);
      snprintf(nested, sizeof nested, "%s/nested/%s", dir, id);
      make_perch(nested, id, 0, spools);
      ++i;  /* the worker counts towards N */
    }
  }
  return 0;
}
