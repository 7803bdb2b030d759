/* Builds a scratch lumery of N perches for the bench: every tenth perch has a
   running agent (ready file, pid 1), the rest are offline with a record; each
   has a worker perch nested under every fiftieth one. With "spools", every
   perch gets a spool holding two waiting messages.
   usage: make_home LUMERY N spools|fresh */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "floor_spool.h"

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
  if (spools) {
    floor_enqueue(dir, "bench-sender", "first waiting message", -1);
    floor_enqueue(dir, "bench-sender", "second waiting message", -1);
  }
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  const int n = atoi(argv[2]);
  const int spools = strcmp(argv[3], "spools") == 0;
  mkdir(argv[1], 0755);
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
