// Serial link to the Grenlow hand and the Tavrel claw over RS485.
//
// Free functions over a plain port record. Every result is an int: 0 or a
// positive count on success, -1 (no answer in time or bad checksum), -2
// (answer from another device id), -3 (answer without body). Nothing here
// allocates, locks or retries: one port must be used by one thread at a time.
#ifndef GRENLOW_COMM_H
#define GRENLOW_COMM_H

#include <sys/time.h>

// One serial port. port_fd is -1 after a failed open.
struct comm_settings {
    int port_fd;
};

// Room in the daemon's port list and the size of one entry.
constexpr int RS485_MAX_PORTS = 10;
constexpr int RS485_PORT_NAME_SIZE = 255;

// Frames and reply bodies are built and read in buffers of this size.
constexpr int RS485_BUFFER_SIZE = 500;

// Size of the information text buffer the daemon hands to commGetInfo.
constexpr int COMM_INFO_BUFFER_SIZE = 2000;

// Command codes: byte 4 of a request frame.
constexpr unsigned char CMD_PING = 0x00;
constexpr unsigned char CMD_SET_ZEROS = 0x01;
constexpr unsigned char CMD_STORE_PARAMS = 0x03;
constexpr unsigned char CMD_STORE_DEFAULT_PARAMS = 0x04;
constexpr unsigned char CMD_RESTORE_PARAMS = 0x05;
constexpr unsigned char CMD_GET_INFO = 0x06;
constexpr unsigned char CMD_BOOTLOADER = 0x09;
constexpr unsigned char CMD_INIT_MEM = 0x0A;
constexpr unsigned char CMD_CALIBRATE = 0x0B;
constexpr unsigned char CMD_GET_PARAM_LIST = 0x0C;
constexpr unsigned char CMD_HAND_CALIBRATE = 0x0D;
constexpr unsigned char CMD_ACTIVATE = 0x80;
constexpr unsigned char CMD_GET_ACTIVATE = 0x81;
constexpr unsigned char CMD_SET_INPUTS = 0x82;
constexpr unsigned char CMD_GET_INPUTS = 0x83;
constexpr unsigned char CMD_GET_MEASUREMENTS = 0x84;
constexpr unsigned char CMD_GET_CURRENTS = 0x85;
constexpr unsigned char CMD_GET_CURR_AND_MEAS = 0x86;
constexpr unsigned char CMD_SET_POS_STIFF = 0x87;
constexpr unsigned char CMD_GET_EMG = 0x88;
constexpr unsigned char CMD_GET_VELOCITIES = 0x89;
constexpr unsigned char CMD_GET_COUNTERS = 0x8A;
constexpr unsigned char CMD_GET_ACCELERATIONS = 0x8B;
constexpr unsigned char CMD_SET_CUFF_INPUTS = 0x8E;
constexpr unsigned char CMD_SET_WATCH_DOG = 0x8F;
constexpr unsigned char CMD_SET_BAUD_RATE = 0x90;
constexpr unsigned char CMD_EXT_DRIVE = 0x91;
constexpr unsigned char CMD_GET_JOYSTICK = 0x92;
constexpr unsigned char CMD_SET_INPUTS_ACK = 0x93;

// ---- Port access -----------------------------------------------------------

// Lists "/dev" entries whose names hold "tty.usbserial", "ttyUSB" or
// "ttyTool", then "/dev/ur-ttylink/ttyTool" when it exists. Returns the count
// filled (at most RS485_MAX_PORTS).
int RS485listPorts(char list_of_ports[][RS485_PORT_NAME_SIZE]);

// The same scan over another directory and tool-link path, so tests can list
// a directory of their own. Entries are written as dev_dir + "/" + name.
int RS485listPortsIn(char list_of_ports[][RS485_PORT_NAME_SIZE], const char* dev_dir,
                     const char* tool_link_path);

// Opens and configures the port: exclusive, raw 8N1, the given speed constant
// (B2000000 = 4107), reads that never block. port_fd is -1 on failure, with
// errno telling why.
void openRS485(comm_settings* comm_settings_t, const char* port, int BAUD_RATE);

// Closes port_fd; the field keeps its old number.
void closeRS485(comm_settings* comm_settings_t);

// Reads one reply frame addressed from `id` (0 accepts any) and copies its
// body (code byte, payload, checksum) into `package`, which must hold 255
// bytes. Returns the body length, -1, -2 or -3.
int RS485read(comm_settings* comm_settings_t, int id, char* package);

// XOR of the first `size` bytes; 0 for size <= 0.
char checksum(char* data_buffer, int size);

// Microseconds from start to end.
int timevaldiff(struct timeval* starttime, struct timeval* finishtime);

// Prints an 8-bytes-a-line dump of `data` to standard output.
void hexdump(void* data, unsigned int size);

// ---- Device commands -------------------------------------------------------

void commActivate(comm_settings* comm_settings_t, int id, char activate);
int commGetActivate(comm_settings* comm_settings_t, int id, char* activation);
void commSetInputs(comm_settings* comm_settings_t, int id, short* inputs);
void commSetPosStiff(comm_settings* comm_settings_t, int id, short* inputs);
void commSetBaudRate(comm_settings* comm_settings_t, int id, short baudrate);
void commSetWatchDog(comm_settings* comm_settings_t, int id, short wdt);
void commSetCuffInputs(comm_settings* comm_settings_t, int id, int flag);

int commSetInputsAck(comm_settings* comm_settings_t, int id, short* inputs);
int commExtDrive(comm_settings* comm_settings_t, int id, char ext_input);
int commBootloader(comm_settings* comm_settings_t, int id);
int commCalibrate(comm_settings* comm_settings_t, int id);
int commHandCalibrate(comm_settings* comm_settings_t, int id, short speed, short repetitions);
int commPing(comm_settings* comm_settings_t, int id);

int commGetInputs(comm_settings* comm_settings_t, int id, short* inputs);
int commGetCurrents(comm_settings* comm_settings_t, int id, short* currents);
int commGetEmg(comm_settings* comm_settings_t, int id, short* emg);
int commGetJoystick(comm_settings* comm_settings_t, int id, short* joystick);
int commGetCurrAndMeas(comm_settings* comm_settings_t, int id, short* values);
int commGetCounters(comm_settings* comm_settings_t, int id, unsigned short* counters);

// Variable count: 1..4 values stored and returned, or -1 after printing
// "Number of sensors not supported.".
int commGetMeasurements(comm_settings* comm_settings_t, int id, short* measurements);
int commGetVelocities(comm_settings* comm_settings_t, int id, short* measurements);
int commGetAccelerations(comm_settings* comm_settings_t, int id, short* measurements);

// Information text of the given type (0: all, 1: cycle counters), collected
// raw for at least 250 ms and at most about 2.2 s (a device that never pauses
// is cut off). At most buffer_size - 1 bytes are stored, then a
// zero. Always returns 0.
int commGetInfo(comm_settings* comm_settings_t, int id, short info_type, char* buffer,
                int buffer_size);

// The older unframed information query ("?" CR LF), collected the same way.
void RS485GetInfo(comm_settings* comm_settings_t, char* buffer, int buffer_size);

// Pings ids 1..254; list_of_ids (255 bytes) gets the ids that answered.
int RS485ListDevices(comm_settings* comm_settings_t, char list_of_ids[255]);

// ---- Parameter memory ------------------------------------------------------

// Index 0: requests the parameter list and collects it raw into `list`
// (at most list_size bytes), returning 0. Index > 0: sets that parameter to
// `num_values` values of `value_size` bytes each, returning by the
// acknowledge rule. More than 251 value bytes are refused with -1 and
// nothing is sent.
int commGetParamList(comm_settings* comm_settings_t, int id, unsigned short index, void* values,
                     unsigned short value_size, unsigned short num_values, unsigned char* list,
                     int list_size);

// Sets `num_values` 16-bit zero offsets; more than 126 are refused with -1.
int commSetZeros(comm_settings* comm_settings_t, int id, void* values, unsigned short num_values);

int commStoreParams(comm_settings* comm_settings_t, int id);
int commStoreDefaultParams(comm_settings* comm_settings_t, int id);
int commRestoreParams(comm_settings* comm_settings_t, int id);
int commInitMem(comm_settings* comm_settings_t, int id);

#endif  // GRENLOW_COMM_H
