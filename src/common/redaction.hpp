#pragma once

#include <string>
#include <string_view>

namespace tovi::common {

// "<redacted>" when the text mentions anything secret-like (passphrase,
// password, psk, token, secret, key; case-insensitive, also inside words),
// otherwise the text unchanged.
std::string redact_secret_like_text(std::string_view text);

}  // namespace tovi::common
