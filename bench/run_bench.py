#!/usr/bin/env python3
"""Benchmarks of grenlow_daemon, side by side with the floor, in one run.

Usage: run_bench.py [--smoke] [--out DIR] [--png FILE]

Runs inside a private sandbox (network and mount namespaces, private /dev: the e2e harness's),
so port 12345, the daemon's scan of /dev and UDP port 5001 never touch the machine. Measures:
  - the floor: a bare xmlrpc-c Abyss "ping" server, Python's SimpleXMLRPCServer "ping",
    commGetCurrAndMeas alone against the serial simulator, one "PU" UDP exchange alone;
  - the daemon: "ping", "getMeasurements", "industry_getPosition", "setCommand" with wrk over
    1 and 8 keep-alive connections and with a new connection per call;
  - "ping" while 4 connections keep "getInfo" and "industry_getPosition" (silent hand) busy;
  - resident memory and threads at start and over 100,000 mixed calls; CPU per 1,000 calls.
Prints a table and the ratios; writes results.json, table.txt, one latency-<case>.dat per case
and, with gnuplot, the latency plot to DIR (default ./bench-results) or to --png.
Figures are printed, never judged: the exit status says only whether everything ran.
Binaries come from GRENLOW_DAEMON, GRENLOW_SIM, GRENLOW_BENCH_BARE_SERVER, GRENLOW_BENCH_FLOOR.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import xmlrpc.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402  (the sandbox, the simulators' processes)

LUA = os.path.join(HERE, "xmlrpc_call.lua")
DAEMON_PORT = 12345
BARE_PORT = 12346
PYTHON_PORT = 12347
SERIAL_LINK = "/dev/ttyUSB0"
HAND_ADDRESS = "127.0.0.1"
WRK_TIMEOUT = "5s"

# (label, connections, a new connection per call)
CONNECTION_MODES = (("1 conn", 1, False), ("8 conn", 8, False), ("new conn/call", 1, True))

# Lengths: rounds of every measurement, seconds per wrk run (whole seconds: wrk takes no less),
# calls per floor run, mixed calls for the memory figures. The smoke run leaves out the
# 8-connection runs to stay short.
FULL = dict(rounds=3, seconds=3, floor_calls=20000, mixed_calls=100000, mixed_chunk=5, settle=1.0,
            modes=CONNECTION_MODES)
SMOKE = dict(rounds=1, seconds=1, floor_calls=300, mixed_calls=2000, mixed_chunk=1, settle=0.3,
             modes=tuple(m for m in CONNECTION_MODES if m[1] == 1))


# ---------------------------------------------------------------- measurements


class Result:
    """One measured case: calls, wall time, errors and latency percentiles (µs)."""

    def __init__(self, name, fields, percentiles):
        self.name = name
        self.calls = int(fields.get("calls", 0))
        self.seconds = float(fields.get("seconds", 0))
        self.errors = int(fields.get("errors", 0))
        self.cpu_s = float(fields["cpu_s"]) if "cpu_s" in fields else None
        self.pct = percentiles  # [(percentile, µs)], ascending

    @classmethod
    def parse(cls, name, text):
        fields, pct = None, []
        for line in text.splitlines():
            if line.startswith("RESULT "):
                fields = dict(item.split("=", 1) for item in line.split()[1:])
            elif line.startswith("PCT "):
                _, p, us = line.split()
                pct.append((float(p), float(us)))
        if fields is None:
            raise RuntimeError(f"{name}: no RESULT line in output:\n{text}")
        return cls(name, fields, pct)

    def at(self, percentile):
        for p, us in self.pct:
            if p >= percentile:
                return us
        return float("nan")

    @classmethod
    def combine(cls, name, rounds):
        """Rounds of one case: counts added, each percentile the median of the rounds' (the
        maximum the largest), so one disturbed round does not decide the figure."""
        if len(rounds) == 1:
            return rounds[0]
        fields = dict(calls=sum(r.calls for r in rounds), seconds=sum(r.seconds for r in rounds),
                      errors=sum(r.errors for r in rounds))
        if all(r.cpu_s is not None for r in rounds):
            fields["cpu_s"] = sum(r.cpu_s for r in rounds)
        pct = []
        for index, (p, _) in enumerate(rounds[0].pct):
            values = [r.pct[index][1] for r in rounds]
            pct.append((p, max(values) if p >= 100 else statistics.median(values)))
        return cls(name, fields, pct)

    @property
    def rate(self):
        return self.calls / self.seconds if self.seconds else 0.0

    def to_json(self):
        return dict(name=self.name, calls=self.calls, seconds=self.seconds, errors=self.errors,
                    calls_per_s=self.rate, p50_us=self.at(50), p99_us=self.at(99),
                    max_us=self.at(100), percentiles=self.pct)


def wrk(name, port, calls, seconds, connections=1, close=False):
    """Runs wrk against /RPC2 on port with the given call specs (see xmlrpc_call.lua)."""
    return Result.parse(name, run_checked(wrk_argv(port, calls, seconds, connections, close)))


def wrk_argv(port, calls, seconds, connections, close):
    argv = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--timeout", WRK_TIMEOUT, "-s", LUA]
    if close:
        argv += ["-H", "Connection: close"]
    return argv + [f"http://127.0.0.1:{port}/RPC2", "--", *calls]


def floor(name, *args):
    return Result.parse(name, run_checked([binary("GRENLOW_BENCH_FLOOR"), *args]))


def run_checked(argv):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: status {done.returncode}\n{done.stdout}{done.stderr}")
    return done.stdout


def binary(var):
    path = os.environ.get(var)
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError(f"{var} must name the built program (got {path!r})")
    return path


# ---------------------------------------------------------------- processes


class Server:
    """An XML-RPC server process with its output in a file: a pipe read by Python would compete
    with what is measured for the two cores."""

    def __init__(self, argv, port, log_path):
        self.port = port
        with open(log_path, "wb") as log:
            # pdeathsig, as the harness does: a killed benchmark leaves no server behind.
            self.proc = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", *argv],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + harness.START_TIMEOUT
        while not harness.port_accepts(port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{argv[0]} did not serve port {port}; see {log_path}")
            time.sleep(0.02)

    def proxy(self):
        return harness.proxy(url=f"http://127.0.0.1:{self.port}/RPC2")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(harness.EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_server(argv, port, out, name):
    server = Server(argv, port, os.path.join(out, f"{name}.log"))
    if server.proxy().ping() != 0:
        raise RuntimeError(f"{name}: ping did not answer 0")
    return server


def proc_status(pid):
    """(resident KiB, threads) of a process."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]), int(fields["Threads"][0])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


# ---------------------------------------------------------------- phases


class Bench:
    """Every server and simulator of one run, started once; measurements in rounds whose
    results are combined, so drifting load on the machine hits the daemon and its floor alike."""

    def __init__(self, cfg, out):
        self.cfg = cfg
        self.out_dir = out
        self.rounds = {}  # case name -> [Result per round]
        self.cpu = {}  # method -> [daemon CPU seconds, calls]
        self.memory = {}
        self.serial = harness.SerialSim("hand", link=SERIAL_LINK, quiet=True, control=False)
        self.floor_serial = harness.SerialSim("hand", quiet=True, control=False)
        self.hand = harness.NetworkSim(HAND_ADDRESS, quiet=True)
        self.servers = []

    def start(self):
        for sim in (self.serial, self.floor_serial, self.hand):
            sim.start()
        self.bare = self._server("bare", [binary("GRENLOW_BENCH_BARE_SERVER"), str(BARE_PORT)],
                                 BARE_PORT)
        self.python = self._server("python", [sys.executable,
                                              os.path.join(HERE, "python_ping_server.py"),
                                              str(PYTHON_PORT)], PYTHON_PORT)
        self.daemon = self._server("daemon", [binary("GRENLOW_DAEMON")], DAEMON_PORT)
        self.memory["rss_kib_start"], self.memory["threads_idle_start"] = \
            proc_status(self.daemon.proc.pid)
        connect_daemon(self.daemon)

    def _server(self, name, argv, port):
        server = start_server(argv, port, self.out_dir, name)
        self.servers.append(server)
        return server

    def close(self):
        for server in reversed(self.servers):
            server.stop()
        for sim in (self.hand, self.floor_serial, self.serial):
            if sim.proc:
                sim.stop()

    def record(self, result):
        self.rounds.setdefault(result.name, []).append(result)
        return result

    def wrk(self, name, port, calls, connections=1, close=False):
        return self.record(wrk(name, port, calls, self.cfg["seconds"], connections, close))

    def run(self):
        for index in range(self.cfg["rounds"]):
            self.ping_servers(index)
            self.daemon_calls()
            self.floors()
            self.isolation()
        self.mixed_calls()

    def ping_servers(self, index):
        # Alternating order, so neither of the pair always runs first.
        pair = [("bare", BARE_PORT), ("daemon", DAEMON_PORT)]
        if index % 2:
            pair.reverse()
        for label, conns, close in self.cfg["modes"]:
            for name, port in pair + [("python", PYTHON_PORT)]:
                self.wrk(f"{name} ping, {label}", port, ["ping"], conns, close)

    def daemon_calls(self):
        pid = self.daemon.proc.pid
        for method, calls in DAEMON_CALLS[1:]:
            for label, conns, close in self.cfg["modes"]:
                before = cpu_seconds(pid)
                result = self.wrk(f"daemon {method}, {label}", DAEMON_PORT, calls, conns, close)
                if label == "1 conn":
                    self.add_cpu(method, cpu_seconds(pid) - before, result.calls)

    def add_cpu(self, method, seconds, calls):
        used = self.cpu.setdefault(method, [0.0, 0])
        used[0] += seconds
        used[1] += calls

    def floors(self):
        calls = str(self.cfg["floor_calls"])
        self.record(floor("raw serial exchange", "serial", "--path", self.floor_serial.path,
                          "--calls", calls))
        self.record(floor("raw serial, in-process sim", "serial", "--calls", calls))
        self.record(floor("raw UDP exchange", "udp", "--address", HAND_ADDRESS, "--calls", calls))

    def isolation(self):
        """"ping" while 2 connections wait on "getInfo" (>= 250 ms each) and 2 on
        "industry_getPosition" against a hand that has gone silent, right after the same run on
        the idle daemon."""
        pid = self.daemon.proc.pid
        before = cpu_seconds(pid)
        idle = self.wrk("daemon ping, idle", DAEMON_PORT, ["ping"])
        self.add_cpu("ping", cpu_seconds(pid) - before, idle.calls)
        busy_methods = ("getInfo", "industry_getPosition")
        self.hand.set("silent", 1)
        busy = [subprocess.Popen(wrk_argv(DAEMON_PORT, [m], self.cfg["seconds"] + 1, 2, False),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
                for m in busy_methods]
        try:
            time.sleep(0.5)  # both busy pairs are waiting on their devices by now
            self.wrk("daemon ping, 4 busy conns", DAEMON_PORT, ["ping"])
        finally:
            for proc, method in zip(busy, busy_methods):
                text, _ = proc.communicate()
                self.record(Result.parse(f"busy {method} (silent hand)", text))
            self.hand.set("silent", 0)

    def mixed_calls(self):
        """Resident size and threads over mixed keep-alive calls, chunk by chunk."""
        mixed = ["ping", "getMeasurements", "setCommand,i=50", "industry_getPosition"]
        pid = self.daemon.proc.pid
        memory = self.memory
        memory["rss_kib_before_mixed"], _ = proc_status(pid)
        memory["series"] = []  # (calls so far, resident KiB)
        total = 0
        while total < self.cfg["mixed_calls"]:
            result = wrk("mixed", DAEMON_PORT, mixed, self.cfg["mixed_chunk"], 8)
            total += result.calls
            memory["mixed_errors"] = memory.get("mixed_errors", 0) + result.errors
            memory["series"].append((total, proc_status(pid)[0]))
        memory["mixed_calls"] = total
        time.sleep(self.cfg["settle"])  # connection threads end with their connections
        memory["rss_kib_after_mixed"], memory["threads_idle_after"] = proc_status(pid)

    def results(self):
        """Combined results, in the table's order: floor, daemon, isolation."""
        groups = ("bare ping", "python ping", "raw ", "daemon ping, idle", "daemon ping, 4",
                  "busy ", "daemon ping", "daemon ")
        rank = {name: next((i for i, g in enumerate(groups) if name.startswith(g)), len(groups))
                for name in self.rounds}
        for i in (3, 4, 5):  # isolation last
            rank.update({n: r + 10 for n, r in rank.items() if r == i})
        order = sorted(self.rounds, key=lambda name: rank[name])
        return {name: Result.combine(name, self.rounds[name]) for name in order}

    def cpu_ms_per_1000(self):
        return {method: 1e6 * used / calls for method, (used, calls) in self.cpu.items() if calls}


def connect_daemon(daemon):
    """Connects both devices and checks that each benchmarked call works. A reply can miss the
    serial link's 4 ms window on a loaded machine, so each step gets a few tries."""
    rpc = daemon.proxy()
    checks = (
        ("connect", rpc.connect, lambda r: r == f"Connected through {SERIAL_LINK}"),
        ("industry_connect", lambda: rpc.industry_connect(HAND_ADDRESS), lambda r: r is True),
        ("getMeasurements", rpc.getMeasurements, lambda r: len(r) == 2),
        ("industry_getPosition", rpc.industry_getPosition, lambda r: r != -2147483648),
        ("setCommand", lambda: rpc.setCommand(50), lambda r: r == 0),
    )
    for name, call, good in checks:
        answers = [call()]
        while not good(answers[-1]) and len(answers) < 3:
            answers.append(call())
        if not good(answers[-1]):
            raise RuntimeError(f"daemon {name} failed: {answers!r}")


DAEMON_CALLS = (
    ("ping", ["ping"]),
    ("getMeasurements", ["getMeasurements"]),
    ("industry_getPosition", ["industry_getPosition"]),
    ("setCommand", ["setCommand,i=50"]),
)


# ---------------------------------------------------------------- report


def ratio(numerator, denominator):
    return numerator / denominator if denominator else float("nan")


def mean_us(result):
    return ratio(1e6, result.rate)


def ratios(results, modes):
    """(label, value, target or None): the figures the targets are judged by."""
    r = results
    rows = []
    for label, _, _ in modes:
        rows.append((f"daemon ping / bare ping, p50, {label}",
                     ratio(r[f"daemon ping, {label}"].at(50), r[f"bare ping, {label}"].at(50)), 1.10))
        rows.append((f"daemon ping / bare ping, time per call, {label}",
                     ratio(mean_us(r[f"daemon ping, {label}"]), mean_us(r[f"bare ping, {label}"])), 1.10))
    for method, floor_name in (("getMeasurements", "raw serial exchange"),
                               ("industry_getPosition", "raw UDP exchange")):
        target = 1.25 if method == "getMeasurements" else None
        for label in (m[0] for m in modes if m[1] == 1):
            daemon = r[f"daemon {method}, {label}"]
            bare = r[f"bare ping, {label}"]
            rows.append((f"daemon {method} / (bare ping + raw), p50, {label}",
                         ratio(daemon.at(50), bare.at(50) + r[floor_name].at(50)), target))
            rows.append((f"daemon {method} / (bare ping + raw), time per call, {label}",
                         ratio(mean_us(daemon), mean_us(bare) + mean_us(r[floor_name])), target))
    rows.append(("daemon ping under load / idle, p50",
                 ratio(r["daemon ping, 4 busy conns"].at(50), r["daemon ping, idle"].at(50)), 2.0))
    rows.append(("daemon ping under load / idle, p99",
                 ratio(r["daemon ping, 4 busy conns"].at(99), r["daemon ping, idle"].at(99)), None))
    return rows


def render(results, memory, cpu, cfg):
    lines = [f"{'case':<44}{'calls/s':>10}{'p50 µs':>10}{'p99 µs':>10}{'max µs':>10}{'errors':>8}"]
    for name, res in results.items():
        lines.append(f"{name:<44}{res.rate:>10.0f}{res.at(50):>10.0f}{res.at(99):>10.0f}"
                     f"{res.at(100):>10.0f}{res.errors:>8}")
    lines += ["", f"{'ratio':<72}{'value':>7}  target"]
    for label, value, target in ratios(results, cfg["modes"]):
        verdict = "" if target is None else f"<= {target:.2f} {'met' if value <= target else 'MISSED'}"
        lines.append(f"{label:<72}{value:>7.2f}  {verdict}")
    growth = memory["rss_kib_after_mixed"] - memory["rss_kib_before_mixed"]
    # The first chunk warms up (per-thread malloc arenas); growth with calls shows after it.
    growth_after_first = memory["series"][-1][1] - memory["series"][0][1]
    lines += [
        "",
        f"resident memory: {memory['rss_kib_start']} KiB at start, "
        f"{memory['rss_kib_before_mixed']} KiB before and {memory['rss_kib_after_mixed']} KiB after "
        f"{memory['mixed_calls']} mixed calls (growth {growth:+d} KiB, "
        f"{growth_after_first:+d} KiB after the first {memory['series'][0][0]} calls; "
        f"{memory['mixed_errors']} errors)",
        "resident KiB along the mixed calls: "
        + ", ".join(f"{calls}: {kib}" for calls, kib in memory["series"]),
        f"threads at idle: {memory['threads_idle_start']} at start, "
        f"{memory['threads_idle_after']} after the mixed calls",
        "",
        "daemon CPU per 1,000 calls (1 connection): "
        + ", ".join(f"{method} {ms:.0f} ms" for method, ms in cpu.items()),
        f"floor CPU per 1,000 raw serial exchanges (link side only): "
        f"{1e6 * results['raw serial exchange'].cpu_s / results['raw serial exchange'].calls:.0f} ms",
    ]
    if cfg is SMOKE:
        lines += ["", "SMOKE RUN: too short for the figures to mean anything."]
    return "\n".join(lines)


# The plot: percentile against latency, ping on the left, device calls on the right.
PLOT_PANELS = (
    ("ping, 1 connection unless said", ["bare ping, 1 conn", "daemon ping, 1 conn",
                                        "python ping, 1 conn", "daemon ping, 4 busy conns",
                                        "bare ping, new conn/call", "daemon ping, new conn/call"]),
    ("device calls, 1 connection", ["raw serial exchange", "daemon getMeasurements, 1 conn",
                                    "raw UDP exchange", "daemon industry_getPosition, 1 conn",
                                    "daemon setCommand, 1 conn"]),
)


def slug(name):
    return "".join(c if c.isalnum() else "-" for c in name).strip("-")


def write_outputs(out, results, memory, cpu, cfg, table, png):
    for name, res in results.items():
        with open(os.path.join(out, f"latency-{slug(name)}.dat"), "w") as dat:
            dat.write(f"# {name}: percentile, latency in microseconds\n")
            dat.writelines(f"{p:g} {us:.1f}\n" for p, us in res.pct)
    with open(os.path.join(out, "results.json"), "w") as js:
        json.dump(dict(cases=[r.to_json() for r in results.values()], memory=memory,
                       cpu_ms_per_1000_calls=cpu,
                       ratios=[dict(label=l, value=v, target=t)
                               for l, v, t in ratios(results, cfg["modes"])]),
                  js, indent=1)
    with open(os.path.join(out, "table.txt"), "w") as txt:
        txt.write(table + "\n")
    if not shutil.which("gnuplot"):
        print("gnuplot not found: no plot", flush=True)
        return
    script = os.path.join(out, "latency.gp")
    with open(script, "w") as gp:
        gp.write(plot_script(out, png))
    run_checked(["gnuplot", script])
    print(f"plot: {png}", flush=True)


def plot_script(out, png):
    lines = [
        "set terminal pngcairo size 1400,600 font 'DejaVu Sans,11'",
        f"set output '{png}'",
        "set multiplot layout 1,2 title 'grenlow\\_daemon call latency (2-core machine): "
        "share of calls at or below a latency'",
        "set logscale x", "set xlabel 'latency (µs, log scale)'", "set ylabel 'percentile'",
        "set termoption noenhanced",  # method names keep their underscores
        "set yrange [0:100]", "set ytics 10", "set grid", "set key right bottom box opaque",
        "set format x '%g'",
    ]
    for title, names in PLOT_PANELS:
        lines.append(f"set title '{title}'")
        plots = [f"'{os.path.join(out, f'latency-{slug(n)}.dat')}' using 2:1 with lines lw 2 "
                 f"title '{n}'" for n in names]
        lines.append("plot " + ", \\\n     ".join(plots))
    lines.append("unset multiplot")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- entry


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} CPUs ({model}), kernel {os.uname().release}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true", help="a few seconds in all")
    parser.add_argument("--out", default="bench-results", help="directory for the results")
    parser.add_argument("--png", help="the latency plot (default OUT/bench-latency.png)")
    args = parser.parse_args()
    for var in ("GRENLOW_DAEMON", "GRENLOW_SIM", "GRENLOW_BENCH_BARE_SERVER", "GRENLOW_BENCH_FLOOR"):
        binary(var)
    if not shutil.which("wrk"):
        raise SystemExit("wrk is needed (scripts/bootstrap installs it)")
    if not harness.in_sandbox():
        harness._enter_sandbox()  # re-executes this script inside; does not return
    harness._setup_sandbox()

    cfg = SMOKE if args.smoke else FULL
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    png = os.path.abspath(args.png or os.path.join(out, "bench-latency.png"))
    started = time.monotonic()
    print(f"machine: {machine()}", flush=True)
    bench = Bench(cfg, out)
    try:
        bench.start()
        bench.run()
    finally:
        bench.close()
    results, memory, cpu = bench.results(), bench.memory, bench.cpu_ms_per_1000()
    table = render(results, memory, cpu, cfg)
    print(table, flush=True)
    write_outputs(out, results, memory, cpu, cfg, table, png)
    print(f"bench: done in {time.monotonic() - started:.0f} s; results in {out}", flush=True)


if __name__ == "__main__":
    main()
