"""Times the page of `lumo web` from a client's side, against `lumo top --once`.

  web.py LUMO HOME RESULTS RUNS

  web_first_load  the page, its script and styles, and the first view pushed
                  over the event stream, on a fresh connection each, against
                  one `lumo top --once` over the same home (a person's other
                  way to look); alternated, RUNS of each
  web_live        a `lumo send` to a perch until the page is pushed the view
                  that shows it, against the same `lumo send` followed by one
                  `lumo top --once` (sending, then looking)
Times in seconds, one a line, to RESULTS/NAME.lumo and RESULTS/NAME.floor;
processor time (user and system) per run, as the mean over the runs, to
RESULTS/NAME.lumo_cpu and .floor_cpu: for the page, what the server used
meanwhile (and the `lumo send` it was sent), for the floor what its commands used.
"""
import os
import resource
import re
import socket
import subprocess
import sys
import time


def start(lumo, env):
    server = subprocess.Popen([lumo, "web", "--as", "bench-person"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env, text=True)
    line = ""
    while "http://127" not in line:
        line = server.stdout.readline()
        if not line:
            raise SystemExit("lumo web printed no address")
    match = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)", line)
    return server, int(match.group(1)), match.group(2)


def get(port, token, path):
    """One request on its own connection; the whole answer."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: lumo_web_{port}={token}\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    if not data.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"{path}: {data[:80]!r}")
    return data


class Events:
    """The event stream, read a view at a time."""

    def __init__(self, port, token):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                          f"Cookie: lumo_web_{port}={token}\r\n\r\n".encode())
        self.buffer = b""

    def view(self):
        while True:
            start = self.buffer.find(b"event: view\n")
            end = self.buffer.find(b"\n\n", start) if start >= 0 else -1
            if end >= 0:
                event = self.buffer[start:end]
                self.buffer = self.buffer[end + 2:]
                return event
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise SystemExit("the event stream ended")
            self.buffer += chunk

    def close(self):
        self.sock.close()


TICK = os.sysconf("SC_CLK_TCK")


def server_cpu(pid):
    """The server's processor time so far, in seconds."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def main(argv):
    lumo, home, results, runs = argv[1], argv[2], argv[3], int(argv[4])
    env = dict(os.environ, ZET_HOME=home)
    env.pop("LUMO", None)
    server, port, token = start(lumo, env)
    top = [lumo, "top", "--once"]
    try:
        first, first_floor, live, live_floor = [], [], [], []
        cpu = {"first": 0.0, "first_floor": 0.0, "live": 0.0, "live_floor": 0.0}
        Events(port, token).view()  # the server's first look
        for i in range(runs):
            began, used = time.perf_counter(), server_cpu(server.pid)
            for path in ("/", "/app.js", "/app.css"):
                get(port, token, path)
            events = Events(port, token)
            events.view()
            first.append(time.perf_counter() - began)
            cpu["first"] += server_cpu(server.pid) - used
            began, used = time.perf_counter(), children_cpu()
            subprocess.run(top, env=env, stdout=subprocess.DEVNULL, check=True)
            first_floor.append(time.perf_counter() - began)
            cpu["first_floor"] += children_cpu() - used

            body = f"live-{i}-now"
            began, used, sender = time.perf_counter(), server_cpu(server.pid), children_cpu()
            subprocess.run([lumo, "send", "--from", "bench-sender", "agent00007", body], env=env,
                           stdout=subprocess.DEVNULL, check=True)
            while body.encode() not in events.view():
                pass
            live.append(time.perf_counter() - began)
            cpu["live"] += server_cpu(server.pid) - used + children_cpu() - sender
            events.close()
            began, used = time.perf_counter(), children_cpu()
            subprocess.run([lumo, "send", "--from", "bench-sender", "agent00007", body + " again"], env=env,
                           stdout=subprocess.DEVNULL, check=True)
            subprocess.run(top, env=env, stdout=subprocess.DEVNULL, check=True)
            live_floor.append(time.perf_counter() - began)
            cpu["live_floor"] += children_cpu() - used
    finally:
        server.terminate()
        server.wait()
    for name, key, lumo_times, floor_times in (("web_first_load", "first", first, first_floor),
                                               ("web_live", "live", live, live_floor)):
        for side, times, used in (("lumo", lumo_times, cpu[key]), ("floor", floor_times, cpu[key + "_floor"])):
            with open(os.path.join(results, f"{name}.{side}"), "w") as out:
                out.writelines(f"{t}\n" for t in times)
            with open(os.path.join(results, f"{name}.{side}_cpu"), "w") as out:
                out.write(f"{used / runs}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
