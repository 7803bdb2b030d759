/* The least a listing that proves its kept counts can do: walk the lumery
   one nesting level deep, open each perch directory once (no link
   followed), and read relative to it the record, the ready file and the
   heads of the spool's three files (the database header, the log's header,
   the log index's header), without opening any database.
   usage: floor_list_walk LUMERY */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct perch {
  char *path; /* relative to the lumery */
};

struct perches {
  struct perch *items;
  size_t count, cap;
};

static void add(struct perches *p, const char *path) {
  if (p->count == p->cap) {
    p->cap = p->cap ? p->cap * 2 : 256;
    p->items = realloc(p->items, p->cap * sizeof *p->items);
  }
  p->items[p->count++].path = strdup(path);
}

static void collect(int lumery, int dir, const char *prefix, struct perches *out, int nested) {
  int listing = dup(dir);
  DIR *d = fdopendir(listing);
  if (d == NULL) return;
  struct dirent *e;
  char path[4096];
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (e->d_type != DT_DIR) continue;
    snprintf(path, sizeof path, "%s%s", prefix, e->d_name);
    add(out, path);
    if (!nested) {
      char sub[4096];
      snprintf(sub, sizeof sub, "%s/nested", path);
      int nested_dir = openat(lumery, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (nested_dir >= 0) {
        char sub_prefix[4096];
        snprintf(sub_prefix, sizeof sub_prefix, "%s/", sub);
        collect(lumery, nested_dir, sub_prefix, out, 1);
        close(nested_dir);
      }
    }
  }
  closedir(d);
}

static int by_path(const void *a, const void *b) {
  return strcmp(((const struct perch *)a)->path, ((const struct perch *)b)->path);
}

/* Up to `cap` bytes of a regular file below `dir`, without blocking or
   following a link; the count read, or -1. */
static long read_at(int dir, const char *name, char *buf, size_t cap) {
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  long n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = (long)read(fd, buf, cap);
  close(fd);
  return n;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  int lumery = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lumery < 0) return 1;
  struct perches all = {0};
  collect(lumery, lumery, "", &all, 0);
  qsort(all.items, all.count, sizeof *all.items, by_path);
  static char record[65536];
  char head[128];
  long bytes = 0;
  size_t ready = 0;
  for (size_t i = 0; i < all.count; ++i) {
    int dir = openat(lumery, all.items[i].path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
      long n = read_at(dir, "info.json", record, sizeof record - 1);
      if (n > 0) bytes += n;
      struct stat st;
      if (fstatat(dir, "ready", &st, AT_SYMLINK_NOFOLLOW) == 0) ++ready;
      const char *heads[] = {"spool.db-shm", "spool.db-wal", "spool.db"};
      const size_t sizes[] = {96, 32, 100};
      for (int h = 0; h < 3; ++h) {
        n = read_at(dir, heads[h], head, sizes[h]);
        if (n > 0) bytes += n;
      }
      close(dir);
    }
    free(all.items[i].path);
  }
  printf("{\"perches\":%zu,\"ready\":%zu,\"bytes\":%ld}\n", all.count, ready, bytes);
  free(all.items);
  close(lumery);
  return 0;
}
