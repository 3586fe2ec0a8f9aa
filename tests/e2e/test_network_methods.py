"""The ten "industry_" methods against the simulated network hand: results, lines, requests."""

import os
import re
import threading
import time
import xmlrpc.client

import harness
from harness import BANNER, ScenarioCase

HAND = "127.0.0.2"
OTHER_HAND = "127.0.0.3"
DEFAULT_HAND = "192.168.1.110"

CONNECTED = "Connected through UDP socket."
FAILURE = "Connection failure."
DISCONNECTED = "Disconnected from UDP socket."
NOT_CONNECTED = "Communication not initialized."
SERIAL_NOT_CONNECTED = "Communication not yet initialized."
WRONG_INPUT = "WARN: wrong input commands."
REJECTED = "ERROR: wrong command sent."
TIMED_OUT = "WARN: errno has been set to 'Resource temporarily unavailable' during 'recvfrom()'."
WAITED = re.compile(r"DEBUG: waited for (\d+(\.\d+)?(e-?\d+)?) s\.")
BAD_ADDRESS = re.compile(r"ERROR: errno has been set to '[^']*' during 'inet_pton\(\)'\.")
INT_MIN = -2147483648

START_UP = ["SR", "UI[23]", "PS"]
STOP = ["KL", "XQ##shutdown"]

# Every method but connect and disconnect, with arguments of the right types, and its answer
# when no initialised client is held.
NEUTRAL = (
    ("industry_getCurrent", (), 0),
    ("industry_getPosition", (), 0),
    ("industry_getStatistics", (), ""),
    ("industry_isReachable", (), False),
    ("industry_setCommand", (50,), False),
    ("industry_setCommandFull", (50, 50, 75), False),
    ("industry_setDeviceIP", ("192.168.1.50", "255.255.255.0", "192.168.1.1"), False),
    ("industry_waitForTargetReached", (), 0),
)

PARAMETER_COUNTS = {
    "industry_connect": 1, "industry_disconnect": 0, "industry_getCurrent": 0,
    "industry_getPosition": 0, "industry_getStatistics": 0, "industry_isReachable": 0,
    "industry_setCommand": 1, "industry_setCommandFull": 3, "industry_setDeviceIP": 3,
    "industry_waitForTargetReached": 0,
}

STATISTICS_SETTINGS = {"serial": 12345, "driver_serial": 12345, "firmware": 104, "turns": 0,
                       "power_hours": 1234.5, "working_hours": 7.5, "maintenance": 0}
STATISTICS_READS = ["UI[24]", "SN[4]", "UI[23]", "UF[10]", "UF[11]", "UF[12]", "OB[2]"]


def report(device, driver, firmware, turns, power, working, maintenance):
    return ("".join(line + "\n" for line in (
        " ", " Grenlow Industry:",
        "  ............. device S/N: " + device,
        "  ............. driver S/N: " + driver,
        "  ....... firmware version: " + firmware,
        "  ............ API version:      1.0.4",
        " ", " Usage Statistics:",
        "  ........ number of turns: " + turns,
        "  ......... power-on hours: " + power,
        "  .......... working hours: " + working,
        "  ... required maintenance: " + maintenance,
        " ")))


def udp_sockets(pid):
    """How many UDP sockets the process holds open (bound or not)."""
    count = 0
    directory = f"/proc/{pid}/fd"
    for fd in os.listdir(directory):
        try:
            count += os.getxattr(os.path.join(directory, fd), "system.sockprotoname") == b"UDP\0"
        except OSError:
            pass  # not a socket, or closed meanwhile
    return count


def prioritise(pid):
    """Raises the priority of every thread of the process.

    The client gives a request 100 ms before it asks again; on a machine busy compiling, a
    simulated hand at normal priority can miss that now and then, which would add a request
    and a warning line to sequences that are asserted exactly.
    """
    for tid in os.listdir(f"/proc/{pid}/task"):
        os.setpriority(os.PRIO_PROCESS, int(tid), -10)


def timed(call, *args):
    started = time.monotonic()
    result = call(*args)
    return result, time.monotonic() - started


class NetworkCase(ScenarioCase):
    """One daemon and one simulated hand; every line and request is accounted for in order."""

    def start(self, address=HAND):
        self.daemon = self.start_daemon()
        self.rpc = self.daemon.proxy()
        self.seen = {"out": 0, "err": 0}
        self.sims = []
        self.sim = self.hand(address)
        self.expect(out=[BANNER])
        return self.sim

    def hand(self, address):
        sim = self.start_network_sim(address)
        prioritise(sim.proc.pid)
        self.sims.append(sim)
        return sim

    def _lines(self, stream, expected):
        log = self.daemon.stdout if stream == "out" else self.daemon.stderr
        start = self.seen[stream]
        try:
            got = log.wait_for_count(start + len(expected))[start:]
        except AssertionError:
            got = log.lines()[start:]
        matches = len(got) == len(expected) and all(
            want.fullmatch(line) if isinstance(want, re.Pattern) else want == line
            for want, line in zip(expected, got))
        self.assertTrue(matches, f"daemon std{stream}: expected {list(expected)!r}, got {got!r}")
        self.seen[stream] += len(expected)
        return got

    def expect(self, out=(), err=(), rx=(), sim=None):
        """The next stdout/stderr lines (strings or patterns) and the requests since the last call."""
        lines = self._lines("out", out)
        self._lines("err", err)
        if rx is not None:
            self.assertEqual(self.requests(sim), list(rx))
        return lines

    def requests(self, sim=None):
        """Takes the requests the hand has received so far (call once the daemon has answered)."""
        sim = sim or self.sim
        # The hand prints each request before answering it, so once the reply to this control
        # command is read, so is every request the daemon has had answered.
        sim.state()
        return sim.take_rx()

    def expect_nothing_more(self):
        time.sleep(harness.scaled(0.2))  # room for a stray line or request to show up
        self.assertEqual(self.daemon.stdout.lines()[self.seen["out"]:], [])
        self.assertEqual(self.daemon.stderr.lines()[self.seen["err"]:], [])
        for sim in self.sims:
            self.assertEqual(self.requests(sim), [], sim.endpoint)

    def connect(self, address=HAND, before=(), after=(), sim=None):
        self.assertIs(self.rpc.industry_connect(address), True)
        self.expect(out=[CONNECTED], rx=[*before, *START_UP, *after], sim=sim)

    def disconnect(self, rx=STOP, sim=None):
        self.assertEqual(self.rpc.industry_disconnect(), 0)
        self.expect(out=[DISCONNECTED], rx=rx, sim=sim)

    def configure(self, **settings):
        for key, value in settings.items():
            self.sim.set(key, value)

    def assert_not_connected_answers(self):
        for method, args, neutral in NEUTRAL:
            with self.subTest(method=method):
                self.assertEqual(getattr(self.rpc, method)(*args), neutral)
                self.expect(out=[NOT_CONNECTED])


class Connection(NetworkCase):
    def test_connect_by_address_and_disconnect_twice(self):
        self.start()
        self.assertEqual(udp_sockets(self.daemon.proc.pid), 0)
        self.connect()
        self.assertEqual(udp_sockets(self.daemon.proc.pid), 1)
        self.assertEqual(self.sim.state()["program"], "1")
        self.disconnect()
        self.assertEqual(udp_sockets(self.daemon.proc.pid), 0)
        self.assertEqual(self.sim.state()["program"], "0")
        self.disconnect(rx=[])
        self.assert_not_connected_answers()
        self.expect_nothing_more()

    def test_connect_twice_stops_and_closes_the_first_client_before_the_second_starts(self):
        self.start()
        self.connect()
        # The program was halted by the first client's end, so the second start-up restarts it.
        self.connect(before=STOP, after=["XQ##init"])
        self.assertEqual(udp_sockets(self.daemon.proc.pid), 1)
        other = self.hand(OTHER_HAND)
        self.connect(OTHER_HAND, sim=other)
        self.expect(rx=STOP)
        self.assertEqual(udp_sockets(self.daemon.proc.pid), 1)
        self.disconnect(sim=other)
        self.assertEqual(udp_sockets(self.daemon.proc.pid), 0)
        self.expect_nothing_more()

    def test_empty_address_connects_to_the_default_address(self):
        # The default client must only ever talk to the sandbox's own loopback.
        self.assertTrue(harness.in_sandbox(), "refusing to connect to the default address here")
        self.add_address(DEFAULT_HAND)
        self.start(DEFAULT_HAND)
        self.connect("")
        self.assertIs(self.rpc.industry_isReachable(), True)
        self.expect(out=["UDP socket communication status: 1"], rx=["IQ"])
        self.disconnect()
        self.expect_nothing_more()

    def test_failed_connect_leaves_an_uninitialised_client_that_disconnect_drops_silently(self):
        self.start()
        pid = self.daemon.proc.pid
        with self.subTest(case="never connected"):
            self.assert_not_connected_answers()
            self.disconnect(rx=[])
        cases = (  # (case, hand settings, address, lines, requests, UDP sockets of the held client)
            ("firmware 2", {"firmware": 2}, HAND, [], ["SR", "UI[23]"], 1),
            ("three groups", {}, "1.2.3", [BAD_ADDRESS], [], None),
            ("letters", {}, "abc", [BAD_ADDRESS], [], None),
        )
        for case, settings, address, out, rx, sockets in cases:
            with self.subTest(case=case):
                self.configure(program=1)
                self.connect()  # a connected client first: it is stopped before the new one
                self.configure(**settings)
                self.assertIs(self.rpc.industry_connect(address), False)
                self.expect(out=out, err=[FAILURE], rx=[*STOP, *rx])
                if sockets is not None:
                    self.assertEqual(udp_sockets(pid), sockets)
                self.assert_not_connected_answers()
                self.disconnect(rx=[])
                self.assertEqual(udp_sockets(pid), 0)
                self.configure(firmware=104)
        with self.subTest(case="silent hand"):
            self.sim.set("silent", 1)
            connected, elapsed = timed(self.rpc.industry_connect, HAND)
            self.assertIs(connected, False)
            self.assertGreater(elapsed, 0.9)
            self.expect(err=[FAILURE], rx=None)
            # Two or three probes, each a time-out and a pause.
            probes = self.requests()
            self.assertIn(len(probes), (2, 3))
            self.assertEqual(probes, ["SR"] * len(probes))
            lines = self.expect(out=[TIMED_OUT, WAITED] * len(probes), rx=None)
            waited = [float(WAITED.fullmatch(line).group(1)) for line in lines[1::2]]
            self.assertGreater(waited[-1], 1.0)
            self.assertEqual(waited, sorted(waited))
            self.assertEqual(udp_sockets(pid), 1)
            self.assert_not_connected_answers()
            self.disconnect(rx=[])
            self.assertEqual(udp_sockets(pid), 0)
        self.expect_nothing_more()


class Parameters(NetworkCase):
    def test_wrong_parameter_counts_are_faults_that_change_nothing(self):
        self.start()
        for connected in (False, True):
            if connected:
                self.connect()
            for method, count in PARAMETER_COUNTS.items():
                wrong = [("Too many parameters", count + 1)]
                if count:
                    wrong.append(("Not enough parameters", count - 1))
                for fault, given in wrong:
                    with self.subTest(connected=connected, method=method, given=given):
                        with self.assertRaises(xmlrpc.client.Fault) as raised:
                            getattr(self.rpc, method)(*[HAND] * given)
                        self.assertEqual(raised.exception.faultString, fault)
                        self.expect()
        # Still connected to the same client: a reading goes out, no stop, no start-up.
        self.assertEqual(self.rpc.industry_getPosition(), 0)
        self.expect(out=["Position retrieved : 0%"], rx=["PU"])
        self.expect_nothing_more()

    def test_wrong_parameter_types_fault_only_when_connected_and_the_next_call_is_served(self):
        self.start()
        wrong = (("industry_setCommand", ("50",)),
                 ("industry_setCommandFull", (50, "30", 40)),
                 ("industry_setDeviceIP", ("192.168.1.50", 255, "192.168.1.1")))
        for method, args in wrong:
            with self.subTest(connected=False, method=method):
                self.assertIs(getattr(self.rpc, method)(*args), False)
                self.expect(out=[NOT_CONNECTED])
        self.connect()
        faults = {"industry_connect": (5,), **dict(wrong)}
        for method, args in faults.items():
            with self.subTest(connected=True, method=method):
                with self.assertRaises(xmlrpc.client.Fault) as raised:
                    getattr(self.rpc, method)(*args)
                kind = "integer" if method.startswith("industry_setCommand") else "a string"
                self.assertEqual(raised.exception.faultString, f"Parameter that is supposed to be {kind} is not")
                self.expect()
                # The lock was released and the client is still the connected one.
                self.assertIs(self.rpc.industry_setCommand(50), True)
                self.expect(out=["Sending command position [50] to the Grenlow."], rx=["PS", "SR", "UI[1]=1900"])
        self.expect_nothing_more()


class Readings(NetworkCase):
    def test_readings_are_truncated_toward_zero_and_logged_in_full(self):
        self.start()
        self.connect()
        self.configure(speed=0)  # the hand stays where it is put
        cases = (
            ("industry_getCurrent", "current", 0.1996, 49, "Current retrieved : 49.9%"),
            ("industry_getCurrent", "current", -0.002, 0, "Current retrieved : -0.5%"),
            ("industry_getCurrent", "current", 0.2, 50, "Current retrieved : 50%"),
            ("industry_getPosition", "position", -19, 0, "Position retrieved : -0.5%"),
            ("industry_getPosition", "position", 1896, 49, "Position retrieved : 49.8947%"),
            ("industry_getPosition", "position", 5000, 107, "Position retrieved : 107.789%"),
            ("industry_getPosition", "position", -5000, -107, "Position retrieved : -107.789%"),
        )
        for method, key, value, result, line in cases:
            with self.subTest(method=method, value=value):
                self.sim.set(key, value)
                self.assertEqual(getattr(self.rpc, method)(), result)
                self.expect(out=[line], rx=["IQ" if key == "current" else "PU"])
        self.assertIs(self.rpc.industry_isReachable(), True)
        self.expect(out=["UDP socket communication status: 1"], rx=["IQ"])
        self.expect_nothing_more()

    def test_a_silent_or_refusing_hand_gives_no_reading(self):
        self.start()
        self.connect()
        cases = (
            ("industry_getPosition", INT_MIN, "Position retrieved : nan%", "PU"),
            ("industry_getCurrent", INT_MIN, "Current retrieved : nan%", "IQ"),
            ("industry_isReachable", False, "UDP socket communication status: 0", "IQ"),
        )
        for fault, value in (("silent", 1), ("reject", "all")):
            self.sim.set(fault, value)
            for method, result, line, command in cases:
                with self.subTest(fault=fault, method=method):
                    answer, elapsed = timed(getattr(self.rpc, method))
                    self.assertEqual(answer, result)
                    if fault == "silent":
                        self.assertGreater(elapsed, 0.25)
                        self.expect(out=[TIMED_OUT] * 3 + [line], rx=[command] * 3)
                    else:
                        self.expect(out=[REJECTED, line], rx=[command])
            self.sim.set(fault, "0" if fault == "silent" else "none")
        with self.subTest(case="wait on a silent hand"):
            self.sim.set("silent", 1)
            self.assertEqual(self.rpc.industry_waitForTargetReached(), 0)
            self.expect(out=[TIMED_OUT] * 6 + ["Target reached."], rx=["PU"] * 6)
        with self.subTest(case="disconnect from a silent hand"):
            self.assertEqual(self.rpc.industry_disconnect(), 0)
            self.expect(out=[TIMED_OUT] * 6 + [DISCONNECTED], rx=["KL"] * 3 + ["XQ##shutdown"] * 3)
            self.assertEqual(udp_sockets(self.daemon.proc.pid), 0)
        self.expect_nothing_more()


class Commands(NetworkCase):
    def test_set_command_sends_the_closure_or_refuses_it(self):
        self.start()
        self.connect()
        cases = (
            (50, ["UI[1]=1900"]), (0, ["UI[1]=0"]), (100, ["UI[1]=3800"]),
            (101, None), (-1, None), (2147483647, None), (-2147483648, None),
        )
        for percent, writes in cases:
            with self.subTest(percent=percent):
                self.assertIs(self.rpc.industry_setCommand(percent), writes is not None)
                line = f"Sending command position [{percent}] to the Grenlow."
                if writes:
                    self.expect(out=[line], rx=["PS", "SR", *writes])
                else:
                    self.expect(out=[WRONG_INPUT, line], rx=["PS"])
        with self.subTest(case="program stopped"):
            self.sim.set("program", 0)
            self.assertIs(self.rpc.industry_setCommand(20), True)
            self.expect(out=["Sending command position [20] to the Grenlow."],
                        rx=["PS", "XQ##init", "PS", "SR", "UI[1]=760"])
        with self.subTest(case="SR refused"):
            self.sim.set("reject", "SR")
            self.assertIs(self.rpc.industry_setCommand(30), False)
            self.expect(out=[REJECTED, "Sending command position [30] to the Grenlow."], rx=["PS", "SR"])
            self.sim.set("reject", "none")
        self.expect_nothing_more()

    def test_set_command_full_sends_velocity_current_then_position_or_refuses_them(self):
        self.start()
        self.connect()
        cases = (
            ((50, 50, 75), ["UI[2]=1600", "UI[3]=300", "UI[1]=1900"]),
            ((100, 100, 100), ["UI[2]=3200", "UI[3]=400", "UI[1]=3800"]),
            ((0, 13, 63), ["UI[2]=416", "UI[3]=252", "UI[1]=0"]),
            ((50, 30, 40), None), ((50, 12, 75), None), ((101, 50, 75), None),
            ((50, 101, 75), None), ((50, 50, 101), None), ((-1, 50, 75), None),
            ((50, 2147483647, 75), None),
        )
        for (position, velocity, current), writes in cases:
            with self.subTest(parameters=(position, velocity, current)):
                accepted = self.rpc.industry_setCommandFull(position, velocity, current)
                self.assertIs(accepted, writes is not None)
                line = (f"Sending position [{position}] with velocity [{velocity}] and current [{current}] "
                        "to the Grenlow.")
                if writes:
                    self.expect(out=[line], rx=["PS", "SR", *writes])
                else:
                    self.expect(out=[WRONG_INPUT, line], rx=["PS"])
        state = self.sim.state()
        self.assertEqual((state["ui1"], state["ui2"], state["ui3"]), ("0", "416", "252"))
        self.expect_nothing_more()

    def test_set_device_ip_writes_the_settings_then_runs_the_shutdown_routine(self):
        self.start()
        self.connect()
        invalid = (
            ("192.168.1.50", "255.255.255.000", "192.168.1.1"),
            ("1.2.3", "255.255.255.0", "192.168.1.1"),
            ("192.168.1.50", "255.255.255.0", "abc"),
            ("", "255.255.255.0", "192.168.1.1"),
            ("192.168.1.256", "255.255.255.0", "192.168.1.1"),
        )
        valid = ("192.168.1.50", "255.255.255.0", "192.168.1.1")
        for address, mask, gateway in (*invalid, valid):
            with self.subTest(address=address, mask=mask, gateway=gateway):
                accepted = (address, mask, gateway) == valid
                self.assertIs(self.rpc.industry_setDeviceIP(address, mask, gateway), accepted)
                line = (f"Setting network patameters: IP [{address}], mask [{mask}] "
                        f"and gateway [{gateway}].")
                if accepted:
                    self.expect(out=[line], rx=[f"AA[10]={address}", f"AA[11]={mask}", f"AA[12]={gateway}",
                                                "AA[13]=18259", "AA[14]=0", *STOP])
                else:
                    self.expect(out=[WRONG_INPUT, line])
        state = self.sim.state()
        self.assertEqual([state[f"aa1{i}"] for i in range(5)], [*valid, "18259", "0"])
        self.assertEqual(state["program"], "0")
        self.expect_nothing_more()

    def test_statistics_report_is_sent_as_one_string(self):
        self.start()
        self.connect()
        cases = (
            (STATISTICS_SETTINGS,
             report("0000012345", "     12345", "       104", "      0.00", "   1234.50", "      7.50", "  false")),
            ({"serial": -1, "driver_serial": 20000000000, "firmware": 1.9, "turns": -0.004,
              "power_hours": 1000000, "working_hours": 0.126, "maintenance": 1},
             report("00000000-1", "-2147483648", "         1", "     -0.00", "1000000.00", "      0.13",
                    "   true")),
        )
        for settings, text in cases:
            with self.subTest(settings=settings):
                self.configure(**settings)
                self.assertEqual(self.rpc.industry_getStatistics(), text)
                self.expect(out=["Info retrieved."], rx=STATISTICS_READS)
        self.expect_nothing_more()

    def test_wait_for_target_reached_follows_a_moving_hand(self):
        self.start()
        self.connect()
        cases = (
            # (speed in drive units per second, closure, whether the hand is there when the wait ends)
            (1000, 100, False),  # 3800 units at 1000/s: still moving when the 1.2 s are up
            (10000, 50, True),
        )
        for speed, closure, arrived in cases:
            with self.subTest(speed=speed, closure=closure):
                self.sim.set("speed", speed)
                self.assertIs(self.rpc.industry_setCommand(closure), True)
                self.expect(out=[f"Sending command position [{closure}] to the Grenlow."],
                            rx=["PS", "SR", f"UI[1]={closure * 38}"])
                self.assertEqual(self.rpc.industry_waitForTargetReached(), 0)
                lines = self.expect(out=[WAITED, "Target reached."], rx=None)
                waited = float(WAITED.fullmatch(lines[0]).group(1))
                polls = self.requests()
                self.assertGreaterEqual(len(polls), 11)
                self.assertEqual(polls, ["PU"] * len(polls))
                position = self.rpc.industry_getPosition()
                self.expect(out=[re.compile(r"Position retrieved : \S+%")], rx=["PU"])
                if arrived:
                    self.assertEqual(position, closure)
                else:
                    self.assertGreaterEqual(waited, 1.2)
                    self.assertLess(position, closure)
        self.expect_nothing_more()


class Concurrency(NetworkCase):
    def test_a_slow_network_call_delays_network_calls_only(self):
        self.start()
        self.connect()
        self.sim.set("silent", 1)
        results = {}

        def call(name, method):
            rpc = harness.proxy()
            started = time.monotonic()
            results[name] = getattr(rpc, method)()
            results[name + " done"] = time.monotonic()
            results[name + " took"] = time.monotonic() - started

        report_call = threading.Thread(target=call, args=("report", "industry_getStatistics"))
        report_call.start()
        self.sim.wait_for_rx(1)  # the report is under way, holding the network lock
        reachable_call = threading.Thread(target=call, args=("reachable", "industry_isReachable"))
        reachable_call.start()
        other = harness.proxy()
        for method, answer in (("ping", 0), ("getMeasurements", [])):
            with self.subTest(method=method):
                result, elapsed = timed(getattr(other, method))
                self.assertEqual(result, answer)
                self.assertLess(elapsed, harness.scaled(1.0), f"{method} waited for the network hand")
        self.assertTrue(report_call.is_alive(), "the report ended before the other calls were made")
        report_call.join(harness.CALL_TIMEOUT)
        reachable_call.join(harness.CALL_TIMEOUT)

        self.assertEqual(results["report"], report("-2147483648", "-2147483648", "-2147483648",
                                                   "       nan", "       nan", "       nan", "   true"))
        self.assertGreater(results["report took"], 1.8)
        self.assertIs(results["reachable"], False)
        self.assertGreater(results["reachable done"], results["report done"])
        # The serial line falls somewhere among the report's; the network lines keep their order.
        expected = [TIMED_OUT] * 21 + ["Info retrieved."] + [TIMED_OUT] * 3 + ["UDP socket communication status: 0"]
        out = self.daemon.stdout.wait_for_count(self.seen["out"] + len(expected) + 1)[self.seen["out"]:]
        self.assertEqual(out.count(SERIAL_NOT_CONNECTED), 1)
        self.assertEqual([line for line in out if line != SERIAL_NOT_CONNECTED], expected)
        self.seen["out"] += len(out)
        self.expect(rx=[command for command in STATISTICS_READS for _ in range(3)] + ["IQ"] * 3)
        self.expect_nothing_more()


if __name__ == "__main__":
    harness.main()
