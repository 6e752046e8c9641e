/*
 * Tests the recursive tree copy on real files in a temporary directory. The first test builds one
 * tree with nested directories, set mode bits, a relative link, a dangling link and a link to a
 * parent directory. It then checks that modes, contents and link targets arrive unchanged under a
 * destination whose parent did not exist yet. The second test covers a missing source and a named
 * pipe: both return an Io error, and the missing source leaves no destination behind.
 */
#include "provisioner/tree_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;

TEST(TreeCopy, CopiesFilesModesAndLinksAsTheyAre) {
  test::TempDir dir;
  const fs::path src = dir / "src";
  fs::create_directories(src / "data" / "deep");
  test::write_file(src / "data" / "deep" / "notes", "deep\n");
  test::write_file(src / "data" / ".env", "KEY=1\n");
  test::write_file(src / "bin", "#!/bin/sh\n");
  fs::permissions(src / "data" / ".env", fs::perms(0600));
  fs::permissions(src / "bin", fs::perms(0755));
  // Directory modes are set after the files inside are written, and 0700 and 0750 still let the
  // owner traverse and read them.
  fs::permissions(src / "data", fs::perms(0700));
  fs::permissions(src, fs::perms(0750));
  fs::create_symlink("data/deep/notes", src / "relative-link");
  fs::create_symlink("/nowhere/at/all", src / "dangling");
  // A link to a directory stays a link; following it would copy the tree into itself.
  fs::create_symlink("..", src / "data" / "up");

  ASSERT_TRUE(copy_directory_tree(src, dir / "backup" / "copy").has_value());
  const fs::path dst = dir / "backup" / "copy";
  EXPECT_EQ(test::file_mode(dst), 0750u);
  EXPECT_EQ(test::file_mode(dst / "data"), 0700u);
  EXPECT_EQ(test::file_mode(dst / "data" / ".env"), 0600u);
  EXPECT_EQ(test::file_mode(dst / "bin"), 0755u);
  EXPECT_EQ(test::read_file(dst / "data" / "deep" / "notes"), "deep\n");
  // read_symlink returns the stored target text, so equality shows each link was recreated with
  // its target instead of being resolved or copied as a file.
  EXPECT_EQ(fs::read_symlink(dst / "relative-link"), "data/deep/notes");
  EXPECT_EQ(fs::read_symlink(dst / "dangling"), "/nowhere/at/all");
  EXPECT_EQ(fs::read_symlink(dst / "data" / "up"), "..");
  // Reading through the copied relative link reaches the copied notes file, because the link's
  // target is resolved against the destination tree.
  EXPECT_EQ(test::read_file(dst / "relative-link"), "deep\n");
}

TEST(TreeCopy, StopsAtTheFirstError) {
  test::TempDir dir;
  auto missing = copy_directory_tree(dir / "missing", dir / "copy");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ProvisionerError::Kind::Io);
  // The failed copy created no destination, so the pipe case below can reuse the same destination
  // path.
  EXPECT_FALSE(fs::exists(dir / "copy"));

  // A pipe has no bytes to copy; the copy fails instead of waiting on it.
  fs::create_directories(dir / "src");
  ASSERT_EQ(::mkfifo((dir / "src" / "pipe").c_str(), 0600), 0);
  auto pipe = copy_directory_tree(dir / "src", dir / "copy");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().kind, ProvisionerError::Kind::Io);
}

}  // namespace
}  // namespace tovi::provisioner
