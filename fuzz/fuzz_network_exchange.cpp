// Whole exchanges of the network client with arbitrary datagram sequences:
// a scripted hand on 127.0.0.231:5001 and a stranger on 127.0.0.232 send to
// the client's real UDP socket; receive time-outs pass in virtual time.
//
// Input: command byte, mode byte (attempts 1..3; bit 2: a measurement), then
// datagrams of  flags, length, bytes[length]  where flags bit 0 sends it from
// the stranger and bit 1 holds it back until the next request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "industry_access.h"
#include "require.h"
#include "virtual_time.h"

using grenlow_industry_api::GrenlowIndustryAPI;
using grenlow_industry_api::ImplementationAccess;

namespace {

using fuzz::require;

const char* const HAND_ADDRESS = "127.0.0.231";
const char* const STRANGER_ADDRESS = "127.0.0.232";

struct Datagram {
    const std::uint8_t* data;
    std::size_t size;
    bool from_stranger;
    bool held;  // waits for the next request
};

int hand_fd = -1;
int stranger_fd = -1;
sockaddr_in client_address{};
std::deque<Datagram> script;
GrenlowIndustryAPI* client = nullptr;

int boundSocket(const char* address, std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address, &local.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror(address);
        std::abort();
    }
    return fd;
}

void drain(int fd) {
    char sink[2048];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) >= 0) {
    }
}

void send(const Datagram& datagram) {
    ::sendto(datagram.from_stranger ? stranger_fd : hand_fd, datagram.data, datagram.size, 0,
             reinterpret_cast<const sockaddr*>(&client_address), sizeof client_address);
}

// After each request: everything up to the next held datagram goes out.
void onRequest() {
    drain(hand_fd);
    bool first = true;
    while (!script.empty() && (first || !script.front().held)) {
        send(script.front());
        script.pop_front();
        first = false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);  // the client's DEBUG and WARN lines
    hand_fd = boundSocket(HAND_ADDRESS, 5001);
    stranger_fd = boundSocket(STRANGER_ADDRESS, 5001);
    {
        // The hand stays silent through the start-up: the client is left
        // not started, with its socket set up, which is all the transport needs.
        fuzz::VirtualTime clock;
        client = new GrenlowIndustryAPI(HAND_ADDRESS, 1);
    }
    auto& transport = ImplementationAccess::of(*client);
    socklen_t length = sizeof client_address;
    if (getsockname(transport.socketDescriptor, reinterpret_cast<sockaddr*>(&client_address), &length) != 0 ||
        client_address.sin_port == 0) {
        std::fputs("fuzz_network_exchange: the client socket has no port\n", stderr);
        std::abort();
    }
    inet_pton(AF_INET, "127.0.0.1", &client_address.sin_addr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    auto& transport = ImplementationAccess::of(*client);
    drain(transport.socketDescriptor);
    drain(hand_fd);
    script.clear();
    // The first datagram is always sent after the first request.
    for (std::size_t at = 2; at + 2 <= size;) {
        std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        script.push_back({data + at + 2, length, (data[at] & 1) != 0, (data[at] & 2) != 0});
        at += 2 + length;
    }

    const std::string command = fuzz::HAND_COMMANDS[data[0] % fuzz::HAND_COMMAND_COUNT];
    const int attempts = 1 + data[1] % 3;
    fuzz::VirtualTime clock(nullptr, onRequest);
    if (data[1] & 4) {
        const double value = transport.getMeasurement(command, attempts);
        require(!std::isinf(value));
    } else {
        const int result = transport.sendAndParseResponse(command, attempts);
        require(result == 0 || result == -1 || result > 0);
    }
    // However the exchange ended, its lock is free again.
    require(transport.mutex->try_lock());
    transport.mutex->unlock();
    return 0;
}
