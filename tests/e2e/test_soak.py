"""Soak: the real daemon under 8 careless callers while both simulated devices misbehave.

Eight threads call a random mix of all 21 methods, valid and invalid (wrong counts, wrong types,
huge strings, integers beyond 32 bits), for GRENLOW_SOAK_SECONDS (default 60; scripts/soak runs
it longer). Meanwhile the serial device goes silent, talks garbage, answers with another id and
is unplugged and replugged at the same link, and the network hand goes silent, answers late,
rejects everything and answers from a foreign address. Every call must get a response (a value,
a fault or an HTTP error: never a hang or a dropped connection), "ping" must keep answering,
and afterwards the daemon must be alive with no lock held, no descriptor or memory growth, and
"connect" and "industry_connect" must work again.
"""

import http.client
import os
import random
import socket
import threading
import time
import xmlrpc.client

import harness
from harness import RPC_PORT, ScenarioCase, scaled

SOAK_SECONDS = float(os.environ.get("GRENLOW_SOAK_SECONDS", "60") or "60")
CALLERS = 8
LINK = "/dev/ttyUSB0"
HAND = "127.0.0.1"
FOREIGN = "127.0.0.7"
NO_HAND = "127.0.0.9"  # loopback, nothing listens: a connect that must fail in time
# The slowest call is a network one queued behind seven others, each up to a few seconds
# against a silent or late hand.
CALL_TIMEOUT = scaled(90)
PING_TIMEOUT = scaled(5)
FAULT_PERIOD = 3.0
# Huge, yet within the library's 512 KiB limit on a request, three of them included.
HUGE = "x" * 150_000
# Over that limit the library answers "XML-RPC request too large" (HTTP 500) as soon as it has
# the headers, and closes without reading the body.
OVERSIZED = 600_000

SERIAL_FAULTS = ("silent", "garbage", "wrong-id", "reopen")
NETWORK_FAULTS = (("silent", "1", "0"), ("late", "150", "0"), ("reject", "all", "none"),
                  ("foreign", FOREIGN, "off"))

# Parameters a method may get: a valid set first, then invalid ones. Each entry lists the
# parameter tuples to pick from; "raw" entries are sent as hand-written XML.
NUMBERS = (0, 1, 50, 100, -1, 2**31 - 1, -2**31)
WRONG = ((), ("text",), (1.5,), (True,), ([1, 2],), ({"a": 1},), (HUGE,), (1, 2, 3, 4))
METHODS = {
    "ping": [()],
    "connect": [()],
    "disconnect": [()],
    "getCycles": [()],
    "getInfo": [()],
    "getMeasurements": [()],
    "getClawMeasurements": [()],
    "isReachable": [()],
    "setCommand": [(n,) for n in NUMBERS],
    "setClawCommand": [(n, s) for n in NUMBERS for s in (-1, 0, 100, 2**31 - 1)],
    "setClawCtrlMode": [(n,) for n in (0, 1, 2, 258, -1, 2**31 - 1)],
    "industry_connect": [(HAND,), (HAND,), (NO_HAND,), ("not an address",), ("1.2.3",),
                         ("127.0.0.1 ",), (HUGE,)],
    "industry_disconnect": [()],
    "industry_getCurrent": [()],
    "industry_getPosition": [()],
    "industry_getStatistics": [()],
    "industry_isReachable": [()],
    "industry_setCommand": [(n,) for n in NUMBERS],
    "industry_setCommandFull": [(50, 50, 75), (100, 100, 100), (-1, 0, 2**31 - 1), (0, 12, 62)],
    "industry_setDeviceIP": [("127.0.0.1", "255.255.255.0", "127.0.0.1"),
                             ("127.0.0.1", "255.255.255.000", "127.0.0.1"),
                             ("x", "y", "z"), (HUGE, HUGE, HUGE)],
    "industry_waitForTargetReached": [()],
}
assert len(METHODS) == 21

# Values a 32-bit <int> cannot hold, and other malformed bodies: the library must fault.
RAW_BODIES = (
    "<methodCall><methodName>setCommand</methodName><params><param><value><i4>99999999999"
    "</i4></value></param></params></methodCall>",
    "<methodCall><methodName>industry_setCommandFull</methodName><params>"
    + "<param><value><int>-2147483649</int></value></param>" * 3 + "</params></methodCall>",
    "<methodCall><methodName>setClawCommand</methodName><params><param><value><int>1</int>"
    "</value></param><param><value><int>1e5</int></value></param></params></methodCall>",
    "<methodCall><methodName>ping</methodName><params>" + "<param><value><array><data>" * 200,
    "<methodCall><methodName>no_such_method</methodName></methodCall>",
    "not xml at all",
)


def raw_call(body, timeout):
    """Posts a raw body; returns the HTTP status (a response came) or raises."""
    conn = http.client.HTTPConnection("127.0.0.1", RPC_PORT, timeout=timeout)
    try:
        conn.request("POST", "/RPC2", body=body.encode(), headers={"Content-Type": "text/xml"})
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        conn.close()


def oversized_call(timeout):
    """Announces a body over the limit; returns the HTTP status sent before any body byte."""
    with socket.create_connection(("127.0.0.1", RPC_PORT), timeout=timeout) as conn:
        conn.sendall(f"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                     f"Content-Length: {OVERSIZED}\r\n\r\n".encode())
        response = http.client.HTTPResponse(conn)
        response.begin()
        return response.status


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def sanitized(pid):
    """True when the daemon runs under a sanitizer, whose shadow memory and quarantine make
    its resident size meaningless as a leak measure (LeakSanitizer checks at exit instead)."""
    with open(f"/proc/{pid}/maps") as maps:
        text = maps.read()
    return any(name in text for name in ("libasan", "libtsan", "libubsan"))


class Caller(threading.Thread):
    """One careless caller: random methods and parameters until told to stop."""

    def __init__(self, index, stop):
        super().__init__(name=f"caller {index}", daemon=True)
        self.random = random.Random(index * 7919 + int(time.time()))
        self.stop = stop
        self.calls = {}
        self.failures = []  # calls that got no response
        self.slowest = 0.0

    def run(self):
        rpc = harness.proxy(CALL_TIMEOUT)
        while not self.stop.is_set():
            started = time.monotonic()
            if self.random.random() < 0.005:
                what = "oversized"
                try:
                    if oversized_call(CALL_TIMEOUT) != 500:
                        self.failures.append("oversized request not refused")
                except (OSError, http.client.HTTPException) as exc:
                    self.failures.append(f"oversized: {exc!r}")
            elif self.random.random() < 0.03:
                what = "raw"
                body = self.random.choice(RAW_BODIES)
                try:
                    raw_call(body, CALL_TIMEOUT)
                except (OSError, http.client.HTTPException) as exc:
                    self.failures.append(f"raw {body[:60]!r}: {exc!r}")
            else:
                what = self.random.choice(list(METHODS))
                params = self.random.choice(METHODS[what])
                if params and self.random.random() < 0.25:
                    params = self.random.choice(WRONG)
                try:
                    getattr(rpc, what)(*params)
                except xmlrpc.client.Fault:
                    pass
                except xmlrpc.client.ProtocolError:
                    pass  # an HTTP error status is still a response
                except (OSError, http.client.HTTPException, xmlrpc.client.ResponseError) as exc:
                    self.failures.append(f"{what}{tuple(str(p)[:20] for p in params)}: {exc!r}")
                    rpc = harness.proxy(CALL_TIMEOUT)
            self.calls[what] = self.calls.get(what, 0) + 1
            self.slowest = max(self.slowest, time.monotonic() - started)
        rpc("close")()


class Soak(ScenarioCase):
    def setUp(self):
        self.serial = self.start_serial_sim("hand", link=LINK, quiet=True)
        self.hand = self.start_network_sim(HAND, quiet=True)
        self.daemon = self.start_daemon()
        self.rpc = self.daemon.proxy(CALL_TIMEOUT)
        self.pid = self.daemon.proc.pid
        self.ping_failures = []
        self.slowest_ping = 0.0
        self.samples = []  # (seconds since start, rss KiB, fds)

    def assert_devices_work(self):
        """A serial and a network call succeed: no lock is left held, both links recover."""
        self.assertEqual(self.rpc.connect(), f"Connected through {LINK}")
        self.assertTrue(self.rpc.isReachable())
        self.assertTrue(self.rpc.industry_connect(HAND))
        self.assertTrue(self.rpc.industry_isReachable())
        self.assertNotEqual(self.rpc.industry_getPosition(), -2147483648)

    def quiet_fds(self):
        """Descriptors once the callers' connections are gone (the server closes them lazily)."""
        deadline = time.monotonic() + scaled(10)
        counts = []
        while time.monotonic() < deadline:
            counts.append(fd_count(self.pid))
            if len(counts) >= 3 and counts[-1] == counts[-2] == counts[-3]:
                break
            time.sleep(0.3)
        return counts[-1]

    def inject_faults(self, stop):
        """Alternates a period with one serial and one network fault and a period without."""
        rng = random.Random(1)
        while not stop.is_set():
            serial = rng.choice(SERIAL_FAULTS)
            key, value, clear = rng.choice(NETWORK_FAULTS)
            if serial == "reopen":
                self.serial.reopen()
            else:
                self.serial.set(serial, 1)
            self.hand.set(key, value)
            stop.wait(FAULT_PERIOD)
            if serial != "reopen":
                self.serial.set(serial, 0)
            self.hand.set(key, clear)
            stop.wait(FAULT_PERIOD)

    def watch(self, stop, started):
        ping = harness.proxy(PING_TIMEOUT)
        while not stop.wait(0.5):
            t0 = time.monotonic()
            try:
                if ping.ping() != 0:
                    self.ping_failures.append("ping answered something else")
            except Exception as exc:  # noqa: BLE001 - any failure of ping is the finding
                self.ping_failures.append(repr(exc))
                ping = harness.proxy(PING_TIMEOUT)
            self.slowest_ping = max(self.slowest_ping, time.monotonic() - t0)
            if not self.daemon.alive:
                self.ping_failures.append("daemon gone")
                return
            self.samples.append((time.monotonic() - started, rss_kib(self.pid), fd_count(self.pid)))
        ping("close")()

    def test_careless_callers_and_failing_devices(self):
        self.assert_devices_work()
        fds_before = self.quiet_fds()

        stop = threading.Event()
        started = time.monotonic()
        callers = [Caller(i, stop) for i in range(CALLERS)]
        helpers = [threading.Thread(target=self.inject_faults, args=(stop,), daemon=True),
                   threading.Thread(target=self.watch, args=(stop, started), daemon=True)]
        for thread in callers + helpers:
            thread.start()
        stop.wait(SOAK_SECONDS)
        stop.set()
        for thread in callers + helpers:
            thread.join(CALL_TIMEOUT + scaled(30))
            self.assertFalse(thread.is_alive(), f"{thread.name} still waiting for an answer")

        calls = {}
        for caller in callers:
            for what, n in caller.calls.items():
                calls[what] = calls.get(what, 0) + n
        total = sum(calls.values())
        print(f"soak: {SOAK_SECONDS:.0f} s, {total} calls, slowest call "
              f"{max(c.slowest for c in callers):.2f} s, slowest ping {self.slowest_ping:.3f} s",
              flush=True)
        self.assertEqual([f for c in callers for f in c.failures], [], "calls without a response")
        self.assertEqual(self.ping_failures, [], "ping stopped answering")
        self.assertEqual(sorted(set(METHODS) - set(calls)), [], "methods never called")
        self.assertTrue(self.daemon.alive)

        # The injector cleared its last faults before it ended: everything works again.
        self.assert_devices_work()
        self.assertEqual(self.rpc.ping(), 0)
        self.rpc("close")()

        fds_after = self.quiet_fds()
        self.assertLessEqual(fds_after, fds_before, "descriptors grew")
        if not sanitized(self.pid) and len(self.samples) >= 8:
            # Allocator arenas fill during the first part; after that a leak shows as growth.
            quarter = len(self.samples) // 4
            early = max(rss for _, rss, _ in self.samples[quarter:2 * quarter])
            late = max(rss for _, rss, _ in self.samples[-quarter:])
            print(f"soak: RSS {early} KiB in the second quarter, {late} KiB in the last", flush=True)
            self.assertLessEqual(late, early * 1.25 + 4096, "resident memory grew")
        self.assertTrue(self.daemon.alive)


if __name__ == "__main__":
    harness.main()
