/* Listing: walk the lumery one nesting level deep, sort, read each record,
   judge liveness and count each spool's waiting messages.
   usage: floor_list LUMERY */
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "floor_spool.h"

struct paths {
  char **items;
  size_t count, cap;
};

static void add(struct paths *p, const char *path) {
  if (p->count == p->cap) {
    p->cap = p->cap ? p->cap * 2 : 256;
    p->items = realloc(p->items, p->cap * sizeof *p->items);
  }
  p->items[p->count++] = strdup(path);
}

static int is_dir(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static void collect(const char *dir, struct paths *out, int nested) {
  DIR *d = opendir(dir);
  if (d == NULL) return;
  struct dirent *e;
  char path[4096];
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    if (!is_dir(path)) continue;
    add(out, path);
    if (!nested) {
      char sub[4096];
      snprintf(sub, sizeof sub, "%s/nested", path);
      collect(sub, out, 1);
    }
  }
  closedir(d);
}

static int by_path(const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); }

/* The whole record in memory, as lumo reads it. */
static char *read_record(const char *dir) {
  char file[4096];
  snprintf(file, sizeof file, "%s/info.json", dir);
  FILE *f = fopen(file, "rb");
  if (f == NULL) return NULL;
  char *text = malloc(65536);
  size_t n = fread(text, 1, 65535, f);
  fclose(f);
  text[n] = 0;
  return text;
}

static const char *state_of(const char *record) {
  static char state[32];
  const char *at = record ? strstr(record, "\"state\"") : NULL;
  if (at == NULL || (at = strchr(at + 7, '"')) == NULL) return NULL;
  size_t n = strcspn(at + 1, "\"");
  if (n >= sizeof state) return NULL;
  memcpy(state, at + 1, n);
  state[n] = 0;
  return state;
}

static int online(const char *dir, const char *record) {
  char ready[4096];
  snprintf(ready, sizeof ready, "%s/ready", dir);
  struct stat st;
  if (stat(ready, &st) != 0) return 0;
  const char *at = record ? strstr(record, "\"pid\"") : NULL;
  if (at == NULL) return 1;
  long pid = strtol(at + 6, NULL, 10);
  return pid > 0 && kill((pid_t)pid, 0) == 0;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  struct paths all = {0};
  collect(argv[1], &all, 0);
  qsort(all.items, all.count, sizeof *all.items, by_path);
  fputs("{\"offline\":[", stdout);
  int first = 1;
  for (size_t i = 0; i < all.count; ++i) {
    char *record = read_record(all.items[i]);
    const char *state = state_of(record);
    int up = online(all.items[i], record);
    if (state != NULL || up) {
      const char *id = strrchr(all.items[i], '/') + 1;
      printf("%s{\"id\":\"%s\",\"is_live\":false,\"online\":%s,\"pending\":%lld,\"state\":\"%s\"}", first ? "" : ",",
             id, up ? "true" : "false", floor_pending(all.items[i]), state ? state : "unknown");
      first = 0;
    }
    free(record);
    free(all.items[i]);
  }
  fputs("],\"online\":[]}\n", stdout);
  free(all.items);
  return 0;
}
