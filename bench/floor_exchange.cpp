// The floor under the daemon's device calls: one device exchange with no
// XML-RPC around it, timed call by call.
//
//   grenlow_bench_floor serial [--path PTY] [--calls N]
//       commGetCurrAndMeas against `grenlow_sim serial` behind PTY, or against
//       an in-process simulator when no path is given.
//   grenlow_bench_floor udp [--address A] [--calls N]
//       the "PU" request and its reply over a plain UDP socket, against
//       `grenlow_sim network` on A:5001 (default 127.0.0.1).
//
// Prints the figures in the benchmark driver's format (bench_stats.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "bench_stats.h"
#include "grenlow_comm.h"
#include "serial_device_sim.h"

namespace {

// B2000000, as the daemon opens the port.
const int SERIAL_SPEED = 4107;
const int DEVICE_ID = 1;
const int WARMUP_CALLS = 100;

struct Options {
    std::string path;
    std::string address = "127.0.0.1";
    long calls = 10000;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--path") options.path = argv[i + 1];
        else if (key == "--address") options.address = argv[i + 1];
        else if (key == "--calls") options.calls = std::atol(argv[i + 1]);
        else throw std::invalid_argument("unknown option " + key);
    }
    return options;
}

// One exchange: true when the device answered.
using Exchange = std::function<bool()>;

int measure(long calls, const Exchange& exchange) {
    for (int i = 0; i < WARMUP_CALLS; ++i) exchange();
    grenlow_bench::LatencyRecorder recorder(calls);
    for (long i = 0; i < calls; ++i) {
        recorder.start();
        recorder.stop(exchange());
    }
    // A missed exchange is a figure (the errors column), not a failure of the run.
    recorder.print(std::cout);
    return 0;
}

int serialFloor(const Options& options) {
    std::unique_ptr<grenlow_sim::SerialDeviceSim> local;
    std::string path = options.path;
    if (path.empty()) {
        local = std::make_unique<grenlow_sim::SerialDeviceSim>();
        path = local->slavePath();
    }
    comm_settings port{};
    openRS485(&port, path.c_str(), SERIAL_SPEED);
    if (port.port_fd < 0) {
        std::cerr << "cannot open " << path << ": " << std::strerror(errno) << std::endl;
        return 2;
    }
    const int status = measure(options.calls, [&port] {
        short values[5] = {};
        return commGetCurrAndMeas(&port, DEVICE_ID, values) >= 0;
    });
    closeRS485(&port);
    return status;
}

class UdpSocket {
public:
    UdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~UdpSocket() {
        if (fd_ >= 0) close(fd_);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

int udpFloor(const Options& options) {
    UdpSocket sock;
    sockaddr_in hand{};
    hand.sin_family = AF_INET;
    hand.sin_port = htons(5001);
    if (sock.fd() < 0 || inet_pton(AF_INET, options.address.c_str(), &hand.sin_addr) != 1) {
        std::cerr << "bad address or no socket: " << options.address << std::endl;
        return 2;
    }
    // The client's own reply time-out.
    timeval timeout{0, 100000};
    setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    static const char request[] = "PU;\n\r";
    return measure(options.calls, [&] {
        if (sendto(sock.fd(), request, sizeof request - 1, 0, reinterpret_cast<sockaddr*>(&hand),
                   sizeof hand) < 0)
            return false;
        char reply[512];
        return recv(sock.fd(), reply, sizeof reply, 0) > 0;
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        const Options options = parseOptions(argc, argv);
        if (mode == "serial") return serialFloor(options);
        if (mode == "udp") return udpFloor(options);
    } catch (const std::exception& e) {
        std::cerr << "grenlow_bench_floor: " << e.what() << std::endl;
        return 2;
    }
    std::cerr << "usage: grenlow_bench_floor serial [--path PTY] [--calls N]\n"
                 "       grenlow_bench_floor udp [--address A] [--calls N]"
              << std::endl;
    return 2;
}
