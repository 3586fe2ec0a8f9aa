"""Serial motion methods: setCommand, setClawCommand, setClawCtrlMode, getMeasurements, getClawMeasurements."""

import struct
import time

import harness
from harness import MOTORS_OFF, MOTORS_ON, SerialScenarioCase, serial_frame

NOT_CONNECTED = "Communication not yet initialized."
INT_MAX, INT_MIN = 2147483647, -2147483648
GET_CURR_AND_MEAS = serial_frame(0x86)
GET_CURRENTS = serial_frame(0x85)
GET_MEASUREMENTS = serial_frame(0x84)
NOT_AN_INTEGER = "Parameter that is supposed to be integer is not"


def references(code, first, second):
    return serial_frame(code, struct.pack(">hh", first, second))


def set_mode(mode_byte):
    return serial_frame(0x0C, bytes([0x00, 0x06, mode_byte]))


class Hand(SerialScenarioCase):
    shared_device = "hand"

    def test_set_command_sends_the_wrapped_ticks(self):
        self.assertEqual(references(0x82, 9500, 0), bytes.fromhex("3a3a010682251c0000bb"))
        for percent, ticks in ((100, 19000), (50, 9500), (0, 0), (200, -27536), (-1, -190),
                               (INT_MAX, -190), (INT_MIN, 0)):
            with self.subTest(percent=percent):
                self.call("setCommand", percent, result=0, rx=[references(0x82, ticks, 0)],
                          out=[f"Sending command position [{ticks}] to the Grenlow."])

    def test_get_measurements(self):
        for what, positions, currents, result in (
                ("position and current", (9595, 1, 2), (-120, 7), [50, -120]),
                ("truncated toward zero", (-189, 0, 0), (-120, 0), [0, -120]),
                ("extremes", (-32768, 0, 0), (32767, 0), [-172, 32767])):
            with self.subTest(what):
                self.sim.set("positions", ",".join(map(str, positions + (0,))))
                self.sim.set("currents", ",".join(map(str, currents)))
                self.on_time(lambda: self.call("getMeasurements", result=result, rx=[GET_CURR_AND_MEAS]))

    def test_silent_device_commands_still_answer_zero_and_reads_give_zeros(self):
        self.sim_set("silent", 1, 0)
        self.call("setCommand", 10, result=0, rx=[references(0x82, 1900, 0)],
                  out=["Sending command position [1900] to the Grenlow."])
        self.call("getMeasurements", result=[0, 0], rx=[GET_CURR_AND_MEAS])

    def test_not_connected_answers_and_sends_nothing(self):
        self.call("disconnect", result=0, out=["Disconnected."], rx=[MOTORS_OFF])
        for method, params, result in (
                ("setCommand", (50,), 1), ("setCommand", ("fifty",), 1),  # the value is not read
                ("setClawCommand", (50, 10), 1), ("setClawCtrlMode", (2,), 1),
                ("getMeasurements", (), []), ("getClawMeasurements", (), [])):
            with self.subTest(method=method, params=params):
                self.call(method, *params, result=result, out=[NOT_CONNECTED], rx=[])
        self.call("setClawCommand", 50, fault="Not enough parameters", rx=[])

    def test_wrong_parameters_are_refused_and_the_lock_released(self):
        for method, params, fault in (
                ("setCommand", (), "Not enough parameters"), ("setCommand", (1, 2), "Too many parameters"),
                ("setClawCommand", (1,), "Not enough parameters"),
                ("setClawCommand", (1, 2, 3), "Too many parameters"),
                ("setClawCtrlMode", (), "Not enough parameters"),
                ("getMeasurements", (1,), "Too many parameters"),
                ("getClawMeasurements", (1,), "Too many parameters"),
                ("setCommand", ("fifty",), NOT_AN_INTEGER), ("setClawCommand", (1, "x"), NOT_AN_INTEGER),
                ("setClawCtrlMode", (2.5,), NOT_AN_INTEGER)):
            with self.subTest(method=method, params=params):
                self.call(method, *params, fault=fault, rx=[])
        started = time.monotonic()
        self.call("setCommand", 1, result=0, rx=[references(0x82, 190, 0)],
                  out=["Sending command position [190] to the Grenlow."])
        self.assertLess(time.monotonic() - started, harness.scaled(1))


class Claw(SerialScenarioCase):
    shared_device = "claw"

    def test_set_claw_command_sends_the_wrapped_ticks(self):
        for position, stiffness, ticks, stiffness_ticks in (
                (110, 100, -2200, 32000), (0, 0, 4500, 0), (55, 50, 1150, 16000), (50, 10, 1454, 3200),
                (111, 0, -2260, 0), (0, 103, 4500, -32576),
                (100, -1, 3705, 0), (35, -1, 0, 0), (0, -1, -1995, 0),  # percent form
                (400000, 0, 20256, 0),  # (mm - 110) x 6700 beyond 32 bits
                (INT_MAX, INT_MAX, -1396, -320), (INT_MIN, INT_MIN, 10457, 0),
                (INT_MAX, -1, -2052, 0), (INT_MIN, -1, -1995, 0)):
            with self.subTest(position=position, stiffness=stiffness):
                self.call("setClawCommand", position, stiffness, result=0,
                          rx=[references(0x87, ticks, stiffness_ticks)],
                          out=[f"Sending command position [{ticks}] with stiffness [{stiffness_ticks}] to the Tavrel."])

    def test_set_claw_ctrl_mode_switches_off_sets_parameter_6_and_switches_on(self):
        self.assertEqual(set_mode(1), bytes.fromhex("3a3a01050c0006010b"))
        for mode, byte, acknowledge in ((2, 2, 1), (258, 2, 1), (-1, 255, 1), (3, 3, 2)):  # 2: refused
            with self.subTest(mode=mode, acknowledge=acknowledge):
                self.sim_set("ack", acknowledge, 1)
                self.call("setClawCtrlMode", mode, result=0, out=["Control mode changed!"],
                          rx=[MOTORS_OFF, set_mode(byte), MOTORS_ON])
                state = self.sim.state()
                self.assertEqual((state["mode"], state["motors"]), (str(byte), "1"))

    def test_get_claw_measurements(self):
        for what, sensors, positions, currents, result in (
                ("shaft and average current", 3, (1, 2, 2850, 4), (-300, 100), [50, 200]),
                ("truncated toward zero", 4, (0, 0, -56, 0), (1, 2), [0, 1]),
                ("two sensors: no shaft value", 2, (5, 6, 2850, 0), (-300, 100), [0, 200]),
                ("extreme currents", 3, (0, 0, 0, 0), (-32768, -32768), [0, 32768])):
            with self.subTest(what):
                self.sim_set("sensors", sensors, 3)
                self.sim.set("positions", ",".join(map(str, positions)))
                self.sim.set("currents", ",".join(map(str, currents)))
                self.on_time(lambda: self.call("getClawMeasurements", result=result,
                                               rx=[GET_CURRENTS, GET_MEASUREMENTS]))


if __name__ == "__main__":
    harness.main()
