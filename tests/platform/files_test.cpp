/*
 * Checks file helpers. write_private_atomic creates missing directories as 0700, writes the file
 * as 0600 through a temporary that it renames, and on a failed rename removes the temporary and
 * leaves the target as it was. read_file gives nothing for a missing file and throws for a
 * symlink.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_util.h"

namespace platform {
namespace {

TEST(WritePrivateAtomic, WritesPrivatelyAndLeavesNoTemporaryFile) {
  TempDir tmp;
  fs::path target = tmp.path() / "a" / "b" / "file.json";
  write_private_atomic(target, "one");
  write_private_atomic(target, "two");
  EXPECT_EQ(read_file(target), "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exactly one entry after two writes means no temporary is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(WritePrivateAtomic, FailedRenameKeepsOldTargetAndRemovesTemporary) {
  TempDir tmp;
  fs::path target = tmp.path() / "dir-target";
  fs::create_directories(target / "child");  // rename of a file over a non-empty folder fails
  EXPECT_THROW(write_private_atomic(target, "x"), FileError);
  EXPECT_TRUE(fs::is_directory(target / "child"));
  // Only dir-target is left in the directory, so the temporary was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(ReadFile, MissingIsAbsentAndLinksAreNotFollowed) {
  TempDir tmp;
  EXPECT_FALSE(read_file(tmp.path() / "nope"));
  write_private_atomic(tmp.path() / "real", "x");
  fs::create_symlink(tmp.path() / "real", tmp.path() / "link");
  EXPECT_THROW(read_file(tmp.path() / "link"), FileError);
  // With a second argument of 0, even this one-byte file is refused.
  EXPECT_THROW(read_file(tmp.path() / "real", 0), FileError);
  // remove_file reports whether anything was there to remove.
  EXPECT_FALSE(remove_file(tmp.path() / "nope"));
  EXPECT_TRUE(remove_file(tmp.path() / "real"));
}

}  // namespace
}  // namespace platform
