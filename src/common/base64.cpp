/*
 * Wraps libsodium's base64 in its original variant. Encoding sizes the output from the encoder's
 * own length formula. Decoding allocates the largest possible result and trims it to the decoded
 * length.
 */
#include "common/base64.hpp"

#include <sodium.h>

namespace tovi::common {

std::string base64(std::string_view bytes) {
  // The encoded length includes a terminating NUL; 3 bytes need 4 characters plus 1.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // The encoder's terminating NUL.
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  // Every 4 characters decode to at most 3 bytes; the extra 3 give room for a short final group.
  // Example: 8 characters give a 9-byte buffer.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace tovi::common
