// grenlow_sim: simulated Grenlow devices, so robot programs can be written
// and tested without a gripper attached.
#include <cstdio>
#include <cstring>

// Each runner receives argv shifted by one place. Its argv[0] is therefore the word "serial" or
// "network", and its own options start at argv[1].
int runSerialSim(int argc, char** argv);
int runNetworkSim(int argc, char** argv);

static void printUsage(FILE* out) {
    std::fputs("Usage: grenlow_sim serial [options]   a hand or claw on a pseudo-terminal\n"
               "       grenlow_sim network [options]  a network hand on UDP port 5001\n"
               "\n"
               "Plays the devices that grenlow_daemon drives, so robot programs can be\n"
               "developed without a gripper. For example:\n"
               "  grenlow_sim serial --device hand --link /dev/ttyUSB_sim0\n"
               "  grenlow_sim network --address 127.0.0.1 --firmware 2   (a refused firmware)\n"
               "scripts/run --simulate starts both with the daemon, in a private /dev.\n"
               "\n"
               "Run 'grenlow_sim serial --help' or 'grenlow_sim network --help' for the options.\n",
               out);
}

// Only the first argument picks the mode. "--help" or "-h" prints the usage to standard output and
// returns 0. A missing or unknown first argument prints the usage to standard error and returns 2.
int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "serial") == 0) return runSerialSim(argc - 1, argv + 1);
    if (argc >= 2 && std::strcmp(argv[1], "network") == 0) return runNetworkSim(argc - 1, argv + 1);
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        printUsage(stdout);
        return 0;
    }
    printUsage(stderr);
    return 2;
}
