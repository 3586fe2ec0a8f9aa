// Private side of the network hand client: the UDP transport, the start-up
// and the report. Only the client's own sources (and its unit tests) see it.
#ifndef GRENLOW_INDUSTRY_API_IMPL_H
#define GRENLOW_INDUSTRY_API_IMPL_H

#include "grenlow_industry_api.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace grenlow_industry_api {

// The client's own version; the firmware check compares with its first digit.
inline constexpr const char* API_VERSION = "1.0.4";

// Written to "AA[13]=" with every new set of network settings. The hand's
// resident program refuses the settings unless this word comes with them:
// 0x4753 ("GS", Grenlow settings), sent as the decimal text 18259.
inline constexpr std::uint16_t NETWORK_SETTINGS_MARKER = 0x4753;

// Every line the client writes: prefix ("ERROR: ", "WARN: ", "DEBUG: "), text,
// line end, flush, on standard output.
void printLine(const char* prefix, const std::string& text);

// Truncation toward zero to a 32-bit int; NaN or a value outside the int
// range gives -2147483648 (so it also fails every range check).
int truncateToInt(double value);

class GrenlowIndustryAPI::Implementation {
public:
    Implementation();
    Implementation(const std::string& ip, const int& timeoutSeconds);
    ~Implementation();

    Implementation(const Implementation&) = delete;
    Implementation& operator=(const Implementation&) = delete;

    // Transport (transport.cpp).
    int initSocket();
    int sendto(const std::string& datagram);
    int recvfrom(std::string& datagram);
    static int parseResponse(const std::string& command, const std::string& reply, double& value);
    int sendAndParseResponse(const std::string& command, double& value);
    int sendAndParseResponse(const std::string& command);
    int sendAndParseResponse(const std::string& command, const int& attempts, double& value);
    int sendAndParseResponse(const std::string& command, const int& attempts);
    double getMeasurement(const std::string& command, const int& attempts);

    // Start-up and program control (grenlow_industry_api.cpp).
    int init();
    bool isFirmwareCompatible();
    void haltProgramAndExecute(const std::string& label, const int& attempts);
    static bool isValidIPv4(const std::string& text);
    static bool isValidPosition(const int& ticks);
    static bool isValidVelocity(const int& ticks);
    static bool isValidCurrent(const int& ticks);

    // Report (statistics.cpp).
    std::string getStatisticsExtended(const int& level, const int& attempts);

    sockaddr_in deviceAddress{};
    socklen_t deviceAddressLength = 0;
    int socketDescriptor = -1;
    std::string ip;
    std::unique_ptr<std::mutex> mutex;
    bool initialized = false;
    int attempts = 3;
    int timeoutSeconds = 1;
};

// The door the unit tests and fuzzers use to drive the transport directly.
struct ImplementationAccess {
    using Implementation = GrenlowIndustryAPI::Implementation;
    static Implementation& of(GrenlowIndustryAPI& client) { return *client.implementation; }
};

}  // namespace grenlow_industry_api

#endif  // GRENLOW_INDUSTRY_API_IMPL_H
