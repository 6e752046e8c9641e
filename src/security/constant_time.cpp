#include "security/constant_time.hpp"

#include <algorithm>
#include <cstdint>

namespace tovi::security {

bool constant_time_eq(std::string_view a, std::string_view b) noexcept {
  const std::size_t longer = std::max(a.size(), b.size());
  // Folding the lengths in keeps unequal lengths unequal without a branch.
  std::size_t acc = a.size() ^ b.size();
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < longer; ++i) {
    const std::uint8_t x = i < a.size() ? static_cast<std::uint8_t>(a[i]) : 0;
    const std::uint8_t y = i < b.size() ? static_cast<std::uint8_t>(b[i]) : 0;
    diff = static_cast<std::uint8_t>(diff | (x ^ y));
  }
  acc |= diff;
  return acc == 0;
}

}  // namespace tovi::security
