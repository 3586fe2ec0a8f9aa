// A simulated Grenlow Industry hand: its motion drive and resident program,
// answering the drive's ASCII command language on UDP port 5001 of one IPv4
// address. Written from the drive's side; every fault a client must survive
// can be switched on while it runs.
#ifndef GRENLOW_NETWORK_HAND_SIM_H
#define GRENLOW_NETWORK_HAND_SIM_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace grenlow_sim {

// The word the resident program demands in "AA[13]=" before it takes new
// network settings: 0x4753 ("GS"), written as 18259.
inline constexpr int NETWORK_SETTINGS_MARKER_WORD = 18259;
inline constexpr std::uint16_t NETWORK_HAND_PORT = 5001;

struct NetworkHandState {
    bool programRunning = true;
    double position = 0.0;      // "PU", drive units
    double speed = 3200.0;      // drive units per second the position moves toward ui1
    bool moving = false;        // from a write of "UI[1]" until the position reaches it
    double velocity = 0.0;      // "VU"
    double current = 0.0;       // "IQ", amperes
    double firmware = 104.0;    // "UI[23]"
    double serial = 0.0;        // "UI[24]"
    double driverSerial = 0.0;  // "SN[4]"
    double turns = 0.0;         // "UF[10]"
    double powerHours = 0.0;    // "UF[11]"
    double workingHours = 0.0;  // "UF[12]"
    double maintenance = 0.0;   // "OB[2]"
    int ui1 = 0;                // position set-point
    int ui2 = 3200;             // velocity set-point
    int ui3 = 400;              // current set-point, milliamperes
    std::string aa[5] = {"", "", "", "0", "0"};  // "AA[10]" … "AA[14]"
};

struct NetworkHandFaults {
    bool silent = false;                 // answer nothing
    bool rejectAll = false;              // reject every command
    std::set<std::string> rejected;      // reject these commands (text before any "=")
    std::set<std::string> ignored;       // never answer these commands
    bool split = false;                  // each reply in two datagrams, cut after ";" LF CR
    int lateMs = 0;                      // send replies this much later (> 100 ms: the client gave up)
    std::string foreignAddress;          // send replies from this address instead …
    bool foreignCopy = false;            // … or, when set, a copy from there ahead of the genuine one
    std::size_t overlongLength = 0;      // pad value replies with leading zeros to this many bytes
    std::string numberText;              // the number text of every value reply, when not empty
};

struct ReceivedRequest {
    std::string text;  // without the terminator
    bool terminated;   // whether it ended with ";" LF CR
};

class NetworkHandSim {
public:
    // Binds address:5001 and starts answering; throws std::runtime_error when
    // the address cannot be bound.
    explicit NetworkHandSim(const std::string& address);
    ~NetworkHandSim();

    NetworkHandSim(const NetworkHandSim&) = delete;
    NetworkHandSim& operator=(const NetworkHandSim&) = delete;

    const std::string& address() const { return address_; }

    // Read or change the drive state / the faults under the simulator's lock.
    void updateState(const std::function<void(NetworkHandState&)>& change);
    NetworkHandState state();
    // Throws std::runtime_error when a foreign address cannot be bound.
    void updateFaults(const std::function<void(NetworkHandFaults&)>& change);
    NetworkHandFaults faults();

    // Requests in arrival order, terminator removed.
    std::vector<std::string> requests();
    std::vector<ReceivedRequest> receivedRequests();
    std::size_t requestCount();
    void clearRequests();
    // Waits until at least n requests have arrived; false on time-out.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout);

    // Waits until every reply scheduled so far (late ones included) has been
    // sent; false on time-out.
    bool waitForRepliesSent(std::chrono::milliseconds timeout);

    // Called on the simulator's thread for every request, before it is answered.
    void onRequest(std::function<void(const ReceivedRequest&)> observer);

private:
    struct Engine;
    std::string address_;
    std::unique_ptr<Engine> engine_;
};

}  // namespace grenlow_sim

#endif  // GRENLOW_NETWORK_HAND_SIM_H
