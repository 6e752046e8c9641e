/*
 * Tests persist_setup_complete against a LocalApiService whose files all live in a fresh temporary
 * directory. With a decodable bootstrap state present, the state is rewritten with setup_complete
 * set and a marker file is written under the recovery root. With the state file missing or
 * undecodable, the call fails with a 500 error and a message naming the cause.
 */
#include <gtest/gtest.h>

#include "common/bootstrap_state.hpp"
#include "common/clock.hpp"
#include "local_api/device/setup_complete.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovi::api;
using tovi::test::TempDir;
namespace fs = std::filesystem;

struct Fixture {
  TempDir dir;
  // Every path the service gets sits in the temp dir, and the recovery paths are rooted at its sys
  // directory, so the marker's expected location below can be built from f.dir.
  LocalApiService service{dir / "state" / "bootstrap-state.json", dir / "d.json", dir / "s.json",
                          dir / "p.json", std::nullopt, RecoveryConfig::under_root(dir / "sys")};
};

TEST(PersistSetupComplete, MarksStateAndWritesMarker) {
  Fixture f;
  // A state that decodes, plus a field the state does not have: created_at_unix 10 must survive
  // the rewrite, updated_at_unix 20 must move forward, and "extra" must not be written back.
  tovi::test::write_file(f.service.state_path(), R"({"version":1,
    "device":{"hostname":"h","hardware_model":"m","supported":true},
    "provisioning":"connected","wifi":{"hidden":false},
    "setup_complete":false,"created_at_unix":10,"updated_at_unix":20,"extra":"dropped"})");
  // Taken before the call, so the rewritten updated time, in whole seconds, can only be equal to
  // it or later.
  const auto before = tovi::common::now_unix_seconds();
  ASSERT_TRUE(persist_setup_complete(f.service));

  auto state = tovi::common::load_state(f.service.state_path());
  ASSERT_TRUE(state && *state);
  EXPECT_TRUE((*state)->setup_complete);
  EXPECT_EQ((*state)->created_at_unix, 10u);
  EXPECT_GE((*state)->updated_at_unix, before);
  const std::string text = tovi::test::read_file(f.service.state_path());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // The rewritten file has mode 0640, and no .tmp file is left beside it.
  EXPECT_EQ(tovi::test::file_mode(f.service.state_path()), 0640u);
  EXPECT_FALSE(fs::exists(f.dir / "state" / "bootstrap-state.json.tmp"));

  const fs::path marker = f.service.recovery().bootstrap_complete_path;
  // The marker path is the recovery root joined with a fixed relative path.
  EXPECT_EQ(marker, f.dir / "sys" / "var/lib/tovi-hermes/bootstrap-complete");
  EXPECT_EQ(tovi::test::read_file(marker), "complete");
}

TEST(PersistSetupComplete, Failures) {
  Fixture f;
  // Nothing has been written to the state path yet in this fixture.
  auto missing = persist_setup_complete(f.service);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 500);
  EXPECT_EQ(missing.error().message, "cannot mark setup complete before bootstrap state exists");

  // "{}" is valid JSON but lacks version, so the failure comes from decoding and names the first
  // missing field.
  tovi::test::write_file(f.service.state_path(), "{}");
  auto broken = persist_setup_complete(f.service);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 500);
  EXPECT_EQ(broken.error().message, "JSON error: missing field `version`");
}

}  // namespace
