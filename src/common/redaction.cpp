#include "common/redaction.hpp"

#include <array>

namespace tovi::common {

std::string redact_secret_like_text(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 6> kMarkers{"passphrase", "password", "psk",
                                                            "token",      "secret",   "key"};
  for (auto marker : kMarkers) {
    if (lower.find(marker) != std::string::npos) return "<redacted>";
  }
  return std::string(text);
}

}  // namespace tovi::common
