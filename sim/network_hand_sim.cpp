// The drive's side of the network hand: one thread reads each request
// datagram, answers it from the drive state and sends the reply (at once, or
// later when replies are made late).
#include "network_hand_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace grenlow_sim {

namespace {

using Clock = std::chrono::steady_clock;

// A request is answered only when it ends with these three bytes. Each reply begins by echoing the
// request followed by the same three bytes.
const std::string TERMINATOR = ";\n\r";
// The whole reply field of a rejected command, placed after the echoed request instead of a number
// or a lone ";".
const std::string REJECTION = "\x02?;";

enum class Outcome { Acknowledged, Value, Rejected };

// value is read only when outcome is Value; the other two outcomes produce a field with no number.
struct Result {
    Outcome outcome;
    double value = 0.0;
};

Result acknowledged() { return {Outcome::Acknowledged}; }
Result rejected() { return {Outcome::Rejected}; }
Result valueOf(double value) { return {Outcome::Value, value}; }

// Throws when the text is not an IPv4 address, so callers never receive a zeroed address.
sockaddr_in socketAddress(const std::string& address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    return result;
}

// errno is saved before close because close may change it. The descriptor is closed before the
// throw, so a failed bind leaves no socket open.
int boundSocket(const std::string& address, std::uint16_t port) {
    const sockaddr_in local = socketAddress(address, port);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port) + ": " + std::strerror(error));
    }
    return fd;
}

// The drive's own reading of a decimal integer: optional "-", digits only.
bool parseInteger(const std::string& text, long& value) {
    // At most ten characters, with an optional "-" and then digits only. For example "-12" passes,
    // while "", "-", "+5" and "1.0" fail.
    if (text.empty() || text.size() > 10) return false;
    const std::size_t first = text[0] == '-' ? 1 : 0;
    if (first == text.size()) return false;
    for (std::size_t i = first; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    value = std::stol(text);
    return true;
}

// Four groups of 0 … 255 joined by dots, no leading zeros: what the
// resident program stores as an address.
bool isDottedQuad(const std::string& text) {
    int groups = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string group = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        long value = 0;
        // parseInteger accepts a leading "-", so a signed group has to be refused here before it
        // is parsed.
        if (group.empty() || group[0] == '-' || (group.size() > 1 && group[0] == '0') ||
            !parseInteger(group, value) || value > 255)
            return false;
        ++groups;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return groups == 4;
}

// As the drive prints numbers: integers plainly, fractions with up to six
// decimals, never an exponent.
std::string formatNumber(double value) {
    char text[64];
    // Whole values below 1e15 print without decimals. For example 3.0 gives "3".
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    // Other values print with six decimals, then lose trailing zeros and finally a bare point. For
    // example 2.5 gives "2.500000", which becomes "2.5".
    std::snprintf(text, sizeof text, "%.6f", value);
    std::string result = text;
    result.erase(result.find_last_not_of('0') + 1);
    if (result.back() == '.') result.pop_back();
    return result;
}

}  // namespace

// State shared by the simulator's thread and the public methods. The mutex guards state, faults,
// log, observer, motionTime and pending. socket and wakePipe are set before the thread starts, and
// foreignSocket is only replaced under the lock.
struct NetworkHandSim::Engine {
    // A reply waiting for its due time. It carries the socket it must leave from, so replies set
    // to come from the foreign address go out through foreignSocket.
    struct Outgoing {
        std::string bytes;
        sockaddr_in destination;
        int fromSocket;
    };

    int socket = -1;
    // Stays -1 until a foreign address is first set. When the address changes, the old socket is
    // retired rather than closed.
    int foreignSocket = -1;
    std::string foreignBound;
    // Sockets that new replies no longer use but queued replies may still name. The destructor
    // closes them together with the others.
    std::vector<int> retiredSockets;
    // The run loop polls the read end next to the socket. One byte written to wakePipe[1] makes
    // run return.
    int wakePipe[2] = {-1, -1};

    std::mutex mutex;
    std::condition_variable changed;  // a request arrived or replies went out
    NetworkHandState state;
    NetworkHandFaults faults;
    std::vector<ReceivedRequest> log;
    std::function<void(const ReceivedRequest&)> observer;
    // The time up to which position has been advanced. Each advanceMotion call moves it to now.
    Clock::time_point motionTime = Clock::now();
    // Replies are keyed by due time. Entries with equal keys stay in insertion order, so the two
    // parts of a split reply, and a foreign copy before its genuine reply, leave in the order they
    // were queued.
    std::multimap<Clock::time_point, Outgoing> pending;

    std::thread thread;

    void run();
    void receive();
    void sendDue();
    std::vector<std::string> answer(const ReceivedRequest& request);
    Result execute(const std::string& name, const std::string& argument, bool assigns);
    Result assignment(const std::string& name, const std::string& argument);
    std::string resultField(const std::string& prefix, const Result& result);
    void advanceMotion();
};

// Callers must hold the mutex. Moves position toward ui1 by speed times the elapsed seconds and
// lands exactly on ui1 once the gap fits within one step. For example, at position 0 with ui1 3800
// and speed 3200, 0.5 s later the step is 1600 and position is 1600, still moving. After another 1
// s the step of 3200 exceeds the gap of 2200, so position becomes 3800 and moving turns false.
void NetworkHandSim::Engine::advanceMotion() {
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - motionTime).count();
    // motionTime is reset even when nothing moves, so time spent stopped is never counted toward
    // later motion.
    motionTime = now;
    // The resident program drives the hand toward a newly written set-point.
    if (!state.programRunning || !state.moving) return;
    const double gap = state.ui1 - state.position;
    // A negative speed counts as zero, so the hand stays put and moving stays true unless it
    // already sits on ui1.
    const double step = std::max(0.0, state.speed) * seconds;
    state.moving = std::fabs(gap) > step;
    state.position = state.moving ? state.position + std::copysign(step, gap) : state.ui1;
}

Result NetworkHandSim::Engine::assignment(const std::string& name, const std::string& argument) {
    long number = 0;
    // Writing UI[1] starts motion. Writing UI[2] also sets speed, so "UI[2]=1600" makes the hand
    // travel 1600 units per second.
    if (name == "UI[1]" || name == "UI[2]" || name == "UI[3]") {
        if (!parseInteger(argument, number)) return rejected();
        if (name == "UI[1]") state.ui1 = static_cast<int>(number), state.moving = true;
        if (name == "UI[2]") state.ui2 = static_cast<int>(number), state.speed = static_cast<double>(number);
        if (name == "UI[3]") state.ui3 = static_cast<int>(number);
        return acknowledged();
    }
    if (name == "AA[10]" || name == "AA[11]" || name == "AA[12]") {
        if (!isDottedQuad(argument)) return rejected();
        // name[4] is the last digit of the name, so AA[10] is stored at aa[0] and AA[12] at aa[2].
        state.aa[name[4] - '0'] = argument;
        return acknowledged();
    }
    if (name == "AA[13]") {
        // Settings without the right marker word are refused.
        if (!parseInteger(argument, number) || number != NETWORK_SETTINGS_MARKER_WORD) return rejected();
        state.aa[3] = argument;
        return acknowledged();
    }
    // AA[13] and AA[14] are kept at aa[3] and aa[4]. Any other name written with "=" is rejected
    // below.
    if (name == "AA[14]") {
        if (!parseInteger(argument, number)) return rejected();
        state.aa[4] = argument;
        return acknowledged();
    }
    return rejected();
}

Result NetworkHandSim::Engine::execute(const std::string& name, const std::string& argument, bool assigns) {
    // Motion is brought up to date first, so PU reads where the hand is now and a new UI[1] starts
    // from the current position.
    advanceMotion();
    if (assigns) return assignment(name, argument);
    if (name == "SR") return acknowledged();
    // Stopping the resident program freezes motion, because advanceMotion moves nothing while
    // programRunning is false.
    if (name == "KL" || name == "XQ##shutdown") {
        state.programRunning = false;
        return acknowledged();
    }
    if (name == "XQ##init") {
        state.programRunning = true;
        motionTime = Clock::now();
        return acknowledged();
    }
    if (name == "PS") return valueOf(state.programRunning ? 1 : 0);
    // The position is reported rounded to a whole unit, so 1600.4 reads as 1600.
    if (name == "PU") return valueOf(std::round(state.position));
    // Maps the plain reading commands to state members. UI[1] … UI[3] without "=" read back the
    // set-points, and any name in neither map is rejected.
    static const std::map<std::string, double NetworkHandState::*> readings = {
        {"VU", &NetworkHandState::velocity},      {"IQ", &NetworkHandState::current},
        {"UI[23]", &NetworkHandState::firmware},  {"UI[24]", &NetworkHandState::serial},
        {"SN[4]", &NetworkHandState::driverSerial}, {"UF[10]", &NetworkHandState::turns},
        {"UF[11]", &NetworkHandState::powerHours}, {"UF[12]", &NetworkHandState::workingHours},
        {"OB[2]", &NetworkHandState::maintenance}};
    static const std::map<std::string, int NetworkHandState::*> setPoints = {
        {"UI[1]", &NetworkHandState::ui1}, {"UI[2]", &NetworkHandState::ui2}, {"UI[3]", &NetworkHandState::ui3}};
    if (const auto reading = readings.find(name); reading != readings.end()) return valueOf(state.*(reading->second));
    if (const auto setPoint = setPoints.find(name); setPoint != setPoints.end()) return valueOf(state.*(setPoint->second));
    return rejected();
}

// Only value replies are padded. length counts the echoed prefix, the number and the closing ";".
// For example, prefix "PU" plus terminator is 5 bytes and number "12" gives a length of 8; with
// overlongLength 12, four zeros are inserted to give "000012;". A leading "-" stays in front of
// the zeros.
std::string NetworkHandSim::Engine::resultField(const std::string& prefix, const Result& result) {
    if (result.outcome == Outcome::Rejected) return REJECTION;
    if (result.outcome == Outcome::Acknowledged) return ";";
    // When numberText is set, it replaces the formatted number in every value reply, whatever the
    // value.
    std::string number = faults.numberText.empty() ? formatNumber(result.value) : faults.numberText;
    const std::size_t length = prefix.size() + number.size() + 1;
    if (faults.overlongLength > length) {
        const std::size_t sign = !number.empty() && number[0] == '-' ? 1 : 0;
        number.insert(sign, faults.overlongLength - length, '0');
    }
    return number + ";";
}

// Returns the datagrams to send: none when silent, unterminated or ignored. The name is the text
// before the first "=", or all of it when there is none. Refused commands skip execute, so they
// leave the state unchanged. For example "UI[1]=3800" gives the name "UI[1]" and the argument
// "3800", and the reply "UI[1]=3800", then ";" LF CR, then ";".
std::vector<std::string> NetworkHandSim::Engine::answer(const ReceivedRequest& request) {
    // Without its terminator a command is not complete: the drive waits for more.
    if (!request.terminated || faults.silent) return {};
    const std::size_t equals = request.text.find('=');
    const bool assigns = equals != std::string::npos;
    const std::string name = request.text.substr(0, equals);
    const std::string argument = assigns ? request.text.substr(equals + 1) : std::string();
    if (faults.ignored.count(name) != 0) return {};

    const bool refused = faults.rejectAll || faults.rejected.count(name) != 0;
    const Result result = refused ? rejected() : execute(name, argument, assigns);
    const std::string prefix = request.text + TERMINATOR;
    const std::string field = resultField(prefix, result);
    // With split, the echo and the field travel as two datagrams, cut right after the terminator.
    if (faults.split) return {prefix, field};
    return {prefix + field};
}

void NetworkHandSim::Engine::receive() {
    // Reads one datagram of up to 65536 bytes. A failed read returns without logging anything.
    std::string buffer(65536, '\0');
    sockaddr_in source{};
    socklen_t sourceLength = sizeof source;
    const ssize_t received = ::recvfrom(socket, buffer.data(), buffer.size(), 0,
                                        reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (received < 0) return;
    buffer.resize(static_cast<std::size_t>(received));

    ReceivedRequest request{buffer, false};
    // A trailing terminator is stripped and marks the request terminated. Any other datagram is
    // logged whole as unterminated.
    if (buffer.size() >= TERMINATOR.size() && buffer.compare(buffer.size() - TERMINATOR.size(), TERMINATOR.size(), TERMINATOR) == 0) {
        request.text.resize(buffer.size() - TERMINATOR.size());
        request.terminated = true;
    }

    // Logged and answered in one step: whoever sees the request logged finds
    // its reply scheduled. The reply goes out after the observer has run.
    std::function<void(const ReceivedRequest&)> notify;
    {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(request);
        notify = observer;
        // All datagrams from one request share one due time, and a negative lateMs counts as zero.
        const auto due = Clock::now() + std::chrono::milliseconds(std::max(0, faults.lateMs));
        // Foreign replies need both an address and a bound socket. With foreignCopy, the copy is
        // queued first and the genuine reply from the main socket follows at the same due time.
        const bool foreign = !faults.foreignAddress.empty() && foreignSocket >= 0;
        for (const std::string& datagram : answer(request)) {
            if (foreign) pending.emplace(due, Outgoing{datagram, source, foreignSocket});
            if (!foreign || faults.foreignCopy) pending.emplace(due, Outgoing{datagram, source, socket});
        }
    }
    // Wakes waitForRequests. The observer runs outside the lock, so it may call the simulator's
    // public methods, which take the same non-recursive mutex.
    changed.notify_all();
    if (notify) notify(request);
}

// Sends every reply whose due time has passed, earliest first, while holding the lock, then wakes
// waitForRepliesSent. Each entry is erased whether or not sendto succeeded.
void NetworkHandSim::Engine::sendDue() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto now = Clock::now();
        while (!pending.empty() && pending.begin()->first <= now) {
            const Outgoing& out = pending.begin()->second;
            ::sendto(out.fromSocket, out.bytes.data(), out.bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&out.destination), sizeof out.destination);
            pending.erase(pending.begin());
        }
    }
    changed.notify_all();
}

void NetworkHandSim::Engine::run() {
    for (;;) {
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!pending.empty()) {
                // The poll time-out is the wait until the earliest pending reply, rounded up so
                // the loop never wakes too early: 2.3 ms left gives 3 ms. A due time in the past
                // gives 0, and an empty queue waits without limit.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending.begin()->first - Clock::now());
                timeoutMs = static_cast<int>(std::max<long long>(0, wait.count()));
            }
        }
        pollfd fds[2] = {{socket, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        // An interrupted poll falls through to sendDue and the next round. Any other poll error
        // ends the thread.
        if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return;
        // Any event on the pipe's read end stops the thread before another request is read.
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) receive();
        // sendDue runs after every wake-up, so a reply due at once leaves in the same round as its
        // request.
        sendDue();
    }
}

// The socket and pipe exist before the thread starts, so run never polls a -1 descriptor. If pipe2
// fails, the bound socket is closed before the throw.
NetworkHandSim::NetworkHandSim(const std::string& address) : address_(address), engine_(std::make_unique<Engine>()) {
    engine_->socket = boundSocket(address, NETWORK_HAND_PORT);
    if (::pipe2(engine_->wakePipe, O_CLOEXEC) != 0) {
        ::close(engine_->socket);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    engine_->thread = std::thread([engine = engine_.get()] { engine->run(); });
}

// The thread is joined before anything is closed, so no send can use a closed descriptor. The
// destructor then closes the main socket, the current foreign socket, the retired sockets and both
// pipe ends, skipping any that are -1.
NetworkHandSim::~NetworkHandSim() {
    const char stop = 'x';
    if (::write(engine_->wakePipe[1], &stop, 1) < 0) {
        // The thread only ends through the pipe; nothing else can be done.
    }
    engine_->thread.join();
    engine_->retiredSockets.insert(engine_->retiredSockets.end(), {engine_->socket, engine_->foreignSocket,
                                                                  engine_->wakePipe[0], engine_->wakePipe[1]});
    for (const int fd : engine_->retiredSockets)
        if (fd >= 0) ::close(fd);
}

void NetworkHandSim::updateState(const std::function<void(NetworkHandState&)>& change) {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    // Motion is brought up to date before the change, so a new position or ui1 applies from now
    // rather than from the last request.
    engine_->advanceMotion();
    change(engine_->state);
}

NetworkHandState NetworkHandSim::state() {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->advanceMotion();
    return engine_->state;
}

void NetworkHandSim::updateFaults(const std::function<void(NetworkHandFaults&)>& change) {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    // The change is applied to a copy, and a new foreign address is bound before anything is
    // stored. A failed bind therefore throws and leaves the faults unchanged.
    NetworkHandFaults changed = engine_->faults;
    change(changed);
    // Clearing the address keeps the old socket bound, but receive stops using it because
    // foreignAddress is empty. Setting the same address again reuses that socket.
    if (!changed.foreignAddress.empty() && changed.foreignAddress != engine_->foreignBound) {
        const int fd = boundSocket(changed.foreignAddress, 0);
        // Queued replies may still name the old socket: it stays open until the end.
        if (engine_->foreignSocket >= 0) engine_->retiredSockets.push_back(engine_->foreignSocket);
        engine_->foreignSocket = fd;
        engine_->foreignBound = changed.foreignAddress;
    }
    engine_->faults = changed;
}

NetworkHandFaults NetworkHandSim::faults() {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    return engine_->faults;
}

std::vector<std::string> NetworkHandSim::requests() {
    std::vector<std::string> texts;
    for (const ReceivedRequest& request : receivedRequests()) texts.push_back(request.text);
    return texts;
}

std::vector<ReceivedRequest> NetworkHandSim::receivedRequests() {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    return engine_->log;
}

std::size_t NetworkHandSim::requestCount() {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    return engine_->log.size();
}

void NetworkHandSim::clearRequests() {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->log.clear();
}

bool NetworkHandSim::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(engine_->mutex);
    // Counts every logged request, including those from before the call unless clearRequests ran.
    // Wakes on each received request.
    return engine_->changed.wait_for(lock, timeout, [&] { return engine_->log.size() >= n; });
}

bool NetworkHandSim::waitForRepliesSent(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(engine_->mutex);
    // Woken by sendDue after each round, and true at once when nothing is pending.
    return engine_->changed.wait_for(lock, timeout, [&] { return engine_->pending.empty(); });
}

void NetworkHandSim::onRequest(std::function<void(const ReceivedRequest&)> observer) {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    // receive copies the observer under the same lock, so a request already being handled may
    // still reach the previous observer.
    engine_->observer = std::move(observer);
}

}  // namespace grenlow_sim
