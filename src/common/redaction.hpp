#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovi::common {

inline constexpr std::string_view kRedactedText = "<redacted>";

// "<redacted>" when the text mentions anything secret-like (passphrase,
// password, psk, token, secret, key; case-insensitive, also inside words),
// otherwise the text unchanged.
std::string redact_secret_like_text(std::string_view text);

// Secrets shorter than this are replaced only where they stand as a whole
// token: a one-letter key would otherwise eat every "k" of a text, and a
// four-digit password does not hide in a word.
inline constexpr std::size_t kWholeTokenSecretBytes = 4;

// `text` with each non-empty secret replaced by "<redacted>": every
// occurrence of one of kWholeTokenSecretBytes or more, and of a shorter one
// every occurrence that no letter or digit touches. Where secrets overlap,
// the longest is replaced whole.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace tovi::common
