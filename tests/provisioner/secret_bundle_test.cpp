/*
 * Tests for the install-secrets bundle. build_secret_bundle reduces a provisioning draft to its
 * secrets, and secret_bundle_plaintext serialises the result as JSON. write_secret_bundle seals
 * that JSON into the bundle file under a key kept in a separate key file, and open_secret_bundle
 * reverses the sealing. derive_bundle_key mixes the stored 32-byte key with the machine identity,
 * so the fixture writes a machine-id under a temporary root and one test changes it to show that
 * the bundle no longer opens. Key-file errors, the order of identity fallbacks and fresh nonces
 * per write are each pinned.
 */
#include "provisioner/secret_bundle.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "sample_input.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;

// Produces lowercase hex, high nibble first, so 32 bytes give 64 characters; for example, byte
// 0x3e becomes "3e".
std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

TEST(SecretBundleKey, LabelAndDerivationArePinned) {
  // Pins the label length, so any change to the label fails here before it can silently change
  // derived keys.
  EXPECT_EQ(kSecretBundleKeyLabel.size(), 37u);
  std::array<std::uint8_t, 32> master{};
  // The master key is bytes 0, 1, …, 31 in order, giving the pinned digest a fixed, reproducible
  // input.
  for (std::size_t i = 0; i < master.size(); ++i) master[i] = static_cast<std::uint8_t>(i);
  // HMAC-SHA256 computed independently over label, "\n" and the identity.
  EXPECT_EQ(hex(derive_bundle_key(master, "0123456789abcdef0123456789abcdef")),
            "d78f433e24013fec79c50afe157652de0cfb3d5f0374bcd72ae127bc5891be75");
}

TEST(SecretBundle, PlaintextHoldsTrimmedNonBlankSecretsOnly) {
  ProvisioningInput input = testing::telegram_input();
  // Surrounding spaces and newlines are stripped, so "  123:abc \n" becomes "123:abc", and the
  // all-space "extra" secret is dropped.
  input.gateways[0].secrets = {{"bot_token", "  123:abc \n"}, {"extra", "   "}};
  // A gateway whose only secret is blank disappears from the gateways object entirely.
  input.gateways.push_back(GatewayInput{.id = "blank",
                                        .kind = "discord",
                                        .enabled = true,
                                        .settings = {},
                                        .secrets = {{"bot_token", " "}}});
  // A disabled gateway still contributes its secrets, as "off" in the expected text shows.
  input.gateways.push_back(GatewayInput{.id = "off",
                                        .kind = "email",
                                        .enabled = false,
                                        .settings = {},
                                        .secrets = {{"password", "pw"}}});
  // " sk " trims to "sk", while the tab-only "org" is dropped.
  input.llm_provider->secrets = {{"api_key", " sk "}, {"org", "\t"}};
  InstallSecretsBundle bundle = build_secret_bundle(input, 12);
  // Overwritten so the expected text does not depend on the clock.
  bundle.generated_at_unix = 34;
  // Field order is fixed, gateways appear sorted by id ("off" before "tg") regardless of input
  // order, and no settings are included.
  EXPECT_EQ(secret_bundle_plaintext(bundle),
            R"({"version":1,"draft_fingerprint":12,"generated_at_unix":34,)"
            R"("gateways":{"off":{"password":"pw"},"tg":{"bot_token":"123:abc"}},"llm_provider":{"api_key":"sk"}})");

  // With no provider, the llm_provider field is still emitted, as an empty object.
  input.llm_provider.reset();
  bundle = build_secret_bundle(input, 12);
  bundle.generated_at_unix = 34;
  EXPECT_TRUE(secret_bundle_plaintext(bundle).ends_with(R"("llm_provider":{}})"));
}

class SealedBundleTest : public ::testing::Test {
 protected:
  // Only the primary machine-id is written, with a trailing newline. The dbus path is set but left
  // absent, so the identity comes from the primary file.
  SealedBundleTest() {
    paths.machine_id_path = dir / "etc" / "machine-id";
    paths.dbus_machine_id_path = dir / "var" / "lib" / "dbus" / "machine-id";
    test::write_file(paths.machine_id_path, "0123456789abcdef0123456789abcdef\n");
  }

  json::Json sealed() const {
    return json::Json::parse(test::read_file(paths.secret_bundle_path));
  }

  test::TempDir dir;
  // dir is declared before paths, so it is constructed first and paths can be derived from it.
  ProvisionerPaths paths = ProvisionerPaths::for_phase3_dir(dir / "setup" / "phase3");
};

TEST_F(SealedBundleTest, RoundTripWithKeyFileAndMachineIdentity) {
  const InstallSecretsBundle bundle = build_secret_bundle(testing::telegram_input(), 7);
  ASSERT_TRUE(write_secret_bundle(paths, bundle).has_value());

  const std::string key_text = test::read_file(paths.secret_key_path);
  // 44 characters is the base64 length of a 32-byte key: 32 bytes round up to 11 groups of 3, and
  // 11 × 4 = 44.
  EXPECT_EQ(key_text.size(), 44u);
  EXPECT_EQ(key_text.find('\n'), std::string::npos);
  EXPECT_EQ(test::file_mode(paths.secret_key_path), 0600u);
  // No temporary key file may remain after a successful write.
  EXPECT_FALSE(fs::exists(paths.phase3_dir / "install-secrets.key.tmp"));
  EXPECT_EQ(test::file_mode(paths.phase3_dir), 0750u);
  EXPECT_EQ(test::file_mode(paths.secret_bundle_path), 0640u);

  const auto file = sealed();
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.items()) keys.push_back(key);
  // Exactly these five fields, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "algorithm", "key_id", "nonce", "ciphertext"}));
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["algorithm"], "XChaCha20-Poly1305");
  EXPECT_EQ(file["key_id"].get<std::string>().size(), 24u);
  EXPECT_EQ(file["nonce"].get<std::string>().size(), 32u);
  // The plain bot token must not appear anywhere in the sealed file.
  EXPECT_EQ(test::read_file(paths.secret_bundle_path).find("123:abc"), std::string::npos);

  // Opening must return exactly the plaintext serialisation of the bundle that was written.
  EXPECT_EQ(open_secret_bundle(paths), secret_bundle_plaintext(bundle));

  // Another machine cannot open it.
  test::write_file(paths.machine_id_path, "another-machine\n");
  EXPECT_FALSE(open_secret_bundle(paths).has_value());
}

TEST_F(SealedBundleTest, LaterBundlesReuseTheKeyWithFreshNonces) {
  ASSERT_TRUE(write_secret_bundle(paths, build_secret_bundle(testing::telegram_input(), 1)).has_value());
  const std::string key_text = test::read_file(paths.secret_key_path);
  const auto first = sealed();

  auto other = testing::telegram_input();
  other.gateways[0].secrets["bot_token"] = "456:def";
  const InstallSecretsBundle second_bundle = build_secret_bundle(other, 2);
  ASSERT_TRUE(write_secret_bundle(paths, second_bundle).has_value());
  const auto second = sealed();
  // A second write reuses the key file byte for byte and keeps the same key_id, but draws a new
  // nonce.
  EXPECT_EQ(test::read_file(paths.secret_key_path), key_text);
  EXPECT_EQ(second["key_id"], first["key_id"]);
  EXPECT_NE(second["nonce"], first["nonce"]);
  EXPECT_EQ(open_secret_bundle(paths), secret_bundle_plaintext(second_bundle));

  // The same bundle sealed twice still differs.
  ASSERT_TRUE(write_secret_bundle(paths, second_bundle).has_value());
  EXPECT_NE(sealed()["nonce"], second["nonce"]);
  EXPECT_NE(sealed()["ciphertext"], second["ciphertext"]);
}

TEST_F(SealedBundleTest, UnusableKeyFilesStopTheStep) {
  struct Case {
    std::string key_text;
    std::string message;
  };
  // The decoded key must be exactly 32 bytes. A wrong length or bad base64 gives the message
  // shown, with the decoder's own error text after a fixed prefix.
  const std::vector<Case> cases{
      {"AARBQzMONluMUJxQMD0THd==", "phase 3 secret-bundle key must be 32 bytes, found 16"},
      {"", "phase 3 secret-bundle key must be 32 bytes, found 0"},
      {"not base64!", "failed to decode phase 3 secret-bundle key: Invalid symbol 32, offset 3."},
      {"AARBQzMONluMUJxQMD0THd", "failed to decode phase 3 secret-bundle key: Invalid input length."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_text);
    test::write_file(paths.secret_key_path, c.key_text);
    auto written = write_secret_bundle(paths, build_secret_bundle(testing::telegram_input(), 1));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, ProvisionerError::Kind::Message);
    EXPECT_EQ(written.error().display(), c.message);
    // A rejected key file is left exactly as it was, and no bundle file is created.
    EXPECT_EQ(test::read_file(paths.secret_key_path), c.key_text);
    EXPECT_FALSE(fs::exists(paths.secret_bundle_path));
  }

  // Surrounding whitespace around a good key is fine.
  test::write_file(paths.secret_key_path, "\n AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8= \n");
  // Surrounding newlines and spaces are trimmed from the key file before decoding.
  EXPECT_TRUE(write_secret_bundle(paths, build_secret_bundle(testing::telegram_input(), 1)).has_value());
}

TEST_F(SealedBundleTest, MachineIdentityFallsBackInOrder) {
  // The trailing newline written by the fixture is trimmed from the identity.
  EXPECT_EQ(machine_identity(paths), "0123456789abcdef0123456789abcdef");
  // A whitespace-only machine-id counts as missing, so the identity falls back to the dbus file,
  // whose value is also trimmed.
  test::write_file(paths.machine_id_path, " \n");
  test::write_file(paths.dbus_machine_id_path, "  dbus-id\n");
  EXPECT_EQ(machine_identity(paths), "dbus-id");
  fs::remove(paths.machine_id_path);
  fs::remove(paths.dbus_machine_id_path);
  // With neither file present, a fixed fallback identity is used rather than an error.
  EXPECT_EQ(machine_identity(paths), "tovi-hermes-unknown-machine");

  // Still sealed, under the fallback identity.
  const auto bundle = build_secret_bundle(testing::telegram_input(), 1);
  ASSERT_TRUE(write_secret_bundle(paths, bundle).has_value());
  EXPECT_EQ(open_secret_bundle(paths), secret_bundle_plaintext(bundle));
}

}  // namespace
}  // namespace tovi::provisioner
