/*
 * Tests loading and saving the bootstrap state file through load_state and save_state. load_state
 * returns an expected whose value is itself optional: an error means the file could not be read or
 * parsed, an empty value means there is no file, and a filled one holds the parsed state. Loading
 * accepts missing optional keys and ignores unknown ones, and every error names the field. Saving
 * writes keys in a fixed order, with null for absent values.
 */
#include <gtest/gtest.h>

#include "common/bootstrap_state.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovi::common;
using tovi::test::TempDir;

// A full record that lacks the optional primary_mac and ssid and carries an unknown future_key;
// each test starts from this text.
constexpr const char* kState = R"({
  "version": 1,
  "device": {"hostname": "tovi-pi", "hardware_model": "Raspberry Pi 5", "serial_number": null, "supported": true},
  "provisioning": "connected",
  "wifi": {"hidden": false, "country": "DE"},
  "setup_complete": false,
  "created_at_unix": 100,
  "updated_at_unix": 200,
  "future_key": 5
})";

TEST(BootstrapState, OptionalKeysMayBeMissingAndUnknownKeysAreIgnored) {
  TempDir dir;
  tovi::test::write_file(dir / "s.json", kState);
  auto loaded = load_state(dir / "s.json");
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(*loaded);
  const BootstrapState& s = **loaded;
  EXPECT_EQ(s.device.hostname, "tovi-pi");
  EXPECT_FALSE(s.device.primary_mac);
  EXPECT_FALSE(s.wifi.ssid);
  EXPECT_EQ(s.wifi.country, "DE");
  EXPECT_EQ(s.provisioning, ProvisioningStage::Connected);
}

TEST(BootstrapState, BrokenFilesAreJsonErrorsThatNameTheField) {
  TempDir dir;
  // Each case finds an exact piece of kState and replaces it; the counts 23, 9 and 17 are the
  // lengths of the replaced text, so the rest stays valid. Errors in nested records are prefixed
  // with the parent key, as in "wifi:".
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kState).replace(std::string(kState).find("\"created_at_unix\": 100,"), 23, ""),
       "JSON error: missing field `created_at_unix`"},
      {std::string(kState).replace(std::string(kState).find("connected"), 9, "Connected"),
       "JSON error: provisioning: unknown variant `Connected`, expected one of `idle`, `receiving`, "
       "`connecting`, `connected`, `failed`, `retry-required`"},
      {std::string(kState).replace(std::string(kState).find("\"hidden\": false, "), 17, ""),
       "JSON error: wifi: missing field `hidden`"},
  };
  for (const auto& [text, message] : cases) {
    tovi::test::write_file(dir / "s.json", text);
    auto loaded = load_state(dir / "s.json");
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().display(), message);
  }
}

// A path whose directories do not exist loads as no file rather than as an error.
TEST(BootstrapState, MissingDirectoryMeansAbsent) {
  TempDir dir;
  auto loaded = load_state(dir / "no" / "such" / "bootstrap-state.json");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST(BootstrapState, WritesKeysInOrderWithNullsForAbsentValues) {
  TempDir dir;
  BootstrapState s;
  s.version = 3;
  // Device fields in the order they are written out: hostname, hardware_model, serial_number,
  // primary_mac, supported.
  s.device = {"h", "m", std::nullopt, "aa:bb", true};
  s.provisioning = ProvisioningStage::RetryRequired;
  s.wifi.ssid = "net";
  s.created_at_unix = 1;
  s.updated_at_unix = 2;
  ASSERT_TRUE(save_state(dir / "s.json", s));
  // Two-space indentation, with no newline after the closing brace.
  EXPECT_EQ(tovi::test::read_file(dir / "s.json"),
            R"({
  "version": 3,
  "device": {
    "hostname": "h",
    "hardware_model": "m",
    "serial_number": null,
    "primary_mac": "aa:bb",
    "supported": true
  },
  "provisioning": "retry-required",
  "wifi": {
    "ssid": "net",
    "hidden": false,
    "country": null,
    "ip_address": null,
    "last_error": null
  },
  "setup_complete": false,
  "created_at_unix": 1,
  "updated_at_unix": 2
})");
}

}  // namespace
