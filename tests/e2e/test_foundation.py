"""The daemon's foundation: banner, method table, ping, start-up failure, stop, connection handling."""

import signal
import socket
import struct
import time
import xmlrpc.client

import harness
from harness import BANNER, RPC_PORT, ScenarioCase

# (name, signature, help text), in registration order.
METHODS = (
    ("ping", "n:", "Ping the XML-RPC server."),
    ("connect", "s:", "Open the serial communication with the Grenlow and activate it."),
    ("disconnect", "n:", "Deactivate the motor and close the serial communication with the Grenlow."),
    ("getCycles", "s:", "Ping the Grenlow and retrieve the cycle counter info."),
    ("getInfo", "s:", "Ping the Grenlow and retrieve all its info."),
    ("getMeasurements", "A:", "Get the Grenlow motor position and current."),
    ("getClawMeasurements", "A:", "Get the Tavrel shaft position and average current."),
    ("isReachable", "b:", "Test the serial communication."),
    ("setCommand", "n:i", "Send the command position to the Grenlow."),
    ("setClawCommand", "n:ii", "Send the command position and stiffness to the Tavrel."),
    ("setClawCtrlMode", "n:i", "Send the control mode for the Tavrel."),
    ("industry_connect", "b:s", "Open the serial communication with the Grenlow and activate it."),
    ("industry_disconnect", "n:", "Deactivate the motor and close the serial communication with the Grenlow."),
    ("industry_getCurrent", "i:", "Get the Grenlow motor position and current."),
    ("industry_getPosition", "i:", "Get the Grenlow motor position and current."),
    ("industry_getStatistics", "s:", "Get the Grenlow Industry statistics."),
    ("industry_isReachable", "b:", "Test the serial communication."),
    ("industry_setCommand", "n:i", "Send the command position to the Grenlow."),
    ("industry_setCommandFull", "n:iii", "Send the command position to the Grenlow."),
    ("industry_setDeviceIP", "n:sss", "Set the device network parameters to the Grenlow."),
    ("industry_waitForTargetReached", "n:", "Wait for the Grenlow to reach the target."),
)

# How xmlrpc-c's system.methodSignature spells each letter of a signature string.
TYPE_NAMES = {"n": "nil", "i": "int", "s": "string", "b": "boolean", "A": "array"}

TERMINATING_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGUSR1)


def signature_as_published(signature):
    result, params = signature.split(":")
    return [[TYPE_NAMES[letter] for letter in result + params]]


def server_connections():
    """Established TCP connections whose local port is the daemon's (this namespace only)."""
    port = f"{RPC_PORT:04X}"
    count = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for row in table:
            fields = row.split()
            if fields[1].endswith(":" + port) and fields[3] == "01":
                count += 1
    return count


def reset_close(sock):
    """Closes with RST, as a client that dies would."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Ping(ScenarioCase):
    def test_ping_before_any_device_answers_zero_and_writes_nothing(self):
        daemon = self.start_daemon()
        self.assertEqual(daemon.proxy().ping(), 0)
        time.sleep(harness.scaled(0.3))  # room for a stray line to show up
        self.assertEqual(daemon.stdout.lines(), [BANNER])
        self.assertEqual(daemon.stderr.lines(), [])

    def test_ping_with_a_parameter_is_a_fault_and_the_next_call_is_served(self):
        daemon = self.start_daemon()
        rpc = daemon.proxy()
        with self.assertRaises(xmlrpc.client.Fault) as raised:
            rpc.ping(1)
        self.assertEqual(raised.exception.faultString, "Too many parameters")
        self.assertEqual(rpc.ping(), 0)


class Introspection(ScenarioCase):
    @classmethod
    def setUpClass(cls):
        # One daemon for all read-only introspection checks.
        cls.daemon = harness.Daemon().start()
        cls.addClassCleanup(cls.daemon.stop)
        cls.rpc = cls.daemon.proxy()

    def test_list_methods_has_exactly_the_table_besides_the_system_methods(self):
        names = self.rpc.system.listMethods()
        own = [name for name in names if not name.startswith("system.")]
        self.assertCountEqual(own, [name for name, _, _ in METHODS])
        self.assertEqual(len(names), len(set(names)))
        for builtin in ("system.listMethods", "system.methodSignature", "system.methodHelp"):
            self.assertIn(builtin, names)

    def test_help_and_signature_of_every_method_match_the_table(self):
        for name, signature, help_text in METHODS:
            with self.subTest(method=name):
                self.assertEqual(self.rpc.system.methodHelp(name), help_text)
                self.assertEqual(self.rpc.system.methodSignature(name), signature_as_published(signature))


class StartAndStop(ScenarioCase):
    def test_second_daemon_on_a_taken_port_fails_with_255_and_the_first_keeps_serving(self):
        first = self.start_daemon()
        second = self.start_daemon(wait_ready=False)
        self.assertEqual(second.wait_exit(), 255)
        self.assertEqual(second.stdout.lines(), [BANNER])
        failure = second.stderr.lines()
        self.assertTrue(failure and failure[0].startswith("Something failed: ")
                        and len(failure[0]) > len("Something failed: "), failure)
        self.assertTrue(first.alive)
        self.assertEqual(first.proxy().ping(), 0)
        self.assertEqual(first.stderr.lines(), [])

    def test_terminating_signal_writes_the_line_and_exits_with_1(self):
        for sig in TERMINATING_SIGNALS:
            with self.subTest(signal=sig.name):
                daemon = self.start_daemon()
                self.assertEqual(daemon.proxy().ping(), 0)
                self.assertEqual(daemon.stop(sig), 1)
                self.assertEqual(daemon.stderr.lines(), [f"Signal of Class {int(sig)} received.  Exiting"])
                self.assertEqual(daemon.stdout.lines(), [BANNER])


class Connections(ScenarioCase):
    def test_clients_hanging_up_mid_reply_do_not_kill_the_daemon(self):
        daemon = self.start_daemon()
        # A reply of megabytes to a client that stops reading and resets: the daemon goes on
        # writing into a dead socket, which raises SIGPIPE unless that is ignored.
        big = harness.rpc_request("system.multicall",
                                  ([{"methodName": "system.listMethods", "params": []}] * 1500,))
        for _ in range(10):
            sock = socket.socket()
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.settimeout(harness.CALL_TIMEOUT)
                sock.connect(("127.0.0.1", RPC_PORT))
                sock.sendall(big)
                self.assertTrue(sock.recv(64).startswith(b"HTTP/1.1 200"))
            finally:
                reset_close(sock)
        # And many that send a call and vanish before reading a byte.
        small = harness.rpc_request("system.listMethods")
        for i in range(100):
            sock = socket.create_connection(("127.0.0.1", RPC_PORT), timeout=harness.CALL_TIMEOUT)
            sock.sendall(small)
            (reset_close if i % 2 else socket.socket.close)(sock)
        self.assertEqual(daemon.proxy().ping(), 0)
        self.assertTrue(daemon.alive)
        self.assertEqual(daemon.stderr.lines(), [])

    def test_new_caller_is_served_at_once_while_60_idle_keep_alive_connections_are_open(self):
        daemon = self.start_daemon()
        idle = [daemon.proxy() for _ in range(60)]
        for i, rpc in enumerate(idle):
            try:
                self.assertEqual(rpc.ping(), 0)
            except TimeoutError:
                self.fail(f"caller {i + 1} not served while {i} idle connections are open")
        for rpc in idle:
            self.addCleanup(rpc("close"))
        self.assertEqual(server_connections(), 60, "the callers do not keep their connections")
        started = time.monotonic()
        self.assertEqual(daemon.proxy(timeout=harness.scaled(20)).ping(), 0)
        elapsed = time.monotonic() - started
        self.assertLess(elapsed, harness.scaled(3), f"a new caller waited {elapsed:.1f} s")


if __name__ == "__main__":
    harness.main()
