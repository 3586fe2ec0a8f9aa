// The exact bytes each command puts on the line, for device id 1.
#include <functional>

#include "comm_test_support.h"

namespace {

// One command call on device id 1 and the single frame it must put on the line.
struct RequestCase {
    const char* name;
    std::function<void(comm_settings*)> send;
    Bytes frame;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class RequestFrames : public SerialLine, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestFrames, AreByteExact) {
    // framesOf collects what the call sends, and exactly one frame is required, so a command that
    // sends anything extra fails here.
    auto frames = framesOf([&] { GetParam().send(&port); });
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], GetParam().frame);
}

// Sent as two bytes, high byte first: 1900 goes out as 0x07 0x6C and -200 as 0xFF 0x38.
short values_1900_0[] = {1900, 0};
short values_m200_0[] = {-200, 0};
short zeros_100_m100[] = {100, -100};
// Stored low byte first, but expected on the line as 0x01 0x02 0x03 0x04.
unsigned char width4_value[] = {0x04, 0x03, 0x02, 0x01};
unsigned char mode_1 = 1;
char text[COMM_INFO_BUFFER_SIZE];
unsigned char list[64];

// A frame is two start bytes, the id, a length counting every byte after it, then the command, its
// payload and the XOR of command and payload. For SetInputs, 0x82^0x07^0x6C^0x00^0x00 gives 0xE9
// with length 6. WatchDog 512 wraps to 0x00 while -3 gives 0xFF, like 511. BaudRate 42 gives the
// same byte as 1. HandCalibrate sends 258 and -1 as 0x01 0x02 and 0xFF 0xFF. OldInfoQuery is the
// only frame with no header or checksum.
INSTANTIATE_TEST_SUITE_P(
    Commands, RequestFrames,
    ::testing::Values(
        RequestCase{"ActivateOn", [](comm_settings* p) { commActivate(p, 1, 1); },
                    {0x3A, 0x3A, 0x01, 0x03, 0x80, 0x03, 0x83}},
        RequestCase{"ActivateOff", [](comm_settings* p) { commActivate(p, 1, 0); },
                    {0x3A, 0x3A, 0x01, 0x03, 0x80, 0x00, 0x80}},
        RequestCase{"GetMeasurements", [](comm_settings* p) { short m[4]; commGetMeasurements(p, 1, m); },
                    {0x3A, 0x3A, 0x01, 0x02, 0x84, 0x84}},
        RequestCase{"GetActivate", [](comm_settings* p) { char s; commGetActivate(p, 1, &s); },
                    {0x3A, 0x3A, 0x01, 0x02, 0x81, 0x81}},
        RequestCase{"Ping", [](comm_settings* p) { commPing(p, 1); },
                    {0x3A, 0x3A, 0x01, 0x02, 0x00, 0x00}},
        RequestCase{"SetInputs", [](comm_settings* p) { commSetInputs(p, 1, values_1900_0); },
                    {0x3A, 0x3A, 0x01, 0x06, 0x82, 0x07, 0x6C, 0x00, 0x00, 0xE9}},
        RequestCase{"SetPosStiff", [](comm_settings* p) { commSetPosStiff(p, 1, values_m200_0); },
                    {0x3A, 0x3A, 0x01, 0x06, 0x87, 0xFF, 0x38, 0x00, 0x00, 0x40}},
        RequestCase{"GetInfoType1", [](comm_settings* p) { commGetInfo(p, 1, 1, text, sizeof text); },
                    {0x3A, 0x3A, 0x01, 0x04, 0x06, 0x00, 0x01, 0x07}},
        RequestCase{"GetInfoType0", [](comm_settings* p) { commGetInfo(p, 1, 0, text, sizeof text); },
                    {0x3A, 0x3A, 0x01, 0x04, 0x06, 0x00, 0x00, 0x06}},
        RequestCase{"OldInfoQuery", [](comm_settings* p) { RS485GetInfo(p, text, sizeof text); },
                    {0x3F, 0x0D, 0x0A}},
        RequestCase{"WatchDog500", [](comm_settings* p) { commSetWatchDog(p, 1, 500); },
                    {0x3A, 0x3A, 0x01, 0x03, 0x8F, 0xFA, 0x75}},
        RequestCase{"WatchDog511", [](comm_settings* p) { commSetWatchDog(p, 1, 511); },
                    {0x3A, 0x3A, 0x01, 0x03, 0x8F, 0xFF, 0x70}},
        RequestCase{"WatchDog512", [](comm_settings* p) { commSetWatchDog(p, 1, 512); },
                    {0x3A, 0x3A, 0x01, 0x03, 0x8F, 0x00, 0x8F}},
        RequestCase{"WatchDogMinus3", [](comm_settings* p) { commSetWatchDog(p, 1, -3); },
                    {0x3A, 0x3A, 0x01, 0x03, 0x8F, 0xFF, 0x70}},
        RequestCase{"BaudRate0", [](comm_settings* p) { commSetBaudRate(p, 1, 0); },
                    {0x3A, 0x3A, 0x01, 0x03, 0x90, 0x03, 0x93}},
        RequestCase{"BaudRate1", [](comm_settings* p) { commSetBaudRate(p, 1, 1); },
                    {0x3A, 0x3A, 0x01, 0x03, 0x90, 0x0D, 0x9D}},
        RequestCase{"BaudRateOther", [](comm_settings* p) { commSetBaudRate(p, 1, 42); },
                    {0x3A, 0x3A, 0x01, 0x03, 0x90, 0x0D, 0x9D}},
        RequestCase{"CuffInputs", [](comm_settings* p) { commSetCuffInputs(p, 1, 5); },
                    {0x3A, 0x3A, 0x01, 0x03, 0x8E, 0x01, 0x8F}},
        RequestCase{"HandCalibrate", [](comm_settings* p) { commHandCalibrate(p, 1, 258, -1); },
                    {0x3A, 0x3A, 0x01, 0x06, 0x0D, 0x01, 0x02, 0xFF, 0xFF, 0x0E}},
        RequestCase{"SetParameter6To1",
                    [](comm_settings* p) { commGetParamList(p, 1, 6, &mode_1, 1, 1, nullptr, 0); },
                    {0x3A, 0x3A, 0x01, 0x05, 0x0C, 0x00, 0x06, 0x01, 0x0B}},
        RequestCase{"ParameterListRequest",
                    [](comm_settings* p) { commGetParamList(p, 1, 0, nullptr, 0, 0, list, sizeof list); },
                    {0x3A, 0x3A, 0x01, 0x04, 0x0C, 0x00, 0x00, 0x0C}},
        RequestCase{"WideValueBigEndian",
                    [](comm_settings* p) { commGetParamList(p, 1, 7, width4_value, 4, 1, nullptr, 0); },
                    {0x3A, 0x3A, 0x01, 0x08, 0x0C, 0x00, 0x07, 0x01, 0x02, 0x03, 0x04, 0x0F}},
        RequestCase{"SetZeros", [](comm_settings* p) { commSetZeros(p, 1, zeros_100_m100, 2); },
                    {0x3A, 0x3A, 0x01, 0x06, 0x01, 0x00, 0x64, 0xFF, 0x9C, 0x06}},
        RequestCase{"StoreParams", [](comm_settings* p) { commStoreParams(p, 1); },
                    {0x3A, 0x3A, 0x01, 0x02, 0x03, 0x03}},
        RequestCase{"InitMem", [](comm_settings* p) { commInitMem(p, 1); },
                    {0x3A, 0x3A, 0x01, 0x02, 0x0A, 0x0A}}),
    [](const auto& info) { return std::string(info.param.name); });

// Beyond what the length byte can count nothing is sent; at the limit the
// frame is whole.
TEST_F(SerialLine, OverLimitParameterFramesAreRefusedUnsent) {
    static unsigned char values[300] = {};
    sim.clearFrames();
    // 252 one-byte values give a length of 1 command + 2 index bytes + 252 + 1 checksum = 256, one
    // past what a byte holds. 126 two-byte values also reach 256, and the 65535-by-65535 call is
    // far past the limit.
    EXPECT_EQ(commGetParamList(&port, 1, 5, values, 1, 252, nullptr, 0), -1);
    EXPECT_EQ(commGetParamList(&port, 1, 5, values, 2, 126, nullptr, 0), -1);
    EXPECT_EQ(commGetParamList(&port, 1, 5, values, 65535, 65535, nullptr, 0), -1);
    // 127 zeros give 1 + 254 + 1 = 256, so the call is refused as well.
    EXPECT_EQ(commSetZeros(&port, 1, values, 127), -1);

    // One value fewer in each call gives lengths 255 and 254, the largest that fit.
    commGetParamList(&port, 1, 5, values, 1, 251, nullptr, 0);
    commSetZeros(&port, 1, values, 126);
    ASSERT_TRUE(sim.waitForFrames(2, std::chrono::seconds(2)));
    auto frames = sim.frames();
    // Only these two frames arrive, which shows that none of the four refused calls sent anything.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), 4u + 255u);
    EXPECT_EQ(frames[0][3], 255);
    EXPECT_EQ(frames[1].size(), 4u + 254u);
    EXPECT_EQ(frames[1][3], 254);
}

}  // namespace
