/*
 * Reads the system clock as whole Unix seconds, clamped at zero.
 */
#include "common/clock.hpp"

#include <chrono>

namespace tovi::common {

std::uint64_t now_unix_seconds() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap if cast unchecked.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace tovi::common
