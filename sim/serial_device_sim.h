// Simulated serial devices (the Grenlow hand and the Tavrel claw) on a
// pseudo-terminal, seen from the device's side of the line.
//
// SerialDeviceSim owns the master side of a pty and a thread that blocks on
// it and answers each frame at once. The code under test opens slavePath()
// as it would open /dev/ttyUSB0. Several SerialDevice models can share one
// line (a bus); each answers only frames carrying its own id.
#ifndef GRENLOW_SERIAL_DEVICE_SIM_H
#define GRENLOW_SERIAL_DEVICE_SIM_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace grenlow_sim {

using Bytes = std::vector<std::uint8_t>;
using SimClock = std::chrono::steady_clock;

enum class SerialModel { Hand, Claw };

// Faults a device can be told to show, switchable while it runs.
enum class SerialFault {
    Silent,          // no answer at all
    LateReply,       // answers 50 ms late, after the reader's 4 ms windows
    WrongId,         // answers with the id one above its own
    BadChecksum,     // answers with the checksum inverted
    ZeroLength,      // answers with a header announcing L = 0 and no body
    ShortBody,       // answers with the body's last byte missing
    Garbage,         // answers with bytes that are no frame at all
    MotorsOff,       // ignores motors-on: the motors stay off
    BadSensorCount,  // variable-count replies carry no value (unsupported count)
    LongInfo,        // information texts padded past 2000 bytes
};
constexpr int SERIAL_FAULT_COUNT = 10;

// Names used on the command line ("--late") and in control commands ("set late 1").
const char* serialFaultName(SerialFault fault);
bool serialFaultFromName(const std::string& name, SerialFault* fault);

struct SerialDeviceState {
    SerialModel model;
    int id;
    bool motors;
    short reference[2];  // position reference and second (stiffness) reference
    short currents[2];
    short positions[4];
    int sensors;         // values in a measurement reply, 1..4
    int control_mode;    // parameter 6
    int acknowledge;     // acknowledge byte of parameter commands
    unsigned watchdog;   // last watchdog byte
    unsigned baud_choice;
};

// Bytes the device writes after `delay`.
struct SerialOutput {
    std::chrono::microseconds delay;
    Bytes bytes;
};

// One device's state and answers; thread-safe.
class SerialDevice {
public:
    SerialDevice(SerialModel model, int id);

    int id() const;
    void setId(int id);
    void setFault(SerialFault fault, bool on);
    bool fault(SerialFault fault) const;
    void setMotors(bool on);
    void setCurrent(int index, short value);
    // Setting the moving position (hand: pos1, claw: pos3, the shaft) stops any motion.
    void setPosition(int index, short value);
    void setSensorCount(int count);
    void setAcknowledge(int value);
    void setMotionSpeed(int ticks_per_second);
    // The exact bytes streamed for information type 0 or 1 (an empty
    // type-0 text gives back the default "::" header and company text).
    void setInfoText(int type, const std::string& bytes);
    SerialDeviceState state() const;

    // A whole request frame as received; empty when it is not for this device.
    std::vector<SerialOutput> handleFrame(const Bytes& frame);
    // The older unframed "?" query.
    std::vector<SerialOutput> handleTextQuery();

private:
    void advanceMotion(SimClock::time_point now) const;
    std::vector<SerialOutput> reply(Bytes body) const;
    std::vector<SerialOutput> stream(std::string text) const;
    std::string infoText(int type) const;
    Bytes paramList() const;
    Bytes sensorReply(std::uint8_t code, const short* values) const;

    mutable std::mutex mutex_;
    SerialModel model_;
    int id_;
    bool faults_[SERIAL_FAULT_COUNT] = {};
    bool motors_ = false;
    short reference_[2] = {0, 0};
    short currents_[2] = {0, 0};
    // Motion is brought up to date lazily, also by readers.
    mutable short positions_[4] = {0, 0, 0, 0};
    int moving_index_;
    mutable double moving_position_ = 0;
    double target_ = 0;
    mutable SimClock::time_point last_motion_;
    int speed_;
    int sensors_ = 3;
    int control_mode_ = 0;
    int acknowledge_ = 1;
    unsigned watchdog_ = 0;
    unsigned baud_choice_ = 0;
    std::string info_[2];
    std::map<int, Bytes> params_;
};

// A pty line with one or more simulated devices on it.
class SerialDeviceSim {
public:
    using FrameHook = std::function<void(const Bytes&)>;

    // One device on a fresh pty; throws std::system_error when no pty can be made.
    explicit SerialDeviceSim(SerialModel model = SerialModel::Hand, int id = 1);
    ~SerialDeviceSim();
    SerialDeviceSim(const SerialDeviceSim&) = delete;
    SerialDeviceSim& operator=(const SerialDeviceSim&) = delete;

    std::string slavePath() const;
    SerialDevice& device(int index = 0);
    SerialDevice& addDevice(SerialModel model, int id);

    // Every request frame received (or unframed burst), byte for byte.
    std::vector<Bytes> frames() const;
    bool waitForFrames(std::size_t count, std::chrono::milliseconds timeout) const;
    void clearFrames();
    // Called on the device thread after each frame has been answered.
    void setFrameHook(FrameHook hook);

    // Drops the pty and makes a new one, as if the device were unplugged
    // and plugged in again; the slave path changes.
    void reopen();
    // Writes bytes from the device side now, outside any model: for replies
    // no model would give (odd start bytes, a stream with a pause).
    void inject(const Bytes& bytes);
    // Lifts an exclusive claim left by a closed opener (root ignores it anyway).
    void releaseExclusive();

private:
    void openLine();
    void closeLine();
    void start();
    void stop();
    void run();
    int pollTimeoutMs(SimClock::time_point now) const;
    void receive(SimClock::time_point now);
    void parse(SimClock::time_point now, bool flush_partial);
    void dispatch(const Bytes& frame, bool framed, SimClock::time_point now);
    void writeDue(SimClock::time_point now);

    int master_fd_ = -1;
    int slave_fd_ = -1;
    int wake_fd_ = -1;
    std::string slave_path_;
    mutable std::mutex line_mutex_;  // guards slave_path_ and hook_
    FrameHook hook_;

    std::mutex devices_mutex_;
    std::deque<std::unique_ptr<SerialDevice>> devices_;

    mutable std::mutex log_mutex_;
    mutable std::condition_variable log_changed_;
    std::vector<Bytes> frames_;

    // Device thread only.
    Bytes rx_;
    SimClock::time_point rx_partial_since_;
    std::multimap<SimClock::time_point, Bytes> outgoing_;
    SimClock::time_point write_retry_{};

    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace grenlow_sim

#endif  // GRENLOW_SERIAL_DEVICE_SIM_H
