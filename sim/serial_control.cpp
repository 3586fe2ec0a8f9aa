// Text control of a simulated serial device.
#include "serial_control.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace grenlow_sim {

namespace {

// strtol with base 0 also accepts 0x hex and leading-0 octal, so "0x10" gives 16 and "08" fails;
// leading blanks are skipped. An out-of-range number is clamped by strtol and then fails the
// bounds check. On failure `value` may still have been overwritten.
bool parseInt(const std::string& text, long low, long high, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 0);
    return *end == '\0' && value >= low && value <= high;
}

// Each comma-separated item must parse as a 16-bit signed value, e.g. "10,-5" gives {10, -5}.
// Empty text yields no items and so returns false.
bool parseShortList(const std::string& text, std::vector<short>& values) {
    std::stringstream in(text);
    std::string item;
    long value;
    while (std::getline(in, item, ','))
        if (!parseInt(item, -32768, 32767, value)) return false;
        else values.push_back(static_cast<short>(value));
    return !values.empty();
}

// Gives the value 0..15 of one hex digit of either case, or -1 for any other character.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every failure assigns the reason to `output` and returns false through the comma operator,
// leaving the device unchanged.
bool setValue(SerialDevice& device, const std::string& key, const std::string& value,
              std::string& output) {
    SerialFault fault;
    long number = 0;
    std::vector<short> list;
    // Fault names are checked first, so a fault name wins over every other key; underscores work
    // in place of dashes.
    if (serialFaultFromName(key, &fault)) {
        if (!parseInt(value, 0, 1, number)) return output = "value must be 0 or 1", false;
        device.setFault(fault, number != 0);
    } else if (key == "info0" || key == "info1") {
        std::string bytes;
        if (!unescapeControlText(value, bytes)) return output = "bad escape in text", false;
        device.setInfoText(key == "info1" ? 1 : 0, bytes);
    } else if (key == "current1" || key == "current2") {
        if (!parseInt(value, -32768, 32767, number)) return output = "value out of range", false;
        device.setCurrent(key == "current2" ? 1 : 0, static_cast<short>(number));
    } else if (key.size() == 4 && key.compare(0, 3, "pos") == 0 && key[3] >= '1' && key[3] <= '4') {
        if (!parseInt(value, -32768, 32767, number)) return output = "value out of range", false;
        device.setPosition(key[3] - '1', static_cast<short>(number));
    } else if (key == "currents" || key == "positions") {
        std::size_t most = key == "currents" ? 2 : 4;
        if (!parseShortList(value, list) || list.size() > most)
            return output = "expected up to " + std::to_string(most) + " comma-separated values",
                   false;
        for (std::size_t k = 0; k < list.size(); ++k)
            key == "currents" ? device.setCurrent(static_cast<int>(k), list[k])
                              : device.setPosition(static_cast<int>(k), list[k]);
    } else if (key == "sensors") {
        if (!parseInt(value, 1, 4, number)) return output = "sensors must be 1..4", false;
        device.setSensorCount(static_cast<int>(number));
    } else if (key == "motors") {
        if (!parseInt(value, 0, 1, number)) return output = "value must be 0 or 1", false;
        device.setMotors(number != 0);
    } else if (key == "id") {
        if (!parseInt(value, 1, 255, number)) return output = "id must be 1..255", false;
        device.setId(static_cast<int>(number));
    } else if (key == "ack") {
        if (!parseInt(value, 0, 255, number)) return output = "ack must be 0..255", false;
        device.setAcknowledge(static_cast<int>(number));
    } else if (key == "speed") {
        if (!parseInt(value, 0, 1000000, number)) return output = "speed must be 0..1000000", false;
        device.setMotionSpeed(static_cast<int>(number));
    } else {
        return output = "unknown key " + key, false;
    }
    return true;
}

}  // namespace

// The output is cleared first, so on failure it holds only the bytes decoded before the bad
// escape.
bool unescapeControlText(const std::string& text, std::string& bytes) {
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes.push_back(text[i]);
            continue;
        }
        // A lone backslash at the end is a bad escape.
        if (++i == text.size()) return false;
        switch (text[i]) {
        case '\\': bytes.push_back('\\'); break;
        case 'n': bytes.push_back('\n'); break;
        case 'r': bytes.push_back('\r'); break;
        case 't': bytes.push_back('\t'); break;
        // Exactly two hex digits must follow, e.g. "\x4" at the end fails because the second digit
        // is missing.
        case 'x': {
            int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) return false;
            bytes.push_back(static_cast<char>(high * 16 + low));
            // Moves past both digits; the loop's ++i then moves to the next character.
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

// state() brings the moving position up to date before it is printed.
std::string formatSerialState(const SerialDevice& device) {
    SerialDeviceState s = device.state();
    std::ostringstream out;
    out << "STATE motors=" << (s.motors ? 1 : 0) << " ref0=" << s.reference[0]
        << " ref1=" << s.reference[1] << " mode=" << s.control_mode << " id=" << s.id
        << " model=" << (s.model == SerialModel::Hand ? "hand" : "claw")
        << " current1=" << s.currents[0] << " current2=" << s.currents[1];
    for (int k = 0; k < 4; ++k) out << " pos" << k + 1 << '=' << s.positions[k];
    out << " sensors=" << s.sensors << " ack=" << s.acknowledge << " watchdog=" << s.watchdog
        << " baud=" << s.baud_choice << " faults=";
    bool any = false;
    // Set faults are listed by name in enum order, joined by commas, or "none" when no fault is
    // set.
    for (int i = 0; i < SERIAL_FAULT_COUNT; ++i) {
        auto fault = static_cast<SerialFault>(i);
        if (!device.fault(fault)) continue;
        out << (any ? "," : "") << serialFaultName(fault);
        any = true;
    }
    if (!any) out << "none";
    return out.str();
}

bool applySerialControl(SerialDevice& device, const std::string& line, std::string& output) {
    output.clear();
    std::istringstream in(line);
    std::string verb, key;
    in >> verb >> key;
    // Only "get state" is accepted; any other get key fails.
    if (verb == "get") {
        if (key != "state") return output = "unknown: get " + key, false;
        output = formatSerialState(device);
        return true;
    }
    if (verb != "set" || key.empty()) return output = "unknown command", false;
    // The value is the rest of the line after one blank, so texts keep their spaces.
    std::string value;
    // The value starts one character after the key that follows "set". For "set info0 a  b" the
    // value is "a  b". With no value it is empty, and every numeric key then fails to parse it.
    std::size_t at = line.find(key, line.find("set") + 3) + key.size();
    if (at < line.size()) value = line.substr(at + 1);
    return setValue(device, key, value, output);
}

}  // namespace grenlow_sim
