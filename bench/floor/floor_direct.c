/* Direct delivery, both ends.
   floor_direct receive PORTFILE PERCHDIR: listen on 127.0.0.1, write the port
     to PORTFILE, then for each connection: set it to reset on close, look up
     the owner of the peer's socket in /proc/net/tcp (only this user's are
     served), read one frame, insert it into the spool and end the connection
     in order.
   floor_direct send PORT FROM BODY: connect, write the frame, shut down the
     write side and wait for the receiver's close. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "floor_spool.h"

static int read_exact(int fd, char *buf, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, buf, n);
    if (got <= 0) return -1;
    buf += got;
    n -= (size_t)got;
  }
  return 0;
}

static int write_all(int fd, const char *buf, size_t n) {
  while (n > 0) {
    ssize_t put = send(fd, buf, n, MSG_NOSIGNAL);
    if (put <= 0) return -1;
    buf += put;
    n -= (size_t)put;
  }
  return 0;
}

/* 1 when the peer's end of `c` belongs to this user, 0 when to another, -1
   when the table does not say. */
static int peer_is_this_user(int c) {
  struct sockaddr_in local, peer;
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (getsockname(c, (struct sockaddr *)&local, &ll) != 0 || getpeername(c, (struct sockaddr *)&peer, &pl) != 0)
    return -1;
  char own[32], far[32], line[512];
  snprintf(own, sizeof own, "%08X:%04X", (unsigned)peer.sin_addr.s_addr, (unsigned)ntohs(peer.sin_port));
  snprintf(far, sizeof far, "%08X:%04X", (unsigned)local.sin_addr.s_addr, (unsigned)ntohs(local.sin_port));
  FILE *t = fopen("/proc/net/tcp", "r");
  if (t == NULL) return -1;
  int found = -1;
  while (found < 0 && fgets(line, sizeof line, t) != NULL) {
    char a[64], b[64];
    unsigned long uid;
    if (sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %lu", a, b, &uid) == 3 && strcmp(a, own) == 0 &&
        strcmp(b, far) == 0)
      found = uid == (unsigned long)getuid();
  }
  fclose(t);
  return found;
}

static int receive(const char *port_file, const char *perch_dir) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof a;
  if (bind(l, (struct sockaddr *)&a, sizeof a) != 0 || listen(l, 64) != 0) return 1;
  getsockname(l, (struct sockaddr *)&a, &len);
  FILE *f = fopen(port_file, "w");
  fprintf(f, "%d\n", ntohs(a.sin_port));
  fclose(f);
  for (;;) {
    int c = accept(l, NULL, NULL);
    if (c < 0) continue;
    struct linger reset = {1, 0}, in_order = {0, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (peer_is_this_user(c) == 0) {
      close(c);
      continue;
    }
    unsigned char prefix[4];
    if (read_exact(c, (char *)prefix, 4) == 0) {
      size_t n = ((size_t)prefix[0] << 24) | ((size_t)prefix[1] << 16) | ((size_t)prefix[2] << 8) | prefix[3];
      char *payload = n <= (1u << 24) ? malloc(n + 1) : NULL;
      if (payload != NULL && read_exact(c, payload, n) == 0) {
        payload[n] = 0;
        const char *from = "";
        char *body = payload;
        if (strncmp(payload, "__REPLY_TO__:", 13) == 0 && (body = strchr(payload, '\n')) != NULL) {
          *body++ = 0;
          from = payload + 13;
        } else {
          body = payload;
        }
        size_t body_len = strlen(body);
        if (body_len > 0 && body[body_len - 1] == '\n') --body_len;
        floor_enqueue(perch_dir, from, body, (int)body_len);
        setsockopt(c, SOL_SOCKET, SO_LINGER, &in_order, sizeof in_order);
        shutdown(c, SHUT_WR);
      }
      free(payload);
    }
    close(c);
  }
}

static int deliver(int port, const char *from, const char *body) {
  char payload[65536];
  int n = snprintf(payload + 4, sizeof payload - 4, "__REPLY_TO__:%s\n%s\n", from, body);
  if (n < 0 || n >= (int)sizeof payload - 4) return 2;
  payload[0] = (char)(n >> 24), payload[1] = (char)(n >> 16), payload[2] = (char)(n >> 8), payload[3] = (char)n;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port),
                          .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (connect(s, (struct sockaddr *)&a, sizeof a) != 0 || write_all(s, payload, (size_t)n + 4) != 0) return 1;
  shutdown(s, SHUT_WR);
  char back;
  int refused = read(s, &back, 1) != 0;
  close(s);
  return refused;
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && strcmp(argv[1], "receive") == 0) return receive(argv[2], argv[3]);
  if (argc == 5 && strcmp(argv[1], "send") == 0) return deliver(atoi(argv[2]), argv[3], argv[4]);
  return 2;
}
