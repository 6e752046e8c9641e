#include <gtest/gtest.h>

#include <filesystem>

#include "common/json_files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovi::common;
using tovi::json::Json;
using tovi::test::TempDir;
namespace fs = std::filesystem;

TEST(JsonTempPath, ReplacesTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/bootstrap-state.json", "/a/bootstrap-state.json.tmp"},
      {"/a/state", "/a/state.json.tmp"},
      {"/a/x.y.z", "/a/x.y.json.tmp"},
      {"/a/.env", "/a/.env.json.tmp"},
      {"rel.json", "rel.json.tmp"},
  };
  for (const auto& [path, temp] : cases) EXPECT_EQ(json_temp_path(path), fs::path(temp)) << path;
}

TEST(OptionalRead, MissingIsAbsentAndEmptyIsAnError) {
  TempDir dir;
  auto missing = load_json<Json>(dir / "nope" / "file.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  tovi::test::write_file(dir / "empty.json", "");
  auto empty = load_json<Json>(dir / "empty.json");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, StorageErrorKind::Json);

  // A directory in the file's place exists but cannot be read as a file.
  fs::create_directories(dir / "dir.json");
  auto unreadable = load_json<Json>(dir / "dir.json");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, StorageErrorKind::Io);
  EXPECT_EQ(unreadable.error().text, "Is a directory (os error 21)");
}

TEST(AtomicSave, CreatesParentsWritesPrettyPrivateFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path path = dir / "a" / "b" / "state.json";
  Json value = Json::object();
  value["k"] = "v";
  ASSERT_TRUE(save_json(path, value));
  EXPECT_EQ(tovi::test::read_file(path), "{\n  \"k\": \"v\"\n}");
  EXPECT_EQ(tovi::test::file_mode(path), 0640u);
  EXPECT_FALSE(fs::exists(json_temp_path(path)));

  // A second save replaces the file and fixes a loose mode on the way.
  fs::permissions(path, fs::perms::all);
  value["k"] = "w";
  ASSERT_TRUE(save_json(path, value));
  EXPECT_EQ(tovi::test::read_file(path), "{\n  \"k\": \"w\"\n}");
  EXPECT_EQ(tovi::test::file_mode(path), 0640u);
}

TEST(AtomicSave, FailureLeavesTheTargetUntouched) {
  TempDir dir;
  const fs::path path = dir / "state.json";
  tovi::test::write_file(path, "old");
  // The temporary name is taken by a directory, so writing it fails.
  fs::create_directories(json_temp_path(path));
  auto saved = save_json(path, Json::object());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, StorageErrorKind::Io);
  EXPECT_EQ(tovi::test::read_file(path), "old");
}

}  // namespace
