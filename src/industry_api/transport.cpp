// The hand's command transport: one UDP socket, requests ended by ";" LF CR,
// replies gathered datagram by datagram until they can be judged.
// GCC 12 warns of an uninitialised std::function inside <regex>'s compiler
// when building with sanitizers: a false positive in the library's own code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "grenlow_industry_api_impl.h"

#include <arpa/inet.h>
#include <locale.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <regex>

namespace grenlow_industry_api {

namespace {

constexpr std::uint16_t DEVICE_PORT = 5001;
constexpr const char* REQUEST_TERMINATOR = ";\n\r";
constexpr std::size_t DATAGRAM_SIZE = 128;
constexpr auto READ_TIMEOUT = std::chrono::milliseconds(100);

constexpr int RESPONSE_COMPLETE = 0;
constexpr int COMMAND_REJECTED = -1;
constexpr int RESPONSE_INCOMPLETE = -2;
// The receive time-out: the only failure that earns another attempt.
constexpr int READ_TIMED_OUT = EAGAIN;

// Codes for failures that leave errno at 0. inet_pton sets none for a
// malformed address; an empty datagram is no time-out, so it must not earn
// another attempt; a reply text past MAX_REPLY_TEXT is a device talking
// garbage, which repeating the request would not cure.
constexpr int ADDRESS_TEXT_REJECTED = EINVAL;
constexpr int EMPTY_DATAGRAM = ENODATA;
constexpr int REPLY_TOO_LONG = EMSGSIZE;
constexpr int SEND_FAILED = EIO;

// A reply is a few dozen bytes. Gathering stops well before a chatty device
// could hold the exchange lock for long or make each judgement costly.
constexpr std::size_t MAX_REPLY_TEXT = 32 * DATAGRAM_SIZE;

// libstdc++'s default matcher recurses once per character of a digit run,
// which overflows a small thread stack (the XML-RPC server's threads have
// 128 KiB) on a long number; its polynomial matcher does not. Same matches.
constexpr auto REPLY_GRAMMAR = std::regex::ECMAScript | std::regex_constants::__polynomial;

int failureCode(int fallback) {
    return errno != 0 ? errno : fallback;
}

std::string errnoText(int code) {
    char buffer[128];
    return strerror_r(code, buffer, sizeof buffer);
}

// Where errno is 0 the text is that of the code returned, so the line and
// the result agree.
int reportFailure(const char* prefix, const char* call, int code) {
    printLine(prefix, "errno has been set to '" + errnoText(code) + "' during '" + call + "()'.");
    return code;
}

// True when `form` occurs in `reply` and the text before its first
// occurrence is exactly `command`.
bool firstOccurrenceFollows(const std::string& reply, const std::string& form, const std::string& command) {
    const std::size_t position = reply.find(form);
    return position != std::string::npos && reply.compare(0, position, command) == 0;
}

// Decimal text with "." whatever the process locale. A number beyond the
// range of a double is no reading: it becomes NaN rather than infinity (which
// the clamps would turn into a plausible position), and nothing is thrown.
double toNumber(const std::string& text) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    errno = 0;
    const double number = strtod_l(text.c_str(), nullptr, cLocale);
    if (errno == ERANGE && std::isinf(number)) return std::numeric_limits<double>::quiet_NaN();
    return number;
}

}  // namespace

void printLine(const char* prefix, const std::string& text) {
    std::cout << prefix << text << std::endl;
}

GrenlowIndustryAPI::Implementation::Implementation() : Implementation("192.168.1.110", 1) {}

GrenlowIndustryAPI::Implementation::Implementation(const std::string& ip, const int& timeoutSeconds)
    : ip(ip), mutex(std::make_unique<std::mutex>()), initialized(false), attempts(3),
      timeoutSeconds(timeoutSeconds) {
    initialized = init() == 0;
}

int GrenlowIndustryAPI::Implementation::initSocket() {
    std::lock_guard<std::mutex> lock(*mutex);
    errno = 0;
    socketDescriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (socketDescriptor < 0) return reportFailure("ERROR: ", "socket", failureCode(SEND_FAILED));

    std::memset(&deviceAddress, 0, sizeof deviceAddress);
    deviceAddressLength = sizeof deviceAddress;
    deviceAddress.sin_family = AF_INET;
    deviceAddress.sin_port = htons(DEVICE_PORT);
    errno = 0;
    if (ip.find('\0') != std::string::npos || inet_pton(AF_INET, ip.c_str(), &deviceAddress.sin_addr) != 1)
        return reportFailure("ERROR: ", "inet_pton", failureCode(ADDRESS_TEXT_REJECTED));

    const timeval timeout{0, 100000};
    errno = 0;
    if (setsockopt(socketDescriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return reportFailure("ERROR: ", "setsockopt", failureCode(SEND_FAILED));
    return 0;
}

int GrenlowIndustryAPI::Implementation::sendto(const std::string& datagram) {
    return static_cast<int>(::sendto(socketDescriptor, datagram.data(), datagram.size(), 0,
                                     reinterpret_cast<const sockaddr*>(&deviceAddress), deviceAddressLength));
}

// Datagrams from any other source are dropped. They do not restart the
// 100 ms: the read as a whole ends then, so foreign traffic cannot keep an
// exchange (and its lock) waiting.
int GrenlowIndustryAPI::Implementation::recvfrom(std::string& datagram) {
    const auto deadline = std::chrono::steady_clock::now() + READ_TIMEOUT;
    for (;;) {
        datagram.resize(DATAGRAM_SIZE);
        sockaddr_in source{};
        socklen_t sourceLength = sizeof source;
        const ssize_t received = ::recvfrom(socketDescriptor, datagram.data(), datagram.size(), 0,
                                            reinterpret_cast<sockaddr*>(&source), &sourceLength);
        if (received < 0) {
            datagram.clear();
            return -1;
        }
        if (source.sin_family == AF_INET && source.sin_addr.s_addr == deviceAddress.sin_addr.s_addr) {
            datagram.resize(static_cast<std::size_t>(received));
            return static_cast<int>(received);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{socketDescriptor, POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready <= 0) {
            if (ready == 0) errno = READ_TIMED_OUT;
            datagram.clear();
            return -1;
        }
    }
}

int GrenlowIndustryAPI::Implementation::parseResponse(const std::string& command, const std::string& reply,
                                                       double& value) {
    // Never destroyed: the daemon can be ended by exit() from a signal
    // handler while another thread is still judging a reply.
    static const std::regex& valueForm = *new std::regex(
        ";\n\r([-]?[[:digit:]]+\\.?[[:digit:]]*(?:e-?[[:digit:]]+)?);", REPLY_GRAMMAR);

    if (firstOccurrenceFollows(reply, ";\n\r\x02?;", command)) {
        printLine("ERROR: ", "wrong command sent.");
        return COMMAND_REJECTED;
    }
    if (firstOccurrenceFollows(reply, ";\n\r;", command)) return RESPONSE_COMPLETE;

    std::smatch match;
    if (std::regex_search(reply, match, valueForm) && match.prefix().str() == command) {
        value = toNumber(match[1].str());
        return RESPONSE_COMPLETE;
    }
    printLine("DEBUG: ", "response not complete.");
    return RESPONSE_INCOMPLETE;
}

int GrenlowIndustryAPI::Implementation::sendAndParseResponse(const std::string& command, double& value) {
    std::lock_guard<std::mutex> lock(*mutex);
    errno = 0;
    if (sendto(command + REQUEST_TERMINATOR) <= 0) return reportFailure("WARN: ", "sendto", failureCode(SEND_FAILED));

    std::string reply;
    std::string datagram;
    int judgement = RESPONSE_INCOMPLETE;
    while (judgement == RESPONSE_INCOMPLETE) {
        if (reply.size() >= MAX_REPLY_TEXT) return reportFailure("WARN: ", "recvfrom", REPLY_TOO_LONG);
        errno = 0;
        const int received = recvfrom(datagram);
        if (received < 0) return reportFailure("WARN: ", "recvfrom", failureCode(READ_TIMED_OUT));
        if (received == 0) return reportFailure("WARN: ", "recvfrom", EMPTY_DATAGRAM);
        reply += datagram;
        judgement = parseResponse(command, reply, value);
    }
    return judgement;
}

int GrenlowIndustryAPI::Implementation::sendAndParseResponse(const std::string& command) {
    double value = 0.0;
    return sendAndParseResponse(command, value);
}

int GrenlowIndustryAPI::Implementation::sendAndParseResponse(const std::string& command, const int& attempts,
                                                              double& value) {
    int result = 0;
    for (int attempt = 0; attempt < std::max(1, attempts); ++attempt) {
        result = sendAndParseResponse(command, value);
        if (result != READ_TIMED_OUT) break;
    }
    return result;
}

int GrenlowIndustryAPI::Implementation::sendAndParseResponse(const std::string& command, const int& attempts) {
    double value = 0.0;
    return sendAndParseResponse(command, attempts, value);
}

double GrenlowIndustryAPI::Implementation::getMeasurement(const std::string& command, const int& attempts) {
    double value = std::numeric_limits<double>::quiet_NaN();
    sendAndParseResponse(command, attempts, value);
    return value;
}

}  // namespace grenlow_industry_api
