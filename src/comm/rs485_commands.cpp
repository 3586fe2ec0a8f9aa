// One function per device command, the information texts and the bus scan.
#include <unistd.h>

#include <cstdio>

#include "grenlow_comm.h"
#include "rs485_internal.h"

namespace {

// Fixed wait after each ping in RS485ListDevices, so a full scan of 254 ids takes at least 254 × 3
// ms, about 0.76 s.
constexpr unsigned BUS_SCAN_WAIT_US = 3000;
// Largest value count accepted in a variable-count reply; callers' arrays must hold this many
// shorts.
constexpr int MAX_SENSORS = 4;

// Passes no reply buffer and drops the result, so callers of the void commands learn nothing about
// whether the device answered.
void sendByte(comm_settings* comm_settings_t, int id, unsigned char code, unsigned char value) {
    rs485Exchange(comm_settings_t, id, code, &value, 1, nullptr);
}

// Packs two 16-bit values into a 4-byte payload at offsets 0 and 2, in rs485PutShort's byte order.
void putTwoShorts(unsigned char* payload, short first, short second) {
    rs485PutShort(payload, 0, first);
    rs485PutShort(payload, 2, second);
}

// For the commands whose answer only says that one came.
int exchangeForSuccess(comm_settings* comm_settings_t, int id, unsigned char code,
                       const unsigned char* payload, int payload_size) {
    char reply[RS485_BUFFER_SIZE];
    // A non-negative result (the reply body length) becomes 0, while the error codes -1, -2 and -3
    // pass through unchanged.
    int result = rs485Exchange(comm_settings_t, id, code, payload, payload_size, reply);
    return result < 0 ? result : 0;
}

int getShorts(comm_settings* comm_settings_t, int id, unsigned char code, short* values,
              int count) {
    // Zeroed: values past the end of a shorter reply read as 0, never as
    // whatever an earlier call left on the stack.
    char reply[RS485_BUFFER_SIZE] = {};
    int result = rs485Exchange(comm_settings_t, id, code, nullptr, 0, reply);
    // On an error, values is left untouched.
    if (result < 0) return result;
    for (int k = 0; k < count; ++k) values[k] = static_cast<short>(rs485BodyValue(reply, k));
    return 0;
}

int getSensorValues(comm_settings* comm_settings_t, int id, unsigned char code, short* values) {
    char reply[RS485_BUFFER_SIZE];
    int result = rs485Exchange(comm_settings_t, id, code, nullptr, 0, reply);
    if (result < 0) return result;
    // result is the body length, which includes the code byte and the checksum; the rest are
    // 2-byte values. A body of 8 gives (8 - 2) >> 1 = 3 values and 11 gives 4. A body of 2 or 3
    // gives 0, and 12 gives 5; both are refused.
    int count = (result - 2) >> 1;
    // On refusal the message is printed and flushed, then -1 is returned with values unwritten.
    if (count < 1 || count > MAX_SENSORS) {
        std::printf("Number of sensors not supported.\n");
        std::fflush(stdout);
        return -1;
    }
    for (int k = 0; k < count; ++k) values[k] = static_cast<short>(rs485BodyValue(reply, k));
    return count;
}

void requestText(comm_settings* comm_settings_t, const char* request, int request_size,
                 char* buffer, int buffer_size) {
    // Makes the buffer an empty string before the request goes out; a size of 0 or less means
    // nothing is written here.
    if (buffer_size > 0) buffer[0] = 0;
    rs485Write(comm_settings_t, request, request_size);
    // The answer is collected as raw bytes, with no frame parsing, id check or checksum.
    rs485CollectRaw(comm_settings_t, buffer, buffer_size, true);
}

}  // namespace

void commActivate(comm_settings* comm_settings_t, int id, char activate) {
    // Any non-zero activate sends 3; zero sends 0.
    sendByte(comm_settings_t, id, CMD_ACTIVATE, activate ? 3 : 0);
}

int commGetActivate(comm_settings* comm_settings_t, int id, char* activation) {
    char reply[RS485_BUFFER_SIZE];
    int result = rs485Exchange(comm_settings_t, id, CMD_GET_ACTIVATE, nullptr, 0, reply);
    // reply[0] is the code byte, so reply[1] is the first payload byte.
    if (result < 0) return result;
    *activation = reply[1];
    return 0;
}

void commSetInputs(comm_settings* comm_settings_t, int id, short* inputs) {
    unsigned char payload[4];
    putTwoShorts(payload, inputs[0], inputs[1]);
    rs485Exchange(comm_settings_t, id, CMD_SET_INPUTS, payload, 4, nullptr);
}

void commSetPosStiff(comm_settings* comm_settings_t, int id, short* inputs) {
    unsigned char payload[4];
    putTwoShorts(payload, inputs[0], inputs[1]);
    rs485Exchange(comm_settings_t, id, CMD_SET_POS_STIFF, payload, 4, nullptr);
}

void commSetBaudRate(comm_settings* comm_settings_t, int id, short baudrate) {
    // Only zero is told apart: 0 sends 3, and any other value sends 13.
    sendByte(comm_settings_t, id, CMD_SET_BAUD_RATE, baudrate == 0 ? 3 : 13);
}

void commSetWatchDog(comm_settings* comm_settings_t, int id, short wdt) {
    // The device counts in 2-unit steps; low 8 bits of the truncated half.
    sendByte(comm_settings_t, id, CMD_SET_WATCH_DOG, static_cast<unsigned char>((wdt / 2) & 0xFF));
}

void commSetCuffInputs(comm_settings* comm_settings_t, int id, int flag) {
    sendByte(comm_settings_t, id, CMD_SET_CUFF_INPUTS, flag ? 1 : 0);
}

int commSetInputsAck(comm_settings* comm_settings_t, int id, short* inputs) {
    unsigned char payload[4];
    putTwoShorts(payload, inputs[0], inputs[1]);
    return exchangeForSuccess(comm_settings_t, id, CMD_SET_INPUTS_ACK, payload, 4);
}

int commExtDrive(comm_settings* comm_settings_t, int id, char ext_input) {
    unsigned char value = ext_input ? 3 : 0;
    return exchangeForSuccess(comm_settings_t, id, CMD_EXT_DRIVE, &value, 1);
}

int commBootloader(comm_settings* comm_settings_t, int id) {
    return exchangeForSuccess(comm_settings_t, id, CMD_BOOTLOADER, nullptr, 0);
}

int commCalibrate(comm_settings* comm_settings_t, int id) {
    return exchangeForSuccess(comm_settings_t, id, CMD_CALIBRATE, nullptr, 0);
}

int commHandCalibrate(comm_settings* comm_settings_t, int id, short speed, short repetitions) {
    unsigned char payload[4];
    putTwoShorts(payload, speed, repetitions);
    return exchangeForSuccess(comm_settings_t, id, CMD_HAND_CALIBRATE, payload, 4);
}

int commPing(comm_settings* comm_settings_t, int id) {
    char reply[RS485_BUFFER_SIZE];
    int result = rs485Exchange(comm_settings_t, id, CMD_PING, nullptr, 0, reply);
    if (result < 0) return result;
    // Success (0) only when the first payload byte is 0; otherwise the positive body length is
    // returned, which callers see as non-zero.
    return reply[1] == 0 ? 0 : result;
}

int commGetInputs(comm_settings* comm_settings_t, int id, short* inputs) {
    return getShorts(comm_settings_t, id, CMD_GET_INPUTS, inputs, 2);
}

int commGetCurrents(comm_settings* comm_settings_t, int id, short* currents) {
    return getShorts(comm_settings_t, id, CMD_GET_CURRENTS, currents, 2);
}

int commGetEmg(comm_settings* comm_settings_t, int id, short* emg) {
    return getShorts(comm_settings_t, id, CMD_GET_EMG, emg, 2);
}

int commGetJoystick(comm_settings* comm_settings_t, int id, short* joystick) {
    return getShorts(comm_settings_t, id, CMD_GET_JOYSTICK, joystick, 2);
}

int commGetCurrAndMeas(comm_settings* comm_settings_t, int id, short* values) {
    // Five values from one reply, so values must hold five shorts.
    return getShorts(comm_settings_t, id, CMD_GET_CURR_AND_MEAS, values, 5);
}

int commGetCounters(comm_settings* comm_settings_t, int id, unsigned short* counters) {
    char reply[RS485_BUFFER_SIZE] = {};  // as in getShorts
    int result = rs485Exchange(comm_settings_t, id, CMD_GET_COUNTERS, nullptr, 0, reply);
    if (result < 0) return result;
    // counters must hold 20 entries, stored unsigned.
    for (int k = 0; k < 20; ++k) counters[k] = rs485BodyValue(reply, k);
    return 0;
}

int commGetMeasurements(comm_settings* comm_settings_t, int id, short* measurements) {
    return getSensorValues(comm_settings_t, id, CMD_GET_MEASUREMENTS, measurements);
}

int commGetVelocities(comm_settings* comm_settings_t, int id, short* measurements) {
    return getSensorValues(comm_settings_t, id, CMD_GET_VELOCITIES, measurements);
}

int commGetAccelerations(comm_settings* comm_settings_t, int id, short* measurements) {
    return getSensorValues(comm_settings_t, id, CMD_GET_ACCELERATIONS, measurements);
}

int commGetInfo(comm_settings* comm_settings_t, int id, short info_type, char* buffer,
                int buffer_size) {
    unsigned char payload[2];
    rs485PutShort(payload, 0, info_type);
    char frame[RS485_BUFFER_SIZE];
    // The frame is built and written here rather than exchanged, because the answer is a text
    // stream collected raw, not a reply frame.
    int size = rs485BuildFrame(frame, id, CMD_GET_INFO, payload, 2);
    requestText(comm_settings_t, frame, size, buffer, buffer_size);
    return 0;
}

void RS485GetInfo(comm_settings* comm_settings_t, char* buffer, int buffer_size) {
    // Not a frame: no id and no checksum; the three bytes go out as they are.
    const char query[] = {'?', '\r', '\n'};
    requestText(comm_settings_t, query, 3, buffer, buffer_size);
}

int RS485ListDevices(comm_settings* comm_settings_t, char list_of_ids[255]) {
    int count = 0;
    // Input is flushed before the loop and before each ping, so a late answer to one id is not
    // credited to the next.
    rs485DiscardInput(comm_settings_t);
    for (int id = 1; id <= 254; ++id) {
        // Clearing index id never erases a found id: before this step at most id - 1 ids were
        // stored, all at indices below id. Index 0 is never cleared, only written.
        list_of_ids[id] = 0;
        char frame[RS485_BUFFER_SIZE];
        int size = rs485BuildFrame(frame, id, CMD_PING, nullptr, 0);
        rs485DiscardInput(comm_settings_t);
        rs485Write(comm_settings_t, frame, size);
        usleep(BUS_SCAN_WAIT_US);
        // Only the number of waiting bytes decides whether an id answered.
        if (rs485Pending(comm_settings_t) < 6) continue;
        char answer[RS485_BUFFER_SIZE];
        ssize_t got = read(comm_settings_t->port_fd, answer, sizeof answer);
        if (got < 3) continue;
        // The stored id is byte 2 of what was read, not the loop's id. The single read can take in
        // up to the whole buffer of pending input.
        list_of_ids[count++] = answer[2];
        rs485DiscardInput(comm_settings_t);
    }
    return count;
}
