/*
 * Decodes, checks, repairs and trims UTF-8 text with one step function, which reads a single
 * sequence at a byte offset and reports how many bytes it covers and whether they form a valid
 * scalar value. Decoding and validation stop at the first bad sequence, while repair replaces each
 * invalid run with U+FFFD and carries on; trim decodes forward from the start and backward from
 * the end.
 */
#include "common/utf8.hpp"

namespace tovi::common {

namespace {

// Length of the longest prefix at `pos` that could start a valid sequence
// (the "maximal subpart"), and whether the whole sequence is valid.
struct Step {
  std::size_t length;
  bool valid;
  char32_t value;
};

Step step_at(std::string_view s, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {1, true, b0};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    // E0 needs a second byte of A0 or more to rule out overlong forms; ED caps it at 9F, which
    // keeps out the surrogates U+D800 to U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    // Likewise F0 rules out overlong four-byte forms, and F4 with at most 8F keeps the value at or
    // below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // A sequence cut off by the end counts the bytes seen so far: E2 82 at the very end gives {2,
    // false}, one U+FFFD.
    if (pos + i >= s.size()) return {i, false, 0};
    const unsigned char b = byte(pos + i);
    if (b < lo || b > hi) return {i, false, 0};
    lo = 0x80;
    hi = 0xBF;
    // For E2 82 AC the value goes 0x02, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {i, true, value};
}

}  // namespace

std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) noexcept {
  if (pos >= text.size()) return 0;
  const Step st = step_at(text, pos);
  if (!st.valid) return 0;
  out = st.value;
  return st.length;
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const Step st = step_at(text, pos);
    if (!st.valid) return false;
    pos += st.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Step st = step_at(text, pos);
    if (st.valid) {
      out.append(text.substr(pos, st.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += st.length;
  }
  return out;
}

namespace {

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(text, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last scalar value.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    const std::size_t len = decode_utf8(text, start, c);
    // A length other than end - start means the bytes before end are not one complete valid
    // sequence, so they stay and trimming stops.
    if (len != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tovi::common
