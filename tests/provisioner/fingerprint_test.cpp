/*
 * Pins down how provisioning input is written as JSON text and the 64-bit fingerprint computed
 * from that text. The expected fingerprints are fixed numbers, so any change in key order,
 * escaping or hashing shows up here. The texts in the table match what input_json_text produces in
 * the later tests, and input_fingerprint gives the same numbers for them.
 */
#include "provisioner/fingerprint.hpp"

#include <gtest/gtest.h>

#include "sample_input.hpp"

namespace tovi::provisioner {
namespace {

TEST(InputFingerprint, MatchesKnownValues) {
  struct Case {
    std::string_view json;
    std::uint64_t fingerprint;
  };
  // Empty text also has a fingerprint. Each other text is exactly the output that a later test
  // expects from input_json_text.
  const Case cases[] = {
      {"", 13646096770106105413ULL},
      {R"({"device_name":null,"timezone":null,"gateways":[],"llm_provider":null})", 3589457447678865679ULL},
      {R"({"device_name":"pi","timezone":null,"gateways":[{"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":"42"},"secrets":{"bot_token":"123:abc"}}],"llm_provider":{"kind":"open-ai-compatible","settings":{"base_url":"http://127.0.0.1:9/v1","model":"m1"},"secrets":{}}})",
       1092255751563973647ULL},
      {R"({"device_name":"café\n\u001f","timezone":"Europe/Berlin","gateways":[],"llm_provider":null})",
       3092304288441788561ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(fingerprint_of_json_text(c.json), c.fingerprint);
  }
}

TEST(InputJson, SerialisesRecordsInKeyOrderWithSortedMaps) {
  // Absent optional fields are written as null and an empty gateway list as [], with the keys in
  // this fixed order, which is not alphabetical.
  EXPECT_EQ(input_json_text(ProvisioningInput{}),
            R"({"device_name":null,"timezone":null,"gateways":[],"llm_provider":null})");
  EXPECT_EQ(
      input_json_text(testing::telegram_input()),
      R"({"device_name":"pi","timezone":null,"gateways":[{"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":"42"},"secrets":{"bot_token":"123:abc"}}],"llm_provider":{"kind":"open-ai-compatible","settings":{"base_url":"http://127.0.0.1:9/v1","model":"m1"},"secrets":{}}})");
  EXPECT_EQ(input_fingerprint(testing::telegram_input()), 1092255751563973647ULL);
}

TEST(InputJson, EscapesControlCharactersAndKeepsUtf8) {
  ProvisioningInput input;
  // é is kept as its two UTF-8 bytes, while the newline and 0x1f become escapes.
  input.device_name = "caf\xC3\xA9\n\x1f";
  input.timezone = "Europe/Berlin";
  EXPECT_EQ(input_json_text(input),
            R"({"device_name":"café\n\u001f","timezone":"Europe/Berlin","gateways":[],"llm_provider":null})");
  EXPECT_EQ(input_fingerprint(input), 3092304288441788561ULL);

  input.device_name = std::string("\"\\\b\f\r\t\x01/\x7f", 9);
  const std::string expected = R"({"device_name":"\"\\\b\f\r\t\u0001/)" "\x7f\",";
  EXPECT_EQ(input_json_text(input).substr(0, expected.size()), expected);
}

TEST(InputFingerprint, MapOrderDoesNotMatterButEveryValueDoes) {
  const auto base = testing::telegram_input();
  const auto fingerprint = *input_fingerprint(base);

  // Entered in another order: same text, same fingerprint.
  auto reordered = base;
  // settings is a sorted map, so inserting zz before chat_id gives the same map, and the same
  // text, as adding zz to the original.
  reordered.gateways[0].settings = {};
  reordered.gateways[0].settings.emplace("zz", "1");
  reordered.gateways[0].settings.emplace("chat_id", "42");
  auto reference = base;
  reference.gateways[0].settings.emplace("zz", "1");
  EXPECT_EQ(input_fingerprint(reordered), input_fingerprint(reference));

  auto secret = base;
  secret.gateways[0].secrets["bot_token"] = "123:abd";
  auto disabled = base;
  disabled.gateways[0].enabled = false;
  auto order = base;
  order.gateways.push_back(GatewayInput{.id = "d", .kind = "discord", .enabled = true, .settings = {}, .secrets = {}});
  auto swapped = order;
  std::swap(swapped.gateways[0], swapped.gateways[1]);
  auto timezone = base;
  timezone.timezone = "UTC";
  // Changing a secret, turning a gateway off, adding a gateway or setting the timezone each
  // changes the fingerprint, so secrets are part of the hashed text.
  for (const auto* changed : {&secret, &disabled, &order, &timezone}) {
    EXPECT_NE(input_fingerprint(*changed), fingerprint);
  }
  // The gateway list keeps its order, so swapping two gateways changes the fingerprint.
  EXPECT_NE(input_fingerprint(order), input_fingerprint(swapped));
}

}  // namespace
}  // namespace tovi::provisioner
