// The fuzzers reach the network client's transport the way its unit tests do.
#ifndef GRENLOW_FUZZ_INDUSTRY_ACCESS_H
#define GRENLOW_FUZZ_INDUSTRY_ACCESS_H

#include "grenlow_industry_api_impl.h"

namespace fuzz {

// The commands the client really sends; an input picks one by its first byte.
inline const char* const HAND_COMMANDS[] = {
    "PU", "IQ", "VU", "SR", "PS", "UI[23]", "UI[24]", "SN[4]", "UF[10]", "OB[2]",
    "UI[1]=1900", "UI[2]=1600", "XQ##init", "XQ##shutdown", "KL", "AA[10]=192.168.1.50",
};
inline constexpr unsigned HAND_COMMAND_COUNT = sizeof HAND_COMMANDS / sizeof HAND_COMMANDS[0];

}  // namespace fuzz

#endif  // GRENLOW_FUZZ_INDUSTRY_ACCESS_H
