// Parameter memory commands and the acknowledge rule.
#include <cstring>

#include "comm_test_support.h"

namespace {

using std::chrono::steady_clock;

struct AckCase {
    // The acknowledge value the device puts in its answer.
    int acknowledge;
    // Whether the device answers at all.
    bool silent;
    // The code both parameter commands are expected to return.
    int result;
};

void PrintTo(const AckCase& c, std::ostream* out) { *out << "ack " << c.acknowledge; }

class Acknowledge : public SerialLine, public ::testing::WithParamInterface<AckCase> {
protected:
    // Each case's acknowledge value and silence are set on the device before the test body runs.
    void SetUp() override {
        SerialLine::SetUp();
        device().setAcknowledge(GetParam().acknowledge);
        device().setFault(SerialFault::Silent, GetParam().silent);
    }
};

TEST_P(Acknowledge, DecidesTheResultOfParameterCommands) {
    unsigned char mode = 2;
    short zeros[2] = {100, -100};
    // Parameter 6 with one byte of mode data is set through commGetParamList. No list buffer is
    // given, so none is collected.
    EXPECT_EQ(answered([&] { return commGetParamList(&port, 1, 6, &mode, 1, 1, nullptr, 0); }),
              GetParam().result);
    EXPECT_EQ(answered([&] { return commSetZeros(&port, 1, zeros, 2); }), GetParam().result);
}

// Acknowledge 1 gives 0, 0 gives the answer's body length (2), any other value gives -1, and no
// answer gives -1.
INSTANTIATE_TEST_SUITE_P(Rule, Acknowledge,
                         ::testing::Values(AckCase{1, false, 0},   // taken
                                           AckCase{0, false, 2},   // not taken: body length
                                           AckCase{2, false, -1},  // anything else
                                           AckCase{1, true, -1}),  // no answer
                         [](const auto& info) {
                             return info.param.silent ? std::string("Silent")
                                                      : "Ack" + std::to_string(info.param.acknowledge);
                         });

// The mode byte 2 sent as parameter 6 must show up as the device's control mode.
TEST_F(SerialLine, ControlModeParameterReachesTheClaw) {
    unsigned char mode = 2;
    EXPECT_EQ(answered([&] { return commGetParamList(&port, 1, 6, &mode, 1, 1, nullptr, 0); }), 0);
    EXPECT_EQ(device().state().control_mode, 2);
}

struct StoreCase {
    int acknowledge;
    bool silent;
    int result;
    const char* printed;
};

void PrintTo(const StoreCase& c, std::ostream* out) { *out << "ack " << c.acknowledge; }

class StoreParams : public SerialLine, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(StoreParams, WaitsASecondAndReportsByTheRule) {
    device().setAcknowledge(GetParam().acknowledge);
    device().setFault(SerialFault::Silent, GetParam().silent);
    auto start = steady_clock::now();
    std::string out;
    auto store = [&] { return commStoreParams(&port, 1); };
    int result;
    // A silent device is expected to time out, so it is called once. Otherwise answeredPrinting
    // repeats only an attempt that printed the time-out line with -1.
    if (GetParam().silent) {
        testing::internal::CaptureStdout();
        result = store();
        out = testing::internal::GetCapturedStdout();
    } else {
        result = answeredPrinting(store, out, "package_in_size: -1\n");
    }
    // Whatever the outcome, storing takes at least one second.
    EXPECT_GE(elapsedUs(start), 1000000);
    EXPECT_EQ(result, GetParam().result);
    EXPECT_EQ(out, GetParam().printed);
}

// Only acknowledge 0 and the silent case print the package_in_size line, with the body length 2
// and -1 respectively.
INSTANTIATE_TEST_SUITE_P(Rule, StoreParams,
                         ::testing::Values(StoreCase{1, false, 0, ""},
                                           StoreCase{0, false, 2, "package_in_size: 2\n"},
                                           StoreCase{5, false, -1, ""},
                                           StoreCase{1, true, -1, "package_in_size: -1\n"}),
                         [](const auto& info) {
                             return info.param.silent ? std::string("Silent")
                                                      : "Ack" + std::to_string(info.param.acknowledge);
                         });

TEST_F(SerialLine, MemoryCommandsIgnoreTheAnswersContent) {
    // Acknowledge 7 would fail a parameter command, yet these memory commands still return 0.
    // commInitMem takes at least 300 ms. A zero-length answer still gives -3.
    device().setAcknowledge(7);
    auto start = steady_clock::now();
    EXPECT_EQ(answered([&] { return commInitMem(&port, 1); }), 0);
    EXPECT_GE(elapsedUs(start), 300000);
    EXPECT_EQ(answered([&] { return commRestoreParams(&port, 1); }), 0);
    EXPECT_EQ(answered([&] { return commStoreDefaultParams(&port, 1); }), 0);
    device().setFault(SerialFault::ZeroLength, true);
    EXPECT_EQ(answered([&] { return commRestoreParams(&port, 1); }), -3);
}

TEST_F(SerialLine, ParameterListIsCollectedInBinaryWithinItsCapacity) {
    // Only 8 bytes may be collected, and the canary after them must keep its 0xCC fill.
    struct {
        unsigned char list[8];
        unsigned char canary[8];
    } guarded;
    std::memset(&guarded, 0xCC, sizeof guarded);
    auto start = steady_clock::now();
    EXPECT_EQ(commGetParamList(&port, 1, 0, nullptr, 0, 0, guarded.list, sizeof guarded.list), 0);
    EXPECT_GE(elapsedUs(start), 250000);
    // The collected list is raw binary: it starts with the 0x3A framing byte and has the device id
    // at index 2.
    EXPECT_EQ(guarded.list[0], 0x3A);
    EXPECT_EQ(guarded.list[2], 0x01);
    EXPECT_EQ(Bytes(guarded.canary, guarded.canary + 8), Bytes(8, 0xCC));
    EXPECT_EQ(pending(), 0);
}

TEST_F(SerialLine, ParameterListFromSilentDeviceLeavesTheListUntouched) {
    device().setFault(SerialFault::Silent, true);
    unsigned char list[4] = {9, 9, 9, 9};
    // With no answer the call still returns 0, and the list keeps its 9s.
    EXPECT_EQ(commGetParamList(&port, 1, 0, nullptr, 0, 0, list, sizeof list), 0);
    EXPECT_EQ(Bytes(list, list + 4), Bytes(4, 9));
}

}  // namespace
