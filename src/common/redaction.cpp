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

namespace {

// Letters and digits; bytes of multi-byte characters count as letters, so a
// short secret never splits one.
bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u >= 0x80;
}

}  // namespace

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  // One pass. Long secrets first, longest first: a secret that contains
  // another is replaced whole, and the marker text is never searched again.
  std::vector<std::string_view> ordered;
  for (const std::string& secret : secrets) {
    if (!secret.empty()) ordered.emplace_back(secret);
  }
  if (ordered.empty()) return text;
  std::ranges::stable_sort(ordered, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  const auto first_short = std::ranges::find_if(
      ordered, [](std::string_view s) { return s.size() < kWholeTokenSecretBytes; });

  std::string out;
  out.reserve(text.size());
  const std::string_view view = text;
  const auto starts_at = [&](std::size_t pos, auto begin, auto end) {
    return std::find_if(begin, end, [&](std::string_view s) { return view.substr(pos).starts_with(s); });
  };
  // A short secret counts where nothing word-like touches it: what went out
  // before it (a marker ends in '>'), and after it the next byte, or a
  // secret that begins there and will be replaced by a marker too.
  const auto standalone = [&](std::size_t pos, std::size_t size) {
    if (!out.empty() && is_word_byte(out.back())) return false;
    const std::size_t end = pos + size;
    return end == view.size() || !is_word_byte(view[end]) ||
           starts_at(end, ordered.begin(), ordered.end()) != ordered.end();
  };
  for (std::size_t pos = 0; pos < view.size();) {
    auto hit = starts_at(pos, ordered.begin(), first_short);
    if (hit == first_short) {
      hit = std::find_if(first_short, ordered.end(), [&](std::string_view s) {
        return view.substr(pos).starts_with(s) && standalone(pos, s.size());
      });
    }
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
