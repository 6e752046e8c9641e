// Readers of the gateways' settings and secrets.

#include <gtest/gtest.h>

#include "provisioner/runtime/gateway_settings.hpp"

namespace tovi::provisioner {
namespace {

// A present value comes back trimmed; a missing key and a whitespace-only value give the same
// error naming the field.
TEST(GatewaySettings, RequiredFieldIsTrimmedAndNonBlank) {
  EXPECT_EQ(required_gateway_field({{"chat_id", " 42 "}}, "chat_id"), "42");
  for (const StringMap& map : {StringMap{}, StringMap{{"chat_id", " \n"}}}) {
    EXPECT_EQ(required_gateway_field(map, "chat_id").error(),
              ProvisionerError::message("gateway validation requires 'chat_id'"));
  }
}

// sender_email wins whenever the key is present, so a blank one is an error. The legacy sender is
// read only when sender_email is absent, and it is trimmed too.
TEST(GatewaySettings, SenderAddressPrefersSenderEmailWithoutFallingBack) {
  const std::string missing = "gateway validation requires either 'sender_email' or legacy 'sender'";
  struct Case {
    StringMap settings;
    std::string result;
  };
  const std::vector<Case> cases{
      {{{"sender_email", " pi@example.test "}, {"sender", "old@example.test"}}, "pi@example.test"},
      {{{"sender", " old@example.test"}}, "old@example.test"},
      // A blank sender_email is an error even with a usable sender.
      {{{"sender_email", " "}, {"sender", "old@example.test"}}, missing},
      {{{"sender", ""}}, missing},
      {{}, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.settings));
    const auto address = email_sender_address(c.settings);
    EXPECT_EQ(address ? *address : address.error().display(), c.result);
  }
}

// Pieces are trimmed, empty pieces dropped, duplicates removed and the rest sorted: 'bob,
// alice\r\ncarol\n\n,alice , ' gives alice, bob, carol, and an empty string gives an empty list.
TEST(GatewaySettings, ListsAreSplitAtCommasAndLineBreaks) {
  EXPECT_EQ(split_gateway_list("bob, alice\r\ncarol\n\n,alice , "),
            (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(split_gateway_list(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovi::provisioner
