#pragma once

#include <string_view>

namespace tovi::security {

// Compares two byte strings in time that depends only on the longer length,
// so a caller cannot learn how long a matching prefix is.
bool constant_time_eq(std::string_view a, std::string_view b) noexcept;

}  // namespace tovi::security
