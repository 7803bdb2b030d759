"""Turns the bench's raw times into the table of docs/performance.md."""
import os
import platform
import sqlite3
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOC = os.path.join(ROOT, "docs", "performance.md")
BEGIN, END = "<!-- bench:begin -->", "<!-- bench:end -->"


def registered(registry, perch_id):
    try:
        with sqlite3.connect(f"file:{registry}?mode=ro", uri=True, timeout=1) as db:
            return db.execute("SELECT 1 FROM agents WHERE id = ?", (perch_id,)).fetchone() is not None
    except sqlite3.Error:
        return False


def median_ms(results, name, side):
    path = os.path.join(results, f"{name}.{side}")
    if not os.path.exists(path):
        return None
    times = [float(line) for line in open(path) if line.strip()]
    return statistics.median(times) * 1000 if times else None


def median_cpu_ms(results, name, side):
    """The median over rounds of a side's mean processor time (user + system) per run."""
    path = os.path.join(results, f"{name}.{side}_cpu")
    if not os.path.exists(path):
        return None
    times = [float(line) for line in open(path) if line.strip()]
    return statistics.median(times) * 1000 if times else None


def percentile(results, name, side, fraction):
    path = os.path.join(results, f"{name}.{side}")
    if not os.path.exists(path):
        return None
    times = sorted(float(line) for line in open(path) if line.strip())
    if not times:
        return None
    return times[min(len(times) - 1, int(fraction * len(times)))] * 1000


def machine(load_before, load_after):
    model = "unknown CPU"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    mem_kib = next(int(l.split()[1]) for l in open("/proc/meminfo") if l.startswith("MemTotal"))
    return (f"{model}, {os.cpu_count()} cores, {mem_kib // 1024} MiB, Linux {platform.release()}; "
            f"load average (1, 5, 15 min) {load_before} before the run, {load_after} after")


def main(argv):
    if argv[1] == "--registered":
        return 0 if registered(argv[2], argv[3]) else 1
    (results, quick, direct, senders_each, fresh_n, fresh_written, big, mem_lumo, mem_floor,
     load_before, load_after, runs, rounds, fast_runs, warm_n, top_n) = argv[1:]
    rows = []

    def row(op, size, name, goal, floor_label=None, limit=None, cpu_limit=None):
        lumo, floor = median_ms(results, name, "lumo"), median_ms(results, name, "floor")
        if lumo is None or floor is None:
            rows.append((op, size, "–", "–", "–", goal, "not measured"))
            return
        ratio = lumo / floor
        lumo_cpu, floor_cpu = median_cpu_ms(results, name, "lumo"), median_cpu_ms(results, name, "floor")
        cpu = ("–", "–", "–")
        cpu_ratio = None
        if lumo_cpu is not None and floor_cpu:
            cpu_ratio = lumo_cpu / floor_cpu
            cpu = (f"{lumo_cpu:.1f} ms", f"{floor_cpu:.1f} ms", f"{cpu_ratio:.2f}")
        met = "" if limit is None else ("met" if ratio <= limit else "missed")
        if cpu_limit is not None and met == "met" and (cpu_ratio is None or cpu_ratio > cpu_limit):
            met = "missed"
        rows.append((op, size, f"{lumo:.1f} ms", f"{floor:.1f} ms" + (f" ({floor_label})" if floor_label else ""),
                     f"{ratio:.2f}", *cpu, goal, met))

    def syncs_row(op, name, most):
        path = os.path.join(results, f"{name}.syncs")
        if not os.path.exists(path):
            rows.append((op, "100", "–", "–", "–", f"≤ {most}", "not measured"))
            return
        counts = open(path).read().split()
        if len(counts) != 2 or not all(c.isdigit() for c in counts):
            rows.append((op, "100", "–", "–", "–", f"≤ {most}", "not measured (no strace?)"))
            return
        lumo, floor = (int(c) for c in counts)
        rows.append((op, "100", str(lumo), str(floor), f"{lumo / floor:.2f}" if floor else "–", f"≤ {most}",
                     "met" if lumo <= most else "missed"))

    row("`lumo --version`", "–", "version", "≤ 1.5", limit=1.5)
    row("`hook user-prompt-submit`, no mail (both through sh)", "–", "prompt_no_mail", "≤ 1.5 × `--version`",
        floor_label="lumo --version", limit=1.5)
    row("`send` to an offline perch", "100", "send_offline", "≤ 1.1", limit=1.1)
    row("`send` to an offline perch, recorded by the sender's perch", "100", "send_recorded", "≤ 1.1", limit=1.1)
    syncs_row("fsync and fdatasync calls of a queued `send` (strace, one run)", "send_offline", 2)
    syncs_row("the same, recorded by the sender's perch", "send_recorded", 2)
    row("`status` of the 20 newest sent messages", "100", "status_20", "≤ 1.3", limit=1.3)
    row("`send` until the waiting `hook wait` exits 2", "100", "wake", "≤ 2", floor_label="inotify waiter, C sender",
        limit=2.0)
    if direct == "measured":
        row("`send` to a following receiver, until committed", "100", "send_direct", "≤ 1.2", limit=1.2)
        lumo, floor = median_ms(results, "send_concurrent", "lumo"), median_ms(results, "send_concurrent", "floor")
        if lumo and floor:
            count = 8 * int(senders_each)
            lumo_rate, floor_rate = count / (lumo / 1000), count / (floor / 1000)
            ratio = lumo_rate / floor_rate
            rows.append((f"8 concurrent senders × {senders_each}, messages per second", "100",
                         f"{lumo_rate:.0f}/s", f"{floor_rate:.0f}/s", f"{ratio:.2f}", "≥ 0.9",
                         "met" if ratio >= 0.9 else "missed"))
    else:
        rows.append(("`send` to a following receiver", "–", "–", "–", "–", "≤ 1.2",
                     "skipped: no `lumo inbox` in this build"))
    for size in ("100", "1000", "10000"):
        row("`list --json`, no counts file", size, f"list_{size}", "≤ 1.0, CPU ≤ 1.2", limit=1.0, cpu_limit=1.2)
    row("`list --json`, warm counts file", warm_n, f"list_warm_{warm_n}", "≤ 0.5", limit=0.5)
    row("`list --json`, warm counts file, spools as lumo left them", warm_n, f"list_walk_{warm_n}", "≤ 1.5",
        floor_label="`floor_list_walk`", limit=1.5)
    row("`list --json`, warm counts file, spools last written by another SQLite writer", warm_n,
        f"list_walk_other_{warm_n}", "≤ 1.5", floor_label="`floor_list_walk`", limit=1.5)
    row("`top --once`, one frame", top_n, f"top_once_{top_n}", "≤ 1.2 × list", floor_label="`lumo list --json`, no counts file",
        limit=1.2)
    row(f"first `list --json` over fresh perches ({fresh_written} spool files written)", fresh_n,
        f"first_list_{fresh_n}", "≤ 1.0 × warm, nothing written", floor_label="warm lumo list", limit=1.0)
    row("`doctor --json`", fresh_n, f"doctor_{fresh_n}", "≤ 3 × list", floor_label="`lumo list --json`, no counts file", limit=3.0)
    row("`tools/call send` in `lumo mcp`, queued", "100", "mcp_send_cli", "≤ 0.5 × send",
        floor_label="`lumo send` from a perch", limit=0.5)
    row("`tools/call send` in `lumo mcp`, queued", "100", "mcp_send_floor", "≤ 1.3",
        floor_label="C spool insert and sent record", limit=1.3)
    for name, how in (("mcp_send", "one call at a time"),
                      ("mcp_piped", "all calls written at once, each answered once its message is on the disk")):
        rate_file, cpu_file = os.path.join(results, f"{name}.rate"), os.path.join(results, f"{name}.cpu")
        cli = median_ms(results, "send_recorded", "lumo")
        if not os.path.exists(rate_file) or not cli:
            rows.append((f"`tools/call send` in `lumo mcp`, queued, {how}, calls per second", "100", "–", "–", "–",
                         "≥ 2000/s", "not measured"))
            continue
        rate, cpu = float(open(rate_file).read()), float(open(cpu_file).read()) * 1000
        cli_rate = 1000 / cli
        rows.append((f"`tools/call send` in `lumo mcp`, queued, {how}, calls per second", "100", f"{rate:.0f}/s",
                     f"{cli_rate:.0f}/s (`lumo send` from a perch, a process each)", f"{rate / cli_rate:.2f}",
                     f"{cpu:.2f} ms a call", "–", "–", "≥ 2000/s", "met" if rate >= 2000 else "missed"))
    row("`lumo mcp` start-up to the `initialize` answer", "–", "mcp_start", "≤ 1.2 × --version",
        floor_label="`lumo --version`", limit=1.2)
    row("`lumo mcp --channel`: a `send` until the host has its notice", "100", "mcp_notice", "≤ 1.2 × send",
        floor_label="the same `lumo send`, to its end", limit=1.2)
    row("`lumo web`: the page, script, styles and first pushed view, on fresh connections", "100",
        "web_first_load", "≤ 1 × top --once", floor_label="one `lumo top --once`", limit=1.0)
    row("`lumo web`: a `send` until the page is pushed the view showing it", "100", "web_live",
        "≤ 1 × send + top --once", floor_label="`lumo send`, then one `lumo top --once`", limit=1.0)
    link_count = os.path.join(results, "link.count")
    if os.path.exists(link_count):
        row("one message `PERCH@HOME` from `lumo send` to the other home's spool, median", "–", "link_latency",
            "≤ 1.3", floor_label="same client library, a publishing process, a committed row", limit=1.3)
        p99 = {side: percentile(results, "link_latency", side, 0.99) for side in ("lumo", "floor")}
        if p99["lumo"] and p99["floor"]:
            ratio = p99["lumo"] / p99["floor"]
            rows.append(("the same, 99th percentile", "–", f"{p99['lumo']:.1f} ms", f"{p99['floor']:.1f} ms",
                         f"{ratio:.2f}", "≤ 1.3", "met" if ratio <= 1.3 else "missed"))
        row("`lumo inbox` in the receiving home until the sender's outbox says delivered, median", "–",
            "link_receipt", "≤ 1.3", floor_label="one message through the same client library, as above", limit=1.3)
        count = int(open(link_count).read())
        lumo, floor = median_ms(results, "link_throughput", "lumo"), median_ms(results, "link_throughput", "floor")
        if lumo and floor:
            lumo_rate, floor_rate = count / (lumo / 1000), count / (floor / 1000)
            ratio = lumo_rate / floor_rate
            rows.append((f"{count:,} messages waiting in the outbox when `link run` starts, until all are committed in the "
                         "other home, messages per second (median of the rounds)", "–",
                         f"{lumo_rate:.0f}/s", f"{floor_rate:.0f}/s", f"{ratio:.2f}", "≥ 2",
                         "met" if ratio >= 2 else "missed"))
        design = median_ms(results, "link_throughput", "design")
        if lumo and design:
            design_rate = count / (design / 1000)
            ratio = lumo_rate / design_rate
            rows.append(("the same, against a floor doing the design's own work (outbox emptied after the "
                         "acknowledgements, ids looked up, receipts recorded)", "–", f"{lumo_rate:.0f}/s",
                         f"{design_rate:.0f}/s", f"{ratio:.2f}", "≥ 0.8", "met" if ratio >= 0.8 else "missed"))
        idle_unread = os.path.join(results, "link_idle.unread")
        if os.path.exists(idle_unread):
            unread, idle_s = open(idle_unread).read().split()
            watching = float(open(os.path.join(results, "link_idle.lumo")).read()) * 1000
            none = float(open(os.path.join(results, "link_idle.floor")).read()) * 1000
            after = float(open(os.path.join(results, "link_idle.after")).read()) * 1000
            # Processor time is counted in ticks of 10 ms: a floor of none counts as one.
            ratio = watching / max(none, 10.0)
            rows.append((f"an idle `link run` watching {int(unread):,} unread messages, processor time over "
                         f"{float(idle_s):.0f} s (then one message through in {after:.0f} ms)", "–",
                         f"{watching:.0f} ms", f"{none:.0f} ms (the sending link over the same time, watching none)",
                         f"{ratio:.2f}", "≤ 3", "met" if ratio <= 3 else "missed"))
    else:
        rows.append(("the link between homes", "–", "–", "–", "–", "–",
                     "skipped: no nats-server or no lumo-link in this build"))
    memory = os.path.join(results, "mcp_send.memory")
    if os.path.exists(memory):
        first, last, calls = (int(x) for x in open(memory).read().split())
        ratio = last / first
        rows.append((f"resident memory of `lumo mcp` after {calls} calls", "100", f"{last / 1024:.1f} MiB",
                     f"{first / 1024:.1f} MiB (after the first)", f"{ratio:.2f}", "≤ 2",
                     "met" if ratio <= 2 else "missed"))
    mem_ratio = int(mem_lumo) / int(mem_floor)
    rows.append((f"peak memory of `list --json`", big, f"{int(mem_lumo) / 1024:.1f} MiB",
                 f"{int(mem_floor) / 1024:.1f} MiB", f"{mem_ratio:.2f}", "≤ 2", "met" if mem_ratio <= 2 else "missed"))

    lines = ["| Operation | Perches | lumo (median) | floor (median) | ratio | lumo CPU | floor CPU | CPU ratio | goal | |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    # Rows measured other than by the timing tool have no processor time.
    rows = [r if len(r) == 10 else (*r[:5], "–", "–", "–", *r[5:]) for r in rows]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    table = "\n".join(lines)
    cpus_file = os.path.join(results, "cpus")
    cpus = open(cpus_file).read().strip() if os.path.exists(cpus_file) else "?"
    info = (f"Machine: {machine(load_before, load_after)}. Every row pinned to processors {cpus} (taskset); "
            f"CPU is user plus system time per run (the timing tool's mean, median over rounds).\n\n"
            f"{rounds} rounds of alternation × {runs} runs per command per round ({fast_runs} for `--version` "
            f"and the single sends) with hyperfine, one warm-up run per round; peak memory is one run of "
            f"`/usr/bin/time`. Over 10,000 perches and for the first list, fewer runs (see `bench/run.sh`).")
    print(info + "\n\n" + table)
    if quick == "1":
        return 0
    text = open(DOC).read()
    start, stop = text.index(BEGIN) + len(BEGIN), text.index(END)
    open(DOC, "w").write(text[:start] + "\n" + info + "\n\n" + table + "\n" + text[stop:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
