#include "agent/system.h"

namespace agent {
namespace {
// Taken during static initialisation, i.e. as the process starts.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();
}  // namespace

std::chrono::nanoseconds RealClock::SinceStart() { return std::chrono::steady_clock::now() - kProcessStart; }

}  // namespace agent
