// checksum, timevaldiff and hexdump.
#include <gtest/gtest.h>

#include "grenlow_comm.h"

namespace {

// The checksum XORs the first n bytes, and a zero or negative n gives 0. For example, 0x80 ^ 0x03
// = 0x83, and ^ 0x7F gives 0xFC.
TEST(Checksum, XorsTheFirstBytes) {
    char bytes[] = {static_cast<char>(0x80), 0x03, 0x7F};
    EXPECT_EQ(checksum(bytes, 0), 0);
    EXPECT_EQ(checksum(bytes, -5), 0);
    char single = static_cast<char>(0x84);
    EXPECT_EQ(static_cast<unsigned char>(checksum(&single, 1)), 0x84);
    EXPECT_EQ(static_cast<unsigned char>(checksum(bytes, 2)), 0x83);
    EXPECT_EQ(static_cast<unsigned char>(checksum(bytes, 3)), 0xFC);
}

// From 10.999500 s to 11.000500 s is 1000 µs across the second boundary. Swapping the two
// arguments gives -1000.
TEST(TimevalDiff, CountsMicrosecondsAcrossSeconds) {
    timeval start{10, 999500};
    timeval end{11, 500};
    EXPECT_EQ(timevaldiff(&start, &end), 1000);
    EXPECT_EQ(timevaldiff(&end, &start), -1000);
}

// hexdump prints to stdout, so its output is captured and returned as text.
std::string dumpOf(const void* data, unsigned size) {
    testing::internal::CaptureStdout();
    hexdump(const_cast<void*>(data), size);
    return testing::internal::GetCapturedStdout();
}

// A short line is padded with three spaces for each missing byte in the hex column and one space
// for each in the text column. A non-printable byte shows as '.', and zero bytes print nothing at
// all.
TEST(HexDump, PrintsEightBytesALine) {
    EXPECT_EQ(dumpOf("abc", 3),
              "0x000000: 61 62 63 " + std::string(5 * 3, ' ') + "abc" + std::string(5, ' ') + "\n");
    EXPECT_EQ(dumpOf("abcdefgh\x01", 9),
              "0x000000: 61 62 63 64 65 66 67 68 abcdefgh\n"
              "0x000008: 01                      .       \n");
    EXPECT_EQ(dumpOf("", 0), "");
}

}  // namespace
