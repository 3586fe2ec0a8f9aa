// The text commands that steer a simulated serial device ("set late 1",
// "get state"), shared by the grenlow_sim program and its tests.
#ifndef GRENLOW_SERIAL_CONTROL_H
#define GRENLOW_SERIAL_CONTROL_H

#include <string>

#include "serial_device_sim.h"

namespace grenlow_sim {

// Applies one "set <key> <value>" or "get state" line. On success returns
// true and puts any line to print before "OK" into `output` (empty if none);
// on failure returns false with the reason in `output`.
bool applySerialControl(SerialDevice& device, const std::string& line, std::string& output);

// "\x3a\x3aabc" -> bytes; also \\, \n, \r, \t. Returns false on a bad escape.
bool unescapeControlText(const std::string& text, std::string& bytes);

// "STATE motors=1 ref0=9500 ..." for the device's current state.
std::string formatSerialState(const SerialDevice& device);

}  // namespace grenlow_sim

#endif  // GRENLOW_SERIAL_CONTROL_H
