#include "serial_line.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>

namespace {

// What the slave's line discipline holds at most; more waits in the kernel.
constexpr int TTY_BUFFER = 4095;

struct Chunk {
    const std::uint8_t* data;
    std::size_t size;
    bool on_request;
};

int master_fd = -1;
comm_settings port{-1};
std::deque<Chunk> script;

int pendingOnSlave() {
    int pending = 0;
    return ioctl(port.port_fd, FIONREAD, &pending) == 0 ? pending : 0;
}

long long realMicroseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

void drainMaster() {
    std::uint8_t sink[4096];
    while (read(master_fd, sink, sizeof sink) > 0) {
    }
}

// Writes the bytes and waits until the slave side shows them: the kernel
// relays pty bytes from a worker, and an input must behave the same each run.
void deliver(const Chunk& chunk) {
    drainMaster();  // the link's requests, so its writes never block
    if (chunk.size == 0) return;
    int expected = pendingOnSlave() + static_cast<int>(chunk.size);
    if (expected > TTY_BUFFER) expected = TTY_BUFFER;
    std::size_t written = 0;
    while (written < chunk.size) {
        ssize_t n = write(master_fd, chunk.data + written, chunk.size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    long long deadline = realMicroseconds() + 50000;
    while (pendingOnSlave() < expected && realMicroseconds() < deadline) {
    }
}

void deliverNext(bool request) {
    if (script.empty() || script.front().on_request != request) return;
    deliver(script.front());
    script.pop_front();
}

}  // namespace

// Every request the link writes goes through here (-Wl,--wrap=rs485Write).
extern "C" void __real__Z10rs485WriteP13comm_settingsPKci(comm_settings*, const char*, int);
extern "C" void __wrap__Z10rs485WriteP13comm_settingsPKci(comm_settings* settings, const char* frame,
                                                           int size) {
    __real__Z10rs485WriteP13comm_settingsPKci(settings, frame, size);
    if (settings == &port) fuzz::answerRequest();
}

namespace fuzz {

comm_settings* serialPort() {
    if (master_fd >= 0) return &port;
    int slave_fd = -1;
    char path[256];
    if (openpty(&master_fd, &slave_fd, path, nullptr, nullptr) != 0) {
        std::perror("openpty");
        std::abort();
    }
    fcntl(master_fd, F_SETFL, O_NONBLOCK);
    openRS485(&port, path, 4107);
    close(slave_fd);  // the link holds its own descriptor
    if (port.port_fd < 0) {
        std::perror("openRS485");
        std::abort();
    }
    return &port;
}

comm_settings* loadSerialScript(const std::uint8_t* data, std::size_t size) {
    serialPort();
    tcflush(port.port_fd, TCIFLUSH);
    drainMaster();
    script.clear();
    std::size_t at = 0;
    while (at + 2 <= size) {
        std::size_t length = data[at + 1];
        if (length > size - at - 2) length = size - at - 2;
        script.push_back({data + at + 2, length, (data[at] & 1) != 0});
        at += 2 + length;
    }
    return &port;
}

void answerRequest() { deliverNext(true); }

void serialTick() { deliverNext(false); }

}  // namespace fuzz
