// Start-up, readings, closure commands, network settings and the wait for
// the target of the network hand.
#include "grenlow_industry_api_impl.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

namespace grenlow_industry_api {

namespace {

// Position full scale in drive ticks: 100 % is 3800, the same upper bound isValidPosition accepts.
constexpr double POSITION_FULL_SCALE = 3800.0;
constexpr double VELOCITY_FULL_SCALE = 3200.0;
constexpr double CURRENT_FULL_SCALE = 400.0;
// Raw position readings are clamped to ±4096 before scaling, so getPosition can report up to about
// ±107.8 %.
constexpr double POSITION_READING_LIMIT = 4096.0;
// A PS reading that truncates to this value means the resident program is running; any other
// value, NaN included, means it is not.
constexpr int PROGRAM_RUNNING = 1;

constexpr auto PROBE_PAUSE = std::chrono::milliseconds(400);
constexpr auto WAIT_SAMPLE_PAUSE = std::chrono::milliseconds(50);
// At 50 ms per sample the wait takes at most about 24 samples.
constexpr double WAIT_LIMIT_SECONDS = 1.2;
constexpr double STILL_STEP_PERCENT = 1.0;
constexpr int STILL_PASSES_NEEDED = 10;

// Elapsed times use the monotonic clock: a change of the wall clock must not
// stretch or cut short the start-up or the wait.
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void printWaited(double seconds) {
    std::ostringstream text;
    text << "waited for " << seconds << " s.";
    printLine("DEBUG: ", text.str());
}

// Percent to drive units: scaled in double, truncated toward zero.
int percentToTicks(const float& percent, double fullScale) {
    // Example: 50 % of 3800 gives 1900; 12.5 % of 3200 gives exactly 400, the lowest valid
    // velocity. A NaN percent becomes -2147483648 and fails every range check.
    return truncateToInt(static_cast<double>(percent) * fullScale / 100.0);
}

bool isProgramRunning(double reading) {
    return truncateToInt(reading) == PROGRAM_RUNNING;
}

}  // namespace

int truncateToInt(double value) {
    // The bounds are exclusive, and NaN fails both comparisons. In range, 3.9 gives 3 and -0.5
    // gives 0.
    if (!(value > -2147483649.0 && value < 2147483648.0)) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

int GrenlowIndustryAPI::Implementation::init() {
    // A socket error code goes back to the caller unchanged, and no probe is sent.
    const int socketResult = initSocket();
    if (socketResult != 0) return socketResult;

    const auto start = Clock::now();
    for (;;) {
        // The plain "SR" overload is used for the probe; the loop itself supplies the retries.
        if (sendAndParseResponse("SR") == 0) {
            if (!isFirmwareCompatible()) return -4;
            // A program that is not running is started with the init label; the result of that
            // command does not change the 0 returned.
            if (!isProgramRunning(getMeasurement("PS", attempts))) sendAndParseResponse("XQ##init", attempts);
            return 0;
        }
        std::this_thread::sleep_for(PROBE_PAUSE);
        const double waited = secondsSince(start);
        printWaited(waited);
        if (waited > timeoutSeconds) return -3;
    }
}

bool GrenlowIndustryAPI::Implementation::isFirmwareCompatible() {
    // The reading goes through std::to_string of a double, e.g. 1.0 becomes "1.000000" and NaN
    // becomes "nan", so only the first character is compared.
    const std::string version = std::to_string(getMeasurement("UI[23]", attempts));
    return !version.empty() && version[0] == API_VERSION[0];
}

void GrenlowIndustryAPI::Implementation::haltProgramAndExecute(const std::string& label, const int& attempts) {
    // Stops the running program before starting the one at the label; the replies to both commands
    // are ignored.
    sendAndParseResponse("KL", attempts);
    sendAndParseResponse("XQ##" + label, attempts);
}

bool GrenlowIndustryAPI::Implementation::isValidIPv4(const std::string& text) {
    in_addr address{};
    // inet_pton stops at a NUL, but the whole string goes into the drive's
    // command: text after a NUL could smuggle in a command of its own.
    return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool GrenlowIndustryAPI::Implementation::isValidPosition(const int& ticks) {
    return ticks >= 0 && ticks <= 3800;
}

bool GrenlowIndustryAPI::Implementation::isValidVelocity(const int& ticks) {
    return ticks >= 400 && ticks <= 3200;
}

bool GrenlowIndustryAPI::Implementation::isValidCurrent(const int& ticks) {
    return ticks >= 250 && ticks <= 400;
}

GrenlowIndustryAPI::Implementation::~Implementation() {
    // The shutdown label runs only for an initialized object; the socket is closed whenever a
    // descriptor was opened.
    if (initialized) haltProgramAndExecute("shutdown", attempts);
    if (socketDescriptor >= 0) ::close(socketDescriptor);
}

GrenlowIndustryAPI::GrenlowIndustryAPI() : implementation(std::make_unique<Implementation>()) {}

// The start-up time-out stays 1 s whatever the caller passes.
GrenlowIndustryAPI::GrenlowIndustryAPI(const std::string& ip, const int&)
    : implementation(std::make_unique<Implementation>(ip, 1)) {}

GrenlowIndustryAPI::~GrenlowIndustryAPI() = default;

bool GrenlowIndustryAPI::isInitialized() {
    return implementation->initialized;
}

double GrenlowIndustryAPI::getCurrent() {
    // Amperes from the drive, milliamperes in the full scale.
    return implementation->getMeasurement("IQ", implementation->attempts) * 1000.0 / CURRENT_FULL_SCALE * 100.0;
}

double GrenlowIndustryAPI::getPosition() {
    const double reading = implementation->getMeasurement("PU", implementation->attempts);
    // Example: a reading of 1900 gives 50; a reading of 5000 is first clamped to 4096, which gives
    // about 107.8.
    return clamp(reading, -POSITION_READING_LIMIT, POSITION_READING_LIMIT) / POSITION_FULL_SCALE * 100.0;
}

double GrenlowIndustryAPI::getVelocity() {
    const double reading = implementation->getMeasurement("VU", implementation->attempts);
    // Clamped to the full scale, so the result stays within ±100 % unless the reading is NaN.
    return clamp(reading, -VELOCITY_FULL_SCALE, VELOCITY_FULL_SCALE) / VELOCITY_FULL_SCALE * 100.0;
}

std::string GrenlowIndustryAPI::getStatistics() {
    return implementation->getStatisticsExtended(0, implementation->attempts);
}

void GrenlowIndustryAPI::checkProgramRunning() {
    const auto start = Clock::now();
    for (;;) {
        // Returns as soon as PS reads as running. After timeoutSeconds it gives up without any
        // signal to the caller.
        if (isProgramRunning(implementation->getMeasurement("PS", implementation->attempts))) return;
        implementation->sendAndParseResponse("XQ##init", implementation->attempts);
        std::this_thread::sleep_for(PROBE_PAUSE);
        if (secondsSince(start) > implementation->timeoutSeconds) return;
    }
}

int GrenlowIndustryAPI::setClosure(const float& closure) {
    // The program is checked before the input is validated, so even a rejected call can send
    // XQ##init.
    checkProgramRunning();
    const int position = percentToTicks(closure, POSITION_FULL_SCALE);
    // The percent is validated before anything is written; out-of-range input sends no write
    // command.
    if (!Implementation::isValidPosition(position)) {
        printLine("WARN: ", "wrong input commands.");
        return -1;
    }
    // An "SR" probe that fails returns -3 before the position is written.
    if (implementation->sendAndParseResponse("SR", implementation->attempts) != 0) return -3;
    implementation->sendAndParseResponse("UI[1]=" + std::to_string(position), implementation->attempts);
    return 0;
}

int GrenlowIndustryAPI::setClosure(const float& closure, const float& velocity, const float& current) {
    checkProgramRunning();
    const int position = percentToTicks(closure, POSITION_FULL_SCALE);
    const int velocityTicks = percentToTicks(velocity, VELOCITY_FULL_SCALE);
    const int currentTicks = percentToTicks(current, CURRENT_FULL_SCALE);
    // All three values are validated before any is written, so one bad value leaves the hand's
    // settings untouched.
    if (!Implementation::isValidPosition(position) || !Implementation::isValidVelocity(velocityTicks) ||
        !Implementation::isValidCurrent(currentTicks)) {
        printLine("WARN: ", "wrong input commands.");
        return -1;
    }
    const int& attempts = implementation->attempts;
    if (implementation->sendAndParseResponse("SR", attempts) != 0) return -3;
    // The position last: writing it is what sets the hand moving.
    implementation->sendAndParseResponse("UI[2]=" + std::to_string(velocityTicks), attempts);
    implementation->sendAndParseResponse("UI[3]=" + std::to_string(currentTicks), attempts);
    implementation->sendAndParseResponse("UI[1]=" + std::to_string(position), attempts);
    return 0;
}

int GrenlowIndustryAPI::setIP(const std::string& ip, const std::string& mask, const std::string& gateway) {
    // All three addresses are checked before the first AA write.
    if (!Implementation::isValidIPv4(ip) || !Implementation::isValidIPv4(mask) ||
        !Implementation::isValidIPv4(gateway)) {
        printLine("WARN: ", "wrong input commands.");
        return -1;
    }
    const int& attempts = implementation->attempts;
    implementation->sendAndParseResponse("AA[10]=" + ip, attempts);
    implementation->sendAndParseResponse("AA[11]=" + mask, attempts);
    implementation->sendAndParseResponse("AA[12]=" + gateway, attempts);
    implementation->sendAndParseResponse("AA[13]=" + std::to_string(NETWORK_SETTINGS_MARKER), attempts);
    implementation->sendAndParseResponse("AA[14]=0", attempts);
    // After the writes the program is stopped and the shutdown label runs, as in the destructor.
    implementation->haltProgramAndExecute("shutdown", attempts);
    return 0;
}

int GrenlowIndustryAPI::waitForTargetReached() {
    double previous = getPosition();
    int stillPasses = 0;
    const auto start = Clock::now();
    while (secondsSince(start) <= WAIT_LIMIT_SECONDS) {
        std::this_thread::sleep_for(WAIT_SAMPLE_PAUSE);
        const double position = getPosition();
        // A NaN sample ends the wait with -3.
        if (std::isnan(position)) return -3;
        // Still passes add up over the whole wait; a move in between does not reset them.
        if (std::fabs(position - previous) < STILL_STEP_PERCENT && ++stillPasses == STILL_PASSES_NEEDED) break;
        previous = position;
    }
    printWaited(secondsSince(start));
    // 0 comes back both after ten still samples and when the 1.2 s run out.
    return 0;
}

}  // namespace grenlow_industry_api
