// A broken invariant in a fuzz target: trap, so libFuzzer keeps the input.
#ifndef GRENLOW_FUZZ_REQUIRE_H
#define GRENLOW_FUZZ_REQUIRE_H

namespace fuzz {

inline void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace fuzz

#endif  // GRENLOW_FUZZ_REQUIRE_H
