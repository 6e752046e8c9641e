#include "common/redaction.hpp"

#include <algorithm>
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

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  // One pass, longest match first: a secret that contains another is replaced
  // whole, and the marker text is never searched again.
  std::vector<std::string_view> ordered;
  for (const std::string& secret : secrets) {
    if (!secret.empty()) ordered.emplace_back(secret);
  }
  if (ordered.empty()) return text;
  std::ranges::stable_sort(ordered, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out;
  out.reserve(text.size());
  const std::string_view view = text;
  for (std::size_t pos = 0; pos < view.size();) {
    const auto hit = std::ranges::find_if(ordered, [&](std::string_view s) { return view.substr(pos).starts_with(s); });
    if (hit != ordered.end()) {
      out += kRedactedText;
      pos += hit->size();
    } else {
      out += view[pos++];
    }
  }
  return out;
}

}  // namespace tovi::common
