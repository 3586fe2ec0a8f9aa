// The reply judgement of the network transport over arbitrary reply texts.
// Input: selector byte (a real command, or a command text taken from the
// input), then the reply text gathered so far.
#include <cmath>
#include <cstdint>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "industry_access.h"
#include "require.h"

using grenlow_industry_api::ImplementationAccess;

namespace {

using fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);  // the client's DEBUG lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    std::size_t length = size - 1;
    std::string command;
    if (data[0] < fuzz::HAND_COMMAND_COUNT) {
        command = fuzz::HAND_COMMANDS[data[0]];
    } else {
        std::size_t taken = std::min<std::size_t>(data[0] - fuzz::HAND_COMMAND_COUNT, length);
        command.assign(text, taken);
        text += taken;
        length -= taken;
    }
    const std::string reply(text, length);
    double value = 12345.0;
    const int judgement = ImplementationAccess::Implementation::parseResponse(command, reply, value);
    require(judgement == 0 || judgement == -1 || judgement == -2);
    // Only a reply that begins with the command it answers is ever judged complete.
    if (judgement != -2) require(reply.compare(0, command.size(), command) == 0);
    require(!std::isinf(value));
    return 0;
}
