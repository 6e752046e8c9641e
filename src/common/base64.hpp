#pragma once

// Base64 with the standard alphabet and "=" padding.

#include <optional>
#include <string>
#include <string_view>

namespace tovi::common {

std::string base64(std::string_view bytes);

// The bytes, or nothing unless the whole text is canonical base64.
std::optional<std::string> unbase64(std::string_view text);

}  // namespace tovi::common
