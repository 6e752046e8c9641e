#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json_files.hpp"
#include "support/temp_dir.hpp"

namespace {

// Called with the path of every file or directory this program flushes, while set.
std::function<void(const std::string&)> g_on_fsync;

}  // namespace

// Every fsync of this test program passes through here (the definition in the
// program comes before the C library's), so a test can see what is flushed and when.
extern "C" int fsync(int fd) {
  if (g_on_fsync) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    g_on_fsync(n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n)));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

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

TEST(AtomicSave, FlushesTheFileBeforeTheRenameAndTheDirectoryAfter) {
  TempDir dir;
  const fs::path path = fs::canonical(dir.path()) / "state.json";
  tovi::test::write_file(path, "old");
  // What was flushed, and what the target held at that moment.
  std::vector<std::pair<std::string, std::string>> flushed;
  g_on_fsync = [&](const std::string& what) { flushed.emplace_back(what, tovi::test::read_file(path)); };
  const auto saved = save_json(path, Json::object());
  g_on_fsync = nullptr;
  ASSERT_TRUE(saved);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {json_temp_path(path).string(), "old"},
      {path.parent_path().string(), "{}"},
  };
  EXPECT_EQ(flushed, expected);
}

TEST(AtomicSave, DirectoryFlushNeedsTheDirectory) {
  TempDir dir;
  EXPECT_TRUE(sync_parent_directory(dir / "anything.json"));
  auto missing = sync_parent_directory(dir / "nope" / "file.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

}  // namespace
