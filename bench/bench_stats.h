// Per-call latencies of a benchmark loop, printed in the driver's format:
//   RESULT calls=<n> seconds=<wall> errors=<n> cpu_s=<process cpu>
//   PCT <percentile> <microseconds>     (1 … 99, 99.5, 99.9, 99.99, 100 = max)
// The wrk scripts print the same lines, so the driver reads both alike.
#ifndef GRENLOW_BENCH_STATS_H
#define GRENLOW_BENCH_STATS_H

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>
#include <vector>

namespace grenlow_bench {

inline double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline std::vector<double> reportedPercentiles() {
    std::vector<double> list;
    for (int p = 1; p <= 99; ++p) list.push_back(p);
    for (double p : {99.5, 99.9, 99.99, 100.0}) list.push_back(p);
    return list;
}

class LatencyRecorder {
public:
    using Clock = std::chrono::steady_clock;

    explicit LatencyRecorder(long expected) { samples_.reserve(expected); }

    void start() {
        begin_ = Clock::now();
        if (samples_.empty() && errors_ == 0) {
            first_ = begin_;
            cpu_at_first_ = processCpuSeconds();
        }
    }
    void stop(bool ok) {
        last_ = Clock::now();
        samples_.push_back(std::chrono::duration<double, std::micro>(last_ - begin_).count());
        if (!ok) ++errors_;
    }
    long errors() const { return errors_; }

    void print(std::ostream& out) {
        const double cpu = processCpuSeconds() - cpu_at_first_;
        const double wall = std::chrono::duration<double>(last_ - first_).count();
        out << "RESULT calls=" << samples_.size() << " seconds=" << wall << " errors=" << errors_
            << " cpu_s=" << cpu << '\n';
        if (samples_.empty()) return;
        std::sort(samples_.begin(), samples_.end());
        for (double p : reportedPercentiles()) {
            // Nearest rank: the smallest sample with at least p % at or below it.
            const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * samples_.size()));
            out << "PCT " << p << ' ' << samples_[std::max<std::size_t>(rank, 1) - 1] << '\n';
        }
        out.flush();
    }

private:
    std::vector<double> samples_;
    long errors_ = 0;
    Clock::time_point begin_, first_, last_;
    double cpu_at_first_ = 0;
};

}  // namespace grenlow_bench

#endif  // GRENLOW_BENCH_STATS_H
