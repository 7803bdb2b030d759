/* The floor of the link between homes: the NATS client library alone, with
 * the same durability lumo gives a message (a committed SQLite row before the
 * acknowledgement), and nothing else.
 *
 *   floor_link consume URL DB      a durable pull consumer on floor.>: each
 *                                  fetched batch (up to 500, as lumo's link
 *                                  fetches) is inserted into DB in one
 *                                  transaction, committed, then each message
 *                                  acknowledged; runs until killed
 *   floor_link publish URL BODY    connects, publishes one message on
 *                                  floor.b.bob (waiting for the server's
 *                                  acknowledgement), exits: a sender's process
 *   floor_link publish-many URL N  publishes N messages without waiting in
 *                                  between (ids new in each run), waits for
 *                                  every acknowledgement, then exits
 */
#include <nats/nats.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void die(const char *what, natsStatus s) {
  fprintf(stderr, "floor_link: %s: %s\n", what, natsStatus_GetText(s));
  exit(1);
}

static jsCtx *connect_js(const char *url, natsConnection **nc) {
  natsStatus s = natsConnection_ConnectTo(nc, url);
  if (s != NATS_OK) die("connect", s);
  jsCtx *js = NULL;
  s = natsConnection_JetStream(&js, *nc, NULL);
  if (s != NATS_OK) die("jetstream", s);
  jsStreamInfo *si = NULL;
  jsErrCode jerr = 0;
  if (js_GetStreamInfo(&si, js, "FLOOR", NULL, &jerr) == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return js;
  }
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char *subjects[] = {"floor.>"};
  cfg.Name = "FLOOR";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Duplicates = (int64_t)20 * 60 * 1000000000LL;
  s = js_AddStream(&si, js, &cfg, NULL, &jerr);
  if (s != NATS_OK && s != NATS_ERR) die("stream", s);
  jsStreamInfo_Destroy(si);
  return js;
}

static void publish(jsCtx *js, const char *body, const char *id) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MsgId = id;
  jsErrCode jerr = 0;
  jsPubAck *pa = NULL;
  natsStatus s = js_Publish(&pa, js, "floor.b.bob", body, (int)strlen(body), &po, &jerr);
  if (s != NATS_OK) die("publish", s);
  jsPubAck_Destroy(pa);
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: floor_link consume URL DB | publish URL BODY | publish-many URL N\n");
    return 2;
  }
  natsConnection *nc = NULL;
  jsCtx *js = connect_js(argv[2], &nc);
  char id[64];
  if (strcmp(argv[1], "publish") == 0) {
    snprintf(id, sizeof id, "%s", argv[3]);
    publish(js, argv[3], id);
  } else if (strcmp(argv[1], "publish-many") == 0) {
    int n = atoi(argv[3]);
    char body[64];
    for (int i = 0; i < n; i++) {
      snprintf(body, sizeof body, "many %d", i);
      snprintf(id, sizeof id, "many-%ld-%d", (long)getpid(), i); /* a new id each run */
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MsgId = id;
      natsStatus s = js_PublishAsync(js, "floor.b.bob", body, (int)strlen(body), &po);
      if (s != NATS_OK) die("publish", s);
    }
    jsPubOptions until;
    jsPubOptions_Init(&until);
    until.MaxWait = 60000;
    natsStatus s = js_PublishAsyncComplete(js, &until);
    if (s != NATS_OK) die("publish", s);
  } else if (strcmp(argv[1], "consume") == 0) {
    sqlite3 *db = NULL;
    if (sqlite3_open(argv[3], &db) != SQLITE_OK) return 1;
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, "
                     "body TEXT NOT NULL, message_id TEXT)", NULL, NULL, NULL);
    sqlite3_stmt *insert = NULL;
    sqlite3_prepare_v2(db, "INSERT INTO messages (body, message_id) VALUES (?1, ?2)", -1, &insert, NULL);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = "FLOOR";
    so.ManualAck = true;
    so.Config.AckPolicy = js_AckExplicit;
    natsSubscription *sub = NULL;
    jsErrCode jerr = 0;
    natsStatus s = js_PullSubscribe(&sub, js, "floor.>", "floor", NULL, &so, &jerr);
    if (s != NATS_OK) die("subscribe", s);
    for (;;) {
      natsMsgList list = {0};
      s = natsSubscription_Fetch(&list, sub, 500, 500, &jerr);
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) die("fetch", s);
      sqlite3_exec(db, "BEGIN", NULL, NULL, NULL);
      for (int i = 0; i < list.Count; i++) {
        natsMsg *m = list.Msgs[i];
        const char *msg_id = NULL;
        natsMsgHeader_Get(m, "Nats-Msg-Id", &msg_id);
        sqlite3_bind_text(insert, 1, natsMsg_GetData(m), natsMsg_GetDataLength(m), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, msg_id ? msg_id : "", -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) return 1;
        sqlite3_reset(insert);
      }
      if (sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK) return 1;
      for (int i = 0; i < list.Count; i++) natsMsg_Ack(list.Msgs[i], NULL);
      natsMsgList_Destroy(&list);
    }
  } else {
    return 2;
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return 0;
}
