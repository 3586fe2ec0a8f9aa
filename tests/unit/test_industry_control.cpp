// Start-up, closure commands, network settings, readings, the wait for the
// target and the last commands of the network hand client.
#include "test_industry_support.h"

#include <cmath>
#include <functional>

namespace industry_test {
namespace {

// A hand set-up applied before the client exists, whether start-up should succeed, and the
// requests expected during construction and during destruction.
struct StartUpCase {
    const char* name;
    std::function<void(NetworkHandSim&)> setUp;
    bool started;
    Lines requests;      // during the start-up
    Lines lastRequests;  // during the destruction
};

void PrintTo(const StartUpCase& c, std::ostream* out) { *out << c.name; }

class StartUp : public testing::TestWithParam<StartUpCase> {};

TEST_P(StartUp, SendsItsSequenceAndEndsAccordingly) {
    const StartUpCase& c = GetParam();
    NetworkHandSim sim(testAddress());
    c.setUp(sim);
    // The constructor runs the whole start-up, so the simulator's log already holds its requests
    // when the checks below read it.
    auto client = std::make_unique<GrenlowIndustryAPI>(sim.address(), 7);
    capturedLines([&] {});
    EXPECT_EQ(client->isInitialized(), c.started);
    // A probe answered later than 100 ms (a loaded machine) is simply probed again.
    Lines requests = sim.requests();
    while (requests.size() > 1 && requests[0] == "SR" && requests[1] == "SR") requests.erase(requests.begin());
    EXPECT_EQ(requests, c.requests);
    if (c.started) {
        EXPECT_TRUE(sim.state().programRunning);
    }

    // Only the requests made while destroying the client remain. A client that never started must
    // send nothing then, and a started one ends with SHUTDOWN.
    sim.clearRequests();
    capturedLines([&] { client.reset(); });
    EXPECT_EQ(sim.requests(), c.lastRequests);
}

// Builds a set-up that changes only the firmware number the hand reports.
auto firmware(double version) {
    return [version](NetworkHandSim& s) { s.updateState([version](NetworkHandState& h) { h.firmware = version; }); };
}

const Lines SHUTDOWN = {"KL", "XQ##shutdown"};

// Every start-up begins with SR then UI[23]. The refused firmwares 2 and -104 stop right there, a
// stopped program adds XQ##init after PS, and a hand that ignores UI[23] is asked three times
// before the client gives up.
INSTANTIATE_TEST_SUITE_P(
    Hands, StartUp,
    testing::Values(
        StartUpCase{"ProgramRunning", firmware(104), true, {"SR", "UI[23]", "PS"}, SHUTDOWN},
        StartUpCase{"ProgramStopped", [](NetworkHandSim& s) { s.updateState([](NetworkHandState& h) { h.programRunning = false; }); },
                    true, {"SR", "UI[23]", "PS", "XQ##init"}, SHUTDOWN},
        StartUpCase{"FirmwareOneAndAHalf", firmware(1.5), true, {"SR", "UI[23]", "PS"}, SHUTDOWN},
        StartUpCase{"FirmwareTwo", firmware(2), false, {"SR", "UI[23]"}, {}},
        StartUpCase{"FirmwareNegative", firmware(-104), false, {"SR", "UI[23]"}, {}},
        StartUpCase{"FirmwareSilent", [](NetworkHandSim& s) { s.updateFaults([](NetworkHandFaults& f) { f.ignored.insert("UI[23]"); }); },
                    false, {"SR", "UI[23]", "UI[23]", "UI[23]"}, {}}),
    [](const testing::TestParamInfo<StartUpCase>& info) { return std::string(info.param.name); });

TEST(StartUpOfASilentHand, ProbesForAboutASecondAndGivesUp) {
    NetworkHandSim sim(testAddress());
    sim.updateFaults([](NetworkHandFaults& f) { f.silent = true; });
    std::unique_ptr<GrenlowIndustryAPI> client;
    Lines lines;
    // Construction itself is timed, because the probing happens inside the constructor. Each probe
    // prints a timeout warning and then a waiting line, which is why the check below expects two
    // lines per probe.
    const double seconds = secondsOf([&] { lines = capturedLines([&] { client = std::make_unique<GrenlowIndustryAPI>(sim.address(), 7); }); });

    EXPECT_FALSE(client->isInitialized());
    EXPECT_GE(seconds, 1.0);
    EXPECT_LT(seconds, 2.5);
    // Two or three SR probes fit the window of one to two and a half seconds, and nothing but SR
    // is sent.
    const Lines probes = sim.requests();
    EXPECT_GE(probes.size(), 2u);
    EXPECT_LE(probes.size(), 3u);
    EXPECT_EQ(probes, Lines(probes.size(), "SR"));
    ASSERT_EQ(lines.size(), 2 * probes.size());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        EXPECT_EQ(lines[2 * i], TIMEOUT_WARNING);
        EXPECT_TRUE(lines[2 * i + 1].starts_with("DEBUG: waited for ") && lines[2 * i + 1].ends_with(" s.")) << lines[2 * i + 1];
    }
    sim.clearRequests();
    // A hand that never answered gets no closing commands.
    capturedLines([&] { client.reset(); });
    EXPECT_TRUE(sim.requests().empty());
}

TEST(StartUpWithABadAddress, FailsAtTheAddressText) {
    // A three-part address, a letter inside a part and an empty text are all refused by inet_pton
    // with the same single error line.
    for (const char* address : {"127.0.0", "127.0.0.x1", ""}) {
        std::unique_ptr<GrenlowIndustryAPI> client;
        const Lines lines = capturedLines([&] { client = std::make_unique<GrenlowIndustryAPI>(address, 1); });
        EXPECT_FALSE(client->isInitialized()) << address;
        EXPECT_EQ(lines, Lines{"ERROR: errno has been set to 'Invalid argument' during 'inet_pton()'."}) << address;
        EXPECT_TRUE(capturedLines([&] { client.reset(); }).empty());
    }
}

struct ClosureCase {
    const char* name;
    // One value calls the one-argument setClosure; three values call the form that also sets
    // velocity and current limits.
    std::vector<float> percents;  // closure, or closure, velocity, current
    int result;
    Lines requests;
};

void PrintTo(const ClosureCase& c, std::ostream* out) { *out << c.name; }

class Closure : public IndustryClientTest, public testing::WithParamInterface<ClosureCase> {};

TEST_P(Closure, ChecksTheProgramThenValidatesThenWrites) {
    const ClosureCase& c = GetParam();
    int result = 0;
    const Lines lines = capturedLines([&] {
        // The element count picks which overload runs.
        result = c.percents.size() == 1 ? client->setClosure(c.percents[0])
                                        : client->setClosure(c.percents[0], c.percents[1], c.percents[2]);
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sim->requests(), c.requests);
    // Only a result of -1 prints the warning.
    EXPECT_EQ(lines, c.result == -1 ? Lines{"WARN: wrong input commands."} : Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Values, Closure,
    testing::Values(
        ClosureCase{"Half", {50}, 0, {"PS", "SR", "UI[1]=1900"}},
        ClosureCase{"Full", {100}, 0, {"PS", "SR", "UI[1]=3800"}},
        ClosureCase{"AboveFull", {101}, -1, {"PS"}},
        ClosureCase{"TinyNegativeTruncatesToZero", {-0.02f}, 0, {"PS", "SR", "UI[1]=0"}},
        ClosureCase{"MinusOnePercent", {-1}, -1, {"PS"}},
        ClosureCase{"NotANumber", {std::nanf("")}, -1, {"PS"}},
        ClosureCase{"Huge", {1e30f}, -1, {"PS"}},
        ClosureCase{"WithLimits", {50, 50, 75}, 0, {"PS", "SR", "UI[2]=1600", "UI[3]=300", "UI[1]=1900"}},
        ClosureCase{"LowestLimits", {0, 12.5f, 62.5f}, 0, {"PS", "SR", "UI[2]=400", "UI[3]=250", "UI[1]=0"}},
        ClosureCase{"VelocityTooLow", {50, 12, 75}, -1, {"PS"}},
        ClosureCase{"CurrentTooLow", {50, 50, 62}, -1, {"PS"}},
        ClosureCase{"AllOutOfRange", {101, 101, 101}, -1, {"PS"}}),
    [](const testing::TestParamInfo<ClosureCase>& info) { return std::string(info.param.name); });

using Control = IndustryClientTest;

TEST_F(Control, ClosureStartsAStoppedProgramBeforeWarning) {
    // With the program stopped, the client sends XQ##init and checks PS again before it validates
    // the input, so even refused input starts the program.
    sim->updateState([](NetworkHandState& h) { h.programRunning = false; });
    const Lines lines = capturedLines([&] { EXPECT_EQ(client->setClosure(101), -1); });
    EXPECT_EQ(sim->requests(), (Lines{"PS", "XQ##init", "PS"}));
    EXPECT_EQ(lines, Lines{"WARN: wrong input commands."});
}

TEST_F(Control, ClosureReportsARejectedProbe) {
    sim->updateFaults([](NetworkHandFaults& f) { f.rejected.insert("SR"); });
    // A rejected SR probe becomes -3, and no limit or closure is written.
    const Lines lines = capturedLines([&] { EXPECT_EQ(client->setClosure(50, 50, 75), -3); });
    EXPECT_EQ(sim->requests(), (Lines{"PS", "SR"}));
    EXPECT_EQ(lines, Lines{"ERROR: wrong command sent."});
}

TEST_F(Control, SetIPRefusesLeadingZerosAndSendsNothing) {
    // The three-digit part 000 is refused before any request goes out.
    const Lines lines = capturedLines([&] { EXPECT_EQ(client->setIP("192.168.1.120", "255.255.255.000", "192.168.1.1"), -1); });
    EXPECT_EQ(lines, Lines{"WARN: wrong input commands."});
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(Control, SetIPRefusesTextHiddenBehindANul) {
    // A valid address up to the NUL must not carry a second command after it.
    const std::string smuggled("192.168.1.120\0;\n\rKL", 19);
    const Lines lines = capturedLines([&] { EXPECT_EQ(client->setIP(smuggled, "255.255.255.0", "192.168.1.1"), -1); });
    EXPECT_EQ(lines, Lines{"WARN: wrong input commands."});
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(Control, SetIPWritesTheSettingsWithTheMarkerAndRestartsTheProgram) {
    const Lines lines = capturedLines([&] { EXPECT_EQ(client->setIP("192.168.1.120", "255.255.255.0", "192.168.1.1"), 0); });
    EXPECT_EQ(lines, Lines{});
    EXPECT_EQ(sim->requests(), (Lines{"AA[10]=192.168.1.120", "AA[11]=255.255.255.0", "AA[12]=192.168.1.1",
                                      "AA[13]=18259", "AA[14]=0", "KL", "XQ##shutdown"}));
    // The simulator stores AA[10] onward from aa[0], so aa[3] holds the marker word.
    const NetworkHandState hand = sim->state();
    EXPECT_EQ(hand.aa[0], "192.168.1.120");
    EXPECT_EQ(hand.aa[3], "18259");
    EXPECT_FALSE(hand.programRunning);
    // The hand refuses settings without its marker word.
    capturedLines([&] { EXPECT_EQ(transport().sendAndParseResponse("AA[13]=18258", 1), -1); });
    // The client still talks to the same hand.
    EXPECT_TRUE(client->isInitialized());
    // NaN here would mean the reading failed after the settings were written.
    capturedLines([&] { EXPECT_FALSE(std::isnan(client->getPosition())); });
}

TEST_F(Control, ReadingsScaleToPercent) {
    struct Row {
        double position, velocity, current;
        double positionPercent, velocityPercent, currentPercent;
    };
    // Position 5000 is expected to read as 4096 of 3800 units, about 107.8 percent. Velocity 4000
    // reads as 100 although 1600 reads as 50, and current full scale is 0.4, so 0.2 gives 50.
    for (const Row& row : {Row{5000, 4000, 0.2, 4096.0 / 3800 * 100, 100, 50},
                           Row{-5000, -4000, 0.4, -4096.0 / 3800 * 100, -100, 100},
                           Row{1900, 1600, 0, 50, 50, 0}}) {
        sim->updateState([&](NetworkHandState& h) { h.position = row.position, h.velocity = row.velocity, h.current = row.current; });
        EXPECT_DOUBLE_EQ(client->getPosition(), row.positionPercent);
        EXPECT_DOUBLE_EQ(client->getVelocity(), row.velocityPercent);
        EXPECT_DOUBLE_EQ(client->getCurrent(), row.currentPercent);
    }
    // With the hand silent, each reading gives NaN instead of a number.
    sim->updateFaults([](NetworkHandFaults& f) { f.silent = true; });
    capturedLines([&] {
        EXPECT_TRUE(std::isnan(client->getPosition()));
        EXPECT_TRUE(std::isnan(client->getVelocity()));
        EXPECT_TRUE(std::isnan(client->getCurrent()));
    });
}

TEST_F(Control, WaitEndsAfterTenStillPassesOnAHandAtRest) {
    Lines lines;
    int result = 1;
    // At rest, the wait reads PU 11 times, one first reading plus ten unchanged ones. It takes 0.5
    // to 1.2 seconds and prints a single waiting line.
    const double seconds = secondsOf([&] { lines = capturedLines([&] { result = client->waitForTargetReached(); }); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sim->requests(), Lines(11, "PU"));
    EXPECT_GE(seconds, 0.5);
    EXPECT_LT(seconds, 1.2);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("DEBUG: waited for ") && lines[0].ends_with(" s.")) << lines[0];
}

TEST_F(Control, WaitEndsAtItsLimitOnAHandThatKeepsMoving) {
    // At speed 2000 the hand is still short of 3800 when the wait ends at its limit, after 1.2 to
    // 2.5 seconds, and the wait still returns 0.
    sim->updateState([](NetworkHandState& h) { h.speed = 2000; });
    capturedLines([&] { ASSERT_EQ(client->setClosure(100), 0); });
    sim->clearRequests();
    Lines lines;
    int result = 1;
    const double seconds = secondsOf([&] { lines = capturedLines([&] { result = client->waitForTargetReached(); }); });
    EXPECT_EQ(result, 0);
    EXPECT_GE(seconds, 1.2);
    EXPECT_LT(seconds, 2.5);
    EXPECT_LT(sim->state().position, 3800);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("DEBUG: waited for ")) << lines[0];
}

TEST_F(Control, WaitFailsWhenAReadingFails) {
    sim->updateFaults([](NetworkHandFaults& f) { f.silent = true; });
    // A failing reading ends the wait with -3 after six timeout warnings.
    const Lines lines = capturedLines([&] { EXPECT_EQ(client->waitForTargetReached(), -3); });
    EXPECT_EQ(lines, Lines(6, TIMEOUT_WARNING));
}

}  // namespace
}  // namespace industry_test
