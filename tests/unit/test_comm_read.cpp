// The framed read against reply bytes written straight from the device side.
#include <cstring>

#include "comm_test_support.h"

namespace {

// One reply injected on the line, the device id the read asks for, the value RS485read should
// return, and the bytes it should leave unread.
struct ReadCase {
    const char* name;
    Bytes reply;
    int id;
    int result;
    int left_pending;  // bytes of the reply the read leaves on the line
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class FramedRead : public SerialLine, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(FramedRead, GivesResult) {
    const ReadCase& c = GetParam();
    injectReply(c.reply);
    char body[RS485_BUFFER_SIZE];
    // The body is prefilled with 0x55 so the failure branch below can see that the first six bytes
    // were cleared. A good read must return the length byte and copy everything after the four
    // header bytes.
    std::memset(body, 0x55, sizeof body);
    EXPECT_EQ(RS485read(&port, c.id, body), c.result);
    EXPECT_EQ(pending(), c.left_pending);
    if (c.result > 0) {
        Bytes expected(c.reply.begin() + 4, c.reply.end());
        EXPECT_EQ(Bytes(body, body + c.result), expected);
    } else {
        EXPECT_EQ(Bytes(body, body + 6), Bytes(6, 0)) << "first 6 body bytes are cleared";
    }
}

// The last byte is the XOR of the bytes between the length byte and itself: 0x86^0x01^0x02^0x03
// gives 0x86, but BadChecksum's 0x84^0x01 is 0x85, not 0x84. ForeignId leaves its two body bytes
// pending, id 0 accepts any id, and OddStartBytes shows the first two bytes are not checked.
INSTANTIATE_TEST_SUITE_P(
    Replies, FramedRead,
    ::testing::Values(
        ReadCase{"Good", {0x3A, 0x3A, 0x01, 0x02, 0x84, 0x84}, 1, 2, 0},
        ReadCase{"GoodWithPayload", {0x3A, 0x3A, 0x01, 0x05, 0x86, 0x01, 0x02, 0x03, 0x86}, 1, 5, 0},
        ReadCase{"ForeignId", {0x3A, 0x3A, 0x02, 0x02, 0x84, 0x84}, 1, -2, 2},
        ReadCase{"AnyIdAcceptsForeign", {0x3A, 0x3A, 0x02, 0x02, 0x84, 0x84}, 0, 2, 0},
        ReadCase{"ZeroLength", {0x3A, 0x3A, 0x01, 0x00}, 1, -3, 0},
        ReadCase{"BadChecksum", {0x3A, 0x3A, 0x01, 0x03, 0x84, 0x01, 0x84}, 1, -1, 0},
        ReadCase{"OddStartBytes", {0x00, 0x17, 0x01, 0x02, 0x84, 0x84}, 1, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each wait lasts 4 ms; generous above for a busy machine.
void expectGivesUpAfterWindow(comm_settings* port, int expected) {
    char body[RS485_BUFFER_SIZE];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RS485read(port, 1, body), expected);
    long long waited = elapsedUs(start);
    // The read must wait at least one 4 ms window before it gives up.
    EXPECT_GE(waited, 4000);
    EXPECT_LT(waited, 100000);
}

TEST_F(SerialLine, ReadOfSilenceGivesUpAfterFourMilliseconds) {
    device().setFault(SerialFault::Silent, true);
    expectGivesUpAfterWindow(&port, -1);
}

TEST_F(SerialLine, ReadOfHeaderWithoutBodyGivesUpAfterFourMoreMilliseconds) {
    // The length 2 promises a body that never comes, so a second wait ends in -3 rather than the
    // -1 of pure silence.
    injectReply({0x3A, 0x3A, 0x01, 0x02});
    expectGivesUpAfterWindow(&port, -3);
}

}  // namespace
