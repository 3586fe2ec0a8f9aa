"""End-to-end harness: the real grenlow_daemon, called over XML-RPC, in a private sandbox.

Writing a scenario module
-------------------------
A module is one file ``test_<topic>.py`` next to this one, registered in CMakeLists.txt
with ``grenlow_add_e2e(<topic>)``. It holds ordinary ``unittest`` cases derived from
``ScenarioCase`` and ends with ``harness.main()``::

    import harness

    class Connect(harness.ScenarioCase):
        def test_hand_on_usb_adapter(self):
            sim = self.start_serial_sim("hand", link="/dev/ttyUSB0")
            daemon = self.start_daemon()
            rpc = daemon.proxy()
            self.assertEqual(rpc.connect(), "...")
            daemon.stdout.wait_for("Exact line written by the daemon")
            self.assertEqual(sim.wait_for_rx(1)[0], bytes.fromhex("3a3a01..."))

    if __name__ == "__main__":
        harness.main()

``main()`` re-executes the module under ``unshare --net --mount --propagation private``, brings
up loopback and mounts a private /dev (tmpfs holding the real /dev/pts, ``ptmx`` and ``null``)
before any test runs, so port 12345, the daemon's scan of /dev and UDP port 5001 never touch the
machine and modules run in parallel. Everything a test starts through ``ScenarioCase`` (daemons,
simulators, links, pseudo-terminals, addresses) is undone when the test ends, passed or not.

- ``start_daemon()`` waits until port 12345 accepts; ``start_daemon(wait_ready=False)`` does not
  (for a daemon that is expected to fail). ``daemon.stdout`` / ``daemon.stderr`` are ``LineLog``s:
  ``lines()``, ``wait_for(line_or_regex_or_predicate)``, ``mark()`` / ``since(mark)``.
  ``daemon.stop()`` sends SIGTERM and returns the exit status (1 is the daemon's normal one).
- ``daemon.proxy()`` is an ``xmlrpc.client.ServerProxy`` whose calls time out (a hang fails the
  test instead of hanging ctest); ``rpc_request(method, params)`` gives the raw HTTP bytes of a
  call, for wire-level tests over a plain socket.
- Serial devices: ``start_serial_sim("hand"|"claw", link="/dev/ttyUSB0", extra=[fault flags])``
  gives a ``SerialSim``; ``sim.wait_for_rx(n)`` returns the frames it received as bytes,
  ``sim.take_rx()`` returns and clears them, ``sim.set(key, value)``, ``sim.state()``,
  ``sim.reopen()``. ``place_link(path, target)`` and ``open_pty()`` make links and bare
  pseudo-terminals by hand. ``SerialScenarioCase`` adds ``call()`` (result, exact output lines
  and exact frames of one call), ``on_time()`` (steps that depend on 4 ms device answers,
  repeated when a loaded machine made one late) and a connected device shared by a class;
  ``serial_frame()`` builds frames; ``LineLog.raw_lines()`` gives lines as the bytes written.
- Network hand: ``add_address("192.168.1.110")`` (only ever inside the private namespace), then
  ``start_network_sim("192.168.1.110")`` gives a ``NetworkSim`` with the same control methods;
  its RX entries are the request texts as the simulator prints them.

Binaries come from the environment: GRENLOW_DAEMON and GRENLOW_SIM (CTest sets both).
GRENLOW_E2E_TIME_SCALE multiplies every time-out (for sanitizer builds). Without root or
namespaces a module reports itself skipped (exit status 77); with CI=true it fails instead.
Run one module by hand: ``GRENLOW_DAEMON=... python3 test_foundation.py [-k pattern]``.
"""

import atexit
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xmlrpc.client

RPC_PORT = 12345
RPC_URL = f"http://127.0.0.1:{RPC_PORT}/RPC2"
SKIP_STATUS = 77
BANNER = "Start korvanetix daemon."

_SANDBOX_ENV = "GRENLOW_E2E_SANDBOX"
_OUTER_NETNS_ENV = "GRENLOW_E2E_OUTER_NETNS"

TIME_SCALE = float(os.environ.get("GRENLOW_E2E_TIME_SCALE", "1") or "1")
START_TIMEOUT = 10.0 * TIME_SCALE
CALL_TIMEOUT = 10.0 * TIME_SCALE
EXIT_TIMEOUT = 10.0 * TIME_SCALE
LINE_TIMEOUT = 5.0 * TIME_SCALE


def scaled(seconds):
    return seconds * TIME_SCALE


# ---------------------------------------------------------------- binaries


def daemon_binary():
    return _binary("GRENLOW_DAEMON")


def sim_binary():
    return _binary("GRENLOW_SIM")


def _binary(var):
    path = os.environ.get(var)
    if not path:
        raise RuntimeError(f"{var} is not set (CTest sets it; by hand, point it at the built program)")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"{var}={path} is not an executable file (build it first)")
    return path


# ---------------------------------------------------------------- output capture


class LineLog:
    """Lines of one output stream, collected by a reader thread, with waits on them."""

    def __init__(self, name, on_line=None):
        self.name = name
        self._lines = []
        self._raw = []
        self._closed = False
        self._cond = threading.Condition()
        self._on_line = on_line
        self._thread = None

    def follow(self, stream):
        self._thread = threading.Thread(target=self._read, args=(stream,), name=self.name, daemon=True)
        self._thread.start()

    def _read(self, stream):
        try:
            for raw in iter(stream.readline, b""):
                line = raw.decode("utf-8", "backslashreplace")
                line = line[:-1] if line.endswith("\n") else line
                if self._on_line:
                    self._on_line(line)
                with self._cond:
                    self._lines.append(line)
                    self._raw.append(raw[:-1] if raw.endswith(b"\n") else raw)
                    self._cond.notify_all()
        finally:
            stream.close()
            with self._cond:
                self._closed = True
                self._cond.notify_all()

    def lines(self):
        with self._cond:
            return list(self._lines)

    def raw_lines(self):
        """The lines as the bytes written (lines() decodes them), same indexes."""
        with self._cond:
            return list(self._raw)

    def mark(self):
        """A position; since(mark) gives the lines written after it."""
        with self._cond:
            return len(self._lines)

    def since(self, mark):
        with self._cond:
            return self._lines[mark:]

    def wait_for(self, match, timeout=None, start=0):
        """Waits for a line at or after index `start` that matches; returns it.

        `match` is an exact line (str), a compiled regex (full match) or a predicate.
        """
        test = _line_matcher(match)
        deadline = time.monotonic() + (LINE_TIMEOUT if timeout is None else timeout)
        with self._cond:
            while True:
                for line in self._lines[start:]:
                    if test(line):
                        return line
                remaining = deadline - time.monotonic()
                if self._closed or remaining <= 0:
                    raise AssertionError(
                        f"{self.name}: no line matching {match!r}"
                        f"{' (stream closed)' if self._closed else ''}; lines so far: {self._lines!r}")
                self._cond.wait(remaining)

    def wait_for_count(self, n, timeout=None):
        """Waits until at least n lines were written; returns the first n."""
        deadline = time.monotonic() + (LINE_TIMEOUT if timeout is None else timeout)
        with self._cond:
            while len(self._lines) < n:
                remaining = deadline - time.monotonic()
                if self._closed or remaining <= 0:
                    raise AssertionError(f"{self.name}: expected {n} lines, got {self._lines!r}")
                self._cond.wait(remaining)
            return self._lines[:n]

    def wait_closed(self, timeout=None):
        deadline = time.monotonic() + (LINE_TIMEOUT if timeout is None else timeout)
        with self._cond:
            while not self._closed:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"{self.name}: stream still open")
                self._cond.wait(remaining)


def _line_matcher(match):
    if isinstance(match, str):
        return lambda line: line == match
    if isinstance(match, re.Pattern):
        return lambda line: match.fullmatch(line) is not None
    return match


# ---------------------------------------------------------------- child processes

_live = set()  # every child still running, killed at exit whatever happened
_live_lock = threading.Lock()


def _reap_all():
    with _live_lock:
        procs = list(_live)
    for proc in procs:
        _terminate(proc, signal.SIGKILL, 5)


atexit.register(_reap_all)


def _spawn(argv, stdin=subprocess.DEVNULL):
    # pdeathsig: if this harness is killed (ctest time-out), its children go too. It fires when
    # the spawning thread ends, so children are started from the test's own thread only.
    setpriv = shutil.which("setpriv")
    prefix = [setpriv, "--pdeathsig", "KILL", "--"] if setpriv else []
    proc = subprocess.Popen(prefix + list(argv), stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    with _live_lock:
        _live.add(proc)
    return proc


def _terminate(proc, sig, timeout):
    """Signals proc (if still running), waits, kills on time-out; returns its status."""
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    with _live_lock:
        _live.discard(proc)
    return proc.returncode


def _wait(proc, timeout):
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"process {proc.args!r} still running after {timeout:.1f} s") from None
    with _live_lock:
        _live.discard(proc)
    return proc.returncode  # Popen's -N for a death by signal N


# ---------------------------------------------------------------- sanitizer reports

# The first lines of an AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer or
# ThreadSanitizer report. In a sanitizer build a child's report must fail the test even when the
# child's exit status is not looked at.
_SANITIZER_REPORT = re.compile(r"==\d+==ERROR: \w*Sanitizer|WARNING: ThreadSanitizer|"
                               r"\bruntime error: |SUMMARY: \w*Sanitizer")


def sanitizer_reports(log):
    """The lines of a LineLog that belong to a sanitizer report."""
    return [line for line in log.lines() if _SANITIZER_REPORT.search(line)]


def check_no_sanitizer_report(name, log):
    """Fails when the (closed) stream `log` of process `name` holds a sanitizer report."""
    found = sanitizer_reports(log)
    if found:
        raise AssertionError(f"{name}: sanitizer report {found!r}; whole stream: {log.lines()!r}")


# ---------------------------------------------------------------- the daemon


class TimeoutTransport(xmlrpc.client.Transport):
    """HTTP/1.1 keep-alive transport whose connects and reads time out."""

    def __init__(self, timeout):
        super().__init__()
        self.timeout = timeout

    def make_connection(self, host):
        conn = super().make_connection(host)
        conn.timeout = self.timeout
        return conn


def proxy(timeout=None, url=RPC_URL):
    """An XML-RPC proxy with its own connection, kept open between calls."""
    transport = TimeoutTransport(CALL_TIMEOUT if timeout is None else timeout)
    return xmlrpc.client.ServerProxy(url, transport=transport, allow_none=True)


def port_accepts(port=RPC_PORT, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def rpc_request(method, params=()):
    """The raw HTTP request bytes of one XML-RPC call to /RPC2."""
    body = xmlrpc.client.dumps(tuple(params), method).encode()
    head = (f"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1:{RPC_PORT}\r\nContent-Type: text/xml\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    return head + body


class Daemon:
    """One grenlow_daemon process with its standard output and error captured line by line."""

    def __init__(self, binary=None, args=()):
        self.argv = [binary or daemon_binary(), *args]
        self.proc = None
        self.stdout = LineLog("daemon stdout")
        self.stderr = LineLog("daemon stderr")

    def start(self, wait_ready=True, timeout=None):
        self.proc = _spawn(self.argv)
        self.stdout.follow(self.proc.stdout)
        self.stderr.follow(self.proc.stderr)
        if wait_ready:
            self.wait_ready(timeout)
        return self

    def wait_ready(self, timeout=None):
        """Waits until port 12345 accepts connections; fails if the daemon exits first."""
        deadline = time.monotonic() + (START_TIMEOUT if timeout is None else timeout)
        while not port_accepts():
            if self.proc.poll() is not None:
                self.stderr.wait_closed()
                raise AssertionError(f"daemon exited with status {self.proc.returncode} before serving; "
                                     f"stdout {self.stdout.lines()!r}, stderr {self.stderr.lines()!r}")
            if time.monotonic() > deadline:
                raise AssertionError(f"daemon did not take port {RPC_PORT}; stdout {self.stdout.lines()!r}, "
                                     f"stderr {self.stderr.lines()!r}")
            time.sleep(0.02)

    @property
    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def proxy(self, timeout=None):
        return proxy(timeout)

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=None):
        """Waits for the daemon to end on its own and for its output to be read; returns its status."""
        status = _wait(self.proc, EXIT_TIMEOUT if timeout is None else timeout)
        self.stdout.wait_closed()
        self.stderr.wait_closed()
        return status

    def stop(self, sig=signal.SIGTERM, timeout=None):
        """Sends sig, waits; returns the exit status (negative: killed by a signal)."""
        status = _terminate(self.proc, sig, EXIT_TIMEOUT if timeout is None else timeout)
        self.stdout.wait_closed()
        self.stderr.wait_closed()
        check_no_sanitizer_report("daemon", self.stderr)
        return status

    def stop_clean(self):
        """At the end of a test: SIGTERM if still running (so LeakSanitizer gets its exit), then
        fails on any sanitizer report in standard error."""
        if self.proc is None:
            return
        if self.alive:
            self.stop()
            return
        self.stderr.wait_closed()
        check_no_sanitizer_report("daemon", self.stderr)


# ---------------------------------------------------------------- simulators


class SimCommandError(AssertionError):
    pass


class SimProcess:
    """A grenlow_sim process: READY handshake, RX log, line-based control commands.

    Subclasses give `kind` and decode the payload of RX lines.
    """

    kind = None

    def __init__(self, args, control=True, binary=None):
        self.argv = [binary or sim_binary(), self.kind, *args] + (["--control"] if control else [])
        self.proc = None
        self.ready = None  # text after READY: slave path or address:port
        self._cond = threading.Condition()
        self._rx = []
        self._ready_count = 0
        self._state = []
        self._replies = []
        self.stdout = LineLog(f"{self.kind} sim stdout", on_line=self._on_line)
        self.stderr = LineLog(f"{self.kind} sim stderr")

    def decode_rx(self, payload):
        return payload

    def _on_line(self, line):
        with self._cond:
            if line.startswith("READY "):
                self.ready = line[len("READY "):]
                self._ready_count += 1
            elif line.startswith("RX"):
                self._rx.append(self.decode_rx(line[3:]))
            elif line.startswith("STATE"):
                self._state.append(line[6:])
            elif line == "OK" or line.startswith("ERR"):
                self._replies.append((line, self._state))
                self._state = []
            self._cond.notify_all()

    def _wait(self, predicate, timeout, what):
        deadline = time.monotonic() + (LINE_TIMEOUT if timeout is None else timeout)
        with self._cond:
            while not predicate():
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.proc.poll() is not None:
                    raise AssertionError(f"{self.kind} sim: {what} (status {self.proc.poll()}); "
                                         f"stdout {self.stdout.lines()!r}, stderr {self.stderr.lines()!r}")
                self._cond.wait(min(remaining, 0.1))

    def start(self, timeout=None):
        self.proc = _spawn(self.argv, stdin=subprocess.PIPE)
        self.stdout.follow(self.proc.stdout)
        self.stderr.follow(self.proc.stderr)
        self._wait(lambda: self._ready_count > 0, START_TIMEOUT if timeout is None else timeout,
                   "no READY line")
        return self

    @property
    def rx(self):
        with self._cond:
            return list(self._rx)

    def wait_for_rx(self, n, timeout=None):
        """Waits until n items were received; returns all received so far."""
        self._wait(lambda: len(self._rx) >= n, timeout, f"expected {n} RX, got {self._rx!r}")
        return self.rx

    def wait_for_rx_until(self, predicate, timeout=None):
        """Waits until predicate(received items) holds; returns them."""
        self._wait(lambda: predicate(self._rx), timeout, f"RX never matched, got {self._rx!r}")
        return self.rx

    def take_rx(self):
        """Returns everything received so far and clears the log."""
        with self._cond:
            taken, self._rx = self._rx, []
            return taken

    def command(self, line, timeout=None):
        """Sends one control line; returns the STATE lines of its reply, raises on ERR."""
        with self._cond:
            expected = len(self._replies) + 1
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        self._wait(lambda: len(self._replies) >= expected, timeout, f"no reply to {line!r}")
        with self._cond:
            reply, state = self._replies[expected - 1]
        if reply != "OK":
            raise SimCommandError(f"{self.kind} sim: {line!r} answered {reply!r}")
        return state

    def set(self, key, value):
        self.command(f"set {key} {value}")

    def state(self):
        """The simulator's state as a dict of strings."""
        result = {}
        for line in self.command("get state"):
            for item in line.split():
                key, _, value = item.partition("=")
                result[key] = value
        return result

    def stop(self, timeout=None):
        """SIGTERM (the simulator removes its link); returns the exit status."""
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        status = _terminate(self.proc, signal.SIGTERM, EXIT_TIMEOUT if timeout is None else timeout)
        self.stdout.wait_closed()
        self.stderr.wait_closed()
        check_no_sanitizer_report(f"{self.kind} sim", self.stderr)
        return status


class SerialSim(SimProcess):
    """A hand or claw on a pseudo-terminal; RX entries are the frames received, as bytes."""

    kind = "serial"

    def __init__(self, device="hand", device_id=None, link=None, quiet=False, extra=(), **kw):
        args = ["--device", device]
        if device_id is not None:
            args += ["--id", str(device_id)]
        if link:
            args += ["--link", link]
        if quiet:
            args.append("--quiet")
        super().__init__(args + list(extra), **kw)

    @property
    def path(self):
        return self.ready

    def decode_rx(self, payload):
        return bytes.fromhex(payload)

    def reopen(self, timeout=None):
        """A new pseudo-terminal (the link follows it); returns its slave path."""
        with self._cond:
            before = self._ready_count
        self.command("reopen", timeout)
        with self._cond:
            if self._ready_count == before:
                raise AssertionError("serial sim: reopen without a new READY line")
            return self.ready


class NetworkSim(SimProcess):
    """A network hand on address:5001; RX entries are request texts as the simulator prints them."""

    kind = "network"

    def __init__(self, address="127.0.0.1", quiet=False, extra=(), **kw):
        args = ["--address", address] + (["--quiet"] if quiet else [])
        super().__init__(args + list(extra), **kw)

    @property
    def endpoint(self):
        return self.ready


# ---------------------------------------------------------------- sandbox


def in_sandbox():
    """True only inside the private namespaces this harness made."""
    outer = os.environ.get(_OUTER_NETNS_ENV)
    return (os.environ.get(_SANDBOX_ENV) == "1" and outer is not None
            and os.readlink("/proc/self/ns/net") != outer)


def _require_sandbox():
    if not in_sandbox():
        raise RuntimeError("refusing to touch the machine's network or /dev outside the sandbox")


def _run(*argv):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip() or f'status {done.returncode}'}")


def _setup_sandbox():
    """Loopback up, then a private /dev holding only the real pts, ptmx and null."""
    _require_sandbox()
    _run("ip", "link", "set", "lo", "up")
    staging = tempfile.mkdtemp(prefix="grenlow-e2e-dev-")
    try:
        _run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", staging)
        os.mkdir(os.path.join(staging, "pts"))
        _run("mount", "--bind", "/dev/pts", os.path.join(staging, "pts"))
        os.symlink("pts/ptmx", os.path.join(staging, "ptmx"))
        open(os.path.join(staging, "null"), "w").close()
        _run("mount", "--bind", "/dev/null", os.path.join(staging, "null"))
        _run("mount", "--move", staging, "/dev")
    finally:
        os.rmdir(staging)
    master, slave = os.openpty()  # proves the private /dev works before any test relies on it
    os.close(master)
    os.close(slave)


def _cannot_sandbox(reason):
    if os.environ.get("CI", "").lower() == "true":
        print(f"FAILED: end-to-end sandbox required under CI but unavailable: {reason}", flush=True)
        sys.exit(1)
    print(f"SKIPPED: end-to-end sandbox unavailable: {reason}", flush=True)
    sys.exit(SKIP_STATUS)


def _enter_sandbox():
    """Re-executes this module in fresh network and mount namespaces (does not return)."""
    if os.geteuid() != 0:
        _cannot_sandbox("needs root (unshare --net --mount)")
    unshare = shutil.which("unshare")
    if not unshare or not shutil.which("ip"):
        _cannot_sandbox("unshare (util-linux) and ip (iproute2) are needed")
    probe = subprocess.run([unshare, "--net", "--mount", "--propagation", "private", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        _cannot_sandbox(f"unshare failed: {probe.stderr.strip()}")
    env = dict(os.environ)
    env[_SANDBOX_ENV] = "1"
    env[_OUTER_NETNS_ENV] = os.readlink("/proc/self/ns/net")
    script = os.path.abspath(sys.argv[0])
    sys.stdout.flush()
    os.execvpe(unshare, [unshare, "--net", "--mount", "--propagation", "private", "--",
                         sys.executable, script, *sys.argv[1:]], env)


def main():
    """Entry point of a scenario module: sandbox, run its tests, one summary line, exit status."""
    module = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    try:
        daemon_binary()
    except RuntimeError as exc:
        print(f"FAILED: {module}: {exc}", flush=True)
        sys.exit(1)
    if os.environ.get(_SANDBOX_ENV) != "1":
        _enter_sandbox()
    try:
        _setup_sandbox()
    except (OSError, RuntimeError) as exc:
        _cannot_sandbox(str(exc))

    started = time.monotonic()
    program = unittest.main(module="__main__", argv=sys.argv, exit=False,
                            testRunner=unittest.TextTestRunner(stream=sys.stdout, verbosity=2))
    result = program.result
    # A test whose subtests fail is reported once per subtest: count tests.
    broken = result.failures + result.errors + [(t, "") for t in result.unexpectedSuccesses]
    failed = len({getattr(test, "test_case", test).id() for test, _ in broken})
    passed = max(result.testsRun - failed - len(result.skipped), 0)
    verdict = "PASSED" if result.wasSuccessful() and result.testsRun else "FAILED"
    print(f"{verdict}: {module}: {passed} passed, {failed} failed, {len(result.skipped)} skipped "
          f"in {time.monotonic() - started:.1f} s", flush=True)
    sys.exit(0 if verdict == "PASSED" else 1)


# ---------------------------------------------------------------- test base


class ScenarioCase(unittest.TestCase):
    """A test case whose daemons, simulators, links and addresses are undone when it ends."""

    def start_daemon(self, wait_ready=True, args=()):
        daemon = Daemon(args=args)
        self.addCleanup(lambda: daemon.proc and _terminate(daemon.proc, signal.SIGKILL, EXIT_TIMEOUT))
        self.addCleanup(daemon.stop_clean)
        return daemon.start(wait_ready=wait_ready)

    def _start_sim(self, sim):
        self.addCleanup(lambda: sim.proc and sim.stop())
        return sim.start()

    def start_serial_sim(self, device="hand", **kw):
        """A serial simulator; with link=PATH its pseudo-terminal appears at PATH (directory made here)."""
        if kw.get("link"):
            self._make_parent(kw["link"])
        return self._start_sim(SerialSim(device, **kw))

    def start_network_sim(self, address="127.0.0.1", **kw):
        return self._start_sim(NetworkSim(address, **kw))

    def place_link(self, path, target):
        """A symlink such as /dev/ttyUSB0 -> /dev/pts/N, removed at the end of the test."""
        self._make_parent(path)
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink(target, path)
        self.addCleanup(lambda: os.path.lexists(path) and os.unlink(path))
        return path

    def _make_parent(self, path):
        """Makes the directories above path that are missing; removes them at the end of the test."""
        _require_sandbox()
        missing = []
        parent = os.path.dirname(path)
        while not os.path.isdir(parent):
            missing.append(parent)
            parent = os.path.dirname(parent)
        for directory in reversed(missing):
            os.mkdir(directory)
            self.addCleanup(os.rmdir, directory)

    def open_pty(self):
        """A bare pseudo-terminal pair: (master fd, slave path), closed at the end of the test."""
        master, slave = os.openpty()
        path = os.ttyname(slave)
        os.close(slave)
        self.addCleanup(os.close, master)
        return master, path

    def add_address(self, address, device="lo"):
        """Puts address on the sandbox's loopback interface (never on the machine's)."""
        _require_sandbox()
        _run("ip", "addr", "add", f"{address}/32", "dev", device)
        self.addCleanup(_run, "ip", "addr", "del", f"{address}/32", "dev", device)


# ---------------------------------------------------------------- serial scenarios


def serial_frame(code, payload=b"", device_id=1):
    """A serial request or reply frame: 3A 3A id L code payload checksum."""
    body = bytes([code]) + bytes(payload)
    checksum = 0
    for byte in body:
        checksum ^= byte
    return bytes([0x3A, 0x3A, device_id, len(body) + 1]) + body + bytes([checksum])


MOTORS_ON = serial_frame(0x80, b"\x03")
MOTORS_OFF = serial_frame(0x80, b"\x00")
GET_ACTIVATE = serial_frame(0x81)
PROBE = [MOTORS_ON, GET_ACTIVATE]  # what "connect" sends to each port it opens


class SerialScenarioCase(ScenarioCase):
    """Serial scenarios: call() makes one XML-RPC call on self.daemon and checks exactly the
    lines it wrote to each stream and the frames each simulator received.

    With `shared_device` ("hand" or "claw") one daemon and one simulator on `link` serve the
    whole class, and every test starts connected, with empty logs. Otherwise a test sets
    self.daemon itself (start_daemon()).

    The daemon waits 4 ms for each device answer, and the kernel relays pseudo-terminal bytes
    from an ordinary worker thread: on a loaded machine an answer now and then misses its
    window, and a burst of load can cost several answers in a row. on_time(steps) runs steps
    that depend on answers again (up to ATTEMPTS times, pausing longer each time) when one of
    their checks fails; a fault of the daemon fails every attempt.
    """

    shared_device = None
    link = "/dev/ttyUSB0"
    QUIET = 0.1  # how long a simulator is watched for frames that must not come
    ATTEMPTS = 6

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not cls.shared_device:
            return
        _require_sandbox()
        cls.sim = SerialSim(cls.shared_device, link=cls.link)
        cls.addClassCleanup(lambda: cls.sim.proc and cls.sim.stop())
        cls.sim.start()
        cls.daemon = Daemon()
        cls.addClassCleanup(lambda: cls.daemon.proc and cls.daemon.stop())
        cls.daemon.start()
        cls.daemon.stdout.wait_for(BANNER)  # before any call's lines are counted

    def setUp(self):
        super().setUp()
        self._sims = [self.sim] if self.shared_device else []
        if self.shared_device:
            self.on_time(lambda: self.connect_through(self.link, self.sim))

    def connect_through(self, path, sim):
        """Connects (checking result and line), whatever the state; then clears sim's RX log."""
        self.call("connect", result=f"Connected through {path}", out=[f"Connected through [{path}]."])
        sim.wait_for_rx_until(lambda rx: rx[-2:] == PROBE)  # after motors off, if it was connected
        sim.take_rx()

    def start_serial_sim(self, device="hand", **kw):
        sim = super().start_serial_sim(device, **kw)
        self._sims.append(sim)
        return sim

    def on_time(self, steps):
        """Runs steps(); when a check fails, lets stray bytes and lines settle, clears every
        simulator's RX log and runs them again, up to ATTEMPTS times. Returns steps()' value."""
        for attempt in range(1, self.ATTEMPTS + 1):
            try:
                return steps()
            except AssertionError:
                if attempt == self.ATTEMPTS:
                    raise
                time.sleep(scaled(self.QUIET) * min(2 ** attempt, 8))
                for sim in self._sims:
                    sim.take_rx()

    @property
    def rpc(self):
        if getattr(self, "_rpc_of", None) is not self.daemon:
            self._rpc, self._rpc_of = self.daemon.proxy(), self.daemon
        return self._rpc

    def sim_set(self, key, value, restore, sim=None):
        """Sets a simulator key now and back to `restore` when the test ends."""
        sim = sim or self.sim
        sim.set(key, value)
        self.addCleanup(sim.set, key, restore)

    def call(self, method, *params, result=None, fault=None, out=(), err=(), rx=None):
        """One call; checks its result (or its fault text, or a regex searched in that), the
        exact stdout and stderr lines it wrote, and the frames received: rx is a list for
        self.sim or a dict {sim: frames}, where a None list means "whatever came" (only
        cleared). Returns the result."""
        out_mark, err_mark = self.daemon.stdout.mark(), self.daemon.stderr.mark()
        if fault is None:
            value = getattr(self.rpc, method)(*params)
            self.assertEqual(value, result, f"{method}{params}")
        else:
            with self.assertRaises(xmlrpc.client.Fault, msg=f"{method}{params}") as raised:
                getattr(self.rpc, method)(*params)
            if isinstance(fault, re.Pattern):
                self.assertRegex(raised.exception.faultString, fault)
            else:
                self.assertEqual(raised.exception.faultString, fault)
            value = raised.exception
        for log, mark, lines in ((self.daemon.stdout, out_mark, out), (self.daemon.stderr, err_mark, err)):
            log.wait_for_count(mark + len(lines))
            self.assertEqual(log.since(mark), list(lines), f"{log.name} of {method}{params}")
        expected = {} if rx is None else rx if isinstance(rx, dict) else {self.sim: rx}
        if any(frames is not None and not frames for frames in expected.values()):
            time.sleep(scaled(self.QUIET))
        for sim, frames in expected.items():
            if frames:
                sim.wait_for_rx(len(frames))
            received = sim.take_rx()
            if frames is not None:
                self.assertEqual(received, list(frames), f"frames of {method}{params}")
        return value
