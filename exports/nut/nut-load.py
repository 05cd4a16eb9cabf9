#!/usr/bin/env python3
"""Misbehaving clients against jx3-host's UPS network server, and the drift
of the host's poll rounds meanwhile.

The host polls a jx3-sim that answers at the line rate (2400 baud, about
1.3 s a round) through a small pty relay here, which stamps every "RT\\r"
the host sends: the start of a round. A round k is due at
first_start + k * interval (the host keeps that rhythm); its drift is how
late it started. Phases, each over a number of rounds:

  idle        no clients
  churn       10,000 connections opened and dropped
  long-lines  clients sending 1 MB lines
  binary      clients sending random bytes
  half-close  clients that send requests, shut their side down, read
  pollers     200 clients sending LIST VAR ten times a second
  all         all of the above at once

Prints one line per phase (drift of the round starts in ms: median, 99th
percentile, max; rounds published; answers and stale answers of the
pollers; their answer latency) and exits 1 if a round was missed or a
poller got ERR DATA-STALE.

    exports/nut/nut-load.py --build build [--interval 2] [--rounds 10]
"""

import argparse
import multiprocessing as mp
import os
import pty
import random
import re
import select
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty


def raw(fd):
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def relay(sim_port, stamps_fd, path_conn):
    """Host <-> our pty <-> the simulator's pty, stamping round starts.

    Runs in a process of its own, so the load generators never delay a
    stamp (CLOCK_MONOTONIC is the same clock in every process)."""
    master, slave = pty.openpty()
    raw(master)
    raw(slave)
    path_conn.send(os.ttyname(slave))  # the slave stays open: the host may reopen it
    sim = os.open(sim_port, os.O_RDWR | os.O_NOCTTY)
    raw(sim)
    pending = b""
    sel = selectors.DefaultSelector()
    sel.register(master, selectors.EVENT_READ, "host")
    sel.register(sim, selectors.EVENT_READ, "sim")
    while True:
        for key, _ in sel.select(1.0):
            try:
                data = os.read(key.fd, 4096)
            except OSError:
                continue
            if key.data == "host":
                now = time.monotonic()
                pending += data
                while b"\r" in pending:
                    cmd, pending = pending.split(b"\r", 1)
                    if cmd.endswith(b"RT"):
                        os.write(stamps_fd, b"%.6f\n" % now)
                os.write(sim, data)
            else:
                os.write(master, data)


class Stamps:
    def __init__(self, fd):
        self.fd = fd
        self.buf = b""
        self.starts = []

    def read(self):
        while True:
            r, _, _ = select.select([self.fd], [], [], 0)
            if not r:
                break
            self.buf += os.read(self.fd, 65536)
        *lines, self.buf = self.buf.split(b"\n")
        self.starts += [float(x) for x in lines]
        return self.starts


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s


def clients(label, n, stop, results, one, refusal_counts=False):
    """Runs one(i) for clients 0 to n-1 until `stop`, then puts (label, how
    many were done). A client whose socket fails is not done, unless the
    server closing it is what the client is for (refusal_counts)."""
    done = 0
    for i in range(n):
        if stop.is_set():
            break
        try:
            one(i)
            done += 1
        except OSError:
            if refusal_counts:
                done += 1
    results.put((label, done))


def churn(port, n, stop, results):
    def one(i):
        s = connect(port)
        if i % 3 == 0:
            s.send(b"LIST VA")
        s.close()

    clients("connections opened and dropped", n, stop, results, one)


def long_lines(port, n, stop, results):
    line = b"A" * (1 << 20) + b"\n"

    def one(_):
        s = connect(port)
        try:
            s.sendall(line)
        except OSError:
            pass  # closed by the server after its error line
        s.close()

    clients("1 MB lines", n, stop, results, one)


def binary(port, n, stop, results):
    rng = random.Random(3)
    junk = [bytes(rng.getrandbits(8) for _ in range(4096)) for _ in range(16)]

    def one(_):
        s = connect(port)
        s.settimeout(5)
        for j in junk:
            s.sendall(j)
        s.close()

    # Closed by the server: a line over the limit.
    clients("clients of 64 kB random bytes", n, stop, results, one, refusal_counts=True)


def half_close(port, n, stop, results):
    def one(i):
        s = connect(port)
        s.sendall(b"LIST UPS\nGET VAR jx3-1 ups.status\n")
        s.shutdown(socket.SHUT_WR)
        if i % 2 == 0:  # half of them never read their answers
            while s.recv(65536):
                pass
        s.close()

    clients("half-closed clients", n, stop, results, one)


class Pollers:
    """Clients each sending LIST VAR every `period` and reading the answer."""

    def __init__(self, port, count, period, stop):
        self.port, self.count, self.period = port, count, period
        self.answers = 0
        self.stale = 0
        self.errors = 0
        self.latencies = []
        self.stop = stop

    def run(self):
        sel = selectors.DefaultSelector()
        clients = []
        for i in range(self.count):
            s = connect(self.port)
            s.setblocking(False)
            c = {"sock": s, "buf": b"", "sent": None,
                 "due": time.monotonic() + self.period * i / self.count}
            clients.append(c)
            sel.register(s, selectors.EVENT_READ, c)
        while not self.stop.is_set():
            now = time.monotonic()
            for c in clients:
                if c["sent"] is None and now >= c["due"]:
                    try:
                        c["sock"].send(b"LIST VAR jx3-1\n")
                        c["sent"] = now
                    except OSError:
                        self.errors += 1
                        c["due"] = now + self.period
            for key, _ in sel.select(0.01):
                c = key.data
                try:
                    data = c["sock"].recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.errors += 1
                    sel.unregister(c["sock"])
                    c["sock"].close()
                    clients.remove(c)
                    continue
                c["buf"] += data
                while b"\n" in c["buf"]:
                    line, c["buf"] = c["buf"].split(b"\n", 1)
                    done = False
                    if line.startswith(b"END LIST VAR"):
                        done = True
                    elif line.startswith(b"ERR"):
                        done = True
                        if b"DATA-STALE" in line:
                            self.stale += 1
                        else:
                            self.errors += 1
                    if done and c["sent"] is not None:
                        t = time.monotonic()
                        self.answers += 1
                        self.latencies.append(t - c["sent"])
                        c["due"] = c["sent"] + self.period
                        c["sent"] = None
        for c in clients:
            c["sock"].close()


def run_pollers(port, count, period, stop, results):
    p = Pollers(port, count, period, stop)
    p.run()
    results.put((p.answers, p.stale, p.errors, p.latencies))


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--interval", type=float, default=2.0)
    ap.add_argument("--rounds", type=int, default=10, help="rounds per phase")
    ap.add_argument("--pollers", type=int, default=200)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="nut-load-")
    procs = []
    try:
        sim = subprocess.Popen([os.path.join(build, "jx3-sim"), "--line-rate"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(sim)
        sim_port = sim.stdout.readline().strip()
        stamps_r, stamps_w = os.pipe()
        parent_conn, child_conn = mp.Pipe()
        relay_proc = mp.Process(target=relay, args=(sim_port, stamps_w, child_conn), daemon=True)
        relay_proc.start()
        relay_path = parent_conn.recv()
        stamps = Stamps(stamps_r)
        err = open(os.path.join(work, "host.err"), "w+")
        out = open(os.path.join(work, "host.jsonl"), "w+")
        host = subprocess.Popen(
            [os.path.join(build, "jx3-host"), "--port", relay_path, "--interval",
             str(args.interval), "--db", os.path.join(work, "h.db"), "--nut-listen",
             "127.0.0.1:0", "--nut-max-clients", str(args.pollers + 56)],
            stdout=out, stderr=err)
        procs.append(host)
        port = None
        for _ in range(200):
            err.seek(0)
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", err.read())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.05)
        if port is None:
            sys.exit("nut-load: the host did not listen")
        # The first rounds are the schedule's origin.
        while len(stamps.read()) < 2:
            time.sleep(0.1)
        origin = stamps.starts[0]

        def records():
            out.seek(0)
            return sum(1 for _ in out)

        phase_len = args.rounds * args.interval
        jobs = {
            "churn": lambda stop, q: churn(port, 10000, stop, q),
            "long-lines": lambda stop, q: long_lines(port, 200, stop, q),
            "binary": lambda stop, q: binary(port, 200, stop, q),
            "half-close": lambda stop, q: half_close(port, 2000, stop, q),
        }
        failed = False
        print("phase        drift ms: median   p99    max   rounds  published"
              "  answers  stale  errors  latency ms: p50   p99    max")
        for phase in ["idle", "churn", "long-lines", "binary", "half-close", "pollers", "all"]:
            t0 = time.monotonic()
            r0 = records()
            stop = mp.Event()
            workers = []
            names = []
            if phase in jobs:
                names = [phase]
            elif phase == "all":
                names = list(jobs)
            results = mp.Queue()
            done_q = mp.Queue()
            for n in names:
                w = mp.Process(target=jobs[n], args=(stop, done_q), daemon=True)
                w.start()
                workers.append(w)
            pollers = None
            if phase in ("pollers", "all"):
                pw = mp.Process(target=run_pollers, args=(port, args.pollers, 0.1, stop, results),
                                daemon=True)
                pw.start()
                workers.append(pw)
            time.sleep(phase_len)
            t1 = time.monotonic()
            stop.set()
            if phase in ("pollers", "all"):
                answers, stale, errors, latencies = results.get(timeout=60)
                pollers = Pollers(port, 0, 0, stop)
                pollers.answers, pollers.stale, pollers.errors = answers, stale, errors
                pollers.latencies = latencies
            for w in workers:
                w.join(timeout=30)
                if w.is_alive():
                    w.terminate()
            starts = [s for s in stamps.read() if t0 <= s < t1]
            drifts = [(s - origin) - round((s - origin) / args.interval) * args.interval
                      for s in starts]
            drifts_ms = [d * 1000 for d in drifts]
            # A round starting more than half an interval late would be
            # counted against the next slot: look for gaps instead.
            gaps = [b - a for a, b in zip(starts, starts[1:])]
            missed = sum(1 for g in gaps if g > 1.5 * args.interval)
            published = records() - r0
            lat = [x * 1000 for x in pollers.latencies] if pollers else []
            print(f"{phase:<12} {statistics.median(drifts_ms):13.1f} {pct(drifts_ms, 99):6.1f} "
                  f"{max(drifts_ms):6.1f} {len(starts):7d} {published:10d} "
                  f"{pollers.answers if pollers else 0:8d} {pollers.stale if pollers else 0:6d} "
                  f"{pollers.errors if pollers else 0:7d} "
                  f"{pct(lat, 50):16.1f} {pct(lat, 99):6.1f} {max(lat) if lat else float('nan'):6.1f}",
                  flush=True)
            load = []
            while not done_q.empty():
                what, count = done_q.get()
                load.append(f"{count} {what}")
            if load:
                print(f"{'':12} load: " + ", ".join(load), flush=True)
            if missed or (pollers and pollers.stale):
                failed = True
        relay_proc.terminate()
        sys.exit(1 if failed else 0)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
