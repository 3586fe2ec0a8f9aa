"""Serial connection methods: connect, disconnect, isReachable, getCycles, getInfo."""

import os
import re
import threading
import time

import harness
from harness import GET_ACTIVATE, MOTORS_OFF, MOTORS_ON, PROBE, SerialScenarioCase, serial_frame

USB0 = "/dev/ttyUSB0"
USB1 = "/dev/ttyUSB1"
TOOL = "/dev/ur-ttylink/ttyTool"
NOT_CONNECTED = "Communication not yet initialized."
GET_INFO = serial_frame(0x06, b"\x00\x00")
GET_CYCLES = serial_frame(0x06, b"\x00\x01")
GET_CURR_AND_MEAS = serial_frame(0x86)


def sim_text(data):
    """Bytes in the simulator's escaped text form (every byte outside plain ASCII as \\xNN)."""
    return "".join(chr(b) if 0x21 <= b <= 0x7E and b != 0x5C else f"\\x{b:02x}" for b in data)


def descriptors_on(daemon, path):
    """How many of the daemon's descriptors are open on path."""
    fd_dir = f"/proc/{daemon.proc.pid}/fd"
    count = 0
    for fd in os.listdir(fd_dir):
        try:
            count += os.readlink(os.path.join(fd_dir, fd)) == path
        except FileNotFoundError:
            pass
    return count


class Scan(SerialScenarioCase):
    """Each test its own daemon: the tool link's state lives as long as the process."""

    def setUp(self):
        super().setUp()
        self.daemon = self.start_daemon()
        self.daemon.stdout.wait_for(harness.BANNER)  # before any call's lines are counted

    def connected(self, path, rx):
        """A "connect" that must find the device on path; made again if an answer came late."""
        self.on_time(lambda: self.call("connect", result=f"Connected through {path}",
                                       out=[f"Connected through [{path}]."], rx=rx))

    def test_usb_adapter_then_connect_again_switches_off_closes_and_reopens(self):
        hand = self.start_serial_sim("hand", link=USB0)
        self.connected(USB0, rx={hand: PROBE})
        self.assertEqual(descriptors_on(self.daemon, hand.path), 1)

        def connect_again():
            self.connect_through(USB0, hand)
            self.call("connect", result=f"Connected through {USB0}", out=[f"Connected through [{USB0}]."],
                      rx={hand: [MOTORS_OFF, *PROBE]})

        self.on_time(connect_again)
        self.assertEqual(descriptors_on(self.daemon, hand.path), 1, "the first opening was not closed")
        self.assertEqual(hand.state()["motors"], "1")

    def test_silent_adapter_then_tool_link(self):
        silent = self.start_serial_sim("hand", link=USB0, extra=["--silent"])
        tool = self.start_serial_sim("hand", link=TOOL)
        self.connected(TOOL, rx={silent: PROBE, tool: PROBE})
        self.assertEqual(descriptors_on(self.daemon, silent.path), 0, "the silent adapter was left open")
        tool.set("current1", 7)  # the calls now go to the tool link
        self.on_time(lambda: self.call("getMeasurements", result=[0, 7],
                                       rx={tool: [GET_CURR_AND_MEAS], silent: []}))

    def test_two_silent_adapters(self):
        sims = [self.start_serial_sim("hand", link=path, extra=["--silent"]) for path in (USB0, USB1)]
        # The daemon lists /dev in directory order, as os.listdir does.
        last = [name for name in os.listdir("/dev") if name.startswith("ttyUSB")][-1]
        self.call("connect", result=f"Device not found on /dev/{last}", err=["Connection failure."],
                  rx={sim: PROBE for sim in sims})
        self.call("getMeasurements", result=[], out=[NOT_CONNECTED], rx={sim: [] for sim in sims})
        self.assertEqual([descriptors_on(self.daemon, sim.path) for sim in sims], [0, 0])

    def test_no_port_at_all_is_a_fault(self):
        self.call("connect", fault=re.compile("failed to set the RPC result value"), err=["Connection failure."])
        self.call("isReachable", result=False, out=[NOT_CONNECTED])
        self.assertEqual(self.rpc.ping(), 0)

    def test_port_that_cannot_be_opened(self):
        for what, target, reason in (("a dangling link", "/dev/absent", "No such file or directory"),
                                     ("not a terminal", "/dev/null", "Inappropriate ioctl for device"),
                                     ("a directory", "/dev/pts", "Is a directory")):
            with self.subTest(what):
                self.place_link(USB0, target)
                self.call("connect", result=f"ERROR on {USB0}",
                          err=[f"Connection [{USB0}] errno: {reason}", "Connection failure."])

    def test_opening_failed_state_counts_as_connected_until_disconnect(self):
        self.place_link(USB0, "/dev/absent")
        self.call("connect", result=f"ERROR on {USB0}",
                  err=[f"Connection [{USB0}] errno: No such file or directory", "Connection failure."])
        self.call("isReachable", result=False)
        self.call("getCycles", result="", out=["Cycles retrieved."])
        self.call("getInfo", result="", out=["Log raw: ", "Info retrieved."])
        self.call("setCommand", 50, result=0, out=["Sending command position [9500] to the Grenlow."])
        self.call("getMeasurements", result=[0, 0])
        self.call("disconnect", result=0, out=["Disconnected."])
        self.call("disconnect", result=1, out=[NOT_CONNECTED])

    def test_failed_tool_link_opening_is_retried_by_the_next_connect(self):
        self.place_link(TOOL, "/dev/null")  # exists, but is no terminal
        self.call("connect", result=f"ERROR on {TOOL}",
                  err=[f"Connection [{TOOL}] errno: Inappropriate ioctl for device", "Connection failure."])
        tool = self.start_serial_sim("hand", link=TOOL)
        self.connected(TOOL, rx={tool: PROBE})

    def test_failed_adapter_is_retried_by_the_next_connect(self):
        self.place_link(USB0, "/dev/absent")
        tool = self.start_serial_sim("hand", link=TOOL)
        self.on_time(lambda: self.call(
            "connect", result=f"Connected through {TOOL}", out=[f"Connected through [{TOOL}]."],
            err=[f"Connection [{USB0}] errno: No such file or directory"], rx={tool: PROBE}))
        hand = self.start_serial_sim("hand", link=USB0)
        self.connected(USB0, rx={tool: None, hand: PROBE})

    def test_tool_link_stays_open_across_disconnect_and_is_used_again(self):
        tool = self.start_serial_sim("hand", link=TOOL)
        self.connected(TOOL, rx={tool: PROBE})
        self.call("disconnect", result=0, out=["Disconnected."], rx={tool: [MOTORS_OFF]})
        self.assertEqual(descriptors_on(self.daemon, tool.path), 1)
        # The link now leads elsewhere: a reopening daemon would probe the newcomer.
        newcomer = self.start_serial_sim("hand", link=TOOL)
        self.connected(TOOL, rx={tool: PROBE, newcomer: []})
        self.assertEqual(descriptors_on(self.daemon, newcomer.path), 0)


class Connected(SerialScenarioCase):
    """A hand on /dev/ttyUSB0, connected at the start of each test."""

    shared_device = "hand"

    def test_disconnect_twice(self):
        self.call("disconnect", result=0, out=["Disconnected."], rx=[MOTORS_OFF])
        self.assertEqual(descriptors_on(self.daemon, self.sim.path), 0)
        self.call("disconnect", result=1, out=[NOT_CONNECTED], rx=[])

    def test_not_connected_answers_and_sends_nothing(self):
        self.call("disconnect", result=0, out=["Disconnected."], rx=[MOTORS_OFF])
        for method, result in (("disconnect", 1), ("isReachable", False), ("getCycles", ""), ("getInfo", "")):
            with self.subTest(method):
                self.call(method, result=result, out=[NOT_CONNECTED], rx=[])

    def test_a_parameter_is_refused_and_the_lock_released(self):
        for method in ("connect", "disconnect", "isReachable", "getCycles", "getInfo"):
            with self.subTest(method):
                self.call(method, 1, fault="Too many parameters", rx=[])

        def served_at_once():
            started = time.monotonic()
            self.call("isReachable", result=True, rx=[GET_ACTIVATE])
            self.assertLess(time.monotonic() - started, harness.scaled(1))

        self.on_time(served_at_once)

    def test_is_reachable(self):
        for what, setting, result, frames in (
                ("motors on", ("motors", 1, 1), True, [GET_ACTIVATE]),
                ("motors off: switched back on", ("motors", 0, 1), True, [GET_ACTIVATE, MOTORS_ON]),
                ("silent: three tries", ("silent", 1, 0), False, [GET_ACTIVATE] * 3)):
            with self.subTest(what):
                self.on_time(lambda: (self.sim_set(*setting), self.call("isReachable", result=result, rx=frames)))
        self.assertEqual(self.sim.state()["motors"], "1")

    def test_get_info(self):
        for what, reply, result, out in (
                ("cut at the company name", b"::\x01\x2cHDR korvanetix Grenlow hand, fw 2.3.1",
                 "korvanetix Grenlow hand, fw 2.3.1",
                 ["Log raw: ::\x01\x2cHDR korvanetix Grenlow hand, fw 2.3.1",
                  "The parsed substring is: korvanetix Grenlow hand, fw 2.3.1"]),
                ("no company name", b"::\x01\x10Grenlow hand 2.3", "No valid device log!",
                 ["Log raw: ::\x01\x10Grenlow hand 2.3", "String not found",
                  "The parsed substring is: No valid device log!"]),
                ("no frame header: as received", b"Grenlow korvanetix", "Grenlow korvanetix",
                 ["Log raw: Grenlow korvanetix"]),
                ("empty reply", None, "", ["Log raw: "])):
            with self.subTest(what):
                if reply is None:
                    self.sim_set("silent", 1, 0)
                else:
                    self.sim.set("info0", sim_text(reply))
                self.call("getInfo", result=result, out=out + ["Info retrieved."], rx=[GET_INFO])

    def test_get_cycles(self):
        self.sim.set("info1", sim_text(b"Cycles: 1234, hours: 56"))
        self.call("getCycles", result="Cycles: 1234, hours: 56", out=["Cycles retrieved."], rx=[GET_CYCLES])

    def test_texts_xml_cannot_carry_reach_the_caller_as_question_marks(self):
        # A reply as a device sends it: frame header, then text with stray control and
        # non-UTF-8 bytes. Kept: tab, line feed, DEL and well-formed UTF-8 ("é").
        reply = b"::\x01\x1eCycles: 12\x07\t\xc3\xa9\xff|\xed\xa0\x80|\xf4\x90\x80\x80|\xc0\xaf\x7f end\n"
        self.sim.set("info1", sim_text(reply))
        self.call("getCycles", result="::??Cycles: 12?\té?|???|????|??\x7f end\n",
                  out=["Cycles retrieved."], rx=[GET_CYCLES])

        self.sim.set("info0", sim_text(b"::\x01\x20korvanetix \xc0\xaf v1\x1b"))
        mark = self.daemon.stdout.mark()
        self.call("getInfo", result="korvanetix ?? v1?", rx=[GET_INFO],
                  out=["Log raw: ::\x01 korvanetix \\xc0\\xaf v1\x1b",
                       "The parsed substring is: korvanetix \\xc0\\xaf v1\x1b", "Info retrieved."])
        self.assertEqual(self.daemon.stdout.raw_lines()[mark:mark + 2],
                         [b"Log raw: ::\x01\x20korvanetix \xc0\xaf v1\x1b",
                          b"The parsed substring is: korvanetix \xc0\xaf v1\x1b"])

    def test_slow_get_info_does_not_delay_ping(self):
        self.on_time(self.check_ping_during_get_info)

    def check_ping_during_get_info(self):
        finished = {}

        def serial_call(name):
            getattr(harness.proxy(), name)()
            finished[name] = time.monotonic()

        mark = self.daemon.stdout.mark()
        slow = threading.Thread(target=serial_call, args=("getInfo",))
        slow.start()
        self.sim.wait_for_rx(1)  # the request is out: the collection lasts 250 ms from here
        request_seen = time.monotonic()
        waiting = threading.Thread(target=serial_call, args=("isReachable",))
        waiting.start()
        started = time.monotonic()
        self.assertEqual(harness.proxy().ping(), 0)
        pinged = time.monotonic()
        slow.join()
        waiting.join()
        self.assertLess(pinged - started, harness.scaled(0.2))
        self.assertLess(pinged, finished["getInfo"], "ping waited for getInfo")
        # The other serial call waited for the lock (held through the collection).
        self.assertGreater(finished["isReachable"] - request_seen, 0.15)
        self.assertEqual(self.sim.take_rx(), [GET_INFO, GET_ACTIVATE])
        self.daemon.stdout.wait_for("Info retrieved.", start=mark)


if __name__ == "__main__":
    harness.main()
