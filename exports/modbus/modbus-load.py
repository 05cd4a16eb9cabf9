#!/usr/bin/env python3
"""What 200 Modbus clients cost the UPS clients of jx3-host.

Starts UPSES simulators at the line rate (build/jx3-sim --line-rate, 2400
baud: the answers trickle in as a real unit's do) and one jx3-host polling
them with the UPS network server and the Modbus server on. Once every UPS
has published, it times "GET VAR <ups> input.voltage" requests on one
connection, one every GAP seconds for SECONDS (each from the request's
write to the end of its answer line): first with no Modbus client (the floor), then while
CLIENTS Modbus clients, in a process of their own, each read every input
register of a unit every PERIOD seconds. Prints median, 99th percentile and
max of both, the ratio of the p99s, and the Modbus clients' answers,
exceptions and their own latency; exits 1 when the ratio is over
--max-ratio, a Modbus client got an exception or a connection was refused.

    exports/modbus/modbus-load.py [--build build] [--upses 4] [--clients 200]
                                  [--period 0.1] [--seconds 20] [--gap 0.005]
                                  [--max-ratio 2]

Not a test: the figures go into docs/modbus.md.
"""

import argparse
import json
import multiprocessing as mp
import os
import selectors
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def figures(seconds):
    ms = [s * 1000.0 for s in seconds]
    return statistics.median(ms), pct(ms, 99), max(ms)


def line(name, seconds):
    med, p99, top = figures(seconds)
    return f"{name}: n {len(seconds)}  median {med:.3f} ms  p99 {p99:.3f} ms  max {top:.3f} ms"


INPUTS = 25  # input registers of a unit (docs/modbus-registers.csv)


def pollers(port, clients, upses, period, stop, out):
    """CLIENTS connections, each reading a unit's input registers every PERIOD."""
    sel = selectors.DefaultSelector()
    conns = []
    for i in range(clients):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        c = {"sock": s, "unit": i % upses + 1, "tid": 0, "sent": None, "buf": b"",
             "next": time.monotonic() + period * i / clients}
        conns.append(c)
        sel.register(s, selectors.EVENT_READ, c)
    answers = exceptions = closed = 0
    waits = []
    while not stop.is_set():
        now = time.monotonic()
        for c in conns:
            if c["sock"] is None or c["sent"] is not None or now < c["next"]:
                continue
            c["tid"] = (c["tid"] + 1) & 0xFFFF
            c["sock"].send(struct.pack(">HHHBBHH", c["tid"], 0, 6, c["unit"], 4, 0, INPUTS))
            c["sent"] = now
            c["next"] += period
        for key, _ in sel.select(0.005):
            c = key.data
            try:
                data = c["sock"].recv(4096)
            except BlockingIOError:
                continue
            if not data:
                closed += 1
                sel.unregister(c["sock"])
                c["sock"].close()
                c["sock"] = None
                continue
            c["buf"] += data
            while len(c["buf"]) >= 7:
                length = struct.unpack(">H", c["buf"][4:6])[0]
                if len(c["buf"]) < 6 + length:
                    break
                frame, c["buf"] = c["buf"][:6 + length], c["buf"][6 + length:]
                if frame[7] & 0x80:
                    exceptions += 1
                else:
                    answers += 1
                waits.append(time.monotonic() - c["sent"])
                c["sent"] = None
    out.send({"answers": answers, "exceptions": exceptions, "closed": closed, "waits": waits})


def get_vars(port, upses, seconds, gap):
    """GET VARs one after another, one every GAP seconds for SECONDS: over
    several poll rounds, while the answers trickle in."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = s.makefile("rb")
    waits = []
    start = time.perf_counter()
    for i in range(int(seconds / gap)):
        due = start + i * gap
        while time.perf_counter() < due:
            time.sleep(max(0.0, due - time.perf_counter()))
        t0 = time.perf_counter()
        s.sendall(f"GET VAR jx3-{i % upses + 1} input.voltage\n".encode())
        answer = f.readline()
        waits.append(time.perf_counter() - t0)
        if not answer.startswith(b"VAR "):
            sys.exit(f"GET VAR answered {answer!r}")
    s.close()
    return waits


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--upses", type=int, default=4)
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--period", type=float, default=0.1)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--gap", type=float, default=0.005)
    ap.add_argument("--interval", type=float, default=2.0)
    ap.add_argument("--max-ratio", type=float, default=2.0)
    a = ap.parse_args()

    work = tempfile.mkdtemp()
    procs = []
    try:
        ports = []
        for i in range(a.upses):
            out = open(os.path.join(work, f"sim{i}.out"), "w+")
            procs.append(subprocess.Popen([os.path.join(a.build, "jx3-sim"), "--line-rate",
                                           "--seed", str(i + 1)], stdout=out,
                                          stderr=subprocess.DEVNULL))
            for _ in range(100):
                out.seek(0)
                first = out.readline().strip()
                if first:
                    ports.append(first)
                    break
                time.sleep(0.05)
            else:
                sys.exit("a simulator printed no port")
        nut_port, modbus_port = free_port(), free_port()
        args = [os.path.join(a.build, "jx3-host"), "--plugin", os.path.join(a.build, "jx3_50m.so"),
                "--db", os.path.join(work, "host.db"), "--interval", str(a.interval),
                "--nut-listen", f"127.0.0.1:{nut_port}",
                "--modbus-listen", f"127.0.0.1:{modbus_port}",
                "--modbus-max-clients", str(a.clients + 8),
                "--modbus-max-per-address", str(a.clients + 8), "--no-plugin-output"]
        for port in ports:
            args += ["--port", port]
        host = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(host)
        seen = set()

        def read_host():
            for record in host.stdout:
                try:
                    seen.add(json.loads(record).get("data_id"))
                except ValueError:
                    pass

        threading.Thread(target=read_host, daemon=True).start()
        deadline = time.monotonic() + 60 + 4 * a.interval
        while len(seen) < a.upses:
            if time.monotonic() > deadline:
                sys.exit("not every UPS published within a minute")
            time.sleep(0.2)

        floor = get_vars(nut_port, a.upses, a.seconds, a.gap)
        stop = mp.Event()
        here, there = mp.Pipe()
        load = mp.Process(target=pollers,
                          args=(modbus_port, a.clients, a.upses, a.period, stop, there))
        load.start()
        time.sleep(2 * a.period + 1.0)  # every client connected and polling
        loaded = get_vars(nut_port, a.upses, a.seconds, a.gap)
        stop.set()
        result = here.recv()
        load.join()

        print(f"{a.upses} UPSes at the line rate, interval {a.interval} s; "
              f"{a.clients} Modbus clients, each every {a.period} s")
        print(line("GET VAR, no Modbus client (floor)", floor))
        print(line(f"GET VAR, {a.clients} Modbus clients", loaded))
        ratio = figures(loaded)[1] / figures(floor)[1]
        print(f"p99 ratio {ratio:.2f} (at most {a.max_ratio})")
        print(f"Modbus: {result['answers']} answers, {result['exceptions']} exceptions, "
              f"{result['closed']} connections closed")
        if result["waits"]:
            print(line("Modbus read of 25 input registers", result["waits"]))
        ok = ratio <= a.max_ratio and result["exceptions"] == 0 and result["closed"] == 0
        return 0 if ok else 1
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    sys.exit(main())
