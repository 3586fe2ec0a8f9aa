// Pieces shared by the port, command and parameter files of the serial link.
// Not part of the public interface.
#ifndef GRENLOW_RS485_INTERNAL_H
#define GRENLOW_RS485_INTERNAL_H

#include "grenlow_comm.h"

// Bytes of a frame that are not body: two start bytes, id, length.
constexpr int RS485_HEADER_SIZE = 4;

// Largest payload a frame buffer can carry: header, code and checksum around it.
constexpr int RS485_MAX_PAYLOAD = RS485_BUFFER_SIZE - RS485_HEADER_SIZE - 2;

// Writes 3A 3A id L code payload checksum into `frame` (RS485_BUFFER_SIZE
// bytes) and returns the frame size, or -1 when the payload would not fit.
int rs485BuildFrame(char* frame, int id, unsigned char code, const unsigned char* payload,
                    int payload_size);

// Number of received bytes waiting on the port; 0 when the query fails.
int rs485Pending(comm_settings* comm_settings_t);

// Reads and drops every pending input byte.
void rs485DiscardInput(comm_settings* comm_settings_t);

// Writes the frame in one call; errors show up only as a missing reply.
void rs485Write(comm_settings* comm_settings_t, const char* frame, int size);

// The usual exchange: build, discard pending input, write, then (when `reply`
// is not null) sleep `sleep_us` and read the answer with RS485read. Returns
// the read's result, 0 when no reply is wanted, -1 for a frame too big.
int rs485Exchange(comm_settings* comm_settings_t, int id, unsigned char code,
                  const unsigned char* payload, int payload_size, char* reply,
                  unsigned sleep_us = 0);

// Collects an unframed answer: 200 ms, then 50 ms polls (at most 40) until one finds
// nothing pending. Text mode zero-terminates within `capacity`; binary mode
// stores at most `capacity` bytes. Returns the number of bytes stored.
int rs485CollectRaw(comm_settings* comm_settings_t, char* buffer, int capacity, bool text_mode);

// Value k of a reply body: bytes 1 + 2k (high) and 2 + 2k (low).
unsigned short rs485BodyValue(const char* body, int k);

// Appends `value` high byte first at payload[offset].
void rs485PutShort(unsigned char* payload, int offset, short value);

#endif  // GRENLOW_RS485_INTERNAL_H
