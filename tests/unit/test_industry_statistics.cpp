// The statistics report, byte for byte.
#include "test_industry_support.h"

namespace industry_test {
namespace {

using Statistics = IndustryClientTest;

TEST_F(Statistics, LaysOutTheReadingsInAlignedColumns) {
    // The device serial is zero-padded to ten digits, the driver serial and firmware are
    // right-aligned in ten columns, and the three hour figures get two decimals. Maintenance 0
    // prints false.
    sim->updateState([](NetworkHandState& h) {
        h.serial = 12345, h.driverSerial = 12345, h.firmware = 104;
        h.turns = 0, h.powerHours = 1234.5, h.workingHours = 7.25, h.maintenance = 0;
    });
    std::string report;
    EXPECT_EQ(capturedLines([&] { report = client->getStatistics(); }), Lines{});
    EXPECT_EQ(report,
              " \n"
              " Grenlow Industry:\n"
              "  ............. device S/N: 0000012345\n"
              "  ............. driver S/N:      12345\n"
              "  ....... firmware version:        104\n"
              "  ............ API version:      1.0.4\n"
              " \n"
              " Usage Statistics:\n"
              "  ........ number of turns:       0.00\n"
              "  ......... power-on hours:    1234.50\n"
              "  .......... working hours:       7.25\n"
              "  ... required maintenance:   false\n"
              " \n");
    // Seven readings, one request each and none repeated.
    EXPECT_EQ(sim->requests(), (Lines{"UI[24]", "SN[4]", "UI[23]", "UF[10]", "UF[11]", "UF[12]", "OB[2]"}));
}

TEST_F(Statistics, ZeroFillsANegativeSerialLeftOfTheSign) {
    // For a serial of -1 the zeros go ahead of the sign. 3e10 does not fit an int and shows as
    // -2147483648, and maintenance 1 prints true.
    sim->updateState([](NetworkHandState& h) { h.serial = -1, h.driverSerial = 3e10, h.maintenance = 1; });
    const std::string report = client->getStatistics();
    EXPECT_NE(report.find("  ............. device S/N: 00000000-1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  ............. driver S/N: -2147483648\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  ... required maintenance:    true\n"), std::string::npos) << report;
}

TEST_F(Statistics, KeepsEveryRowForASilentHand) {
    sim->updateFaults([](NetworkHandFaults& f) { f.silent = true; });
    std::string report;
    const Lines lines = capturedLines([&] { report = client->getStatistics(); });
    EXPECT_EQ(report,
              " \n"
              " Grenlow Industry:\n"
              "  ............. device S/N: -2147483648\n"
              "  ............. driver S/N: -2147483648\n"
              "  ....... firmware version: -2147483648\n"
              "  ............ API version:      1.0.4\n"
              " \n"
              " Usage Statistics:\n"
              "  ........ number of turns:        nan\n"
              "  ......... power-on hours:        nan\n"
              "  .......... working hours:        nan\n"
              "  ... required maintenance:    true\n"
              " \n");
    // Seven readings with three attempts each give 21 timeout warnings. Each unread integer shows
    // as -2147483648, each decimal as nan, and maintenance as true.
    EXPECT_EQ(lines, Lines(21, TIMEOUT_WARNING));
}

TEST_F(Statistics, OtherLevelsGiveNothingAndReadNothing) {
    // Level 3 yields an empty string and asks the hand nothing.
    EXPECT_EQ(transport().getStatisticsExtended(1, 3), "");
    EXPECT_TRUE(sim->requests().empty());
}

}  // namespace
}  // namespace industry_test
