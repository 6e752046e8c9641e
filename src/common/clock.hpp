#pragma once

#include <cstdint>

namespace tovi::common {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_unix_seconds() noexcept;

}  // namespace tovi::common
