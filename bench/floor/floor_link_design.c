/* The floor of the link's backlog that does the work its design asks of any
 * implementation, with the NATS client library and SQLite alone: mail leaves
 * a committed outbox only after the server acknowledged it, is stored once
 * by its id before it is acknowledged, and its sender records the receipt.
 * What lumo does besides (the checks of each message, the watch list for
 * later receipts, the receipt's published state) is left out.
 *   publish-outbox URL DB  reads the outbox in order (1,024 rows at a time),
 *                          publishes each, waits for the acknowledgements,
 *                          deletes the published rows in one transaction;
 *                          exits when the outbox is empty
 *   receipts URL DB        a pull consumer on design.a.>: each receipt's lines
 *                          are upserted into DB's receipts as stored, then the
 *                          receipt acknowledged; runs until killed
 *   consume URL DB         a pull consumer on design.b.>: each batch (500) is
 *                          inserted into DB unless its message id is there,
 *                          committed, one receipt naming the batch published
 *                          (waiting for the server), then each acknowledged
 */
#include <nats/nats.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void die(const char *what, natsStatus s) {
  fprintf(stderr, "floor_design: %s: %s\n", what, natsStatus_GetText(s));
  exit(1);
}
static void sql(sqlite3 *db, const char *q) {
  char *err = NULL;
  if (sqlite3_exec(db, q, NULL, NULL, &err) != SQLITE_OK) { fprintf(stderr, "floor_design: %s: %s\n", q, err); exit(1); }
}
static sqlite3_stmt *prep(sqlite3 *db, const char *q) {
  sqlite3_stmt *st = NULL;
  if (sqlite3_prepare_v2(db, q, -1, &st, NULL) != SQLITE_OK) { fprintf(stderr, "floor_design: %s: %s\n", q, sqlite3_errmsg(db)); exit(1); }
  return st;
}

static jsCtx *connect_js(const char *url, natsConnection **nc) {
  natsStatus s = natsConnection_ConnectTo(nc, url);
  if (s != NATS_OK) die("connect", s);
  jsCtx *js = NULL;
  if ((s = natsConnection_JetStream(&js, *nc, NULL)) != NATS_OK) die("jetstream", s);
  const char *names[] = {"DESIGN-A", "DESIGN-B"}, *subjects[] = {"design.a.>", "design.b.>"};
  for (int i = 0; i < 2; i++) {
    jsStreamInfo *si = NULL;
    jsErrCode jerr = 0;
    if (js_GetStreamInfo(&si, js, names[i], NULL, &jerr) == NATS_OK) { jsStreamInfo_Destroy(si); continue; }
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = names[i];
    cfg.Subjects = &subjects[i];
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    cfg.Duplicates = (int64_t)20 * 60 * 1000000000LL;
    s = js_AddStream(&si, js, &cfg, NULL, &jerr);
    if (s != NATS_OK && s != NATS_ERR) die("stream", s);
    jsStreamInfo_Destroy(si);
  }
  return js;
}

static sqlite3 *open_db(const char *path) {
  sqlite3 *db = NULL;
  if (sqlite3_open(path, &db) != SQLITE_OK) exit(1);
  sqlite3_busy_timeout(db, 5000);
  sql(db, "PRAGMA journal_mode=WAL");
  sql(db, "PRAGMA synchronous=FULL");
  return db;
}

static natsSubscription *pull(jsCtx *js, const char *stream, const char *subject, const char *durable) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream;
  so.ManualAck = true;
  so.Config.AckPolicy = js_AckExplicit;
  natsSubscription *sub = NULL;
  jsErrCode jerr = 0;
  natsStatus s = js_PullSubscribe(&sub, js, subject, durable, NULL, &so, &jerr);
  if (s != NATS_OK) die("subscribe", s);
  return sub;
}

int main(int argc, char **argv) {
  if (argc != 4) { fprintf(stderr, "usage: floor_design publish-outbox|receipts|consume URL DB\n"); return 2; }
  natsConnection *nc = NULL;
  jsCtx *js = connect_js(argv[2], &nc);
  sqlite3 *db = open_db(argv[3]);
  if (strcmp(argv[1], "publish-outbox") == 0) {
    sqlite3_stmt *sel = prep(db, "SELECT id, message_id, from_perch, body, envelope FROM outbox WHERE id > ?1 ORDER BY id LIMIT 1024");
    sqlite3_stmt *del = prep(db, "DELETE FROM outbox WHERE id BETWEEN ?1 AND ?2");
    for (;;) {
      sqlite3_int64 first = -1, last = 0;
      sqlite3_bind_int64(sel, 1, 0);
      while (sqlite3_step(sel) == SQLITE_ROW) {
        last = sqlite3_column_int64(sel, 0);
        if (first < 0) first = last;
        char id[128];
        snprintf(id, sizeof id, "%s:b:bob", (const char *)sqlite3_column_text(sel, 1));
        natsMsg *m = NULL;
        natsMsg_Create(&m, "design.b.bob.a", NULL, (const char *)sqlite3_column_text(sel, 3), sqlite3_column_bytes(sel, 3));
        natsMsgHeader_Set(m, "Lumo-From", (const char *)sqlite3_column_text(sel, 2));
        natsMsgHeader_Set(m, "Lumo-Envelope", (const char *)sqlite3_column_text(sel, 4));
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MsgId = id;
        natsStatus s = js_PublishMsgAsync(js, &m, &po);
        if (s != NATS_OK) die("publish", s);
        natsMsg_Destroy(m);
      }
      sqlite3_reset(sel);
      if (first < 0) break;
      jsPubOptions until;
      jsPubOptions_Init(&until);
      until.MaxWait = 60000;
      natsStatus s = js_PublishAsyncComplete(js, &until);
      if (s != NATS_OK) die("publish", s);
      sql(db, "BEGIN IMMEDIATE");
      sqlite3_bind_int64(del, 1, first);
      sqlite3_bind_int64(del, 2, last);
      if (sqlite3_step(del) != SQLITE_DONE) return 1;
      sqlite3_reset(del);
      sql(db, "COMMIT");
    }
  } else if (strcmp(argv[1], "receipts") == 0) {
    sql(db, "CREATE TABLE IF NOT EXISTS receipts (message_id TEXT NOT NULL, recipient TEXT NOT NULL, state INTEGER NOT NULL,"
            " reason TEXT NOT NULL DEFAULT '', at_ms INTEGER NOT NULL, PRIMARY KEY (message_id, recipient))");
    sqlite3_stmt *put = prep(db, "INSERT INTO receipts (message_id, recipient, state, at_ms) VALUES (?1, 'bob@b', 2, 0)"
                                 " ON CONFLICT (message_id, recipient) DO UPDATE SET state = excluded.state WHERE excluded.state > receipts.state");
    natsSubscription *sub = pull(js, "DESIGN-A", "design.a.>", "design-a");
    for (;;) {
      natsMsgList list = {0};
      jsErrCode jerr = 0;
      natsStatus s = natsSubscription_Fetch(&list, sub, 100, 500, &jerr);
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) die("fetch", s);
      sql(db, "BEGIN IMMEDIATE");
      for (int i = 0; i < list.Count; i++) {
        const char *p = natsMsg_GetData(list.Msgs[i]), *end = p + natsMsg_GetDataLength(list.Msgs[i]);
        while (p < end) {
          const char *nl = memchr(p, '\n', end - p);
          if (!nl) nl = end;
          sqlite3_bind_text(put, 1, p, (int)(nl - p), SQLITE_STATIC);
          if (sqlite3_step(put) != SQLITE_DONE) return 1;
          sqlite3_reset(put);
          p = nl + 1;
        }
      }
      sql(db, "COMMIT");
      for (int i = 0; i < list.Count; i++) natsMsg_Ack(list.Msgs[i], NULL);
      natsMsgList_Destroy(&list);
    }
  } else if (strcmp(argv[1], "consume") == 0) {
    sql(db, "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, body TEXT NOT NULL, message_id TEXT NOT NULL)");
    sql(db, "CREATE INDEX IF NOT EXISTS messages_by_message_id ON messages (message_id)");
    sqlite3_stmt *seen = prep(db, "SELECT 1 FROM messages WHERE message_id = ?1 LIMIT 1");
    sqlite3_stmt *insert = prep(db, "INSERT INTO messages (body, message_id) VALUES (?1, ?2)");
    natsSubscription *sub = pull(js, "DESIGN-B", "design.b.>", "design-b");
    char *receipt = malloc(500 * 64);
    for (;;) {
      natsMsgList list = {0};
      jsErrCode jerr = 0;
      natsStatus s = natsSubscription_Fetch(&list, sub, 500, 500, &jerr);
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) die("fetch", s);
      size_t used = 0;
      sql(db, "BEGIN IMMEDIATE");
      for (int i = 0; i < list.Count; i++) {
        natsMsg *m = list.Msgs[i];
        const char *env = NULL;
        natsMsgHeader_Get(m, "Lumo-Envelope", &env);
        const char *id = env && strncmp(env, "__MESSAGE__:", 12) == 0 ? env + 12 : "";
        sqlite3_bind_text(seen, 1, id, -1, SQLITE_STATIC);
        int dup = sqlite3_step(seen) == SQLITE_ROW;
        sqlite3_reset(seen);
        if (!dup) {
          sqlite3_bind_text(insert, 1, natsMsg_GetData(m), natsMsg_GetDataLength(m), SQLITE_STATIC);
          sqlite3_bind_text(insert, 2, id, -1, SQLITE_STATIC);
          if (sqlite3_step(insert) != SQLITE_DONE) return 1;
          sqlite3_reset(insert);
        }
        used += (size_t)snprintf(receipt + used, 64, "%s\n", id);
      }
      sql(db, "COMMIT");
      jsPubOptions po;
      jsPubOptions_Init(&po);
      jsPubAck *pa = NULL;
      jsErrCode perr = 0;
      s = js_Publish(&pa, js, "design.a.receipt.b", receipt, (int)used, &po, &perr);
      if (s != NATS_OK) die("receipt", s);
      jsPubAck_Destroy(pa);
      for (int i = 0; i < list.Count; i++) natsMsg_Ack(list.Msgs[i], NULL);
      natsMsgList_Destroy(&list);
    }
  }
  return 0;
}
