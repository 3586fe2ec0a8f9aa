// What a simulated hand or claw answers to each request frame.
#include <algorithm>
#include <cmath>
#include <string>

#include "serial_device_sim.h"

namespace grenlow_sim {

namespace {

// Each frame opens with two START bytes, then the id, then a length that counts the code byte, the
// payload and the trailing checksum.
constexpr std::uint8_t START = 0x3A;
// Far past the 4 ms windows, so a reader that lost the CPU for a while still
// gives up before the answer comes.
constexpr auto LATE_DELAY = std::chrono::microseconds(50000);
// stream() cuts text into 128-byte pieces 2 ms apart. For example, 300 bytes go out as 128, 128
// and 44 bytes at 0, 2 and 4 ms after the first piece's delay.
constexpr std::size_t STREAM_CHUNK = 128;
constexpr auto STREAM_GAP = std::chrono::microseconds(2000);
// Under the long-info fault the streamed text is padded with digits up to this many bytes.
constexpr std::size_t LONG_INFO_SIZE = 3000;

// Indexed by the SerialFault value, so the order must match the enum. The control text and the
// STATE line use these names.
const char* const FAULT_NAMES[SERIAL_FAULT_COUNT] = {
    "silent", "late", "wrong-id", "bad-checksum", "zero-length",
    "short-body", "garbage", "motors-off", "bad-sensors", "long-info"};

// Reads a big-endian short, or 0 when fewer than two bytes remain, so a short payload reads as
// zero.
short be16(const Bytes& bytes, std::size_t offset) {
    if (offset + 1 >= bytes.size()) return 0;
    return static_cast<short>(bytes[offset] << 8 | bytes[offset + 1]);
}

// Big-endian, e.g. -2 becomes 0xFF 0xFE.
void appendShort(Bytes& body, short value) {
    auto bits = static_cast<std::uint16_t>(value);
    body.push_back(static_cast<std::uint8_t>(bits >> 8));
    body.push_back(static_cast<std::uint8_t>(bits & 0xFF));
}

// XOR over the half-open range [from, to); an empty range gives 0.
std::uint8_t xorOf(const Bytes& bytes, std::size_t from, std::size_t to) {
    std::uint8_t sum = 0;
    for (std::size_t i = from; i < to; ++i) sum ^= bytes[i];
    return sum;
}

}  // namespace

const char* serialFaultName(SerialFault fault) { return FAULT_NAMES[static_cast<int>(fault)]; }

// Underscores become dashes, so "wrong_id" matches "wrong-id". On no match `*fault` is left
// untouched.
bool serialFaultFromName(const std::string& name, SerialFault* fault) {
    std::string dashed = name;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    for (int i = 0; i < SERIAL_FAULT_COUNT; ++i) {
        if (dashed == FAULT_NAMES[i]) {
            *fault = static_cast<SerialFault>(i);
            return true;
        }
    }
    return false;
}

SerialDevice::SerialDevice(SerialModel model, int id)
    : model_(model),
      id_(id),
      // The hand's first position follows the reference; on the claw the
      // third value, the shaft, does.
      moving_index_(model == SerialModel::Hand ? 0 : 2),
      last_motion_(SimClock::now()),
      // Full travel in half a second: 19000 hand ticks, 5700 claw ticks.
      speed_(model == SerialModel::Hand ? 38000 : 11400) {
    // Type 1 starts with counter text; type 0 stays empty, so infoText() builds the default answer
    // for it.
    info_[1] = "Cycles: 1234\r\nOperating hours: 56\r\n";
}

int SerialDevice::id() const {
    std::lock_guard lock(mutex_);
    return id_;
}

void SerialDevice::setId(int id) {
    std::lock_guard lock(mutex_);
    id_ = id;
}

void SerialDevice::setFault(SerialFault fault, bool on) {
    std::lock_guard lock(mutex_);
    faults_[static_cast<int>(fault)] = on;
    // Turning the fault on also stops the motors, and the activate request cannot start them again
    // while the fault stays set.
    if (fault == SerialFault::MotorsOff && on) motors_ = false;
}

bool SerialDevice::fault(SerialFault fault) const {
    std::lock_guard lock(mutex_);
    return faults_[static_cast<int>(fault)];
}

void SerialDevice::setMotors(bool on) {
    std::lock_guard lock(mutex_);
    // Motion is advanced first, so the time before the switch is counted with the old motor state.
    advanceMotion(SimClock::now());
    motors_ = on;
}

void SerialDevice::setCurrent(int index, short value) {
    std::lock_guard lock(mutex_);
    // The index wraps to 0..1; likewise setPosition wraps to 0..3 and setInfoText to 0..1.
    currents_[index & 1] = value;
}

void SerialDevice::setPosition(int index, short value) {
    std::lock_guard lock(mutex_);
    index &= 3;
    positions_[index] = value;
    // Writing the moving index sets both the moving position and the target, which leaves no
    // motion pending until a new reference arrives.
    if (index == moving_index_) moving_position_ = target_ = value;
}

void SerialDevice::setSensorCount(int count) {
    std::lock_guard lock(mutex_);
    sensors_ = std::clamp(count, 1, 4);
}

void SerialDevice::setAcknowledge(int value) {
    std::lock_guard lock(mutex_);
    acknowledge_ = value & 0xFF;
}

void SerialDevice::setMotionSpeed(int ticks_per_second) {
    std::lock_guard lock(mutex_);
    // Elapsed time is first moved at the old speed; a negative speed becomes 0 and stops motion.
    advanceMotion(SimClock::now());
    speed_ = std::max(ticks_per_second, 0);
}

void SerialDevice::setInfoText(int type, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    info_[type & 1] = bytes;
}

SerialDeviceState SerialDevice::state() const {
    std::lock_guard lock(mutex_);
    // Positions reported here include the motion made since the last request.
    advanceMotion(SimClock::now());
    SerialDeviceState s{};
    s.model = model_;
    s.id = id_;
    s.motors = motors_;
    std::copy(reference_, reference_ + 2, s.reference);
    std::copy(currents_, currents_ + 2, s.currents);
    std::copy(positions_, positions_ + 4, s.positions);
    s.sensors = sensors_;
    s.control_mode = control_mode_;
    s.acknowledge = acknowledge_;
    s.watchdog = watchdog_;
    s.baud_choice = baud_choice_;
    return s;
}

// The moving position walks toward the reference at speed_ while the motors are on.
void SerialDevice::advanceMotion(SimClock::time_point now) const {
    // Callers hold mutex_. last_motion_ is updated even while the motors are off, so time spent
    // off never counts later. For example, at speed 38000 over 0.01 s the step is 380 ticks, so a
    // gap of 1000 shrinks to 620, and a gap of 300 lands on the target.
    double seconds = std::chrono::duration<double>(now - last_motion_).count();
    last_motion_ = now;
    if (!motors_ || moving_position_ == target_) return;
    double step = speed_ * seconds;
    double gap = target_ - moving_position_;
    moving_position_ = std::abs(gap) <= step ? target_ : moving_position_ + std::copysign(step, gap);
    positions_[moving_index_] = static_cast<short>(std::lround(moving_position_));
}

// Callers hold mutex_. Fault handling runs in order: silent gives no output, and garbage sends
// fixed bytes in place of the frame. Otherwise the checksum is appended and may be inverted. The
// length is taken before short-body drops the checksum, so the header then claims one byte more
// than is sent. For example, a ping body {0x00} becomes START START id 2 0x00 0x00.
std::vector<SerialOutput> SerialDevice::reply(Bytes body) const {
    if (faults_[static_cast<int>(SerialFault::Silent)]) return {};
    auto delay = faults_[static_cast<int>(SerialFault::LateReply)] ? LATE_DELAY
                                                                    : std::chrono::microseconds(0);
    if (faults_[static_cast<int>(SerialFault::Garbage)])
        return {{delay, Bytes{0x55, 0xAA, 0x00, 0xFF, 0x13, 0x37, 0x42, 0x99}}};

    body.push_back(xorOf(body, 0, body.size()));
    if (faults_[static_cast<int>(SerialFault::BadChecksum)]) body.back() ^= 0xFF;
    auto length = static_cast<std::uint8_t>(body.size());
    if (faults_[static_cast<int>(SerialFault::ShortBody)]) body.pop_back();
    if (faults_[static_cast<int>(SerialFault::ZeroLength)]) length = 0, body.clear();
    // The wrong id stays in 1..255 and differs from any id in that range: 7 becomes 8 and 255
    // becomes 1.
    int id = faults_[static_cast<int>(SerialFault::WrongId)] ? (id_ % 255) + 1 : id_;
    Bytes frame{START, START, static_cast<std::uint8_t>(id), length};
    frame.insert(frame.end(), body.begin(), body.end());
    return {{delay, std::move(frame)}};
}

// Unframed answers go out in pieces a little apart, as a device's UART would.
std::vector<SerialOutput> SerialDevice::stream(std::string text) const {
    if (faults_[static_cast<int>(SerialFault::Silent)] || text.empty()) return {};
    // Pads with the repeating digits '0' to '9'.
    if (faults_[static_cast<int>(SerialFault::LongInfo)]) {
        for (std::size_t i = 0; text.size() < LONG_INFO_SIZE; ++i)
            text.push_back(static_cast<char>('0' + i % 10));
    }
    auto delay = faults_[static_cast<int>(SerialFault::LateReply)] ? LATE_DELAY
                                                                    : std::chrono::microseconds(0);
    std::vector<SerialOutput> pieces;
    for (std::size_t at = 0; at < text.size(); at += STREAM_CHUNK) {
        std::string piece = text.substr(at, STREAM_CHUNK);
        pieces.push_back({delay, Bytes(piece.begin(), piece.end())});
        delay += STREAM_GAP;
    }
    return pieces;
}

std::string SerialDevice::infoText(int type) const {
    // Type 1 returns its text as stored; every other type uses the type-0 text, or the built-in
    // answer when that is empty.
    if (type == 1) return info_[1];
    if (!info_[0].empty()) return info_[0];
    std::string text = model_ == SerialModel::Hand
                           ? "korvanetix Grenlow hand, firmware 2.3.1, serial GH-000123\r\n"
                           : "korvanetix Tavrel claw, firmware 1.7.0, serial TC-000456\r\n";
    // The built-in answer carries its own header: two ':' characters, the id, and the text length
    // as one byte.
    std::string header{':', ':', static_cast<char>(id_), static_cast<char>(text.size())};
    return header + text;
}

// Builds a frame with eight (index, value) pairs. Index 6 reports control_mode_; the others report
// the last byte stored by a 0x0C set, or 0.
Bytes SerialDevice::paramList() const {
    Bytes list{START, START, static_cast<std::uint8_t>(id_), 0, 0x0C};
    for (int index = 1; index <= 8; ++index) {
        list.push_back(static_cast<std::uint8_t>(index));
        auto found = params_.find(index);
        if (index == 6)
            list.push_back(static_cast<std::uint8_t>(control_mode_));
        else if (found != params_.end() && !found->second.empty())
            list.push_back(found->second.back());
        else
            list.push_back(0);
    }
    // 5 header bytes plus 16 pair bytes give 21, so the length is 18: the code, the pairs and the
    // checksum appended next.
    list[3] = static_cast<std::uint8_t>(list.size() - 3);
    list.push_back(xorOf(list, 4, list.size()));
    return list;
}

Bytes SerialDevice::sensorReply(std::uint8_t code, const short* values) const {
    Bytes body{code};
    // `values` must hold at least sensors_ entries. The bad-sensors fault sends the code byte
    // alone.
    int count = faults_[static_cast<int>(SerialFault::BadSensorCount)] ? 0 : sensors_;
    for (int k = 0; k < count; ++k) appendShort(body, values[k]);
    return body;
}

std::vector<SerialOutput> SerialDevice::handleTextQuery() {
    std::lock_guard lock(mutex_);
    // Only the first device is asked, so the answer is its type-0 text.
    return stream(infoText(0));
}

std::vector<SerialOutput> SerialDevice::handleFrame(const Bytes& frame) {
    std::lock_guard lock(mutex_);
    // The smallest request is START START id length code checksum. Another id or a bad XOR over
    // code and payload gets no answer. The length byte is not checked here, because parse already
    // used it to cut the frame.
    if (frame.size() < 6 || frame[2] != id_) return {};
    if (xorOf(frame, 4, frame.size() - 1) != frame.back()) return {};  // a corrupted request
    // Motion is advanced before any state is read or changed, so a new reference does not apply to
    // time that has already passed.
    advanceMotion(SimClock::now());

    const std::uint8_t code = frame[4];
    const Bytes payload(frame.begin() + 5, frame.end() - 1);
    const std::uint8_t first = payload.empty() ? 0 : payload[0];
    const short zeros[4] = {0, 0, 0, 0};

    switch (code) {
    case 0x00:  // ping
        return reply({0x00});
    case 0x80:  // activate
        // Changes the motors and sends no answer.
        motors_ = first != 0 && !faults_[static_cast<int>(SerialFault::MotorsOff)];
        return {};
    case 0x81:
        return reply({code, static_cast<std::uint8_t>(motors_ ? 3 : 0)});
    case 0x82:  // set inputs (hand)
    case 0x87:  // set position and stiffness (claw)
    case 0x93: {  // set inputs with an answer
        reference_[0] = be16(payload, 0);
        reference_[1] = be16(payload, 2);
        // The moving position then walks toward the first reference at speed_.
        target_ = reference_[0];
        if (code == 0x93) return reply({code});
        return {};
    }
    case 0x83: {
        Bytes body{code};
        appendShort(body, reference_[0]);
        appendShort(body, reference_[1]);
        return reply(body);
    }
    case 0x84:
        return reply(sensorReply(code, positions_));
    case 0x85:
    case 0x86: {
        Bytes body{code};
        appendShort(body, currents_[0]);
        appendShort(body, currents_[1]);
        // The 0x86 answer appends the first three positions after the currents.
        if (code == 0x86)
            for (int k = 0; k < 3; ++k) appendShort(body, positions_[k]);
        return reply(body);
    }
    case 0x88:  // EMG
    case 0x92:  // joystick
        return reply({code, 0, 0, 0, 0});
    case 0x89:  // velocities
    case 0x8B:  // accelerations
        return reply(sensorReply(code, zeros));
    case 0x8A: {  // counters
        Bytes body{code};
        appendShort(body, 1234);
        // One counter followed by zeros, for 20 values (a 41-byte body).
        body.resize(1 + 2 * 20, 0);
        return reply(body);
    }
    case 0x06:  // information text
        return stream(infoText(be16(payload, 0)));
    case 0x0C: {  // parameter list or one parameter
        // Read as unsigned, so 0xFFFF is index 65535, not -1.
        int index = static_cast<std::uint16_t>(be16(payload, 0));
        if (index == 0) {
            Bytes list = paramList();
            // The list is already a complete frame and goes out in timed pieces like text.
            return stream(std::string(list.begin(), list.end()));
        }
        Bytes values(payload.begin() + std::min<std::size_t>(2, payload.size()), payload.end());
        // Setting index 6 also changes the control mode to its last byte. The stored bytes later
        // supply the list value for indices 1..8.
        if (index == 6 && !values.empty()) control_mode_ = values.back();
        params_[index] = values;
        return reply({static_cast<std::uint8_t>(acknowledge_)});
    }
    case 0x01:  // zero offsets
    case 0x03:  // store parameters
    case 0x04:  // store defaults
    case 0x05:  // restore
    case 0x0A:  // initialise memory
        return reply({static_cast<std::uint8_t>(acknowledge_)});
    case 0x09:  // bootloader
    case 0x0B:  // calibrate
    case 0x0D:  // hand calibrate
    case 0x91:  // external drive
        return reply({code});
    case 0x8F:
        // 0x8F and 0x90 keep only the first payload byte and send no answer.
        watchdog_ = first;
        return {};
    case 0x90:
        baud_choice_ = first;
        return {};
    default:  // cuff inputs and unknown codes: taken silently
        return {};
    }
}

}  // namespace grenlow_sim
