// Virtual time for the code under fuzzing: its sleeps, receive time-outs and
// 4 ms polling windows cost no real time, so one input takes microseconds
// instead of the hundreds of milliseconds the devices' time-outs add up to.
//
// The fuzz programs are linked with -Wl,--wrap for usleep, nanosleep,
// clock_gettime, std::chrono::steady_clock::now, recvfrom, poll and sendto.
// The wrappers change nothing unless a VirtualTime scope is open on the
// calling thread, so libFuzzer's own clocks and files are untouched.
#ifndef GRENLOW_FUZZ_VIRTUAL_TIME_H
#define GRENLOW_FUZZ_VIRTUAL_TIME_H

namespace fuzz {

// Called at each virtual-time event (a sleep or a clock read of the code
// under test) and after each datagram it sends.
using Hook = void (*)();

class VirtualTime {
public:
    explicit VirtualTime(Hook on_tick = nullptr, Hook on_send = nullptr);
    ~VirtualTime();
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;
};

// Microseconds of virtual time that have passed in all scopes so far.
long long virtualMicroseconds();

}  // namespace fuzz

#endif  // GRENLOW_FUZZ_VIRTUAL_TIME_H
