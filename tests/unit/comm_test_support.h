// A serial port opened on a simulated device, for the link's tests.
#ifndef GRENLOW_COMM_TEST_SUPPORT_H
#define GRENLOW_COMM_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <string>
#include <vector>

#include "grenlow_comm.h"
#include "serial_device_sim.h"

using grenlow_sim::Bytes;
using grenlow_sim::SerialFault;
using grenlow_sim::SerialModel;

constexpr int SPEED_2000000 = 4107;

class SerialLine : public ::testing::Test {
protected:
    void SetUp() override {
        openRS485(&port, sim.slavePath().c_str(), SPEED_2000000);
        ASSERT_GE(port.port_fd, 0) << sim.slavePath();
    }
    void TearDown() override {
        if (port.port_fd >= 0) closeRS485(&port);
    }

    grenlow_sim::SerialDevice& device() { return sim.device(); }

    // Device-side bytes, then wait until the link can see all of them.
    void injectReply(const Bytes& bytes) {
        int before = pending();
        sim.inject(bytes);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (pending() < before + static_cast<int>(bytes.size()) &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd fd{port.port_fd, POLLIN, 0};
            poll(&fd, 1, 10);
        }
    }

    int pending() {
        int count = 0;
        ioctl(port.port_fd, FIONREAD, &count);
        return count;
    }

    // The frames the device received during `action`, once `expected` have come.
    template <typename Action>
    std::vector<Bytes> framesOf(Action action, std::size_t expected = 1) {
        sim.clearFrames();
        action();
        sim.waitForFrames(expected, std::chrono::seconds(2));
        return sim.frames();
    }

    grenlow_sim::SerialDeviceSim sim;
    comm_settings port{-1};
};

// On a busy two-core machine the kernel's pty worker, not the device, now
// and then misses a 4 ms window (the simulator answers within microseconds of
// seeing a request). Tests about what an answer holds ask again on a time-out
// (-1); tests about time-outs call the link directly.
template <typename Exchange>
int answered(Exchange exchange) {
    int result = -1;
    for (int attempt = 0; attempt < 5 && result == -1; ++attempt) result = exchange();
    return result;
}

// The same for exchanges that print: a time-out shows as -1 with
// `timeout_print` printed. Leaves the answered attempt's output in `printed`.
template <typename Exchange>
int answeredPrinting(Exchange exchange, std::string& printed, const std::string& timeout_print) {
    int result = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        testing::internal::CaptureStdout();
        result = exchange();
        printed = testing::internal::GetCapturedStdout();
        if (result != -1 || printed != timeout_print) break;
    }
    return result;
}

inline long long elapsedUs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

#endif  // GRENLOW_COMM_TEST_SUPPORT_H
