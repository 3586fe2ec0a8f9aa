// A pseudo-terminal whose master side plays a scripted serial device for the
// serial fuzzers. The link opens the slave exactly as it opens /dev/ttyUSB0.
//
// Script (the fuzz input after its selector bytes): chunks of
//   flags, length, bytes[length]
// A chunk with flags bit 0 set answers the next request the link writes;
// the others arrive at the next virtual-time event (a sleep or a clock read),
// so replies can come whole, split, late or in a stream with pauses.
#ifndef GRENLOW_FUZZ_SERIAL_LINE_H
#define GRENLOW_FUZZ_SERIAL_LINE_H

#include <cstddef>
#include <cstdint>

#include "grenlow_comm.h"

namespace fuzz {

// Opens the pair once; aborts when no pseudo-terminal can be had.
comm_settings* serialPort();

// Clears both sides and loads the script for the next calls; returns the port.
comm_settings* loadSerialScript(const std::uint8_t* data, std::size_t size);

// Delivers the chunks waiting for a request now (for a read with no request).
void answerRequest();

// The hook for VirtualTime: the next time-driven chunk.
void serialTick();

}  // namespace fuzz

#endif  // GRENLOW_FUZZ_SERIAL_LINE_H
