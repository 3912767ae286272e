// Where the programs under test are, and how much slower than a plain build
// this one runs (the sanitizers slow every process down several times).
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

namespace tidewell::e2e {

inline std::string BinDir() { return TIDEWELL_BINARY_DIR "/bin"; }
inline std::string CtlProgram() { return BinDir() + "/tidewell-ctl"; }
inline std::string ServerProgram() { return BinDir() + "/tidewell-server"; }

// How many times longer than in a plain build a bound on waiting must be.
inline int SlowFactor() {
#if defined(__SANITIZE_THREAD__)
    return 6;
#elif defined(__SANITIZE_ADDRESS__)
    return 3;
#else
    return 1;
#endif
}

template <class Duration>
Duration SlowBound(Duration d) {
    return d * SlowFactor();
}

}  // namespace tidewell::e2e
