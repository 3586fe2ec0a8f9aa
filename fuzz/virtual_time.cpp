/*
 * Under linker wrapping, sleeps, monotonic clock reads, steady_clock::now, recvfrom, poll and
 * sendto turn virtual while a VirtualTime object is alive on the calling thread; otherwise each
 * wrapper calls the real function. A virtual wait returns at once, adds its length to a
 * microsecond offset that the wrapped clocks add to real time, and runs the tick hook; sendto runs
 * the send hook. The destructor clears the thread's state instead of restoring it, so a nested
 * scope ends the outer one too.
 */
#include "virtual_time.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

thread_local bool active = false;
thread_local bool in_hook = false;  // a hook's own calls see real time
thread_local fuzz::Hook tick_hook = nullptr;
thread_local fuzz::Hook send_hook = nullptr;
// Shared by all threads and never reset, so virtual clock readings keep growing from one fuzz
// input to the next.
long long offset_us = 0;  // added to the real monotonic clock; only grows

// A busy-polling reader sees a little time pass at each clock read, so its
// 4 ms window closes after a few polls.
constexpr long long CLOCK_READ_US = 500;

bool virtualNow() { return active && !in_hook; }

// Saves and restores errno around the hook, so a wrapper's caller still sees the errno of its own
// call, not that of the hook's reads and writes.
void runHook(fuzz::Hook hook) {
    if (!hook) return;
    int saved = errno;
    in_hook = true;
    hook();
    in_hook = false;
    errno = saved;
}

// A zero or negative wait adds nothing but still runs the tick hook, so even a poll without a
// time-out moves the script on.
void advance(long long us) {
    if (us > 0) offset_us += us;
    runHook(tick_hook);
}

long long toMicroseconds(const timespec* ts) {
    return ts ? ts->tv_sec * 1000000LL + ts->tv_nsec / 1000 : 0;
}

}  // namespace

namespace fuzz {

VirtualTime::VirtualTime(Hook on_tick, Hook on_send) {
    active = true;
    tick_hook = on_tick;
    send_hook = on_send;
}

VirtualTime::~VirtualTime() {
    active = false;
    tick_hook = nullptr;
    send_hook = nullptr;
}

long long virtualMicroseconds() { return offset_us; }

}  // namespace fuzz

extern "C" {

int __real_usleep(useconds_t us);
int __real_nanosleep(const timespec* request, timespec* remaining);
int __real_clock_gettime(clockid_t clock, timespec* ts);
long long __real__ZNSt6chrono3_V212steady_clock3nowEv();
ssize_t __real_recvfrom(int fd, void* buffer, size_t size, int flags, sockaddr* from,
                        socklen_t* from_size);
int __real_poll(pollfd* fds, nfds_t count, int timeout_ms);
ssize_t __real_sendto(int fd, const void* buffer, size_t size, int flags, const sockaddr* to,
                      socklen_t to_size);

int __wrap_usleep(useconds_t us) {
    if (!virtualNow()) return __real_usleep(us);
    advance(us);
    return 0;
}

int __wrap_nanosleep(const timespec* request, timespec* remaining) {
    if (!virtualNow()) return __real_nanosleep(request, remaining);
    advance(toMicroseconds(request));
    return 0;
}

int __wrap_clock_gettime(clockid_t clock, timespec* ts) {
    int result = __real_clock_gettime(clock, ts);
    if (!virtualNow() || result != 0 || clock != CLOCK_MONOTONIC) return result;
    advance(CLOCK_READ_US);
    // Offset 1,500,000 µs on a real reading of 10 s and 700,000,000 ns: ns becomes 1,200,000,000,
    // so the result is 12 s and 200,000,000 ns.
    long long ns = ts->tv_nsec + (offset_us % 1000000) * 1000;
    ts->tv_sec += offset_us / 1000000 + ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
    return result;
}

// std::chrono::steady_clock::now(): the time point is one count of nanoseconds.
long long __wrap__ZNSt6chrono3_V212steady_clock3nowEv() {
    long long now = __real__ZNSt6chrono3_V212steady_clock3nowEv();
    return virtualNow() ? now + offset_us * 1000 : now;
}

// A read that would wait for its time-out returns at once, the time-out
// having passed virtually.
ssize_t __wrap_recvfrom(int fd, void* buffer, size_t size, int flags, sockaddr* from,
                        socklen_t* from_size) {
    if (!virtualNow()) return __real_recvfrom(fd, buffer, size, flags, from, from_size);
    // MSG_DONTWAIT keeps the real call from blocking; with nothing queued, a fixed 100 ms passes
    // virtually, whatever time-out the socket has.
    ssize_t got = __real_recvfrom(fd, buffer, size, flags | MSG_DONTWAIT, from, from_size);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        advance(100000);
        errno = EAGAIN;
    }
    return got;
}

int __wrap_poll(pollfd* fds, nfds_t count, int timeout_ms) {
    if (!virtualNow()) return __real_poll(fds, count, timeout_ms);
    int ready = __real_poll(fds, count, 0);
    // Only a poll with nothing ready advances; a negative time-out advances nothing and returns 0
    // at once.
    if (ready == 0) advance(timeout_ms > 0 ? timeout_ms * 1000LL : 0);
    return ready;
}

ssize_t __wrap_sendto(int fd, const void* buffer, size_t size, int flags, const sockaddr* to,
                      socklen_t to_size) {
    // The real send goes first and the hook after it, whether or not the send succeeded, so
    // scripted replies follow a request already on the wire.
    ssize_t sent = __real_sendto(fd, buffer, size, flags, to, to_size);
    if (virtualNow()) runHook(send_hook);
    return sent;
}

}  // extern "C"
