// The raw collection of unframed answers (information texts, the parameter
// list), fed arbitrary streams that may be far longer than the caller's
// buffer and may pause at any point.
// Input: selector byte, capacity byte, then the script of serial_line.h.
#include <cstdint>
#include <cstring>
#include <vector>

#include "grenlow_comm.h"
#include "require.h"
#include "serial_line.h"
#include "virtual_time.h"

namespace {

using fuzz::require;

constexpr char UNTOUCHED = 0x55;

// A text collection leaves a zero-terminated text inside the buffer.
void requireText(const std::vector<char>& buffer) {
    require(std::memchr(buffer.data(), 0, buffer.size()) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    comm_settings* port = fuzz::loadSerialScript(data + 2, size - 2);
    fuzz::VirtualTime clock(fuzz::serialTick);
    // From a single byte up to the daemon's 2000-byte buffer.
    const int capacity = 1 + data[1] * 8;
    std::vector<char> buffer(capacity, UNTOUCHED);
    switch (data[0] % 4) {
        case 0:
        case 1:
            require(commGetInfo(port, 1, data[0] % 2, buffer.data(), capacity) == 0);
            requireText(buffer);
            break;
        case 2:
            RS485GetInfo(port, buffer.data(), capacity);
            requireText(buffer);
            break;
        case 3:
            require(commGetParamList(port, 1, 0, nullptr, 0, 0,
                                     reinterpret_cast<unsigned char*>(buffer.data()), capacity) == 0);
            break;
    }
    return 0;
}
