// Frame building, the request/reply exchange and big-endian value helpers.
#include <unistd.h>

#include <cstring>

#include "grenlow_comm.h"
#include "rs485_internal.h"

// For a 3-byte payload the frame is: bytes 0 and 1 the start marks, byte 2 the id, byte 3 the
// length 5 (payload + code + checksum), byte 4 the code, bytes 5 to 7 the payload and byte 8 the
// checksum. The return value is then 9.
int rs485BuildFrame(char* frame, int id, unsigned char code, const unsigned char* payload,
                    int payload_size) {
    if (payload_size < 0 || payload_size > RS485_MAX_PAYLOAD) return -1;
    frame[0] = ':';
    frame[1] = ':';
    frame[2] = static_cast<char>(id & 0xFF);
    frame[3] = static_cast<char>((payload_size + 2) & 0xFF);
    frame[4] = static_cast<char>(code);
    if (payload_size > 0) std::memcpy(frame + 5, payload, payload_size);
    // The checksum XORs the code and the payload but not the four header bytes. This matches
    // RS485read, which checks the body only.
    frame[5 + payload_size] = checksum(frame + 4, payload_size + 1);
    return payload_size + 6;
}

int rs485Exchange(comm_settings* comm_settings_t, int id, unsigned char code,
                  const unsigned char* payload, int payload_size, char* reply, unsigned sleep_us) {
    char frame[RS485_BUFFER_SIZE];
    int size = rs485BuildFrame(frame, id, code, payload, payload_size);
    if (size < 0) return -1;
    // Left-over bytes from an earlier answer are dropped before writing, so the read that follows
    // starts at this reply's header.
    rs485DiscardInput(comm_settings_t);
    rs485Write(comm_settings_t, frame, size);
    // With no reply buffer the caller gets 0 at once and nothing is read.
    if (reply == nullptr) return 0;
    if (sleep_us > 0) usleep(sleep_us);
    return RS485read(comm_settings_t, id, reply);
}

unsigned short rs485BodyValue(const char* body, int k) {
    // Body byte 0 is skipped. For body bytes {c, 0x01, 0x2C}, value 0 is 0x012C = 300.
    unsigned high = static_cast<unsigned char>(body[1 + 2 * k]);
    unsigned low = static_cast<unsigned char>(body[2 + 2 * k]);
    return static_cast<unsigned short>(high << 8 | low);
}

void rs485PutShort(unsigned char* payload, int offset, short value) {
    // Going through unsigned keeps the two's-complement bits, so -2 is written as 0xFF 0xFE.
    unsigned short bits = static_cast<unsigned short>(value);
    payload[offset] = static_cast<unsigned char>(bits >> 8);
    payload[offset + 1] = static_cast<unsigned char>(bits & 0xFF);
}
