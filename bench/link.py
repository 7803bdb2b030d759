"""The link between homes against its floor (the same NATS client library,
publishing and consuming with a committed SQLite row per message and nothing
else), through a nats-server started here on 127.0.0.1.

  link.py LUMO BIN WORK RESULTS RUNS COUNT [IDLE [ROUNDS]]

Latency: from the start of a sending process (`lumo send bob@b`, or the
floor's publish) until the message is a row in the receiving database; RUNS
messages one at a time. Throughput: COUNT messages waiting to be published
(lumo: in home a's outbox; floor: published by one process), until all are
rows at the receiver, ROUNDS times (default 5), lumo and the floors taking
turns. Receipt: from the start of `lumo inbox bob` in the
receiving home, which shows the message, until the sender's outbox says it was
delivered; its floor is the floor's one-way message (a process that publishes,
a consumer that commits), the least a receipt going back costs. Writes
RESULTS/link_latency.{lumo,floor} (seconds per message),
RESULTS/link_receipt.{lumo,floor} (seconds per receipt) and
RESULTS/link_throughput.{lumo,floor,design} (seconds for COUNT, one line a
round) and
RESULTS/link_idle.{lumo,floor} (processor seconds over IDLE seconds, default
30, of the receiving link watching at least 3 × COUNT unread messages, and of the
sending link over the same seconds, watching none). The design's
floor (floor/floor_link_design.c) moves the same backlog doing what the link's
design asks of any implementation: an outbox read and emptied after the
server's acknowledgements, each id looked up before its insert, a receipt per
batch published and recorded by the sender.
"""
import os
import re
import sqlite3
import subprocess
import sys
import time


def start_server(work):
    store = os.path.join(work, "nats-store")
    log = os.path.join(work, "nats.log")
    server = subprocess.Popen(["nats-server", "-js", "-a", "127.0.0.1", "-p", "-1", "-sd", store, "-l", log],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(log):
            found = re.search(r"client connections on 127\.0\.0\.1:(\d+)", open(log).read())
            if found:
                return server, f"nats://127.0.0.1:{found.group(1)}"
        time.sleep(0.05)
    server.kill()
    raise SystemExit("nats-server did not start")


def rows(db_path, where="1"):
    try:
        with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5) as db:
            return db.execute(f"SELECT count(*) FROM messages WHERE {where}").fetchone()[0]
    except sqlite3.Error:
        return 0


def read_only(db_path):
    return sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5)


def wait_rows(db_path, want, where="1", limit=120.0):
    """Until the messages table holds WANT rows matching WHERE.

    The bench shares two cores with the processes it times, so each look must
    cost next to nothing: one connection for the whole wait, and a look that
    is one index step (the largest row id: rows are only added while the
    bench runs). Only when enough rows may be there are the new rows counted.
    Opening the database and counting the whole table at every look, as this
    did before, took about 0.4 s of processor time during a 10,000-message
    run, more than either link."""
    until = time.perf_counter() + limit
    db = None
    base = None  # (rows matching WHERE, largest row id) at the first look
    while time.perf_counter() < until:
        try:
            if db is None:
                db = read_only(db_path)
            top = db.execute("SELECT coalesce(max(rowid), 0) FROM messages").fetchone()[0]
            if base is None:
                base = (db.execute(f"SELECT count(*) FROM messages WHERE {where}").fetchone()[0], top)
            if base[0] + (top - base[1]) >= want:
                added = db.execute(f"SELECT count(*) FROM messages WHERE rowid > ? AND ({where})",
                                   (base[1],)).fetchone()[0]
                if base[0] + added >= want:
                    return True
        except sqlite3.Error:
            if db is not None:
                db.close()
            db, base = None, None  # not there yet: look again
        time.sleep(0.0005)
    return False


def wait_delivered(outbox, message_id, limit=30.0):
    """Until the sender's outbox says the message was delivered (or acknowledged)."""
    until = time.perf_counter() + limit
    db = None
    while time.perf_counter() < until:
        try:
            if db is None:
                db = read_only(outbox)
            row = db.execute("SELECT state FROM receipts WHERE message_id = ?", (message_id,)).fetchone()
            if row and row[0] in (4, 5):
                return True
        except sqlite3.Error:
            if db is not None:
                db.close()
            db = None
        time.sleep(0.0005)
    return False


def cpu_seconds(pid):
    """User plus system time of the process PID so far, in seconds."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_outbox_empty(outbox, limit=600.0):
    """Until every row of the outbox at OUTBOX is gone (its receiving home said it stored it)."""
    until = time.perf_counter() + limit
    while time.perf_counter() < until:
        try:
            with read_only(outbox) as db:
                if db.execute("SELECT count(*) FROM outbox").fetchone()[0] == 0:
                    return True
        except sqlite3.Error:
            pass
        time.sleep(0.1)
    return False


def fill_outbox(path, count, word, first=0):
    """COUNT rows for bob@b from alice in the outbox at PATH, their ids from FIRST on."""
    with sqlite3.connect(path, timeout=5) as db:
        db.executemany(
            "INSERT INTO outbox (message_id, to_home, to_perch, from_perch, body, envelope, created_ms) "
            "VALUES (?, 'b', 'bob', 'alice', ?, ?, 0)",
            [(f"{i:032x}", f"{word} {i}", f"__MESSAGE__:{i:032x}") for i in range(first, first + count)])


def main(lumo, bindir, work, results, runs, count, idle="30", rounds="5"):
    runs, count, idle, rounds = int(runs), int(count), float(idle), int(rounds)
    floor = os.path.join(bindir, "floor_link")
    server, url = start_server(work)
    procs = [server]
    try:
        homes = {h: os.path.join(work, f"link-{h}") for h in "ab"}
        env = {h: dict(os.environ, ZET_HOME=homes[h]) for h in "ab"}
        for h, perch in (("a", "alice"), ("b", "bob")):
            subprocess.run([lumo, "link", "--server", url, "--name", h], env=env[h], check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run([lumo, "join", perch, "--pid", str(os.getpid())], env=env[h], check=True,
                           stdout=subprocess.DEVNULL)
        links = {h: subprocess.Popen([lumo, "link", "run"], env=env[h], stderr=subprocess.DEVNULL) for h in "ab"}
        procs += links.values()
        spool = os.path.join(homes["b"], "lumery", "bob", "spool.db")
        floor_db = os.path.join(work, "floor-link.db")
        consumer = subprocess.Popen([floor, "consume", url, floor_db])
        procs.append(consumer)
        # The design's floor: an outbox like lumo's, a spool, and the sender's receipts.
        design = os.path.join(bindir, "floor_link_design")
        design_outbox = os.path.join(work, "design-outbox.db")
        design_spool = os.path.join(work, "design-spool.db")
        with sqlite3.connect(design_outbox) as db:
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("CREATE TABLE IF NOT EXISTS outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, message_id TEXT NOT NULL,"
                       " to_home TEXT NOT NULL, to_perch TEXT NOT NULL, from_perch TEXT NOT NULL, body TEXT NOT NULL,"
                       " envelope TEXT NOT NULL, created_ms INTEGER NOT NULL)")
        procs.append(subprocess.Popen([design, "consume", url, design_spool]))
        procs.append(subprocess.Popen([design, "receipts", url, design_outbox]))

        # Warm both paths: the stream, the consumers and the files exist.
        subprocess.run([lumo, "send", "--from", "alice", "bob@b", "warm"], env=env["a"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([floor, "publish", url, "warm"], check=True)
        fill_outbox(design_outbox, 1, "warm", first=1 << 100)
        subprocess.run([design, "publish-outbox", url, design_outbox], check=True)
        if not (wait_rows(spool, 1) and wait_rows(floor_db, 1) and wait_rows(design_spool, 1)):
            raise SystemExit("the warm-up message did not arrive")

        lat = {"lumo": [], "floor": []}
        receipt = []
        a_outbox = os.path.join(homes["a"], "link", "outbox.db")
        for i in range(runs):
            for side in ("lumo", "floor"):
                body = f"latency {side} {i}"
                begun = time.perf_counter()
                if side == "lumo":
                    subprocess.run([lumo, "send", "--from", "alice", "bob@b", body], env=env["a"], check=True,
                                   stdout=subprocess.DEVNULL)
                    arrived = wait_rows(spool, 1, f"body = '{body}'")
                else:
                    subprocess.run([floor, "publish", url, body], check=True)
                    arrived = wait_rows(floor_db, 1, f"body = '{body}'")
                if not arrived:
                    raise SystemExit(f"{side}: message {i} did not arrive")
                lat[side].append(time.perf_counter() - begun)
                if side == "lumo":
                    with sqlite3.connect(f"file:{spool}?mode=ro", uri=True, timeout=5) as db:
                        message_id = db.execute("SELECT message_id FROM messages WHERE body = ?", (body,)).fetchone()[0]
                    begun = time.perf_counter()
                    subprocess.run([lumo, "inbox", "bob"], env=env["b"], check=True, stdout=subprocess.DEVNULL)
                    if not wait_delivered(a_outbox, message_id):
                        raise SystemExit(f"lumo: no receipt for message {i}")
                    receipt.append(time.perf_counter() - begun)
        for side, times in lat.items():
            with open(os.path.join(results, f"link_latency.{side}"), "w") as out:
                out.writelines(f"{t}\n" for t in times)
        for side, times in (("lumo", receipt), ("floor", lat["floor"])):
            with open(os.path.join(results, f"link_receipt.{side}"), "w") as out:
                out.writelines(f"{t}\n" for t in times)

        # Throughput: a's link stopped while COUNT messages wait in its outbox,
        # then the floors; ROUNDS rounds, the three taking turns.
        outbox = os.path.join(homes["a"], "link", "outbox.db")
        took = {"lumo": [], "floor": [], "design": []}
        for turn in range(rounds):
            links["a"].terminate()
            links["a"].wait()
            fill_outbox(outbox, count, "many", first=(turn + 1) << 64)
            before = rows(spool)
            begun = time.perf_counter()
            links["a"] = subprocess.Popen([lumo, "link", "run"], env=env["a"], stderr=subprocess.DEVNULL)
            procs.append(links["a"])
            if not wait_rows(spool, before + count, limit=600):
                raise SystemExit(f"lumo: {rows(spool) - before} of {count} arrived")
            took["lumo"].append(time.perf_counter() - begun)
            before = rows(floor_db)
            begun = time.perf_counter()
            subprocess.run([floor, "publish-many", url, str(count)], check=True)
            if not wait_rows(floor_db, before + count, limit=600):
                raise SystemExit("floor: not all arrived")
            took["floor"].append(time.perf_counter() - begun)
            fill_outbox(design_outbox, count, "many", first=(turn + 1) << 64)
            before = rows(design_spool)
            begun = time.perf_counter()
            subprocess.run([design, "publish-outbox", url, design_outbox], check=True)
            if not wait_rows(design_spool, before + count, limit=600):
                raise SystemExit("the design's floor: not all arrived")
            took["design"].append(time.perf_counter() - begun)
        for side, times in took.items():
            with open(os.path.join(results, f"link_throughput.{side}"), "w") as out:
                out.writelines(f"{t}\n" for t in times)

        # Idle: bob holds 3 × COUNT unread messages from a, which b's link
        # watches; nothing changes for IDLE seconds. b's processor time
        # against a's over the same seconds (the same program, idle, watching
        # nothing), then one message through, as a sign that the idle link
        # still moves mail at once.
        unread = max(3 * count, rows(spool, "delivered = 0"))
        fill_outbox(outbox, unread - rows(spool, "delivered = 0"), "idle", first=1 << 110)
        if not wait_rows(spool, unread, "delivered = 0", limit=600):
            raise SystemExit("lumo: the idle link's unread mail did not arrive")
        if not wait_outbox_empty(outbox):
            raise SystemExit("lumo: the sender did not hear that the unread mail was stored")
        time.sleep(2)
        before = {h: cpu_seconds(links[h].pid) for h in "ab"}
        time.sleep(idle)
        used = {h: cpu_seconds(links[h].pid) - before[h] for h in "ab"}
        with open(os.path.join(results, "link_idle.lumo"), "w") as out:
            out.write(f"{used['b']}\n")
        with open(os.path.join(results, "link_idle.floor"), "w") as out:
            out.write(f"{used['a']}\n")
        with open(os.path.join(results, "link_idle.unread"), "w") as out:
            out.write(f"{rows(spool, 'delivered = 0')} {idle}\n")
        begun = time.perf_counter()
        subprocess.run([lumo, "send", "--from", "alice", "bob@b", "after idle"], env=env["a"], check=True,
                       stdout=subprocess.DEVNULL)
        if not wait_rows(spool, 1, "body = 'after idle'"):
            raise SystemExit("lumo: the message after the idle time did not arrive")
        with open(os.path.join(results, "link_idle.after"), "w") as out:
            out.write(f"{time.perf_counter() - begun}\n")
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()


if __name__ == "__main__":
    main(*sys.argv[1:])
