// Port listing over a directory of our own, and opening.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "comm_test_support.h"

namespace {

namespace fs = std::filesystem;

class PortListing : public ::testing::Test {
protected:
    // Each test gets its own temporary tree: a dev directory to scan and the tool link's path
    // under ur-ttylink. The list is filled with '#' so that unwritten entries can be seen.
    void SetUp() override {
        char pattern[] = "/tmp/grenlow_ports_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        dev = root + "/dev";
        tool = root + "/ur-ttylink/ttyTool";
        fs::create_directories(dev);
        std::memset(list, '#', sizeof list);
    }
    void TearDown() override { fs::remove_all(root); }

    // Parent directories are created first, which the tool link's ur-ttylink directory needs.
    void touch(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path).put('\n');
    }
    int listPorts() { return RS485listPortsIn(list, dev.c_str(), tool.c_str()); }
    std::set<std::string> entries(int count) {
        std::set<std::string> names;
        for (int i = 0; i < count; ++i) names.insert(list[i]);
        return names;
    }

    std::string root, dev, tool;
    // One row more than RS485_MAX_PORTS lets the tests check that the row past the limit stays
    // untouched.
    char list[RS485_MAX_PORTS + 1][RS485_PORT_NAME_SIZE];
};

TEST_F(PortListing, NothingMatchingListsNothing) {
    touch(dev + "/ttyS0");
    touch(dev + "/null");
    EXPECT_EQ(listPorts(), 0);
    EXPECT_EQ(list[0][0], '#');
}

// Names containing ttyUSB, tty.usbserial or ttyTool are listed, and ttyACM0 is not. The order is
// not checked, so the names are compared as a set.
TEST_F(PortListing, MatchesOnSubstrings) {
    touch(dev + "/ttyUSB0");
    touch(dev + "/cu.tty.usbserial-1420");
    touch(dev + "/myttyTool");
    touch(dev + "/ttyACM0");
    ASSERT_EQ(listPorts(), 3);
    EXPECT_EQ(entries(3), (std::set<std::string>{dev + "/ttyUSB0", dev + "/cu.tty.usbserial-1420",
                                                 dev + "/myttyTool"}));
}

TEST_F(PortListing, ToolLinkComesLast) {
    for (int i = 0; i < 3; ++i) touch(dev + "/ttyUSB" + std::to_string(i));
    touch(tool);
    ASSERT_EQ(listPorts(), 4);
    EXPECT_EQ(std::string(list[3]), tool);
}

// At most ten names are listed. When the tool link exists it takes the last of the ten slots, so
// one directory entry drops out.
TEST_F(PortListing, NeverMoreThanTenAndTheToolLinkKeepsItsPlace) {
    for (int i = 0; i < 12; ++i) touch(dev + "/ttyUSB" + std::to_string(i));
    ASSERT_EQ(listPorts(), 10);
    EXPECT_EQ(entries(10).size(), 10u);
    EXPECT_EQ(list[10][0], '#');

    touch(tool);
    ASSERT_EQ(listPorts(), 10);
    EXPECT_EQ(std::string(list[9]), tool);
    EXPECT_EQ(list[10][0], '#');
}

// A directory that cannot be read does not stop the tool link from being listed.
TEST_F(PortListing, UnreadableDirectoryStillFindsTheToolLink) {
    touch(tool);
    dev = root + "/missing";
    ASSERT_EQ(listPorts(), 1);
    EXPECT_EQ(std::string(list[0]), tool);
}

TEST_F(PortListing, NameTooLongForAnEntryIsSkipped) {
    // An entry holds 254 characters and the zero.
    auto nameFor = [&](std::size_t path_size, char fill) {
        // Builds a name so that dev + "/" + name is path_size characters long, by subtracting the
        // directory, the slash and the 6 characters of "ttyUSB". A path of RS485_PORT_NAME_SIZE
        // characters leaves no room for the zero and is skipped.
        return "ttyUSB" + std::string(path_size - dev.size() - 1 - 6, fill);
    };
    std::string fits = nameFor(RS485_PORT_NAME_SIZE - 1, 'a');
    touch(dev + "/" + nameFor(RS485_PORT_NAME_SIZE, 'b'));
    touch(dev + "/" + fits);
    ASSERT_EQ(listPorts(), 1);
    EXPECT_EQ(std::string(list[0]), dev + "/" + fits);
}

TEST(OpenPort, MissingPathFailsWithNoSuchFile) {
    // port_fd starts at 0, so -1 afterwards shows the failed open wrote it.
    comm_settings port{0};
    errno = 0;
    openRS485(&port, "/tmp/grenlow_no_such_port", SPEED_2000000);
    EXPECT_EQ(port.port_fd, -1);
    EXPECT_EQ(errno, ENOENT);
}

// The port must be raw, with no line editing, echo, signals, output processing or input
// translation, and 8-bit characters. With VMIN and VTIME at 0 and without O_NONBLOCK, a read with
// nothing pending returns 0 at once instead of waiting or failing with EAGAIN.
TEST_F(SerialLine, OpenedPortIsRawAndNeverBlocks) {
    termios options;
    ASSERT_EQ(tcgetattr(port.port_fd, &options), 0);
    EXPECT_EQ(options.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(options.c_oflag & OPOST, 0u);
    EXPECT_EQ(options.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(options.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(options.c_cc[VMIN], 0);
    EXPECT_EQ(options.c_cc[VTIME], 0);
    EXPECT_EQ(fcntl(port.port_fd, F_GETFL) & O_NONBLOCK, 0);
    char byte;
    EXPECT_EQ(read(port.port_fd, &byte, 1), 0);
}

}  // namespace
