// grenlow_daemon: XML-RPC front end for the Grenlow hand, the Tavrel claw
// (RS485 serial line) and the Grenlow Industry hand (UDP).
//
// Every method is a small class. Serial methods hold serial_protector_g and
// network methods hold socket_protector_g for their whole run; "ping" takes
// neither, so it answers even while a device call is stuck in a time-out.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>
#include <xmlrpc-c/server_abyss.hpp>

#include "grenlow_comm.h"
#include "grenlow_industry_api.h"

using grenlow_industry_api::GrenlowIndustryAPI;

// ---- Process-wide state -----------------------------------------------------

// Never destroyed: xmlrpc-c's signal handler ends the process with exit()
// while connection threads may still be inside a serial call.
std::vector<comm_settings>& file_descriptor_g = *new std::vector<comm_settings>(2);
// One flag per slot, indexed by portType like file_descriptor_g: slot 0 is the USB adapter and
// slot 1 the tool link. Serial methods give their not-connected answer while the current slot's
// flag is false.
std::vector<bool>& file_descriptor_initialized_g = *new std::vector<bool>(2, false);
// Selects the slot that every serial method uses. Only connect changes it, from the port name, and
// it is read and written under serial_protector_g.
int portType = 0;
// Set once the tool link has been opened successfully, and never cleared in this file. Later
// connects therefore reuse the open descriptor instead of opening the link again, which is why
// releaseCurrentSlot leaves it open.
bool ttyToolOpened = false;
// Serialises the serial line, portType and both slot vectors. Connect holds it across its whole
// port scan, so no serial method runs while the slot is changing.
pthread_mutex_t serial_protector_g = PTHREAD_MUTEX_INITIALIZER;

// Owning, but deliberately never released at exit: destroying the client
// would stop the hand's program, and the daemon leaves devices as they are
// when it is killed.
GrenlowIndustryAPI* industry_api_g = nullptr;
// True only while industry_api_g exists and reported itself initialised. networkCall checks it
// before touching the client.
bool is_initialized_g = false;
// Guards industry_api_g and is_initialized_g for the whole of each network method, including a
// long waitForTargetReached.
pthread_mutex_t socket_protector_g = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The id put in every frame. Because it is nonzero, RS485read rejects a reply carrying another id
// with -2.
const int DEVICE_ID = 1;
// Scale between caller percent and hand ticks. setCommand 50 sends 50 × 190 = 9500, and a position
// reading of 9500 comes back as 50.
const int PERCENT_TO_TICKS = 190;
// Claw scale. A percent-form position of 85 sends (85 − 35) × 57 = 2850, and a shaft reading of
// 2850 comes back as 50.
const int PERCENT_TO_TICKS_CLAW = 57;

// B2000000: 2,000,000 baud.
const int SERIAL_SPEED = 4107;
// Index of the tool link in the slot vectors; slot 0 holds the USB adapter.
const int TOOL_LINK_SLOT = 1;
// Pause after switching the motors on or off, before the next frame is sent.
const useconds_t MOTOR_ON_SETTLE_US = 1000;

// Only logged. The caller receives the method's own not-connected value, which differs from method
// to method.
const char* const SERIAL_NOT_CONNECTED = "Communication not yet initialized.";
const char* const NETWORK_NOT_CONNECTED = "Communication not initialized.";

// Abyss defaults to 15 connections: 15 idle keep-alive callers would make a
// 16th wait for seconds. Robot programs block on every call, so allow many.
const unsigned int MAX_CONNECTIONS = 100;

// Locks in the constructor and unlocks in the destructor, so the mutex is released on every way
// out of execute, including the faults thrown by verifyEnd and getInt. Copying is deleted so the
// unlock happens exactly once.
class ScopedMutex {
public:
    explicit ScopedMutex(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~ScopedMutex() { pthread_mutex_unlock(&mutex_); }
    ScopedMutex(const ScopedMutex&) = delete;
    ScopedMutex& operator=(const ScopedMutex&) = delete;

private:
    pthread_mutex_t& mutex_;
};

// One line, ended and flushed, so a supervisor sees it at once.
template <typename... Parts>
void logLine(std::ostream& out, const Parts&... parts) {
    (out << ... << parts);
    out << std::endl;
}

// The low 16 bits read as a signed 16-bit number (references wrap, never clamp).
short low16(std::int64_t value) {
    // Masking before the casts keeps the result defined for any input. For example, 200 × 190 =
    // 38000 = 0x9470 becomes -27536.
    return static_cast<short>(static_cast<std::uint16_t>(value & 0xFFFF));
}

// Truncation toward zero; NaN or out of the int range gives -2147483648.
int truncateToInt(double value) {
    // NaN fails both comparisons, so the negated test catches it too. 42.9 gives 42, -3.7 gives
    // -3, and -2147483648.5 still gives INT32_MIN.
    if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
    return static_cast<int>(value);
}

// XML 1.0 cannot carry control bytes other than TAB, LF and CR, nor bytes
// that are not valid UTF-8; xmlrpc-c would copy them into a response that no
// client can parse. Each such byte becomes '?', everything else is kept.
std::string xmlSafeText(const std::string& text) {
    // Replacements are made in place at the same index, so the output always has the input's
    // length.
    std::string out = text;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = bytes[i];
        // ASCII bytes are judged alone. For example, ESC (0x1B) becomes '?', while TAB stays.
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out[i] = '?';
            ++i;
            continue;
        }
        size_t len = 0;
        std::uint32_t cp = 0;
        // Lead bytes outside these ranges get len 0 and are replaced: stray continuation bytes
        // 0x80 to 0xBF, 0xC0, 0xC1 and 0xF5 to 0xFF.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        // A sequence cut off by the end of the text is invalid.
        bool valid = len != 0 && i + len <= n;
        for (size_t k = 1; valid && k < len; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
            else cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates, beyond U+10FFFF and U+FFFE/U+FFFF are
        // not XML characters either.
        if (valid) {
            // Indexed by len. E0 80 80 decodes to code point 0, which is below 0x800, so it is an
            // overlong form and becomes '?'.
            static const std::uint32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
            valid = cp >= kMinimum[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
                    cp != 0xFFFE && cp != 0xFFFF;
        }
        // Only the lead byte is replaced, and scanning resumes at the next byte. Its continuation
        // bytes then fail alone and each become '?', while a following ASCII byte is kept:
        // "A\xC3(" becomes "A?(".
        if (!valid) {
            out[i] = '?';
            ++i;
        } else {
            i += len;
        }
    }
    return out;
}

// Builds the two-element integer array that the measurement methods return as [position, current].
xmlrpc_c::value_array intPair(int first, int second) {
    return xmlrpc_c::value_array(xmlrpc_c::carray{xmlrpc_c::value_int(first), xmlrpc_c::value_int(second)});
}

// The record of the slot that portType selects. The caller must hold serial_protector_g, since
// connect changes portType.
comm_settings* currentPort() { return &file_descriptor_g[portType]; }

// The frame of a serial method: the serial lock for the whole call, the
// parameter count first, then either the not-connected answer or `work`.
template <typename Work>
void serialCall(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP, unsigned int count,
                const xmlrpc_c::value& not_connected, Work work) {
    // The lock is taken first. A wrong parameter count makes verifyEnd throw a fault, and the lock
    // is still released on the way out.
    ScopedMutex lock(serial_protector_g);
    paramList.verifyEnd(count);
    // An xmlrpc_c value takes one assignment, so work is skipped once the not-connected answer is
    // set.
    if (!file_descriptor_initialized_g[portType]) {
        *retvalP = not_connected;
        logLine(std::cout, SERIAL_NOT_CONNECTED);
        return;
    }
    work();
}

// The same frame for the network hand, around the one client object.
template <typename Work>
void networkCall(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP, unsigned int count,
                 const xmlrpc_c::value& not_connected, Work work) {
    // Same order as serialCall: lock, count check, then the connected test.
    ScopedMutex lock(socket_protector_g);
    paramList.verifyEnd(count);
    if (!is_initialized_g) {
        *retvalP = not_connected;
        logLine(std::cout, NETWORK_NOT_CONNECTED);
        return;
    }
    work();
}

// Motors off and, for a USB adapter, the port closed; the tool link stays open.
void releaseCurrentSlot() {
    // The motors are switched off before the port closes. The tool link descriptor and
    // ttyToolOpened stay as they are, so the next connect reuses the link.
    commActivate(currentPort(), DEVICE_ID, 0);
    if (portType != TOOL_LINK_SLOT) closeRS485(currentPort());
    // Cleared last, so later serial methods answer not-connected until a new connect succeeds.
    file_descriptor_initialized_g[portType] = false;
}

// The information text of the given type, as received, up to its first zero.
std::string fetchInfo(short info_type) {
    // Zero-filled, so any bytes the call leaves untouched end the string.
    char buffer[COMM_INFO_BUFFER_SIZE] = {};
    commGetInfo(currentPort(), DEVICE_ID, info_type, buffer, sizeof buffer);
    return std::string(buffer);
}

void destroyIndustryClient() {
    // delete on nullptr does nothing, so this also works before the first connect.
    delete industry_api_g;
    industry_api_g = nullptr;
    // Cleared together with the pointer, so networkCall never reaches a deleted client.
    is_initialized_g = false;
}

}  // namespace

// ---- "ping" -------------------------------------------------------------------

class PingRPCMethod : public xmlrpc_c::method {
public:
    PingRPCMethod() {
        this->_signature = "n:";
        this->_help = "Ping the XML-RPC server.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        // Extra parameters are refused with a fault before any answer is set.
        paramList.verifyEnd(0);
        *retvalP = xmlrpc_c::value_int(0);
    }
};

// ---- Serial connection ------------------------------------------------------------

class ConnectMethod : public xmlrpc_c::method {
public:
    ConnectMethod() {
        this->_signature = "s:";
        this->_help = "Open the serial communication with the Grenlow and activate it.";
    }
    // Walks the listed ports in order. Each one is opened if needed, its motors are switched on,
    // and the first port whose device then reports an active state is kept. Otherwise the text of
    // the last failure is returned.
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        ScopedMutex lock(serial_protector_g);
        paramList.verifyEnd(0);
        // An existing connection is shut first, so a repeated connect switches the motors off and
        // then, on success, on again.
        if (file_descriptor_initialized_g[portType]) releaseCurrentSlot();

        // An xmlrpc_c::value takes one assignment only: each attempt updates
        // the text, the result is set once at the end.
        std::string result;
        // The list is taken afresh before every attempt: ports come and go.
        for (int i = 0;; ++i) {
            char ports[RS485_MAX_PORTS][RS485_PORT_NAME_SIZE];
            // The index counts into the list as it stands now, and the loop ends once it reaches
            // the count RS485listPorts returns.
            if (i >= RS485listPorts(ports)) break;
            const std::string port = ports[i];
            // A name containing 'l' goes to the tool link slot. "/dev/ur-ttylink/ttyTool" lands in
            // slot 1, and "/dev/ttyUSB0" in slot 0.
            portType = port.find('l') != std::string::npos ? TOOL_LINK_SLOT : 0;
            // The vector never changes size, so this pointer stays valid for the whole call.
            comm_settings* record = currentPort();

            // A slot left flagged by a failed opening (a later port became
            // current) is opened afresh: never locked out, never reported
            // with a stale errno.
            if (!file_descriptor_initialized_g[portType] || record->port_fd == -1) {
                // After one successful opening the tool link is not opened again; the descriptor
                // already in the record is used.
                if (portType != TOOL_LINK_SLOT || !ttyToolOpened) {
                    openRS485(record, port.c_str(), SERIAL_SPEED);
                    // The tool link counts as opened only once an opening
                    // worked, so a link that was not ready yet is retried.
                    if (portType == TOOL_LINK_SLOT && record->port_fd != -1) ttyToolOpened = true;
                }
                file_descriptor_initialized_g[portType] = true;
            }

            // openRS485 leaves port_fd at -1 with errno from the failing call restored, so errno
            // still describes this failure.
            if (record->port_fd == -1) {
                // Copied before the string building and logging below, which may change errno.
                const int open_errno = errno;
                result = "ERROR on " + port;
                logLine(std::cerr, "Connection [", port, "] errno: ", std::strerror(open_errno));
                // The next port is tried; result keeps the text of the latest failure.
                continue;
            }

            // Proof of a device on this port: a zero return from commGetActivate with a nonzero
            // state after the motors have been switched on.
            commActivate(record, DEVICE_ID, 1);
            usleep(MOTOR_ON_SETTLE_US);
            char state = 0;
            if (commGetActivate(record, DEVICE_ID, &state) == 0 && state != 0) {
                *retvalP = xmlrpc_c::value_string("Connected through " + port);
                logLine(std::cout, "Connected through [", port, "].");
                file_descriptor_initialized_g[portType] = true;
                return;
            }
            // The USB port is closed after a failed check; the tool link descriptor is kept for
            // reuse.
            if (portType != TOOL_LINK_SLOT) closeRS485(record);
            file_descriptor_initialized_g[portType] = false;
            result = "Device not found on " + port;
        }
        // With no port listed at all no result is set: the caller gets a fault.
        if (!result.empty()) *retvalP = xmlrpc_c::value_string(result);
        // Reached only when no port ended with an active device.
        logLine(std::cerr, "Connection failure.");
    }
};

class DisconnectMethod : public xmlrpc_c::method {
public:
    DisconnectMethod() {
        this->_signature = "n:";
        this->_help = "Deactivate the motor and close the serial communication with the Grenlow.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        // Not connected answers 1. Otherwise the motors are switched off, the slot is released and
        // 0 is returned.
        serialCall(paramList, retvalP, 0, xmlrpc_c::value_int(1), [&] {
            releaseCurrentSlot();
            *retvalP = xmlrpc_c::value_int(0);
            logLine(std::cout, "Disconnected.");
        });
    }
};

class IsReachableMethod : public xmlrpc_c::method {
public:
    IsReachableMethod() {
        this->_signature = "b:";
        this->_help = "Test the serial communication.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        serialCall(paramList, retvalP, 0, xmlrpc_c::value_boolean(false), [&] {
            // Up to three queries, stopping at the first that returns 0.
            const int kTries = 3;
            char state = 0;
            bool answered = false;
            for (int attempt = 0; attempt < kTries && !answered; ++attempt) {
                answered = commGetActivate(currentPort(), DEVICE_ID, &state) == 0;
            }
            // A device that answers with its motors off is switched back on.
            if (answered && state == 0) {
                commActivate(currentPort(), DEVICE_ID, 1);
                usleep(MOTOR_ON_SETTLE_US);
            }
            *retvalP = xmlrpc_c::value_boolean(answered);
        });
    }
};

class GetCyclesMethod : public xmlrpc_c::method {
public:
    GetCyclesMethod() {
        this->_signature = "s:";
        this->_help = "Ping the Grenlow and retrieve the cycle counter info.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        serialCall(paramList, retvalP, 0, xmlrpc_c::value_string(""), [&] {
            *retvalP = xmlrpc_c::value_string(xmlSafeText(fetchInfo(1)));
            logLine(std::cout, "Cycles retrieved.");
        });
    }
};

class GetInfoMethod : public xmlrpc_c::method {
public:
    GetInfoMethod() {
        this->_signature = "s:";
        this->_help = "Ping the Grenlow and retrieve all its info.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        serialCall(paramList, retvalP, 0, xmlrpc_c::value_string(""), [&] {
            // Info type 0, logged before any cutting.
            const std::string raw = fetchInfo(0);
            logLine(std::cout, "Log raw: ", raw);
            // Text starting with "::" is cut to begin at the first occurrence of the searched
            // text. Any other text is returned whole.
            if (raw.size() >= 2 && raw[0] == ':' && raw[1] == ':') {
                std::string cut;
                const size_t company = raw.find("korvanetix");
                if (company != std::string::npos) {
                    cut = raw.substr(company);
                } else {
                    logLine(std::cout, "String not found");
                    cut = "No valid device log!";
                }
                logLine(std::cout, "The parsed substring is: ", cut);
                *retvalP = xmlrpc_c::value_string(xmlSafeText(cut));
            } else {
                *retvalP = xmlrpc_c::value_string(xmlSafeText(raw));
            }
            logLine(std::cout, "Info retrieved.");
        });
    }
};

// ---- Serial motion --------------------------------------------------------------

class GetMeasurementsMethod : public xmlrpc_c::method {
public:
    GetMeasurementsMethod() {
        this->_signature = "A:";
        this->_help = "Get the Grenlow motor position and current.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        serialCall(paramList, retvalP, 0, xmlrpc_c::value_array(xmlrpc_c::carray()), [&] {
            short values[5] = {};  // current 1, current 2, position 1..3
            // Position 1 (values[2]) becomes percent by integer division, so 9500 gives 50 and 189
            // gives 0. Current 1 is returned unscaled.
            commGetCurrAndMeas(currentPort(), DEVICE_ID, values);
            *retvalP = intPair(values[2] / PERCENT_TO_TICKS, values[0]);
        });
    }
};

class GetClawMeasurementsMethod : public xmlrpc_c::method {
public:
    GetClawMeasurementsMethod() {
        this->_signature = "A:";
        this->_help = "Get the Tavrel shaft position and average current.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        serialCall(paramList, retvalP, 0, xmlrpc_c::value_array(xmlrpc_c::carray()), [&] {
            short values[6] = {};  // current 1, current 2, position 1..4
            // The currents fill values[0] and values[1]; the measurements go in from values[2]
            // onward.
            commGetCurrents(currentPort(), DEVICE_ID, &values[0]);
            commGetMeasurements(currentPort(), DEVICE_ID, &values[2]);
            // Position 3 (values[4]) is used. 2850 / 57 gives 50.
            const int shaft = values[4] / PERCENT_TO_TICKS_CLAW;
            // The mean of the magnitudes, truncated. Currents -100 and 61 give (100 + 61) / 2 =
            // 80.
            const int average_current = (std::abs(int{values[0]}) + std::abs(int{values[1]})) / 2;
            *retvalP = intPair(shaft, average_current);
        });
    }
};

class SetCommandMethod : public xmlrpc_c::method {
public:
    SetCommandMethod() {
        this->_signature = "n:i";
        this->_help = "Send the command position to the Grenlow.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        // One array shared by every call. It is only written under the serial lock.
        static short commands[2];
        serialCall(paramList, retvalP, 1, xmlrpc_c::value_int(1), [&] {
            const int position = paramList.getInt(0);
            // The product is formed in 64 bits, then wrapped to 16. Position 50 sends 9500.
            commands[0] = low16(std::int64_t{position} * PERCENT_TO_TICKS);
            // The second input is always 0 for this hand.
            commands[1] = 0;
            commSetInputs(currentPort(), DEVICE_ID, commands);
            *retvalP = xmlrpc_c::value_int(0);
            logLine(std::cout, "Sending command position [", commands[0], "] to the Grenlow.");
        });
    }
};

class SetClawCommandMethod : public xmlrpc_c::method {
public:
    SetClawCommandMethod() {
        this->_signature = "n:ii";
        this->_help = "Send the command position and stiffness to the Tavrel.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        static short commands[2];
        serialCall(paramList, retvalP, 2, xmlrpc_c::value_int(1), [&] {
            const int position = paramList.getInt(0);
            const int stiffness = paramList.getInt(1);
            // A stiffness of -1 selects the percent form. Any other value is read as millimetres
            // plus a stiffness.
            const int kPercentForm = -1;
            const int kPercentOffset = 35;
            const int kStiffnessScale = 320;
            if (stiffness == kPercentForm) {
                // Position 85 gives (85 − 35) × 57 = 2850.
                commands[0] = low16((std::int64_t{position} - kPercentOffset) * PERCENT_TO_TICKS_CLAW);
                commands[1] = 0;
            } else {
                // With position 110 mm and stiffness 10, this sends -2200 ticks and a stiffness of
                // 3200.
                commands[0] = low16(convert_mm2ticks(position));
                commands[1] = low16(std::int64_t{stiffness} * kStiffnessScale);
            }
            commSetPosStiff(currentPort(), DEVICE_ID, commands);
            *retvalP = xmlrpc_c::value_int(0);
            logLine(std::cout, "Sending command position [", commands[0], "] with stiffness [", commands[1],
                    "] to the Tavrel.");
        });
    }

    // The line through (110 mm, -2200 ticks) and (0 mm, 4500 ticks). Computed
    // in 64 bits so no 32-bit input can overflow the product.
    static std::int64_t convert_mm2ticks(int mm) {
        const std::int64_t kMm1 = 110, kTicks1 = -2200, kMm2 = 0, kTicks2 = 4500;
        // 0 mm gives (−110 × 6700) / −110 − 2200 = 4500. 1 mm gives 730300 / 110, truncated to
        // 6639, minus 2200, which is 4439.
        return (mm - kMm1) * (kTicks2 - kTicks1) / (kMm2 - kMm1) + kTicks1;
    }
};

class SetClawCtrlModeMethod : public xmlrpc_c::method {
public:
    SetClawCtrlModeMethod() {
        this->_signature = "n:i";
        this->_help = "Send the control mode for the Tavrel.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        serialCall(paramList, retvalP, 1, xmlrpc_c::value_int(1), [&] {
            const unsigned char kControlModeIndex = 6;
            // Only the low byte is kept, so 258 becomes 2.
            unsigned char mode = static_cast<unsigned char>(paramList.getInt(0) & 0xFF);
            // The motors go off for the parameter write and come back on afterwards, with a settle
            // pause on each side.
            commActivate(currentPort(), DEVICE_ID, 0);
            usleep(MOTOR_ON_SETTLE_US);
            // The device's answer is not examined: the caller is told 0 either way.
            commGetParamList(currentPort(), DEVICE_ID, kControlModeIndex, &mode, 1, 1, nullptr, 0);
            usleep(MOTOR_ON_SETTLE_US);
            commActivate(currentPort(), DEVICE_ID, 1);
            *retvalP = xmlrpc_c::value_int(0);
            logLine(std::cout, "Control mode changed!");
        });
    }
};

// ---- Network hand ---------------------------------------------------------------

class IndustryConnectMethod : public xmlrpc_c::method {
public:
    IndustryConnectMethod() {
        this->_signature = "b:s";
        this->_help = "Open the serial communication with the Grenlow and activate it.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        ScopedMutex lock(socket_protector_g);
        paramList.verifyEnd(1);
        const std::string address = paramList.getString(0);
        // The old client is destroyed first, so a failed attempt leaves no client from an earlier
        // connect.
        destroyIndustryClient();
        // Construction runs the whole start-up exchange with the hand.
        industry_api_g = address.empty() ? new GrenlowIndustryAPI() : new GrenlowIndustryAPI(address, 1);
        // The client's own report decides. When it is false the client is still kept, but
        // networkCall refuses every method.
        is_initialized_g = industry_api_g->isInitialized();
        *retvalP = xmlrpc_c::value_boolean(is_initialized_g);
        if (is_initialized_g) logLine(std::cout, "Connected through UDP socket.");
        else logLine(std::cerr, "Connection failure.");
    }
};

class IndustryDisconnectMethod : public xmlrpc_c::method {
public:
    IndustryDisconnectMethod() {
        this->_signature = "n:";
        this->_help = "Deactivate the motor and close the serial communication with the Grenlow.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        ScopedMutex lock(socket_protector_g);
        paramList.verifyEnd(0);
        // Also works when no client exists, and always answers 0.
        destroyIndustryClient();
        *retvalP = xmlrpc_c::value_int(0);
        logLine(std::cout, "Disconnected from UDP socket.");
    }
};

class IndustryGetCurrentMethod : public xmlrpc_c::method {
public:
    IndustryGetCurrentMethod() {
        this->_signature = "i:";
        this->_help = "Get the Grenlow motor position and current.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        networkCall(paramList, retvalP, 0, xmlrpc_c::value_int(0), [&] {
            const double current = industry_api_g->getCurrent();
            *retvalP = xmlrpc_c::value_int(truncateToInt(current));
            logLine(std::cout, "Current retrieved : ", current, "%");
        });
    }
};

class IndustryGetPositionMethod : public xmlrpc_c::method {
public:
    IndustryGetPositionMethod() {
        this->_signature = "i:";
        this->_help = "Get the Grenlow motor position and current.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        networkCall(paramList, retvalP, 0, xmlrpc_c::value_int(0), [&] {
            const double position = industry_api_g->getPosition();
            *retvalP = xmlrpc_c::value_int(truncateToInt(position));
            logLine(std::cout, "Position retrieved : ", position, "%");
        });
    }
};

class IndustryGetStatisticsMethod : public xmlrpc_c::method {
public:
    IndustryGetStatisticsMethod() {
        this->_signature = "s:";
        this->_help = "Get the Grenlow Industry statistics.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        networkCall(paramList, retvalP, 0, xmlrpc_c::value_string(""), [&] {
            const std::string report = industry_api_g->getStatistics();
            *retvalP = xmlrpc_c::value_string(report.substr(0, report.find('\0')));
            logLine(std::cout, "Info retrieved.");
        });
    }
};

class IndustryIsReachableMethod : public xmlrpc_c::method {
public:
    IndustryIsReachableMethod() {
        this->_signature = "b:";
        this->_help = "Test the serial communication.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        networkCall(paramList, retvalP, 0, xmlrpc_c::value_boolean(false), [&] {
            // A NaN current is taken as no answer; any other value, zero included, counts as
            // reachable.
            const bool reachable = !std::isnan(industry_api_g->getCurrent());
            *retvalP = xmlrpc_c::value_boolean(reachable);
            logLine(std::cout, "UDP socket communication status: ", reachable);
        });
    }
};

class IndustrySetCommandMethod : public xmlrpc_c::method {
public:
    IndustrySetCommandMethod() {
        this->_signature = "n:i";
        this->_help = "Send the command position to the Grenlow.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        networkCall(paramList, retvalP, 1, xmlrpc_c::value_boolean(false), [&] {
            const int position = paramList.getInt(0);
            // A status of 0 becomes true; any other status becomes false.
            const int status = industry_api_g->setClosure(static_cast<float>(position));
            *retvalP = xmlrpc_c::value_boolean(status == 0);
            logLine(std::cout, "Sending command position [", position, "] to the Grenlow.");
        });
    }
};

class IndustrySetCommandFullMethod : public xmlrpc_c::method {
public:
    IndustrySetCommandFullMethod() {
        this->_signature = "n:iii";
        this->_help = "Send the command position to the Grenlow.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        networkCall(paramList, retvalP, 3, xmlrpc_c::value_boolean(false), [&] {
            const int position = paramList.getInt(0);
            const int velocity = paramList.getInt(1);
            const int current = paramList.getInt(2);
            // All three integers are converted to float unchanged in value for magnitudes up to
            // 2^24.
            const int status = industry_api_g->setClosure(static_cast<float>(position), static_cast<float>(velocity),
                                                          static_cast<float>(current));
            *retvalP = xmlrpc_c::value_boolean(status == 0);
            logLine(std::cout, "Sending position [", position, "] with velocity [", velocity, "] and current [",
                    current, "] to the Grenlow.");
        });
    }
};

class IndustrySetDeviceIPMethod : public xmlrpc_c::method {
public:
    IndustrySetDeviceIPMethod() {
        this->_signature = "n:sss";
        this->_help = "Set the device network parameters to the Grenlow.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        networkCall(paramList, retvalP, 3, xmlrpc_c::value_boolean(false), [&] {
            const std::string address = paramList.getString(0);
            const std::string mask = paramList.getString(1);
            const std::string gateway = paramList.getString(2);
            // The three strings are passed exactly as received, and status 0 becomes true.
            const int status = industry_api_g->setIP(address, mask, gateway);
            *retvalP = xmlrpc_c::value_boolean(status == 0);
            logLine(std::cout, "Setting network patameters: IP [", address, "], mask [", mask, "] and gateway [",
                    gateway, "].");
        });
    }
};

class IndustryWaitForTargetReachedMethod : public xmlrpc_c::method {
public:
    IndustryWaitForTargetReachedMethod() {
        this->_signature = "n:";
        this->_help = "Wait for the Grenlow to reach the target.";
    }
    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* const retvalP) override {
        // Without a connection the answer is also 0.
        networkCall(paramList, retvalP, 0, xmlrpc_c::value_int(0), [&] {
            // However the wait ended, the caller is told it is over.
            industry_api_g->waitForTargetReached();
            *retvalP = xmlrpc_c::value_int(0);
            logLine(std::cout, "Target reached.");
        });
    }
};

// ---- Entry ------------------------------------------------------------------------

template <typename Method>
void addMethod(xmlrpc_c::registry& registry, const std::string& name) {
    // The methodPtr owns the new object, and the registry keeps it for the process's life.
    xmlrpc_c::methodPtr const method(new Method);
    registry.addMethod(name, method);
}

// All 21 methods, in the published order.
void addGrenlowMethods(xmlrpc_c::registry& registry) {
    // These names are the ones callers send over XML-RPC.
    addMethod<PingRPCMethod>(registry, "ping");
    addMethod<ConnectMethod>(registry, "connect");
    addMethod<DisconnectMethod>(registry, "disconnect");
    addMethod<GetCyclesMethod>(registry, "getCycles");
    addMethod<GetInfoMethod>(registry, "getInfo");
    addMethod<GetMeasurementsMethod>(registry, "getMeasurements");
    addMethod<GetClawMeasurementsMethod>(registry, "getClawMeasurements");
    addMethod<IsReachableMethod>(registry, "isReachable");
    addMethod<SetCommandMethod>(registry, "setCommand");
    addMethod<SetClawCommandMethod>(registry, "setClawCommand");
    addMethod<SetClawCtrlModeMethod>(registry, "setClawCtrlMode");
    addMethod<IndustryConnectMethod>(registry, "industry_connect");
    addMethod<IndustryDisconnectMethod>(registry, "industry_disconnect");
    addMethod<IndustryGetCurrentMethod>(registry, "industry_getCurrent");
    addMethod<IndustryGetPositionMethod>(registry, "industry_getPosition");
    addMethod<IndustryGetStatisticsMethod>(registry, "industry_getStatistics");
    addMethod<IndustryIsReachableMethod>(registry, "industry_isReachable");
    addMethod<IndustrySetCommandMethod>(registry, "industry_setCommand");
    addMethod<IndustrySetCommandFullMethod>(registry, "industry_setCommandFull");
    addMethod<IndustrySetDeviceIPMethod>(registry, "industry_setDeviceIP");
    addMethod<IndustryWaitForTargetReachedMethod>(registry, "industry_waitForTargetReached");
}

#ifndef GRENLOW_NO_MAIN
int main() {
    logLine(std::cout, "Start korvanetix daemon.");
    // Declared outside the try so the catch can destroy the server before returning.
    std::unique_ptr<xmlrpc_c::serverAbyss> server;
    try {
        xmlrpc_c::registry registry;
        addGrenlowMethods(registry);

        // The TCP port the server listens on.
        const int kPort = 12345;
        // Built as a named object: copying a chained temporary has crashed at start-up.
        xmlrpc_c::serverAbyss::constrOpt options;
        // The backlog matches the connection limit, so that many callers can also wait to be
        // accepted.
        options.registryP(&registry).portNumber(kPort).maxConn(MAX_CONNECTIONS).maxConnBacklog(MAX_CONNECTIONS);
        server = std::make_unique<xmlrpc_c::serverAbyss>(options);
        server->run();
        // run() serves until the process is killed; coming back is a bug.
        std::cerr << "grenlow_daemon: the server stopped serving" << std::endl;
        // Abort rather than return, so a supervisor sees an abnormal end.
        std::abort();
    } catch (const std::exception& e) {
        std::cerr << "Something failed: " << e.what() << std::endl;
        // The server is destroyed before main returns -1.
        server.reset();
        return -1;
    }
}
#endif
