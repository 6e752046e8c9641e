// Readers of the staged provider's settings.

#include <gtest/gtest.h>

#include "provisioner/validation/provider_settings.hpp"

namespace tovi::provisioner {
namespace {

// Values are trimmed before the blank check, so " m1 " yields "m1". Whitespace-only and empty
// values, a tab included, fall through to the next key.
TEST(ProviderSettings, RequiredModelTakesTheFirstNonBlankKey) {
  // The error text names the provider passed as the last argument, here "google".
  const std::string missing = "google runtime materialization requires a non-empty model setting";
  struct Case {
    StringMap settings;
    std::string result;
  };
  const std::vector<Case> cases{
      {{{"model", " m1 "}, {"default", "d1"}}, "m1"},
      // A blank model lets the default stand in.
      {{{"model", "  "}, {"default", " d1"}}, "d1"},
      {{{"default", "d1"}}, "d1"},
      {{{"model", ""}, {"default", "\t"}}, missing},
      {{}, missing},
  };
  // When every key is blank or absent, the error comes back instead of a value, and its display is
  // compared as text.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.settings));
    const auto model = required_model_setting(c.settings, "google");
    EXPECT_EQ(model ? *model : model.error().display(), c.result);
  }
  // The key order can be turned around.
  EXPECT_EQ(required_model_setting(cases[0].settings, "default", "model", "ollama"), "d1");
  // An empty map under the reordered keys still fails, with the message naming "ollama".
  EXPECT_EQ(required_model_setting({}, "default", "model", "ollama").error(),
            ProvisionerError::message("ollama runtime materialization requires a non-empty model setting"));
}

// Trailing slashes are dropped after trimming, so " / " is blank as well. base_url_or_default
// falls back to its default when base_url is blank or absent.
TEST(ProviderSettings, UrlValuesLoseTrailingSlashes) {
  EXPECT_EQ(required_provider_setting({{"base_url", " http://127.0.0.1:11434/v1/// "}}, "base_url", "ollama"),
            "http://127.0.0.1:11434/v1");
  for (const std::string blank : {"", "  ", " / "}) {
    EXPECT_EQ(required_provider_setting({{"endpoint", blank}}, "endpoint", "azure-open-ai").error(),
              ProvisionerError::message("azure-open-ai runtime materialization requires a non-empty endpoint setting"));
  }
  EXPECT_EQ(base_url_or_default({{"base_url", "https://proxy.local/v1/"}}, kOpenAiDefaultBaseUrl),
            "https://proxy.local/v1");
  EXPECT_EQ(base_url_or_default({{"base_url", " "}}, kOpenAiDefaultBaseUrl), "https://api.openai.com/v1");
  EXPECT_EQ(base_url_or_default({}, kGoogleDefaultBaseUrl), "https://generativelanguage.googleapis.com/v1beta");
}

}  // namespace
}  // namespace tovi::provisioner
