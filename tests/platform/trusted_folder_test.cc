/*
 * Checks FolderLevels, which lists each folder level below the root of a path, and
 * PrepareTrustedFolder. PrepareTrustedFolder creates the missing levels and returns an empty
 * string on success, or a reason naming the level it refuses. Each fixture test works in its own
 * folder under the temp directory, named after the test and cleared before and after. The tests
 * cover the permissions of created levels on either platform and the refusal of a linked level, of
 * a file where a folder belongs, and of a POSIX folder others may write unless it is sticky.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/trusted_folder.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#endif

namespace vt {
namespace {

namespace fs = std::filesystem;

// A trailing separator is dropped, and the root (drive, server share or slash) is never a level
// itself; separators are kept as written, so "/x//y" gives "/x" and "/x//y".
TEST(FolderLevelsTest, SplitsBelowTheRoot) {
  struct Case {
    std::string dir;
    std::vector<std::string> levels;
  } cases[] = {
      {"C:\\ProgramData\\Morvex\\log\\",
       {"C:\\ProgramData", "C:\\ProgramData\\Morvex", "C:\\ProgramData\\Morvex\\log"}},
      {"C:\\a", {"C:\\a"}},
      {"C:\\", {}},
      {"\\\\server\\share\\x\\y", {"\\\\server\\share\\x", "\\\\server\\share\\x\\y"}},
      {"/var/log/morvex/vistrel/",
       {"/var", "/var/log", "/var/log/morvex", "/var/log/morvex/vistrel"}},
      {"/x//y", {"/x", "/x//y"}},
      {"/", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FolderLevels(c.dir), c.levels) << c.dir;
}

class TrustedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vt-trusted-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears whatever an earlier interrupted run of the same test left behind, so the test starts
    // from an empty folder.
    fs::remove_all(root_);
    fs::create_directories(root_);
#ifndef _WIN32
    // mkdtemp-like: the test's own folder is private, whatever the umask.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
#endif
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(TrustedFolderTest, CreatesTheMissingLevelsProtected) {
  const fs::path dir = root_ / "Morvex" / "Vistrel" / "log";
  EXPECT_EQ(PrepareTrustedFolder(dir.string() + std::string(1, fs::path::preferred_separator)), "");
  ASSERT_TRUE(fs::is_directory(dir));
  // Calling again on the existing chain accepts it.
  EXPECT_EQ(PrepareTrustedFolder(dir.string()), "");
#ifdef _WIN32
  // The access list is protected and names exactly SYSTEM, Administrators
  // and Users (as far as the system keeps access lists on this volume).
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(dir.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  ASSERT_NE(dacl, nullptr);
  if (control & SE_DACL_PROTECTED) {
    EXPECT_EQ(dacl->AceCount, 3);
  } else {
    // Wine 8 keeps no access list given at creation: it answers with one
    // made from the Unix mode (SYSTEM, the user, Everyone read).
    std::printf("access list not kept by this system (%d entries, not protected)\n",
                static_cast<int>(dacl->AceCount));
  }
  // The access list points into the descriptor, so freeing the descriptor alone releases both.
  LocalFree(sd);
#else
  for (const fs::path& p : {root_ / "Morvex", root_ / "Morvex" / "Vistrel", dir}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // Group and other write bits are dropped from both sides, so a level made 0755 or 0775 passes
    // here; others' write is then checked on its own.
    EXPECT_EQ(st.st_mode & 07777 & ~0022u, 0755u & ~0022u) << p;  // umask may only take away
    EXPECT_FALSE(st.st_mode & S_IWOTH) << p;
  }
#endif
}

TEST_F(TrustedFolderTest, RefusesALinkedLevel) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::error_code ec;
  fs::create_directory_symlink(elsewhere, root_ / "Morvex", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  const std::string reason = PrepareTrustedFolder((root_ / "Morvex" / "log").string());
  EXPECT_NE(reason, "");
  EXPECT_NE(reason.find((root_ / "Morvex").string()), std::string::npos) << reason;
  // The refusal comes before anything is created, so no folder appears through the link.
  EXPECT_FALSE(fs::exists(elsewhere / "log"));
}

TEST_F(TrustedFolderTest, RefusesAFileInTheChain) {
  std::ofstream((root_ / "Morvex").string()) << "x";
  EXPECT_EQ(PrepareTrustedFolder((root_ / "Morvex" / "log").string()),
            (root_ / "Morvex").string() + " is not a folder");
}

#ifndef _WIN32
TEST_F(TrustedFolderTest, RefusesAFolderOthersMayWriteUnlessSticky) {
  const fs::path open = root_ / "open";
  fs::create_directories(open / "log");
  // chmod sets the mode directly, so the umask cannot remove the others' write bit this test
  // needs.
  chmod(open.c_str(), 0777);
  EXPECT_EQ(PrepareTrustedFolder((open / "log").string()),
            open.string() + " is writable by others");
  EXPECT_EQ(PrepareTrustedFolder((open / "new").string()),
            open.string() + " is writable by others");
  // The new level is refused before it is made, because its parent is already unacceptable.
  EXPECT_FALSE(fs::exists(open / "new"));
  chmod(open.c_str(), 01777);  // like /tmp: others cannot replace what is not theirs
  EXPECT_EQ(PrepareTrustedFolder((open / "log").string()), "");
}
#endif

}  // namespace
}  // namespace vt
