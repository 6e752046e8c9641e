#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovi::common {

// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// Decodes one scalar value at `pos`; returns its length in bytes, or 0 when
// the bytes there are not valid UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) noexcept;

// Copies the text, replacing every invalid sequence with U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Surrounding whitespace (Unicode White_Space) removed.
std::string_view trim(std::string_view text) noexcept;

// Whether the text holds a NUL byte, which no C string (path, argument,
// environment entry, group name) can carry.
inline bool has_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

}  // namespace tovi::common
