// The XML-RPC surface: arbitrary request bodies through the daemon's registry
// with all 21 real method classes (the daemon's main unit is compiled in with
// GRENLOW_NO_MAIN). xmlrpc-c parses them with its own bundled Expat.
//
// Devices are absent, and must be: "connect" scans the real /dev and
// "industry_connect" sends UDP to whatever address it is given. So this
// program refuses to run unless it is in a sandbox where neither can reach
// anything: no IPv4 route at all (a network namespace whose loopback is down:
// every send fails at once) and no serial port in /dev (a private /dev).
// scripts/fuzz makes that sandbox with unshare. Waits pass in virtual time.
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <xmlrpc-c/registry.hpp>

#include "grenlow_comm.h"
#include "virtual_time.h"

void addGrenlowMethods(xmlrpc_c::registry& registry);

namespace {

xmlrpc_c::registry* registry = nullptr;

bool hasIPv4Route() {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // header
    return static_cast<bool>(std::getline(routes, line));
}

// Asked of the kernel, not of /sys, which may show another namespace.
bool loopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0 || (request.ifr_flags & IFF_UP) != 0;
    if (fd >= 0) close(fd);
    return up;
}

void refuse(const char* why) {
    std::fprintf(stderr, "fuzz_xmlrpc: refusing to run outside its sandbox: %s (use scripts/fuzz)\n", why);
    std::exit(2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (hasIPv4Route() || loopbackUp()) refuse("the network is reachable");
    char ports[RS485_MAX_PORTS][RS485_PORT_NAME_SIZE];
    if (RS485listPorts(ports) != 0) refuse("/dev lists serial ports");
    dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);  // one progress line per call
    registry = new xmlrpc_c::registry;
    addGrenlowMethods(*registry);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string call(reinterpret_cast<const char*>(data), size);
    std::string response;
    fuzz::VirtualTime clock;
    registry->processCall(call, &response);
    // A call the library cannot parse is answered with a fault, never with nothing.
    if (response.empty()) __builtin_trap();
    return 0;
}
