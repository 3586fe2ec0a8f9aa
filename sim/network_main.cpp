// grenlow_sim network: a simulated network hand on <address>:5001, with its
// state and faults set from the command line or, with --control, from line
// commands on standard input.
#include "network_hand_sim.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using grenlow_sim::NetworkHandFaults;
using grenlow_sim::NetworkHandSim;
using grenlow_sim::NetworkHandState;

const char* const USAGE =
    "Usage: grenlow_sim network [--address A] [--quiet] [--control] [options]\n"
    "\n"
    "Plays a Grenlow Industry hand (its motion drive and resident program) on UDP\n"
    "<A>:5001 (default 127.0.0.1). Prints 'READY <A>:5001' once bound, then\n"
    "'RX <request>' for every request received (terminator removed, other\n"
    "non-printable bytes as \\xNN; 'RX! <text>' when the terminator was missing),\n"
    "unless --quiet. Exits 0 on SIGINT, SIGTERM or the control command 'quit'.\n"
    "\n"
    "Every setting below is an option '--<key> <value>' (a '_' in the key may be\n"
    "written '-') and a control command 'set <key> <value>':\n"
    "  program 0|1         whether the resident program runs (1; --program-stopped)\n"
    "  position N          the position \"PU\" in drive units (0; 3800 = closed); the\n"
    "                      hand rests there until the next write of \"UI[1]\"\n"
    "  speed N             drive units per second the position moves toward UI[1]\n"
    "                      (3200; a write of UI[2] sets it too)\n"
    "  ui1 N, ui2 N, ui3 N the set-points (position, velocity, current in mA)\n"
    "  velocity N          the \"VU\" reading (0)\n"
    "  current A           the \"IQ\" reading in amperes (0)\n"
    "  firmware N          the \"UI[23]\" reading (104)\n"
    "  serial N, driver_serial N, turns N, power_hours N, working_hours N,\n"
    "  maintenance N       \"UI[24]\", \"SN[4]\", \"UF[10]\", \"UF[11]\", \"UF[12]\", \"OB[2]\"\n"
    "Faults:\n"
    "  silent 0|1          answer nothing (--silent)\n"
    "  reject C|all|none   reject command C (text before any '='), every command, or none\n"
    "  ignore C|none       never answer command C\n"
    "  split 0|1           each reply in two datagrams, cut after ';' LF CR (--split)\n"
    "  late MS             send every reply MS milliseconds late (0 = off)\n"
    "  foreign A|off       send replies from address A (port chosen by the system)\n"
    "  foreign_copy 0|1    with foreign: a copy from A ahead of the genuine reply (--foreign-copy)\n"
    "  overlong N          pad value replies with leading zeros to N bytes (0 = off)\n"
    "  number_text T|off   write T as the number of every value reply (e.g. +1, 1E3, .5)\n"
    "\n"
    "Control (--control), one command per line, each answered 'OK' or 'ERR <reason>':\n"
    "  set <key> <value>   as above\n"
    "  get state           prints 'STATE program=.. position=.. ui1=.. moving=.. ...', then OK\n"
    "  quit                exits 0\n"
    "End of input only stops the reading of commands.\n"
    "\n"
    "The resident program accepts new network settings only with the marker word\n"
    "18259 in \"AA[13]=\".\n";

// Serialises lines from the simulator's thread (RX), the control thread and the main thread, so
// output lines never interleave.
std::mutex outputMutex;

void emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string escaped(const std::string& text) {
    std::string result;
    for (const unsigned char byte : text) {
        // Printable ASCII stays as it is. Every other byte, LF and CR included, becomes \xNN in
        // upper-case hex; a tab, for example, becomes \x09.
        if (byte >= 0x20 && byte < 0x7f) {
            result += static_cast<char>(byte);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            result += hex;
        }
    }
    return result;
}

// The whole text as a number of type T, or std::invalid_argument naming it.
template <typename T, typename Convert>
T wholeNumber(const std::string& text, Convert convert, const char* kind) {
    std::size_t used = 0;
    T value{};
    try {
        value = convert(text, &used);
    } catch (const std::exception&) {
        // A throwing conversion is reported like trailing text. For example "12" gives 12, "12x"
        // uses 2 of 3 characters and fails, and "x" throws inside the conversion and fails with
        // the same message.
        used = 0;
    }
    if (used == 0 || used != text.size()) throw std::invalid_argument(std::string("not ") + kind + ": " + text);
    return value;
}

double toDouble(const std::string& text) {
    return wholeNumber<double>(text, [](const std::string& t, std::size_t* used) { return std::stod(t, used); }, "a number");
}

int toInt(const std::string& text) {
    return wholeNumber<int>(text, [](const std::string& t, std::size_t* used) { return std::stoi(t, used); }, "an integer");
}

bool toFlag(const std::string& text) {
    // Only the exact texts "0" and "1" are accepted; "true" and "01" are refused.
    if (text == "0" || text == "1") return text == "1";
    throw std::invalid_argument("expected 0 or 1: " + text);
}

// Applies one setting; throws std::exception with the reason when it cannot.
void applySetting(NetworkHandSim& sim, std::string key, const std::string& value) {
    // Options are spelled with "-" and control keys with "_". Both reach the same key, so
    // --power-hours and "set power_hours" name one setting.
    for (char& c : key)
        if (c == '-') c = '_';
    using StateField = double NetworkHandState::*;
    // Readings are doubles written straight into the state; setting position also stops any
    // motion.
    static const std::map<std::string, StateField> readings = {
        {"position", &NetworkHandState::position},   {"speed", &NetworkHandState::speed},
        {"velocity", &NetworkHandState::velocity},   {"current", &NetworkHandState::current},
        {"firmware", &NetworkHandState::firmware},   {"serial", &NetworkHandState::serial},
        {"driver_serial", &NetworkHandState::driverSerial}, {"turns", &NetworkHandState::turns},
        {"power_hours", &NetworkHandState::powerHours}, {"working_hours", &NetworkHandState::workingHours},
        {"maintenance", &NetworkHandState::maintenance},
    };
    using SetPoint = int NetworkHandState::*;
    static const std::map<std::string, SetPoint> setPoints = {
        {"ui1", &NetworkHandState::ui1}, {"ui2", &NetworkHandState::ui2}, {"ui3", &NetworkHandState::ui3}};

    if (const auto reading = readings.find(key); reading != readings.end()) {
        const double number = toDouble(value);
        // The lambda runs inside updateState, under the simulator's lock, before applySetting
        // returns.
        sim.updateState([&](NetworkHandState& state) {
            state.*(reading->second) = number;
            // A hand put somewhere by hand stays there until the next set-point.
            if (key == "position") state.moving = false;
        });
    } else if (const auto setPoint = setPoints.find(key); setPoint != setPoints.end()) {
        // Set-points go through toInt. Setting ui1 here does not set moving, unlike a "UI[1]="
        // request.
        const int number = toInt(value);
        sim.updateState([&](NetworkHandState& state) { state.*(setPoint->second) = number; });
    } else if (key == "program") {
        const bool running = toFlag(value);
        sim.updateState([&](NetworkHandState& state) { state.programRunning = running; });
    } else if (key == "silent" || key == "split" || key == "foreign_copy") {
        const bool on = toFlag(value);
        sim.updateFaults([&](NetworkHandFaults& faults) {
            (key == "silent" ? faults.silent : key == "split" ? faults.split : faults.foreignCopy) = on;
        });
    } else if (key == "late" || key == "overlong") {
        const int number = toInt(value);
        // Negative values are refused here. Either setting affects only replies answered after
        // this call.
        if (number < 0) throw std::invalid_argument("negative: " + value);
        sim.updateFaults([&](NetworkHandFaults& faults) {
            if (key == "late") faults.lateMs = number;
            else faults.overlongLength = static_cast<std::size_t>(number);
        });
    } else if (key == "reject") {
        sim.updateFaults([&](NetworkHandFaults& faults) {
            // Rejections accumulate, one name per setting. "none" clears the names and rejectAll
            // together.
            if (value == "none") faults.rejected.clear(), faults.rejectAll = false;
            else if (value == "all") faults.rejectAll = true;
            else faults.rejected.insert(value);
        });
    } else if (key == "ignore") {
        sim.updateFaults([&](NetworkHandFaults& faults) {
            if (value == "none") faults.ignored.clear();
            else faults.ignored.insert(value);
        });
    } else if (key == "foreign" || key == "number_text") {
        // "off" becomes the empty text, which switches the fault off. A new foreign address is
        // bound inside updateFaults, which throws when the bind fails.
        const std::string text = value == "off" ? std::string() : value;
        sim.updateFaults([&](NetworkHandFaults& faults) { (key == "foreign" ? faults.foreignAddress : faults.numberText) = text; });
    } else {
        throw std::invalid_argument("unknown key: " + key);
    }
}

std::string stateLine(NetworkHandSim& sim) {
    // Takes one snapshot of the state, so motion is advanced once. The request count is read under
    // a second lock and may include a request that arrived after the snapshot.
    const NetworkHandState s = sim.state();
    std::ostringstream line;
    line << "STATE program=" << (s.programRunning ? 1 : 0) << " position=" << s.position << " ui1=" << s.ui1
         << " ui2=" << s.ui2 << " ui3=" << s.ui3 << " moving=" << (s.moving ? 1 : 0) << " aa10=" << s.aa[0]
         << " aa11=" << s.aa[1] << " aa12=" << s.aa[2]
         << " aa13=" << s.aa[3] << " aa14=" << s.aa[4] << " speed=" << s.speed << " velocity=" << s.velocity
         << " current=" << s.current << " firmware=" << s.firmware << " serial=" << s.serial
         << " driver_serial=" << s.driverSerial << " turns=" << s.turns << " power_hours=" << s.powerHours
         << " working_hours=" << s.workingHours << " maintenance=" << s.maintenance
         << " requests=" << sim.requestCount();
    return line.str();
}

void handleCommand(NetworkHandSim& sim, const std::string& line) {
    // The first two words are the verb and the key. The rest of the line, minus leading blanks, is
    // the value, so a value may contain spaces. A blank line gets no answer; every other line ends
    // with exactly one OK or ERR line.
    std::istringstream words(line);
    std::string verb, key, value;
    words >> verb >> key;
    std::getline(words >> std::ws, value);
    try {
        if (verb == "set" && !key.empty() && !value.empty()) {
            applySetting(sim, key, value);
        } else if (verb == "get" && key == "state" && value.empty()) {
            emit(stateLine(sim));
        } else if (verb == "quit" && key.empty()) {
            emit("OK");
            ::kill(::getpid(), SIGTERM);
            return;
        } else if (!verb.empty()) {
            emit("ERR unknown command: " + line);
            return;
        } else {
            return;
        }
        emit("OK");
    } catch (const std::exception& error) {
        emit(std::string("ERR ") + error.what());
    }
}

// Reads commands until end of input or until `stop` becomes readable.
void readCommands(NetworkHandSim& sim, int stop) {
    // Bytes are buffered until a newline arrives. Each complete line, with a trailing CR removed,
    // is handled in order, and a last line without a newline is not run.
    std::string buffered;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop, POLLIN, 0}};
        // A failed poll is simply retried.
        if (::poll(fds, 2, -1) < 0) continue;
        // The stop pipe is checked before standard input, so reading stops as soon as
        // runNetworkSim writes to it, even with input pending.
        if (fds[1].revents != 0) return;
        char chunk[512];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) return;
        buffered.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end; (end = buffered.find('\n')) != std::string::npos;) {
            std::string command = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            if (!command.empty() && command.back() == '\r') command.pop_back();
            handleCommand(sim, command);
        }
    }
}

struct Options {
    std::string address = "127.0.0.1";
    bool quiet = false;
    bool control = false;
    // Applied in command-line order, so a later value for the same key replaces an earlier one,
    // except for reject and ignore, which add up.
    std::vector<std::pair<std::string, std::string>> settings;
};

// Returns false (after a message on standard error) when the arguments are wrong.
bool parseOptions(int argc, char** argv, Options& options, bool& help) {
    // Shorthand flags expand to a setting with a fixed value, for example --program-stopped to
    // "program 0".
    static const std::map<std::string, std::pair<std::string, std::string>> flags = {
        {"--silent", {"silent", "1"}}, {"--split", {"split", "1"}}, {"--foreign-copy", {"foreign_copy", "1"}},
        {"--program-stopped", {"program", "0"}}};
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") help = true;
        else if (argument == "--quiet") options.quiet = true;
        else if (argument == "--control") options.control = true;
        else if (flags.count(argument) != 0) options.settings.push_back(flags.at(argument));
        else if (argument.rfind("--", 0) == 0 && i + 1 < argc) {
            if (argument == "--address") options.address = argv[++i];
            else options.settings.emplace_back(argument.substr(2), argv[++i]);
        } else {
            std::fprintf(stderr, "grenlow_sim network: unexpected argument '%s'\n%s", argument.c_str(), USAGE);
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns 2 for wrong arguments or a setting that fails, 1 when the address cannot be bound, and 0
// after help or a stop signal.
int runNetworkSim(int argc, char** argv) {
    Options options;
    bool help = false;
    if (!parseOptions(argc, argv, options, help)) return 2;
    if (help) {
        std::fputs(USAGE, stdout);
        return 0;
    }

    // The signals are taken by sigwait below, on this thread only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before any thread starts, so the simulator and control threads inherit the mask and
    // the signals wait for sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<NetworkHandSim> sim;
    try {
        sim = std::make_unique<NetworkHandSim>(options.address);
        for (const auto& [key, value] : options.settings) applySetting(*sim, key, value);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "grenlow_sim network: %s\n", error.what());
        // sim is set only when the constructor succeeded, so a non-null sim here means a setting
        // failed.
        return sim ? 2 : 1;
    }
    if (!options.quiet) {
        // Registered after the command-line settings have been applied; only requests handled from
        // here on are printed.
        sim->onRequest([](const grenlow_sim::ReceivedRequest& request) {
            emit((request.terminated ? "RX " : "RX! ") + escaped(request.text));
        });
    }
    // READY follows the bind and every setting, so a client waiting for it finds the hand already
    // configured.
    emit("READY " + options.address + ":" + std::to_string(grenlow_sim::NETWORK_HAND_PORT));

    int stopPipe[2] = {-1, -1};
    std::thread commands;
    // If pipe fails, the simulator still runs, only without control commands.
    if (options.control && ::pipe(stopPipe) == 0)
        commands = std::thread(readCommands, std::ref(*sim), stopPipe[0]);

    int received = 0;
    // Blocks until SIGINT or SIGTERM arrives, whether from outside or from the quit command.
    sigwait(&stopSignals, &received);

    if (commands.joinable()) {
        const char stop = 'x';
        // The reader is joined only when the stop byte was written; otherwise it is detached so
        // that shutdown does not wait on it.
        if (::write(stopPipe[1], &stop, 1) == 1) commands.join();
        else commands.detach();
    }
    for (const int fd : stopPipe)
        if (fd >= 0) ::close(fd);
    // Destroys the simulator, which joins its thread and closes its sockets, after the reader has
    // been joined or detached.
    sim.reset();
    return 0;
}
