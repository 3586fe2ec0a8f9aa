// Device commands against the simulated hand and claw.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "comm_test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The state starts at 0x55 so a query that wrote nothing cannot pass for "off". commActivate's
// result is not checked. Waiting for two received frames (the query's and the activation's) makes
// sure the device has the activation before the state is read back.
TEST_F(SerialLine, ActivationIsSwitchedAndReadBack) {
    char state = 0x55;
    ASSERT_EQ(answered([&] { return commGetActivate(&port, 1, &state); }), 0);
    EXPECT_EQ(state, 0);
    commActivate(&port, 1, 1);
    ASSERT_TRUE(sim.waitForFrames(2, std::chrono::seconds(2)));
    ASSERT_EQ(answered([&] { return commGetActivate(&port, 1, &state); }), 0);
    EXPECT_NE(state, 0);
    EXPECT_TRUE(device().state().motors);
}

// This calls the link directly, not through answered(), because -1 is the expected time-out. The
// byte must keep its 0x55 sentinel when no answer comes.
TEST_F(SerialLine, ActivationQueryOnSilentDeviceLeavesStateUntouched) {
    device().setFault(SerialFault::Silent, true);
    char state = 0x55;
    EXPECT_EQ(commGetActivate(&port, 1, &state), -1);
    EXPECT_EQ(state, 0x55);
}

TEST_F(SerialLine, PingAnswersZero) {
    EXPECT_EQ(answered([&] { return commPing(&port, 1); }), 0);
}

// Each reply fault maps to the framed read's code, through any command with an answer.
struct FaultCase {
    // The fault switched on in the simulated device.
    SerialFault fault;
    // The code commGetCurrAndMeas is expected to return under that fault.
    int result;
};

// Makes gtest print the fault's name for a failing case instead of the struct's raw bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << grenlow_sim::serialFaultName(c.fault); }

class ReplyFault : public SerialLine, public ::testing::WithParamInterface<FaultCase> {};

// Cases expecting -1 run the exchange once, since answered() retries exactly while the result is
// -1. Other codes go through answered() so that a scheduling time-out does not pass for them.
// Under every fault, values[0] must keep its 7.
TEST_P(ReplyFault, GivesReadCode) {
    device().setFault(GetParam().fault, true);
    short values[5] = {7, 7, 7, 7, 7};
    auto exchange = [&] { return commGetCurrAndMeas(&port, 1, values); };
    EXPECT_EQ(GetParam().result == -1 ? exchange() : answered(exchange), GetParam().result);
    EXPECT_EQ(values[0], 7);
}

// In this table, silent, late, bad checksum and short body give -1, a wrong id and garbage give
// -2, and a zero length gives -3.
INSTANTIATE_TEST_SUITE_P(Faults, ReplyFault,
                         ::testing::Values(FaultCase{SerialFault::Silent, -1},
                                           FaultCase{SerialFault::LateReply, -1},
                                           FaultCase{SerialFault::WrongId, -2},
                                           FaultCase{SerialFault::BadChecksum, -1},
                                           FaultCase{SerialFault::ZeroLength, -3},
                                           FaultCase{SerialFault::ShortBody, -1},
                                           FaultCase{SerialFault::Garbage, -2}),
                         [](const auto& info) {
                             std::string name = grenlow_sim::serialFaultName(info.param.fault);
                             // gtest parameter names allow only letters, digits and underscores,
                             // so the fault name loses its dashes.
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// A late answer must not be taken for the next command's.
TEST_F(SerialLine, LateReplyIsDiscardedBeforeTheNextCommand) {
    // The late reply has the right id, so taking it would give 0. After the pause it has arrived,
    // and the device then answers with a wrong id. Only a fresh judgement of that answer gives -2,
    // which shows the stale reply was thrown away.
    device().setFault(SerialFault::LateReply, true);
    EXPECT_EQ(commPing(&port, 1), -1);
    std::this_thread::sleep_for(milliseconds(150));
    device().setFault(SerialFault::LateReply, false);
    device().setFault(SerialFault::WrongId, true);
    EXPECT_EQ(answered([&] { return commPing(&port, 1); }), -2);
}

// The five values are the two currents followed by the three positions. The negative currents and
// positions check that signs survive.
TEST_F(SerialLine, HandReportsCurrentsAndPositions) {
    device().setCurrent(0, 350);
    device().setCurrent(1, -20);
    device().setPosition(0, 9500);
    device().setPosition(1, -1);
    device().setPosition(2, 300);
    short values[5] = {};
    ASSERT_EQ(answered([&] { return commGetCurrAndMeas(&port, 1, values); }), 0);
    EXPECT_EQ(std::vector<short>(values, values + 5), (std::vector<short>{350, -20, 9500, -1, 300}));

    short currents[2] = {};
    ASSERT_EQ(answered([&] { return commGetCurrents(&port, 1, currents); }), 0);
    EXPECT_EQ(currents[0], 350);
    EXPECT_EQ(currents[1], -20);
}

// The reference is read back through commGetInputs first. Then the position is polled every 20 ms
// for up to 5 s until values[2] reaches 9500.
TEST_F(SerialLine, HandMovesTowardItsReferenceWhileMotorsAreOn) {
    short reference[2] = {9500, 0};
    commActivate(&port, 1, 1);
    commSetInputs(&port, 1, reference);
    ASSERT_TRUE(sim.waitForFrames(2, std::chrono::seconds(2)));
    short inputs[2] = {};
    ASSERT_EQ(answered([&] { return commGetInputs(&port, 1, inputs); }), 0);
    EXPECT_EQ(inputs[0], 9500);

    short values[5] = {};
    auto deadline = steady_clock::now() + std::chrono::seconds(5);
    do {
        std::this_thread::sleep_for(milliseconds(20));
        ASSERT_EQ(answered([&] { return commGetCurrAndMeas(&port, 1, values); }), 0);
    } while (values[2] != 9500 && steady_clock::now() < deadline);
    EXPECT_EQ(values[2], 9500);
}

// The device's first counter is expected as 1234, and the last of the twenty as 0.
TEST_F(SerialLine, CountersAreUnsigned) {
    unsigned short counters[20];
    ASSERT_EQ(answered([&] { return commGetCounters(&port, 1, counters); }), 0);
    EXPECT_EQ(counters[0], 1234);
    EXPECT_EQ(counters[19], 0);
}

// A reply shorter than the values asked for: what lies past its body reads as
// 0 (the checksum byte is taken as data, as the byte layout says), never as
// bytes an earlier exchange left on the stack.
TEST_F(SerialLine, ValuesPastAShortReplyReadAsZero) {
    // This exchange fills the stack with the counters' bytes, so leftovers from it would show up
    // in the short reply's values.
    unsigned short counters[20];
    ASSERT_EQ(answered([&] { return commGetCounters(&port, 1, counters); }), 0);
    device().setFault(SerialFault::Silent, true);
    // The last byte is the XOR of the three body bytes, 0x86 ^ 0xFF ^ 0x88 = 0xF1.
    const Bytes short_reply = {0x3A, 0x3A, 0x01, 0x04, 0x86, 0xFF, 0x88, 0x86 ^ 0xFF ^ 0x88};
    // With the device silenced, each frame it receives is answered by this hand-made reply.
    sim.setFrameHook([&](const Bytes&) { sim.inject(short_reply); });
    short values[5] = {7, 7, 7, 7, 7};
    ASSERT_EQ(answered([&] { return commGetCurrAndMeas(&port, 1, values); }), 0);
    sim.setFrameHook(nullptr);
    // Traced from the reply: the byte after the length is skipped, 0xFF 0x88 gives -120, and the
    // checksum 0xF1 followed by a zero gives 0xF100 = -3840. The remaining three values read as 0.
    EXPECT_EQ(std::vector<short>(values, values + 5), (std::vector<short>{-120, -3840, 0, 0, 0}));
}

// The result is the number of values the reply carried. With three sensors, values[3] must keep
// its 99. The loop then checks one to four sensors for measurements, velocities and accelerations.
TEST_F(SerialLine, MeasurementsTakeTheCountFromTheReplyLength) {
    device().setPosition(0, 10);
    device().setPosition(1, -10);
    device().setPosition(2, 100);
    short values[4] = {0, 0, 0, 99};
    EXPECT_EQ(answered([&] { return commGetMeasurements(&port, 1, values); }), 3);
    EXPECT_EQ(std::vector<short>(values, values + 4), (std::vector<short>{10, -10, 100, 99}));

    for (int sensors = 1; sensors <= 4; ++sensors) {
        device().setSensorCount(sensors);
        EXPECT_EQ(answered([&] { return commGetMeasurements(&port, 1, values); }), sensors);
        EXPECT_EQ(answered([&] { return commGetVelocities(&port, 1, values); }), sensors);
        EXPECT_EQ(answered([&] { return commGetAccelerations(&port, 1, values); }), sensors);
    }
}

TEST_F(SerialLine, UnsupportedSensorCountIsReported) {
    device().setFault(SerialFault::BadSensorCount, true);
    short values[4] = {5, 5, 5, 5};
    std::string out;
    // A time-out prints nothing here, so an attempt is repeated only when it gives -1 with empty
    // output. The sensor-count error gives -1 together with its message.
    int result = answeredPrinting([&] { return commGetVelocities(&port, 1, values); }, out, "");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "Number of sensors not supported.\n");
    EXPECT_EQ(values[0], 5);
}

TEST_F(SerialLine, InfoTextIsCollectedRawForAtLeast250Ms) {
    char text[COMM_INFO_BUFFER_SIZE];
    // Filling the buffer with 'x' exposes a missing terminator, since std::string(text) would then
    // run past the collected text.
    std::memset(text, 'x', sizeof text);
    auto start = steady_clock::now();
    EXPECT_EQ(commGetInfo(&port, 1, 0, text, sizeof text), 0);
    EXPECT_GE(elapsedUs(start), 250000);
    std::string info(text);
    EXPECT_EQ(info.substr(0, 2), "::");
    EXPECT_NE(info.find("korvanetix"), std::string::npos);

    // RS485GetInfo must collect the same text as commGetInfo.
    RS485GetInfo(&port, text, sizeof text);
    EXPECT_EQ(std::string(text), info);
}

TEST_F(SerialLine, InfoFromSilentDeviceIsEmpty) {
    device().setFault(SerialFault::Silent, true);
    char text[16] = "stale";
    // Even when no answer comes, the call succeeds and the old "stale" text is replaced by an
    // empty string.
    EXPECT_EQ(commGetInfo(&port, 1, 1, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
}

// The text stops at the buffer; the rest is drained, so the next exchange works.
TEST_F(SerialLine, OverlongInfoNeverOverrunsTheBuffer) {
    device().setFault(SerialFault::LongInfo, true);
    // The canary sits right after the text buffer, so any write past the buffer's end changes it.
    struct {
        char text[COMM_INFO_BUFFER_SIZE];
        char canary[16];
    } guarded;
    std::memset(&guarded, 'C', sizeof guarded);
    commGetInfo(&port, 1, 0, guarded.text, sizeof guarded.text);
    EXPECT_EQ(std::strlen(guarded.text), static_cast<std::size_t>(COMM_INFO_BUFFER_SIZE - 1));
    EXPECT_EQ(std::string(guarded.canary, sizeof guarded.canary), std::string(16, 'C'));
    // No bytes left pending shows that the rest of the long text was drained, so the ping that
    // follows sees only its own answer.
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(answered([&] { return commPing(&port, 1); }), 0);
}

// A pause of more than 50 ms ends the collection; what follows stays on the line.
TEST_F(SerialLine, RawCollectionStopsAtAPause) {
    device().setFault(SerialFault::Silent, true);
    // Bytes arrive at about 50 ms and again at about 500 ms. Collection must end after the pause,
    // so it takes at least 250 ms and finishes before "def" at 480 ms.
    std::thread talker([&] {
        std::this_thread::sleep_for(milliseconds(50));
        sim.inject({'a', 'b', 'c'});
        std::this_thread::sleep_for(milliseconds(450));
        sim.inject({'d', 'e', 'f'});
    });
    char text[64];
    auto start = steady_clock::now();
    commGetInfo(&port, 1, 1, text, sizeof text);
    long long took = elapsedUs(start);
    talker.join();
    EXPECT_STREQ(text, "abc");
    EXPECT_GE(took, 250000);
    EXPECT_LT(took, 480000);
}

TEST_F(SerialLine, RawCollectionOfAStreamWithoutPauseEnds) {
    device().setFault(SerialFault::Silent, true);
    std::atomic<bool> talking{true};
    // The device streams 64 bytes every 10 ms with no pause, until the atomic flag is cleared
    // after the call.
    std::thread talker([&] {
        while (talking) {
            sim.inject(Bytes(64, 'x'));
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    char text[COMM_INFO_BUFFER_SIZE];
    auto start = steady_clock::now();
    commGetInfo(&port, 1, 1, text, sizeof text);
    long long took = elapsedUs(start);
    talking = false;
    talker.join();
    // Even a stream without pauses ends between 2 s and 4 s, with the buffer full up to its
    // terminator.
    EXPECT_EQ(std::strlen(text), sizeof text - 1);
    EXPECT_GE(took, 2000000);
    EXPECT_LT(took, 4000000);
}

TEST_F(SerialLine, BusScanFindsDevicesOneAndThree) {
    sim.addDevice(SerialModel::Claw, 3);
    char ids[255];
    // The 0x7F fill shows which entries the scan wrote. Every entry past the found ids must end up
    // 0.
    std::memset(ids, 0x7F, sizeof ids);
    auto start = steady_clock::now();
    int found = RS485ListDevices(&port, ids);
    // The lower bound of 762000 µs is 254 pings at 3 ms each.
    EXPECT_GE(elapsedUs(start), 762000);
    // Each ping has 3 ms; a scan that missed one to a busy kernel is made again.
    for (int scan = 1; scan < 3 && found != 2; ++scan) found = RS485ListDevices(&port, ids);
    EXPECT_EQ(found, 2);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 3);
    for (int i = 2; i < 255; ++i) ASSERT_EQ(ids[i], 0) << "at " << i;
}

}  // namespace
