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

  // Outside the replacement markers no secret is left whole. Neither input
  // holds a NUL, so a NUL in place of each marker keeps a secret from
  // matching across one.
  std::string rest = common::redact_secrets(text, secrets);
  for (std::size_t at = 0; (at = rest.find(common::kRedactedText, at)) != std::string::npos; ++at) {
    rest.replace(at, common::kRedactedText.size(), 1, '\0');
  }
  for (const auto& secret : secrets) {
    if (!secret.empty() && rest.find(secret) != std::string::npos) std::abort();
  }
  return 0;
}
