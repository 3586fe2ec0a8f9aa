// Client for the Grenlow Industry hand: ASCII commands to its motion drive
// over UDP port 5001. One object is one connection to one hand; constructing
// it starts the hand's resident program, destroying it stops that program.
// Readings are percentages, NaN when the hand gave none.
#ifndef GRENLOW_INDUSTRY_API_H
#define GRENLOW_INDUSTRY_API_H

#include <algorithm>
#include <memory>
#include <string>

namespace grenlow_industry_api {

// max(min(value, high), low): a NaN value comes back as NaN, which is how a
// failed reading survives the clamp.
template <typename T>
T clamp(const T& value, const T& low, const T& high) {
    return std::max(std::min(value, high), low);
}

class GrenlowIndustryAPI {
public:
    // Connects to the default address "192.168.1.110".
    GrenlowIndustryAPI();
    // Connects to `ip` (dotted quad); the second argument does not change the
    // object (the start-up time-out is 1 s).
    GrenlowIndustryAPI(const std::string& ip, const int& timeout);
    virtual ~GrenlowIndustryAPI();

    GrenlowIndustryAPI(const GrenlowIndustryAPI&) = delete;
    GrenlowIndustryAPI& operator=(const GrenlowIndustryAPI&) = delete;

    bool isInitialized();

    double getCurrent();
    double getPosition();
    double getVelocity();
    std::string getStatistics();

    void checkProgramRunning();
    int setClosure(const float& closure);
    int setClosure(const float& closure, const float& velocity, const float& current);
    int setIP(const std::string& ip, const std::string& mask, const std::string& gateway);
    int waitForTargetReached();

private:
    class Implementation;
    // Lets the unit tests drive the transport directly.
    friend struct ImplementationAccess;
    std::unique_ptr<Implementation> implementation;
};

}  // namespace grenlow_industry_api

#endif  // GRENLOW_INDUSTRY_API_H
