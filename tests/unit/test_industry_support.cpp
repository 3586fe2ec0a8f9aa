/*
 * Helpers for the network hand client tests: a loopback address for each test, standard output
 * split into lines, the time an action takes, and a fixture that starts a client against a fresh
 * simulator. SetUp builds the simulator before the client, so the client's start-up requests reach
 * a listening hand, and then clears them from the simulator's log.
 */
#include "test_industry_support.h"

#include <functional>
#include <sstream>

namespace industry_test {

// With h the hash of "suite.test", the address is
// 127.(1+h%250).((h>>8)%256).((2+(h>>16)%250)^variant). The last part stays between 2 and 251 for
// variant 0 or 1, and variant 1 gives the neighbouring address.
std::string testAddress(unsigned variant) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::size_t hash = std::hash<std::string>{}(std::string(test->test_suite_name()) + "." + test->name());
    return "127." + std::to_string(1 + hash % 250) + "." + std::to_string((hash >> 8) % 256) + "." +
           std::to_string((2 + (hash >> 16) % 250) ^ variant);
}

Lines capturedLines(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    action();
    std::istringstream text(testing::internal::GetCapturedStdout());
    Lines lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::size_t countOf(const Lines& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

double secondsOf(const std::function<void()>& action) {
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void IndustryClientTest::SetUp() {
    sim = std::make_unique<NetworkHandSim>(testAddress());
    client = std::make_unique<GrenlowIndustryAPI>(sim->address(), 1);
    ASSERT_TRUE(client->isInitialized());
    sim->clearRequests();
}

}  // namespace industry_test
