// The webhook routes handed to Hermes: the readers of a webhook's settings
// and the routes file they produce.

#include <gtest/gtest.h>

#include <filesystem>

#include "provisioner/paths.hpp"
#include "provisioner/runtime/webhook_subscriptions.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;

// The route-name error text; the same string is expected from the name normaliser and from the
// routes writer.
const char* const kRouteNameError =
    "webhook route_name must start with a lowercase letter or digit and then use only lowercase letters, digits, "
    "'-' or '_'";

// Builds a webhook gateway whose only secret is stored under "secret". Tests pass a blank or
// padded secret to reach the secret checks.
GatewayInput webhook(std::string id, StringMap settings, std::string secret = "s3cret", bool enabled = true) {
  return GatewayInput{.id = std::move(id),
                      .kind = "webhook",
                      .enabled = enabled,
                      .settings = std::move(settings),
                      .secrets = {{"secret", std::move(secret)}}};
}

// The id joins kind and target, so two gateways of one kind with different targets get different
// ids. The single setting maps key to target.
GatewayInput chat_gateway(std::string kind, std::string key, std::string target, bool enabled = true) {
  return GatewayInput{.id = kind + "-" + target,
                      .kind = std::move(kind),
                      .enabled = enabled,
                      .settings = {{std::move(key), std::move(target)}},
                      .secrets = {}};
}

std::string error_text(const ProvisionerError& error) { return error.display(); }

TEST(WebhookRouteName, AcceptsTrimmedLowercaseNamesOnly) {
  struct Case {
    std::string input;
    std::optional<std::string> name;
  };
  // Surrounding spaces are trimmed first. The first character must be a lowercase ASCII letter or
  // digit, and later ones may also be '-' or '_'. Capitals, accented letters, inner spaces and
  // slashes are rejected, and a name that is blank after trimming gets the same error.
  const std::vector<Case> cases{
      {" orders-v2 ", "orders-v2"},
      {"orders_v2", "orders_v2"},
      {"9lives", "9lives"},
      {"Orders", std::nullopt},
      {"-orders", std::nullopt},
      {"_orders", std::nullopt},
      {"órdenes", std::nullopt},
      {"ord ers", std::nullopt},
      {"orders/v2", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto name = normalize_webhook_route_name(c.input);
    if (c.name) {
      ASSERT_TRUE(name.has_value()) << name.error().text;
      EXPECT_EQ(*name, *c.name);
    } else {
      ASSERT_FALSE(name.has_value());
      EXPECT_EQ(name.error(), ProvisionerError::message(kRouteNameError));
    }
  }
}

TEST(WebhookSettings, DeliveryKindAndDeliverOnly) {
  struct Case {
    StringMap settings;
    std::string kind_or_error;
    std::string deliver_only_or_error;
  };
  const std::string bad_kind = "webhook deliver must be one of 'log', 'telegram', or 'discord'";
  const std::string bad_flag = "webhook deliver_only must be 'true' or 'false' when provided";
  const std::string needs_target = "webhook deliver_only requires deliver to be 'telegram' or 'discord', not 'log'";
  // deliver is trimmed and matched case-sensitively, and a blank or absent value means log.
  // deliver_only is trimmed, must be exactly true or false, defaults to false, and when true needs
  // a chat target. The last case shows that deliver_only reports a bad deliver value before its
  // own check.
  const std::vector<Case> cases{
      {{}, "log", "false"},
      {{{"deliver", "  "}}, "log", "false"},
      {{{"deliver", " telegram "}, {"deliver_only", "true"}}, "telegram", "true"},
      {{{"deliver", "discord"}, {"deliver_only", " false "}}, "discord", "false"},
      {{{"deliver", "Telegram"}}, bad_kind, "false"},
      {{{"deliver", "telegram"}, {"deliver_only", "TRUE"}}, "telegram", bad_flag},
      {{{"deliver_only", "true"}}, "log", needs_target},
      {{{"deliver", "email"}, {"deliver_only", "true"}}, bad_kind, bad_kind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.settings));
    const auto kind = webhook_delivery_kind(c.settings);
    // Folds the value or the error text into one string, so a single column holds either outcome.
    EXPECT_EQ(kind ? *kind : kind.error().text, c.kind_or_error);
    const auto only = webhook_deliver_only_enabled(c.settings);
    EXPECT_EQ(only ? (*only ? "true" : "false") : only.error().text, c.deliver_only_or_error);
  }
}

TEST(WebhookSettings, EventFiltersAreSplitTrimmedSortedAndUnique) {
  // Events are split on commas and newlines, each part is trimmed and empty parts are dropped,
  // then the rest is sorted and deduplicated. For example, "b, a,,a" gives a, b, and the \r before
  // a newline is trimmed away.
  EXPECT_EQ(webhook_event_filters({{"events", "b, a,,a"}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(webhook_event_filters({{"events", "push\r\n pull_request \nb"}}),
            (std::vector<std::string>{"b", "pull_request", "push"}));
  // Separators alone or a missing events key both give an empty list.
  EXPECT_EQ(webhook_event_filters({{"events", " , "}}), std::vector<std::string>{});
  EXPECT_EQ(webhook_event_filters({}), std::vector<std::string>{});
}

TEST(WebhookDelivery, TargetsComeFromTheSingleEnabledChatGateway) {
  const std::string no_telegram =
      "webhook delivery target 'telegram' requires an enabled Telegram gateway with chat_id";
  const std::string no_discord =
      "webhook delivery target 'discord' requires an enabled Discord gateway with channel_id";
  struct Case {
    std::string name;
    std::vector<GatewayInput> gateways;
    std::string deliver;
    std::optional<std::string> chat_id;
    std::string error;
  };
  // The target is read from chat_id for Telegram and from channel_id for Discord, and trimmed. A
  // gateway that is disabled or lacks the key counts as absent. Values that match after trimming
  // collapse into one, while two different chat_ids are rejected.
  const std::vector<Case> cases{
      {"telegram", {chat_gateway("telegram", "chat_id", " 42 ")}, "telegram", "42", ""},
      {"discord", {chat_gateway("discord", "channel_id", "777")}, "discord", "777", ""},
      {"no telegram gateway", {chat_gateway("discord", "channel_id", "777")}, "telegram", {}, no_telegram},
      {"disabled telegram gateway", {chat_gateway("telegram", "chat_id", "42", false)}, "telegram", {}, no_telegram},
      {"telegram without chat_id", {chat_gateway("telegram", "other", "42")}, "telegram", {}, no_telegram},
      {"discord without channel_id", {chat_gateway("discord", "chat_id", "777")}, "discord", {}, no_discord},
      {"same chat twice",
       {chat_gateway("telegram", "chat_id", "1"), chat_gateway("telegram", "chat_id", " 1")},
       "telegram",
       "1",
       ""},
      {"two chats",
       {chat_gateway("telegram", "chat_id", "1"), chat_gateway("telegram", "chat_id", "2")},
       "telegram",
       {},
       "Managed runtime materialization currently supports at most one unique chat_id setting per gateway "
       "platform."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto delivery = managed_webhook_delivery(c.gateways, {{"deliver", c.deliver}});
    if (!c.error.empty()) {
      ASSERT_FALSE(delivery.has_value());
      EXPECT_EQ(delivery.error(), ProvisionerError::message(c.error));
      continue;
    }
    ASSERT_TRUE(delivery.has_value()) << delivery.error().text;
    EXPECT_EQ(delivery->deliver, c.deliver);
    // The target goes under chat_id in deliver_extra for both platforms, Discord's channel_id
    // included.
    EXPECT_EQ(delivery->deliver_extra, (StringMap{{"chat_id", *c.chat_id}}));
  }

  // With no gateways and no settings, delivery is log with no extra target.
  const auto log = managed_webhook_delivery({}, {});
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(*log, (ManagedWebhookDelivery{.deliver = "log", .description = "log the response locally"}));
  // The gateways of the first two cases are reused to check the description each chat delivery
  // carries.
  EXPECT_EQ(managed_webhook_delivery(cases[0].gateways, {{"deliver", "telegram"}})->description,
            "forward the response to the staged Telegram chat");
  EXPECT_EQ(managed_webhook_delivery(cases[1].gateways, {{"deliver", "discord"}})->description,
            "forward the response to the staged Discord channel");
}

// Routes in byte order of their names whatever the gateway order, disabled
// gateways ignored, optional members only where they apply.
std::vector<GatewayInput> golden_gateways() {
  // The orders route has padded values, repeated events and deliver_only set. The disabled alpha
  // route must stay out of the file, and the two chat gateways give the Telegram and Discord
  // routes their targets.
  return {
      chat_gateway("telegram", "chat_id", "-1001234"),
      webhook("gw-orders",
              {{"route_name", " orders-v2 "},
               {"deliver", "telegram"},
               {"deliver_only", "true"},
               {"events", "push, pull_request,,push"},
               {"prompt", " New order: {{body.id}} "}},
              " whsec-orders "),
      webhook("gw-old", {{"route_name", "alpha"}}, "ignored", false),
      webhook("gw-alerts", {{"route_name", "alerts"}}, "whsec-alerts"),
      webhook("gw-chat", {{"route_name", "chat_ops"}, {"deliver", "discord"}, {"deliver_only", "false"}},
              "whsec-chat"),
      chat_gateway("discord", "channel_id", "555"),
  };
}

TEST(WebhookSubscriptionsFile, MatchesTheGoldenFile) {
  test::TempDir dir;
  const auto paths = ProvisionerPaths::for_phase3_dir(dir / "setup" / "phase3");
  ASSERT_TRUE(write_managed_webhook_subscriptions(paths, golden_gateways()).has_value());

  const fs::path file = paths.runtime_webhook_subscriptions_path();
  // A byte-for-byte comparison, so the member order, formatting and whitespace in the golden file
  // are all fixed.
  EXPECT_EQ(test::read_file(file),
            test::read_file(fs::path(TOVI_PROVISIONER_GOLDEN_DIR) / "webhook_subscriptions.json"));
  EXPECT_EQ(test::file_mode(file), 0640u);
  EXPECT_EQ(test::file_mode(paths.runtime_data_dir), 0750u);
  // Guards against a staging file being left beside the routes file after the write.
  EXPECT_FALSE(fs::exists(dir / "setup" / "runtime" / "hermes" / "data" / "webhook_subscriptions.json.tmp"));
}

TEST(WebhookSubscriptionsFile, InvalidRoutesWriteNothing) {
  const std::vector<GatewayInput> base = golden_gateways();
  struct Case {
    std::string name;
    GatewayInput extra;
    std::string error;
  };
  // Each case appends one bad webhook to the valid golden set, so a single invalid route fails the
  // whole write. Names are compared after trimming, so " alerts " duplicates alerts, and a blank
  // name or secret counts as missing.
  const std::vector<Case> cases{
      {"duplicate after trimming",
       webhook("gw-dup", {{"route_name", " alerts "}}),
       "Managed runtime materialization currently supports webhook route names only once. Duplicate route "
       "'alerts'."},
      {"missing route name", webhook("gw-x", {{"route_name", " "}}), "gateway validation requires 'route_name'"},
      {"capital letters", webhook("gw-x", {{"route_name", "Zeta"}}), kRouteNameError},
      {"missing secret", webhook("gw-x", {{"route_name", "zeta"}}, "  "), "gateway validation requires 'secret'"},
      {"deliver_only with log", webhook("gw-x", {{"route_name", "zeta"}, {"deliver_only", "true"}}),
       "webhook deliver_only requires deliver to be 'telegram' or 'discord', not 'log'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto paths = ProvisionerPaths::for_phase3_dir(dir / "phase3");
    const fs::path file = paths.runtime_webhook_subscriptions_path();
    // A preset file shows that a failed validation leaves the existing routes file exactly as it
    // was.
    test::write_file(file, "previous");

    auto gateways = base;
    gateways.push_back(c.extra);
    const auto written = write_managed_webhook_subscriptions(paths, gateways);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(error_text(written.error()), c.error);
    EXPECT_EQ(test::read_file(file), "previous");
  }
}

TEST(WebhookSubscriptionsFile, RemovedWhenNoRouteIsLeft) {
  test::TempDir dir;
  const auto paths = ProvisionerPaths::for_phase3_dir(dir / "phase3");
  const fs::path file = paths.runtime_webhook_subscriptions_path();

  // Nothing to remove and no data directory yet: still fine, nothing created.
  ASSERT_TRUE(write_managed_webhook_subscriptions(paths, {}).has_value());
  EXPECT_FALSE(fs::exists(paths.runtime_data_dir));

  ASSERT_TRUE(write_managed_webhook_subscriptions(paths, golden_gateways()).has_value());
  ASSERT_TRUE(fs::exists(file));
  // A single disabled webhook leaves no routes, so the file is removed while the data directory
  // stays.
  const std::vector<GatewayInput> disabled{webhook("gw-alerts", {{"route_name", "alerts"}}, "s", false)};
  ASSERT_TRUE(write_managed_webhook_subscriptions(paths, disabled).has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(paths.runtime_data_dir));
}

TEST(WebhookSubscriptionsFile, OnlyAFileOrALinkIsRemoved) {
  test::TempDir dir;
  const auto paths = ProvisionerPaths::for_phase3_dir(dir / "phase3");
  const fs::path file = paths.runtime_webhook_subscriptions_path();
  fs::create_directories(paths.runtime_data_dir);
  test::write_file(dir / "elsewhere.json", "{}");
  // The routes path is a link to a file outside the data directory.
  fs::create_symlink(dir / "elsewhere.json", file);
  ASSERT_TRUE(write_managed_webhook_subscriptions(paths, {}).has_value());
  // symlink_status inspects the link itself, so this shows that the link was removed. Its target
  // is left unchanged.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_EQ(test::read_file(dir / "elsewhere.json"), "{}");

  // A directory of that name is not ours to remove, empty or not.
  for (const char* inside : {"", "keep"}) {
    SCOPED_TRACE(inside);
    // file / "" is the path itself, so the first round makes an empty directory and the second a
    // directory that holds keep.
    fs::create_directories(file / inside);
    const auto removed = write_managed_webhook_subscriptions(paths, {});
    ASSERT_FALSE(removed.has_value());
    // The Io error's display carries the operating system's text and error number.
    EXPECT_EQ(removed.error().display(), "I/O error: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(file / inside));
    // The directory is cleared between rounds so the next one starts without it.
    fs::remove_all(file);
  }
}

}  // namespace
}  // namespace tovi::provisioner
