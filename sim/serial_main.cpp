// grenlow_sim serial: a simulated hand or claw on a pseudo-terminal.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "serial_control.h"
#include "serial_device_sim.h"

namespace {

using namespace grenlow_sim;

// Printed whole by --help, which exits 0 before anything else is set up. Every fault listed here
// is reached by parseOptions stripping the leading '--' and handing the rest to
// serialFaultFromName, so an option only works if that function knows the name.
const char USAGE[] =
    "Usage: grenlow_sim serial [options]\n"
    "\n"
    "Plays a Grenlow hand or Tavrel claw on a new pseudo-terminal. Open the\n"
    "printed slave path as you would open /dev/ttyUSB0.\n"
    "\n"
    "Options:\n"
    "  --device hand|claw   the device model (default hand)\n"
    "  --id N               the device id, 1..255 (default 1)\n"
    "  --link PATH          make PATH a symlink to the slave (parent directories\n"
    "                       are created, an existing link is replaced, the link is\n"
    "                       removed on exit)\n"
    "  --quiet              do not print received frames\n"
    "  --control            read control commands on standard input\n"
    "  --silent             never answer\n"
    "  --late               answer 50 ms late, after the reader's 4 ms windows\n"
    "  --wrong-id           answer with the id one above the device's own\n"
    "  --bad-checksum       answer with the checksum inverted\n"
    "  --zero-length        answer with a header announcing no body (L = 0)\n"
    "  --short-body         answer with the last body byte missing\n"
    "  --garbage            answer with bytes that are no frame\n"
    "  --motors-off         ignore motors-on: the motors stay off\n"
    "  --bad-sensors        measurement replies carry no value (unsupported count)\n"
    "  --long-info          information texts padded to 3000 bytes\n"
    "  --help               this text\n"
    "\n"
    "Standard output, one line each, flushed:\n"
    "  READY <slave path>   once the device answers (again after 'reopen')\n"
    "  RX <hex bytes>       each frame (or unframed burst) received, lowercase hex\n"
    "                       separated by single blanks (not with --quiet)\n"
    "\n"
    "Control commands (with --control), one per line; each is answered with a line\n"
    "'OK' or 'ERR <reason>':\n"
    "  set <fault> 0|1      a fault option above, without its leading '--'\n"
    "                       (silent, late, wrong-id, bad-checksum, zero-length,\n"
    "                       short-body, garbage, motors-off, bad-sensors, long-info)\n"
    "  set current1 N | set current2 N        motor currents\n"
    "  set pos1 N .. set pos4 N               position values (hand: pos1 moves\n"
    "                                         toward the reference; claw: pos3)\n"
    "  set currents A,B | set positions A,B,C,D   the same as lists\n"
    "  set sensors N        values in a measurement reply, 1..4 (claw default 3)\n"
    "  set motors 0|1       motors off / on\n"
    "  set id N             the device id\n"
    "  set ack N            acknowledge byte of parameter commands (default 1)\n"
    "  set speed N          motion speed in ticks per second\n"
    "  set info0 TEXT       the exact bytes sent for information type 0 (\\xNN, \\r,\n"
    "  set info1 TEXT       \\n, \\t, \\\\ escapes); type 0 by default is\n"
    "                       ':' ':' id length, then a text holding \"korvanetix\"\n"
    "  get state            prints 'STATE motors=<0|1> ref0=<n> ref1=<n> mode=<n>\n"
    "                       id=<n> model=<hand|claw> current1=.. current2=.. pos1..pos4=..\n"
    "                       sensors=.. ack=.. watchdog=.. baud=.. faults=<list|none>'\n"
    "  reopen               closes the pty and opens a new one (unplug and replug),\n"
    "                       re-points --link, prints a new READY line\n"
    "  quit                 exits 0\n"
    "End of input stops reading commands; the device keeps running.\n"
    "SIGINT and SIGTERM exit 0, removing the link.\n";

// Serializes all stdout lines. printLine is called from the main thread (READY, OK, ERR, STATE)
// and, through the frame hook, from the device thread (RX), so without the lock two lines could
// interleave mid-line.
std::mutex output_mutex;

// Writes the line and its newline under the lock, then flushes at once, so a reader on a pipe gets
// each line as it is printed rather than when the stdio buffer fills.
void printLine(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Builds "RX" followed by each byte as a blank and two lowercase hex digits: bytes 0x3A 0x0F give
// "RX 3a 0f", and an empty frame gives just "RX".
std::string rxLine(const Bytes& frame) {
    static const char HEX[] = "0123456789abcdef";
    std::string line = "RX";
    for (std::uint8_t byte : frame) {
        line += ' ';
        line += HEX[byte >> 4];
        line += HEX[byte & 15];
    }
    return line;
}

// Creates every directory prefix of path in turn, starting the search at index 1 so a leading '/'
// yields no empty prefix. For "/tmp/a/b/link" it tries "/tmp", "/tmp/a" and "/tmp/a/b". mkdir
// errors, such as an existing directory, are ignored, and the last component is never created.
void makeParents(const std::string& path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
}

// Replaces the link in one step, so an opener never finds it missing.
bool pointLink(const std::string& link, const std::string& target) {
    makeParents(link);
    // The temporary name carries the process id, so two simulators linking in the same directory
    // use different names. A leftover with the same name is removed first, because symlink fails
    // when the name exists.
    std::string temporary = link + ".new." + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0) return false;
    // rename replaces an existing link in one step. If it fails, the temporary link is removed so
    // no stray entry is left beside the link.
    if (rename(temporary.c_str(), link.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// faults is indexed by the SerialFault value and applied to the first device before it is
// announced.
struct Options {
    SerialModel model = SerialModel::Hand;
    int id = 1;
    std::string link;
    bool quiet = false;
    bool control = false;
    bool faults[SERIAL_FAULT_COUNT] = {};
};

// Returns -1 to go on, else the exit status.
int parseOptions(int argc, char** argv, Options& options) {
    // A value-taking option matches only when another argument follows it, so a trailing "--id"
    // with no value falls through to the bad-option branch. A repeated option overrides the
    // earlier one.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        SerialFault fault;
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--device" && has_value) {
            std::string model = argv[++i];
            if (model != "hand" && model != "claw") {
                std::fprintf(stderr, "grenlow_sim serial: unknown device '%s'\n", model.c_str());
                return 2;
            }
            options.model = model == "hand" ? SerialModel::Hand : SerialModel::Claw;
        } else if (arg == "--id" && has_value) {
            // atoi gives 0 for text that is not a number, and the range check rejects 0, so "--id
            // x" exits with status 2.
            options.id = std::atoi(argv[++i]);
            if (options.id < 1 || options.id > 255) {
                std::fputs("grenlow_sim serial: --id must be 1..255\n", stderr);
                return 2;
            }
        } else if (arg == "--link" && has_value) {
            options.link = argv[++i];
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--control") {
            options.control = true;
        } else if (arg.rfind("--", 0) == 0 && serialFaultFromName(arg.substr(2), &fault)) {
            options.faults[static_cast<int>(fault)] = true;
        } else {
            std::fprintf(stderr, "grenlow_sim serial: bad option '%s' (see --help)\n", arg.c_str());
            return 2;
        }
    }
    return -1;
}

class SerialProgram {
public:
    // Keeps references only, so options and sim must outlive the program. runSerialSim keeps all
    // three on its stack.
    SerialProgram(const Options& options, SerialDeviceSim& sim) : options_(options), sim_(sim) {}

    // The link is pointed before READY is printed, so a client that waits for READY and then opens
    // the link reaches the current slave. On failure nothing is printed and false is returned.
    bool announce() {
        std::string path = sim_.slavePath();
        if (!options_.link.empty() && !pointLink(options_.link, path)) {
            std::fprintf(stderr, "grenlow_sim serial: cannot link %s: %s\n", options_.link.c_str(),
                         std::strerror(errno));
            return false;
        }
        printLine("READY " + path);
        return true;
    }

    // Returns false when the program should end.
    bool command(const std::string& line) {
        // Blank lines get no reply. Every other line gets exactly one OK or ERR line, preceded by
        // the command's output line (such as STATE) when it has one.
        if (line.empty()) return true;
        if (line == "quit") {
            printLine("OK");
            return false;
        }
        if (line == "reopen") {
            // reopen changes the slave path, so announce must run afterwards to re-point the link
            // and print the new READY. The OK or ERR line comes after that READY.
            sim_.reopen();
            printLine(announce() ? "OK" : "ERR cannot re-point the link");
            return true;
        }
        std::string output;
        // Control commands act on the first device only. On failure, output holds the reason
        // printed after "ERR ".
        bool ok = applySerialControl(sim_.device(), line, output);
        if (ok && !output.empty()) printLine(output);
        printLine(ok ? "OK" : "ERR " + output);
        return true;
    }

    void removeLink() {
        if (!options_.link.empty()) unlink(options_.link.c_str());
    }

private:
    const Options& options_;
    SerialDeviceSim& sim_;
};

// Waits for a terminating signal, serving control lines meanwhile.
void serve(SerialProgram& program, int signal_fd, bool control) {
    // pending carries a partial line from one read to the next, since a read may stop mid-line or
    // hold several lines.
    std::string pending;
    bool reading = control;
    for (;;) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Once reading is false only the signal descriptor is polled, so after end of input the
        // loop blocks until SIGINT or SIGTERM. A timeout of -1 waits without limit.
        if (poll(fds, reading ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A signal ends serving at once, even if complete command lines are still waiting in the
        // buffer.
        if (fds[0].revents & POLLIN) return;
        // POLLHUP and POLLERR are let through to the read, so a closed stdin shows up as a read of
        // 0 or -1 and stops command reading. Otherwise poll would keep returning immediately.
        if (!reading || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        // End of input or a read error stops only command reading; the device keeps answering.
        // Text left in pending without a newline is never run.
        if (got <= 0) {
            reading = false;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // A trailing CR is dropped, so commands sent with CR LF still match "quit" and the
            // others.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!program.command(line)) return;
        }
    }
}

}  // namespace

// Exit status: 0 after --help, a signal or quit; 2 for a bad option; 1 when setup fails.
int runSerialSim(int argc, char** argv) {
    Options options;
    int status = parseOptions(argc, argv, options);
    if (status >= 0) return status;

    // Signals are taken through a descriptor; the device thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // With SIGPIPE ignored, writing to a closed stdout pipe fails with an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::perror("grenlow_sim serial: signalfd");
        return 1;
    }

    try {
        SerialDeviceSim sim(options.model, options.id);
        // Faults and the RX hook are set before announce, so a client that waits for READY sees
        // the chosen faults from its first frame.
        for (int i = 0; i < SERIAL_FAULT_COUNT; ++i)
            if (options.faults[i]) sim.device().setFault(static_cast<SerialFault>(i), true);
        if (!options.quiet) sim.setFrameHook([](const Bytes& frame) { printLine(rxLine(frame)); });
        SerialProgram program(options, sim);
        if (!program.announce()) return 1;
        serve(program, signal_fd, options.control);
        // Reached only when serve returns normally (signal, quit or a poll error). Leaving through
        // an exception skips this, and the link stays.
        program.removeLink();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "grenlow_sim serial: %s\n", error.what());
        close(signal_fd);
        return 1;
    }
    close(signal_fd);
    return 0;
}
