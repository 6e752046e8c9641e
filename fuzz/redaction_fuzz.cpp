// The two redactions: of text that mentions anything secret-like, and of
// known secret values inside a text. The input is NUL-separated: the text,
// then the secrets.

#include <cstdlib>
#include <string>
#include <vector>

#include "common/redaction.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovi;
  fuzz::InputReader in(data, size);
  const std::string text(in.part());
  std::vector<std::string> secrets;
  while (!in.rest().empty()) secrets.emplace_back(in.part());

  const std::string flagged = common::redact_secret_like_text(text);
  if (flagged != text && flagged != common::kRedactedText) std::abort();

  // Outside the replacement markers no secret is left whole, except a short
  // one that a letter or digit touches. Neither input holds a NUL, so a NUL
  // in place of each marker keeps a secret from matching across one, and
  // counts as standing apart, as the marker does.
  std::string rest = common::redact_secrets(text, secrets);
  for (std::size_t at = 0; (at = rest.find(common::kRedactedText, at)) != std::string::npos; ++at) {
    rest.replace(at, common::kRedactedText.size(), 1, '\0');
  }
  const auto word = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u >= 0x80;
  };
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = 0; (at = rest.find(secret, at)) != std::string::npos; ++at) {
      if (secret.size() >= common::kWholeTokenSecretBytes) std::abort();
      const std::size_t end = at + secret.size();
      const bool touched = (at > 0 && word(rest[at - 1])) || (end < rest.size() && word(rest[end]));
      if (!touched) std::abort();
    }
  }
  return 0;
}
