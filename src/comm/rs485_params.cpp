// Parameter memory: the parameter list, one parameter, zero offsets, store/restore.
#include <cstdio>

#include "grenlow_comm.h"
#include "rs485_internal.h"

namespace {

// The length byte holds value bytes + 4 (code, two index bytes, checksum).
constexpr long MAX_PARAM_VALUE_BYTES = 251;
// The length byte holds 2 × count + 2.
constexpr int MAX_ZERO_OFFSETS = 126;

constexpr unsigned STORE_PARAMS_WAIT_US = 1000000;
constexpr unsigned STORE_DEFAULT_PARAMS_WAIT_US = 200000;
constexpr unsigned RESTORE_PARAMS_WAIT_US = 100000;
constexpr unsigned INIT_MEM_WAIT_US = 300000;

// Body byte 0 of the answer is the acknowledge byte: 1 taken, 0 not.
int acknowledged(int read_result, const char* reply) {
    if (read_result < 0) return read_result;
    if (reply[0] == 1) return 0;
    if (reply[0] == 0) return read_result;
    return -1;
}

// Each value goes most significant byte first: the reverse of host order.
void putValuesBigEndian(unsigned char* payload, const void* values, int value_size,
                        int num_values) {
    const unsigned char* bytes = static_cast<const unsigned char*>(values);
    for (int v = 0; v < num_values; ++v)
        for (int b = 0; b < value_size; ++b)
            payload[v * value_size + b] = bytes[v * value_size + value_size - 1 - b];
}

int memoryCommand(comm_settings* comm_settings_t, int id, unsigned char code, unsigned sleep_us) {
    char reply[RS485_BUFFER_SIZE];
    int result = rs485Exchange(comm_settings_t, id, code, nullptr, 0, reply, sleep_us);
    return result < 0 ? result : 0;
}

}  // namespace

int commGetParamList(comm_settings* comm_settings_t, int id, unsigned short index, void* values,
                     unsigned short value_size, unsigned short num_values, unsigned char* list,
                     int list_size) {
    unsigned char payload[RS485_BUFFER_SIZE];
    payload[0] = static_cast<unsigned char>(index >> 8);
    payload[1] = static_cast<unsigned char>(index & 0xFF);

    if (index == 0) {
        // The list request carries no values whatever the caller passed, so
        // the frame is always whole and its checksum is its last byte.
        char frame[RS485_BUFFER_SIZE];
        int size = rs485BuildFrame(frame, id, CMD_GET_PARAM_LIST, payload, 2);
        rs485Write(comm_settings_t, frame, size);
        rs485CollectRaw(comm_settings_t, reinterpret_cast<char*>(list), list_size, false);
        return 0;
    }

    // More value bytes than the length byte can count are refused unsent.
    long value_bytes = static_cast<long>(value_size) * num_values;
    if (value_bytes > MAX_PARAM_VALUE_BYTES) return -1;
    putValuesBigEndian(payload + 2, values, value_size, num_values);
    char reply[RS485_BUFFER_SIZE];
    int result = rs485Exchange(comm_settings_t, id, CMD_GET_PARAM_LIST, payload,
                               static_cast<int>(value_bytes) + 2, reply);
    return acknowledged(result, reply);
}

int commSetZeros(comm_settings* comm_settings_t, int id, void* values, unsigned short num_values) {
    if (num_values > MAX_ZERO_OFFSETS) return -1;
    unsigned char payload[RS485_BUFFER_SIZE];
    putValuesBigEndian(payload, values, 2, num_values);
    char reply[RS485_BUFFER_SIZE];
    int result = rs485Exchange(comm_settings_t, id, CMD_SET_ZEROS, payload, 2 * num_values, reply);
    return acknowledged(result, reply);
}

int commStoreParams(comm_settings* comm_settings_t, int id) {
    char reply[RS485_BUFFER_SIZE];
    int result =
        rs485Exchange(comm_settings_t, id, CMD_STORE_PARAMS, nullptr, 0, reply, STORE_PARAMS_WAIT_US);
    int answer = acknowledged(result, reply);
    if (answer == result) {
        std::printf("package_in_size: %d\n", result);
        std::fflush(stdout);
    }
    return answer;
}

int commStoreDefaultParams(comm_settings* comm_settings_t, int id) {
    return memoryCommand(comm_settings_t, id, CMD_STORE_DEFAULT_PARAMS, STORE_DEFAULT_PARAMS_WAIT_US);
}

int commRestoreParams(comm_settings* comm_settings_t, int id) {
    return memoryCommand(comm_settings_t, id, CMD_RESTORE_PARAMS, RESTORE_PARAMS_WAIT_US);
}

int commInitMem(comm_settings* comm_settings_t, int id) {
    return memoryCommand(comm_settings_t, id, CMD_INIT_MEM, INIT_MEM_WAIT_US);
}
