// The framed read and every decoder of the serial link, fed arbitrary byte
// streams by a scripted device on a pseudo-terminal.
// Input: selector byte, then the script of serial_line.h.
#include <cstdint>
#include <cstring>
#include <vector>

#include "grenlow_comm.h"
#include "require.h"
#include "serial_line.h"
#include "virtual_time.h"

namespace {

using fuzz::require;

// Every check below accepts these three negative codes, so a scripted time-out or bad frame is
// never a finding; only a result outside the stated range traps.
bool isReadCode(int result) { return result == -1 || result == -2 || result == -3; }

// The output buffers are exactly as large as each function's contract says,
// on the heap, so a write past them is caught.
void framedRead(comm_settings* port, int id) {
    // RS485read writes no request, so the chunks flagged to answer one are handed over here;
    // otherwise they would stay queued.
    fuzz::answerRequest();
    std::vector<char> body(255);
    int result = RS485read(port, id, body.data());
    // A positive result counts the body bytes with the checksum last: a result of 4 means three
    // bytes at body[0..2] whose checksum must equal body[3].
    require(isReadCode(result) || (result >= 1 && result <= 255));
    if (result > 0) require(checksum(body.data(), result - 1) == body[result - 1]);
}

template <typename Value>
void fixedCount(int (*getter)(comm_settings*, int, Value*), comm_settings* port, int count) {
    std::vector<Value> values(count);
    int result = getter(port, 1, values.data());
    require(result == 0 || isReadCode(result));
}

void variableCount(int (*getter)(comm_settings*, int, short*), comm_settings* port) {
    std::vector<short> values(4);
    int result = getter(port, 1, values.data());
    // These getters return how many values they wrote, one to four; a result of 0 traps.
    require(isReadCode(result) || (result >= 1 && result <= 4));
}

void successOnly(int result) { require(result == 0 || isReadCode(result)); }

// Accepts a read code or any byte value the device sent back, -3 through 255.
void acknowledged(int result) { require(result >= -3 && result <= 255); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The script starts after the selector byte and the argument byte; loading it also empties
    // both sides of the pseudo-terminal.
    comm_settings* port = fuzz::loadSerialScript(data + 2, size - 2);
    // Each sleep or monotonic clock read inside the link delivers the next chunk not flagged for a
    // request; the clock stays virtual until this function returns.
    fuzz::VirtualTime clock(fuzz::serialTick);
    const std::uint8_t argument = data[1];
    // Both values follow the argument: argument 2 gives {262, -2}.
    short pair[2] = {static_cast<short>(argument * 131), static_cast<short>(-argument)};
    // Only the remainder picks the case, so selector 25 runs case 1 just as 1 does.
    switch (data[0] % 24) {
        case 0: framedRead(port, 1); break;
        case 1: framedRead(port, 0); break;
        // Any device id from 0 to 255, taken from the argument byte.
        case 2: framedRead(port, argument); break;
        case 3: {
            int result = commPing(port, 1);  // the body length when byte 1 is not 0
            require(isReadCode(result) || (result >= 0 && result <= 255));
            break;
        }
        case 4: {
            char state = 0;
            successOnly(commGetActivate(port, 1, &state));
            break;
        }
        case 5: fixedCount(commGetInputs, port, 2); break;
        case 6: fixedCount(commGetCurrents, port, 2); break;
        case 7: fixedCount(commGetEmg, port, 2); break;
        case 8: fixedCount(commGetJoystick, port, 2); break;
        case 9: fixedCount(commGetCurrAndMeas, port, 5); break;
        case 10: fixedCount(commGetCounters, port, 20); break;
        case 11: variableCount(commGetMeasurements, port); break;
        case 12: variableCount(commGetVelocities, port); break;
        case 13: variableCount(commGetAccelerations, port); break;
        case 14: successOnly(commSetInputsAck(port, 1, pair)); break;
        case 15: successOnly(commExtDrive(port, 1, static_cast<char>(argument))); break;
        case 16: successOnly(commBootloader(port, 1)); break;
        case 17: successOnly(commCalibrate(port, 1)); break;
        case 18: successOnly(commHandCalibrate(port, 1, pair[0], pair[1])); break;
        case 19: {
            // Parameter values of any width, as the caller's memory holds them.
            std::uint8_t values[251];
            std::memset(values, argument, sizeof values);
            // Argument 10 gives width 3, count 3 and parameter 11.
            unsigned short width = 1 + argument % 4;
            unsigned short count = 1 + argument % 8;
            acknowledged(commGetParamList(port, 1, 1 + argument, values, width, count, nullptr, 0));
            break;
        }
        case 20: {
            // One to 126 values, each equal to the argument: argument 130 gives five values of
            // 130.
            std::vector<short> zeros(1 + argument % 126, static_cast<short>(argument));
            acknowledged(commSetZeros(port, 1, zeros.data(), static_cast<unsigned short>(zeros.size())));
            break;
        }
        case 21: {
            int (*memory[])(comm_settings*, int) = {commStoreParams, commStoreDefaultParams,
                                                    commRestoreParams, commInitMem};
            // The remainder picks one of the four memory commands: argument 6 runs
            // commRestoreParams.
            acknowledged(memory[argument % 4](port, 1));
            break;
        }
        case 22: {
            char ids[255];
            int count = RS485ListDevices(port, ids);
            // The ids buffer holds 255 bytes; a count above 254 traps.
            require(count >= 0 && count <= 254);
            break;
        }
        case 23: {
            // Commands without an answer write one frame and read nothing.
            commActivate(port, 1, static_cast<char>(argument));
            commSetInputs(port, 1, pair);
            commSetPosStiff(port, 1, pair);
            commSetBaudRate(port, 1, argument);
            commSetWatchDog(port, 1, static_cast<short>(argument * 257));
            commSetCuffInputs(port, 1, argument);
            break;
        }
    }
    return 0;
}
