// Shared pieces of the network hand client tests: a simulator on a loopback
// address of the test's own, a started client, captured output lines.
#ifndef TEST_INDUSTRY_SUPPORT_H
#define TEST_INDUSTRY_SUPPORT_H

#include "grenlow_industry_api_impl.h"
#include "network_hand_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace industry_test {

using grenlow_industry_api::GrenlowIndustryAPI;
using grenlow_industry_api::ImplementationAccess;
using grenlow_sim::NetworkHandFaults;
using grenlow_sim::NetworkHandSim;
using grenlow_sim::NetworkHandState;
using Lines = std::vector<std::string>;

inline const std::string TIMEOUT_WARNING =
    "WARN: errno has been set to 'Resource temporarily unavailable' during 'recvfrom()'.";
inline const std::string NOT_COMPLETE = "DEBUG: response not complete.";

// A 127.x.y.z address derived from the running test's name, so every test
// (each its own process under ctest) binds port 5001 on an address of its own.
std::string testAddress(unsigned variant = 0);

// Standard output of `action`, split into lines.
Lines capturedLines(const std::function<void()>& action);
std::size_t countOf(const Lines& lines, const std::string& line);

double secondsOf(const std::function<void()>& action);

// A simulated hand with its program running and, after SetUp, a started
// client whose start-up requests are already cleared from the log.
class IndustryClientTest : public testing::Test {
protected:
    void SetUp() override;
    ImplementationAccess::Implementation& transport() { return ImplementationAccess::of(*client); }

    std::unique_ptr<NetworkHandSim> sim;
    std::unique_ptr<GrenlowIndustryAPI> client;
};

}  // namespace industry_test

#endif  // TEST_INDUSTRY_SUPPORT_H
