/*
 * Checks the two JSON documents written from a ProvisioningInput before installation. The install
 * plan lists gateways in input order plus the planned steps; the config preview keys gateways by
 * id. Both take a draft fingerprint and stamp the current time, so each test overwrites
 * generated_at_unix before comparing exact text. Secret values in the input must never appear in
 * either file.
 */
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "provisioner/config_preview.hpp"
#include "provisioner/install_plan.hpp"
#include "sample_input.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;

// Adds a disabled email gateway with a password and gives the provider an api_key, so the tests
// can check that disabled gateways are still listed and that every secret is dropped.
ProvisioningInput input_with_disabled_gateway() {
  auto input = testing::telegram_input();
  input.timezone = "Europe/Berlin";
  input.gateways.push_back(GatewayInput{.id = "mail",
                                        .kind = "email",
                                        .enabled = false,
                                        .settings = {{"smtp_host", "127.0.0.1"}},
                                        .secrets = {{"password", "hunter2"}}});
  input.llm_provider->secrets = {{"api_key", "sk-secret"}};
  return input;
}

TEST(InstallPlan, ListsEveryGatewayAndStepWithoutSecrets) {
  const auto before = common::now_unix_seconds();
  // The fingerprint is the largest 64-bit unsigned value, and the expected text requires it
  // printed digit for digit.
  InstallPlan plan = build_install_plan(input_with_disabled_gateway(), 18446744073709551615ULL);
  EXPECT_GE(plan.generated_at_unix, before);
  // Replaces the clock value after checking it is no earlier than the test start, so the compared
  // text is fixed.
  plan.generated_at_unix = 1700000000;
  // Eleven steps are planned; the head and tail checks below pin the first and the last.
  ASSERT_EQ(plan.planned_steps.size(), 11u);

  test::TempDir dir;
  const fs::path path = dir / "phase3" / "install-plan.json";
  // phase3 does not exist yet; the writer creates it with mode 0750.
  ASSERT_TRUE(write_install_plan(path, plan).has_value());
  const std::string text = test::read_file(path);
  const std::string head =
      "{\n"
      "  \"version\": 1,\n"
      "  \"draft_fingerprint\": 18446744073709551615,\n"
      "  \"generated_at_unix\": 1700000000,\n"
      "  \"device_name\": \"pi\",\n"
      "  \"timezone\": \"Europe/Berlin\",\n"
      "  \"gateways\": [\n"
      "    {\n"
      "      \"id\": \"tg\",\n"
      "      \"kind\": \"telegram\",\n"
      "      \"enabled\": true,\n"
      "      \"settings\": {\n"
      "        \"chat_id\": \"42\"\n"
      "      }\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"mail\",\n"
      "      \"kind\": \"email\",\n"
      "      \"enabled\": false,\n"
      "      \"settings\": {\n"
      "        \"smtp_host\": \"127.0.0.1\"\n"
      "      }\n"
      "    }\n"
      "  ],\n"
      "  \"llm_provider\": {\n"
      "    \"kind\": \"open-ai-compatible\",\n"
      "    \"settings\": {\n"
      "      \"base_url\": \"http://127.0.0.1:9/v1\",\n"
      "      \"model\": \"m1\"\n"
      "    }\n"
      "  },\n"
      "  \"planned_steps\": [\n"
      "    {\n"
      "      \"id\": \"prepare-workspace\",\n"
      "      \"label\": \"Prepare workspace\",\n"
      "      \"detail\": \"Preparing the persisted Phase 3 workspace for idempotent Hermes setup steps.\"\n"
      "    },\n";
  // Gateways appear in input order with their enabled flag and settings only, and the disabled one
  // is kept.
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_TRUE(text.ends_with(
      "      \"id\": \"activate-managed-gateway\",\n"
      "      \"label\": \"Activate managed gateway\",\n"
      "      \"detail\": \"Installing and starting the tovi-managed Hermes gateway service, then waiting "
      "for it to report healthy.\"\n"
      "    }\n"
      "  ]\n"
      "}"));
  // Neither a secret value nor a 'secrets' key may appear anywhere in the file.
  for (const char* secret : {"123:abc", "hunter2", "sk-secret", "\"secrets\""}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(test::file_mode(path), 0640u);
  EXPECT_EQ(test::file_mode(dir / "phase3"), 0750u);
}

TEST(InstallPlan, AbsentValuesAreNull) {
  // From an empty input, the absent device name, timezone and provider are written as null and the
  // gateways as an empty array; the steps are still planned.
  InstallPlan plan = build_install_plan(ProvisioningInput{}, 1);
  test::TempDir dir;
  ASSERT_TRUE(write_install_plan(dir / "install-plan.json", plan).has_value());
  const std::string text = test::read_file(dir / "install-plan.json");
  EXPECT_NE(text.find("\"device_name\": null,\n  \"timezone\": null,\n  \"gateways\": [],\n"
                      "  \"llm_provider\": null,\n  \"planned_steps\": ["),
            std::string::npos);
}

TEST(ConfigPreview, KeysGatewaysByIdWithoutSecrets) {
  // Unlike the plan, the preview is an object keyed by gateway id, so 'mail' comes before 'tg'
  // although the input lists tg first. It also carries no enabled flag.
  HermesConfigPreview preview = build_config_preview(input_with_disabled_gateway(), 3);
  preview.generated_at_unix = 9;
  test::TempDir dir;
  const fs::path path = dir / "hermes-config-preview.json";
  ASSERT_TRUE(write_config_preview(path, preview).has_value());
  EXPECT_EQ(test::read_file(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"draft_fingerprint\": 3,\n"
            "  \"generated_at_unix\": 9,\n"
            "  \"runtime\": {\n"
            "    \"device_name\": \"pi\",\n"
            "    \"timezone\": \"Europe/Berlin\"\n"
            "  },\n"
            "  \"gateways\": {\n"
            "    \"mail\": {\n"
            "      \"kind\": \"email\",\n"
            "      \"settings\": {\n"
            "        \"smtp_host\": \"127.0.0.1\"\n"
            "      }\n"
            "    },\n"
            "    \"tg\": {\n"
            "      \"kind\": \"telegram\",\n"
            "      \"settings\": {\n"
            "        \"chat_id\": \"42\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"llm_provider\": {\n"
            "    \"kind\": \"open-ai-compatible\",\n"
            "    \"settings\": {\n"
            "      \"base_url\": \"http://127.0.0.1:9/v1\",\n"
            "      \"model\": \"m1\"\n"
            "    }\n"
            "  }\n"
            "}");

  ProvisioningInput bare;
  bare.timezone = "UTC";
  // With only a timezone set, runtime holds just that key, with no device_name entry, and there
  // are no gateways and no provider.
  const auto minimal = build_config_preview(bare, 3);
  EXPECT_EQ(minimal.runtime, (StringMap{{"timezone", "UTC"}}));
  EXPECT_TRUE(minimal.gateways.empty());
  EXPECT_EQ(minimal.llm_provider, std::nullopt);
}

}  // namespace
}  // namespace tovi::provisioner
