// Port access: listing, opening, the framed read and the raw collection.
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "grenlow_comm.h"
#include "rs485_internal.h"

namespace {

constexpr int RAW_PIECE_SIZE = 512;
constexpr unsigned RAW_FIRST_WAIT_US = 200000;
constexpr unsigned RAW_POLL_US = 50000;
// A device that never pauses (a babbling adapter, a stuck firmware) would
// otherwise keep the collection, and the caller's lock, forever: it ends
// after 2 s of polls whatever still comes, the rest dropped by the next
// command's input discard.
constexpr int RAW_MAX_POLLS = 40;
constexpr int READ_WINDOW_US = 4000;

const char* const PORT_PATTERNS[] = {"tty.usbserial", "ttyUSB", "ttyTool"};

bool isPortName(const char* name) {
    for (const char* pattern : PORT_PATTERNS)
        if (std::strstr(name, pattern) != nullptr) return true;
    return false;
}

// Writes dir + "/" + name into the entry; a path that would not fit is
// skipped rather than cut, since a cut path names some other file.
bool putPortEntry(char* entry, const char* dir, const char* name) {
    int length = std::snprintf(entry, RS485_PORT_NAME_SIZE, "%s/%s", dir, name);
    return length > 0 && length < RS485_PORT_NAME_SIZE;
}

bool putPath(char* entry, const char* path) {
    int length = std::snprintf(entry, RS485_PORT_NAME_SIZE, "%s", path);
    return length > 0 && length < RS485_PORT_NAME_SIZE;
}

// Scans the directory with getdents64 into a fixed buffer: opendir would
// take its buffer from the heap.
int scanPortDirectory(char list_of_ports[][RS485_PORT_NAME_SIZE], const char* dev_dir) {
    int dir_fd = open(dev_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    alignas(dirent64) char entries[4096];
    int count = 0;
    ssize_t got;
    while (count < RS485_MAX_PORTS && (got = getdents64(dir_fd, entries, sizeof entries)) > 0) {
        for (ssize_t offset = 0; offset < got && count < RS485_MAX_PORTS;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            if (!isPortName(entry->d_name)) continue;
            if (putPortEntry(list_of_ports[count], dev_dir, entry->d_name)) ++count;
        }
    }
    close(dir_fd);
    return count;
}

void monotonicNow(timeval* now) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    now->tv_sec = ts.tv_sec;
    now->tv_usec = ts.tv_nsec / 1000;
}

// Waits until `wanted` bytes are pending or the 4 ms window is over. Between
// checks it blocks in ppoll until input arrives rather than spinning: on a
// two-core controller a spinning reader takes the very CPU the tty layer
// needs to deliver the reply, and replies then miss their window.
void waitForPending(comm_settings* comm_settings_t, int wanted) {
    timeval start, now;
    monotonicNow(&start);
    for (;;) {
        if (rs485Pending(comm_settings_t) >= wanted) return;
        monotonicNow(&now);
        int left_us = READ_WINDOW_US - timevaldiff(&start, &now);
        if (left_us <= 0) return;
        pollfd port = {comm_settings_t->port_fd, POLLIN, 0};
        timespec left = {0, static_cast<long>(left_us) * 1000L};
        ppoll(&port, 1, &left, nullptr);
    }
}

// Stores a piece in text mode: from its first zero byte on, zeros.
void storeTextPiece(char* dest, const char* piece, int n) {
    int text = static_cast<int>(strnlen(piece, n));
    std::memcpy(dest, piece, text);
    std::memset(dest + text, 0, n - text);
}

}  // namespace

int RS485listPortsIn(char list_of_ports[][RS485_PORT_NAME_SIZE], const char* dev_dir,
                     const char* tool_link_path) {
    // An unreadable directory just lists nothing; the tool link may still be there.
    int count = scanPortDirectory(list_of_ports, dev_dir);
    struct stat info;
    if (stat(tool_link_path, &info) == 0) {
        // With the list full, the last scanned name gives way: the robot's
        // own tool link must stay reachable however many adapters there are.
        int slot = count < RS485_MAX_PORTS ? count : RS485_MAX_PORTS - 1;
        if (putPath(list_of_ports[slot], tool_link_path)) count = slot + 1;
    }
    return count;
}

int RS485listPorts(char list_of_ports[][RS485_PORT_NAME_SIZE]) {
    return RS485listPortsIn(list_of_ports, "/dev", "/dev/ur-ttylink/ttyTool");
}

void openRS485(comm_settings* comm_settings_t, const char* port, int BAUD_RATE) {
    int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
    comm_settings_t->port_fd = fd;
    if (fd < 0) return;

    termios options;
    if (ioctl(fd, TIOCEXCL) < 0 || fcntl(fd, F_SETFL, 0) < 0 || tcgetattr(fd, &options) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        comm_settings_t->port_fd = -1;
        return;
    }
    cfsetispeed(&options, static_cast<speed_t>(BAUD_RATE));
    cfsetospeed(&options, static_cast<speed_t>(BAUD_RATE));
    options.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    options.c_oflag &= ~OPOST;
    options.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    options.c_cflag &= ~(CSIZE | PARENB);
    options.c_cflag |= CS8;
    options.c_cc[VMIN] = 0;
    options.c_cc[VTIME] = 0;

    // Low latency is a wish: pseudo-terminals and some adapters refuse it.
    serial_struct serial;
    int saved = errno;
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &serial);
    }
    errno = saved;

    if (tcsetattr(fd, TCSANOW, &options) < 0) {
        saved = errno;
        close(fd);
        errno = saved;
        comm_settings_t->port_fd = -1;
    }
}

void closeRS485(comm_settings* comm_settings_t) { close(comm_settings_t->port_fd); }

int rs485Pending(comm_settings* comm_settings_t) {
    int pending = 0;
    if (ioctl(comm_settings_t->port_fd, FIONREAD, &pending) < 0) return 0;
    return pending;
}

void rs485DiscardInput(comm_settings* comm_settings_t) {
    char sink[RS485_BUFFER_SIZE];
    int pending = rs485Pending(comm_settings_t);
    while (pending > 0) {
        int n = pending < RS485_BUFFER_SIZE ? pending : RS485_BUFFER_SIZE;
        ssize_t got = read(comm_settings_t->port_fd, sink, n);
        if (got <= 0) return;
        pending -= static_cast<int>(got);
    }
}

void rs485Write(comm_settings* comm_settings_t, const char* frame, int size) {
    ssize_t ignored = write(comm_settings_t->port_fd, frame, size);
    (void)ignored;
}

int RS485read(comm_settings* comm_settings_t, int id, char* package) {
    char work[RS485_BUFFER_SIZE] = {};
    std::memset(package, 0, 6);

    waitForPending(comm_settings_t, RS485_HEADER_SIZE);
    if (read(comm_settings_t->port_fd, work, RS485_HEADER_SIZE) <= 0) return -1;
    if (id != 0 && static_cast<unsigned char>(work[2]) != static_cast<unsigned char>(id))
        return -2;
    int length = static_cast<unsigned char>(work[3]);

    waitForPending(comm_settings_t, length);
    if (length == 0 || read(comm_settings_t->port_fd, work, length) <= 0) return -3;
    if (checksum(work, length - 1) != work[length - 1]) return -1;
    std::memcpy(package, work, length);
    return length;
}

int rs485CollectRaw(comm_settings* comm_settings_t, char* buffer, int capacity, bool text_mode) {
    // Text mode keeps the last byte for the terminating zero.
    int room = text_mode ? capacity - 1 : capacity;
    int offset = 0;
    char piece[RAW_PIECE_SIZE];
    usleep(RAW_FIRST_WAIT_US);
    for (int poll = 0; poll < RAW_MAX_POLLS; ++poll) {
        usleep(RAW_POLL_US);
        int pending = rs485Pending(comm_settings_t);
        if (pending <= 0) break;
        int asked = pending < RAW_PIECE_SIZE ? pending : RAW_PIECE_SIZE;
        ssize_t got = read(comm_settings_t->port_fd, piece, asked);
        if (got <= 0) break;
        // Beyond the buffer the stream is still read and dropped until its
        // pause, so its tail cannot poison the next exchange. The offset
        // moves by what arrived: stale piece bytes are never stored.
        int n = static_cast<int>(got);
        int stored = room - offset < n ? room - offset : n;
        if (stored > 0) {
            if (text_mode)
                storeTextPiece(buffer + offset, piece, stored);
            else
                std::memcpy(buffer + offset, piece, stored);
            offset += stored;
        }
    }
    if (text_mode && capacity > 0) buffer[offset] = 0;
    return offset;
}

char checksum(char* data_buffer, int size) {
    char sum = 0;
    for (int i = 0; i < size; ++i) sum ^= data_buffer[i];
    return sum;
}

int timevaldiff(struct timeval* starttime, struct timeval* finishtime) {
    long long usec = (finishtime->tv_sec - starttime->tv_sec) * 1000000LL +
                     (finishtime->tv_usec - starttime->tv_usec);
    return static_cast<int>(usec);
}

void hexdump(void* data, unsigned int size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (unsigned int line = 0; line < size; line += 8) {
        std::printf("0x%06x: ", line);
        for (unsigned int i = line; i < line + 8; ++i) {
            if (i < size)
                std::printf("%02x ", bytes[i]);
            else
                std::printf("   ");
        }
        for (unsigned int i = line; i < line + 8; ++i) {
            if (i >= size)
                std::putchar(' ');
            else
                std::putchar(std::isprint(bytes[i]) ? bytes[i] : '.');
        }
        std::putchar('\n');
    }
    std::fflush(stdout);
}
