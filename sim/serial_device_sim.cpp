// The pty line and the device thread that answers on it.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "serial_device_sim.h"

namespace grenlow_sim {

namespace {

// Two START bytes in a row mark the start of a frame in the received bytes.
constexpr std::uint8_t START = 0x3A;
// Bytes of an unfinished frame are given up as a raw burst after this long.
constexpr auto PARTIAL_TIMEOUT = std::chrono::milliseconds(20);
// Longest poll wait when no output or partial input is pending; stop() wakes the poll earlier
// through the eventfd.
constexpr int IDLE_POLL_MS = 1000;

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Raw mode turns off echo and line editing so binary frames pass through unchanged. A failure here
// is ignored.
void makeRaw(int fd) {
    termios options;
    if (tcgetattr(fd, &options) != 0) return;
    cfmakeraw(&options);
    tcsetattr(fd, TCSANOW, &options);
}

// A device answers within microseconds; a real-time thread keeps it so even
// when busy-polling readers hold both cores. Without the privilege the
// thread stays ordinary and relies on the wake-up it gets from poll.
void tryRealTime() {
    sched_param param{};
    param.sched_priority = 10;
    // The result is ignored, so lacking the privilege is not an error.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

SerialDeviceSim::SerialDeviceSim(SerialModel model, int id) {
    devices_.push_back(std::make_unique<SerialDevice>(model, id));
    // The eventfd lets stop() wake the device thread out of poll.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throwErrno("eventfd");
    try {
        openLine();
    } catch (...) {
        // The destructor never runs for a constructor that throws, so the eventfd is closed here.
        close(wake_fd_);
        throw;
    }
    start();
}

SerialDeviceSim::~SerialDeviceSim() {
    // The thread is stopped before the descriptors it polls are closed.
    stop();
    closeLine();
    close(wake_fd_);
}

void SerialDeviceSim::openLine() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throwErrno("openpty");
    char name[128];
    // This path is what a reader opens to reach the simulated device.
    if (ttyname_r(slave, name, sizeof name) != 0) {
        close(master);
        close(slave);
        throwErrno("ttyname_r");
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // A non-blocking master keeps read and write on the device thread from ever blocking it.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    makeRaw(slave);
    std::lock_guard lock(line_mutex_);
    master_fd_ = master;
    // Our own slave descriptor keeps the line up between the link's opens;
    // without it the master hangs up each time the link closes.
    slave_fd_ = slave;
    slave_path_ = name;
}

void SerialDeviceSim::closeLine() {
    std::lock_guard lock(line_mutex_);
    if (master_fd_ >= 0) close(master_fd_);
    if (slave_fd_ >= 0) close(slave_fd_);
    // Setting -1 marks the line closed, so a second call does nothing.
    master_fd_ = slave_fd_ = -1;
}

void SerialDeviceSim::start() {
    stopping_ = false;
    // Clears input and queued answers left from an earlier run, so reopen() replays nothing.
    rx_.clear();
    outgoing_.clear();
    thread_ = std::thread([this] { run(); });
}

void SerialDeviceSim::stop() {
    stopping_ = true;
    std::uint64_t one = 1;
    // The write makes poll return at once.
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
    if (thread_.joinable()) thread_.join();
    std::uint64_t drained;
    // Reading resets the eventfd counter, so the next run's poll does not wake immediately.
    ignored = read(wake_fd_, &drained, sizeof drained);
}

// The thread must be stopped before its descriptors close. The new line may get a different
// slavePath().
void SerialDeviceSim::reopen() {
    stop();
    closeLine();
    openLine();
    start();
}

void SerialDeviceSim::inject(const Bytes& bytes) {
    std::lock_guard lock(line_mutex_);
    // Bytes written to the master reach the reader as if the device sent them. They are not queued
    // or timed, and a partial write is not retried.
    ssize_t ignored = write(master_fd_, bytes.data(), bytes.size());
    (void)ignored;
}

void SerialDeviceSim::releaseExclusive() {
    std::lock_guard lock(line_mutex_);
    // TIOCNXCL clears exclusive mode on the tty so it can be opened again.
    if (slave_fd_ >= 0) ioctl(slave_fd_, TIOCNXCL);
}

std::string SerialDeviceSim::slavePath() const {
    std::lock_guard lock(line_mutex_);
    return slave_path_;
}

SerialDevice& SerialDeviceSim::device(int index) {
    std::lock_guard lock(devices_mutex_);
    // at() throws on a bad index. The reference stays valid while devices are added, because each
    // device is held by a unique_ptr.
    return *devices_.at(index);
}

SerialDevice& SerialDeviceSim::addDevice(SerialModel model, int id) {
    std::lock_guard lock(devices_mutex_);
    devices_.push_back(std::make_unique<SerialDevice>(model, id));
    return *devices_.back();
}

std::vector<Bytes> SerialDeviceSim::frames() const {
    std::lock_guard lock(log_mutex_);
    return frames_;
}

bool SerialDeviceSim::waitForFrames(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(log_mutex_);
    // Returns true once the log holds at least `count` frames since the last clearFrames(), or
    // false on timeout.
    return log_changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

void SerialDeviceSim::clearFrames() {
    std::lock_guard lock(log_mutex_);
    frames_.clear();
}

void SerialDeviceSim::setFrameHook(FrameHook hook) {
    std::lock_guard lock(line_mutex_);
    hook_ = std::move(hook);
}

void SerialDeviceSim::run() {
    tryRealTime();
    while (!stopping_) {
        pollfd fds[2] = {{master_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int ready = poll(fds, 2, pollTimeoutMs(SimClock::now()));
        if (stopping_) break;
        auto now = SimClock::now();
        if (ready > 0 && (fds[0].revents & POLLIN)) receive(now);
        // Leftover bytes are flushed as a burst once they have waited PARTIAL_TIMEOUT.
        parse(now, !rx_.empty() && now - rx_partial_since_ >= PARTIAL_TIMEOUT);
        writeDue(SimClock::now());
    }
}

int SerialDeviceSim::pollTimeoutMs(SimClock::time_point now) const {
    auto wake = now + std::chrono::milliseconds(IDLE_POLL_MS);
    // The next due answer is not waited for before write_retry_, so a full line is retried after a
    // delay rather than spun on.
    if (!outgoing_.empty()) wake = std::min(wake, std::max(outgoing_.begin()->first, write_retry_));
    if (!rx_.empty()) wake = std::min(wake, rx_partial_since_ + PARTIAL_TIMEOUT);
    if (wake <= now) return 0;
    // Round up so a due write is never polled for early and spun on.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(wake - now).count();
    // For example, 1500 µs rounds up to a 2 ms poll.
    return static_cast<int>((us + 999) / 1000);
}

void SerialDeviceSim::receive(SimClock::time_point now) {
    std::uint8_t buffer[4096];
    ssize_t got = read(master_fd_, buffer, sizeof buffer);
    if (got <= 0) return;
    // The partial timer starts only when the buffer was empty.
    if (rx_.empty()) rx_partial_since_ = now;
    rx_.insert(rx_.end(), buffer, buffer + got);
}

// Splits received bytes into frames and unframed bursts (such as "?\r\n").
void SerialDeviceSim::parse(SimClock::time_point now, bool flush_partial) {
    while (!rx_.empty()) {
        if (rx_.size() >= 2 && rx_[0] == START && rx_[1] == START) {
            // A frame is 4 + length bytes, e.g. length 2 gives 6, and it waits until all of them
            // have arrived.
            std::size_t size = rx_.size() >= 4 ? 4u + rx_[3] : 0;
            if (size == 0 || rx_.size() < size) break;
            Bytes frame(rx_.begin(), rx_.begin() + size);
            rx_.erase(rx_.begin(), rx_.begin() + size);
            dispatch(frame, true, now);
            continue;
        }
        // A lone START may begin a frame, so it waits for more bytes.
        if (rx_.size() == 1 && rx_[0] == START) break;
        std::size_t next = 1;
        while (next + 1 < rx_.size() && !(rx_[next] == START && rx_[next + 1] == START)) ++next;
        // The scan stops before the last byte. That byte joins the burst unless it is START, which
        // is left as a possible frame start. For example, "?\r\n" goes out whole as one 3-byte
        // burst.
        if (next + 1 == rx_.size() && rx_[next] != START) next = rx_.size();
        Bytes burst(rx_.begin(), rx_.begin() + next);
        rx_.erase(rx_.begin(), rx_.begin() + next);
        dispatch(burst, false, now);
    }
    // After the timeout an unfinished frame is dispatched as an unframed burst.
    if (flush_partial && !rx_.empty()) {
        Bytes burst;
        burst.swap(rx_);
        dispatch(burst, false, now);
    }
}

void SerialDeviceSim::dispatch(const Bytes& frame, bool framed, SimClock::time_point now) {
    {
        std::lock_guard lock(devices_mutex_);
        for (auto& device : devices_) {
            // Every device sees a frame and answers only to its own id. An unframed burst is a
            // text query only if it starts with '?'.
            auto outputs = framed ? device->handleFrame(frame)
                           : (!frame.empty() && frame[0] == '?') ? device->handleTextQuery()
                                                                  : std::vector<SerialOutput>{};
            // Answers are queued keyed by due time, now plus each output's delay.
            for (auto& output : outputs) outgoing_.emplace(now + output.delay, std::move(output.bytes));
            // The unframed query has no address: only the first device answers it.
            if (!framed) break;
        }
    }
    // Answer first, then log: the reader's window is running.
    writeDue(SimClock::now());
    {
        std::lock_guard lock(log_mutex_);
        frames_.push_back(frame);
    }
    log_changed_.notify_all();
    FrameHook hook;
    {
        std::lock_guard lock(line_mutex_);
        hook = hook_;
    }
    // The hook is copied under the lock and called after the lock is released.
    if (hook) hook(frame);
}

void SerialDeviceSim::writeDue(SimClock::time_point now) {
    // Due answers go out in due-time order.
    while (!outgoing_.empty() && outgoing_.begin()->first <= now) {
        auto first = outgoing_.begin();
        Bytes& bytes = first->second;
        ssize_t written = write(master_fd_, bytes.data(), bytes.size());
        if (written < 0) {
            // Line full: try again in a millisecond rather than spin at real-time priority.
            if (errno == EAGAIN || errno == EINTR) {
                write_retry_ = now + std::chrono::milliseconds(1);
                return;
            }
            // Other errors drop that answer and move to the next.
            outgoing_.erase(first);
            continue;
        }
        if (static_cast<std::size_t>(written) < bytes.size()) {
            // The unwritten rest stays queued and is retried after a millisecond.
            bytes.erase(bytes.begin(), bytes.begin() + written);
            write_retry_ = now + std::chrono::milliseconds(1);
            return;
        }
        outgoing_.erase(first);
    }
}

}  // namespace grenlow_sim
