/*
 * Exercises the platform layer through its public functions, against the real file system,
 * environment and, on Windows, registry. It covers secrets at rest, the locked file handle,
 * entries set aside, per-user folders, start at login and embedded product versions. Small helper
 * objects make the surroundings of a test and undo them in their destructors, so results hold
 * while the helpers live and declaration order matters: a temporary folder comes before the
 * environment override that points into it. The overrides and the umask change are process-wide,
 * so these tests must not run on parallel threads of one process.
 */
#include "mirel/platform/autostart.h"
#include "mirel/platform/data_protection.h"
#include "mirel/platform/file_handle.h"
#include "mirel/platform/folders.h"
#include "mirel/platform/product_version.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using mirel::platform::Bytes;
using mirel::platform::FileHandle;

namespace {

// Copies by length, so embedded NUL bytes survive; a negative char wraps to its byte value, '\xff'
// to 255.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A missing or unreadable file gives "" just as an empty one does, so a test that cares about the
// difference must check existence separately. Links are followed.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the content of an existing file. The parent folder must exist already: a failed open is
// not reported and leaves nothing written.
void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

fs::path ownProgram() {
#ifdef _WIN32
  wchar_t path[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return path;
#else
  // The kernel keeps this link pointing at the running executable, so the result does not depend
  // on the working directory or on how the test was started.
  return fs::read_symlink("/proc/self/exe");
#endif
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // Two random numbers keep test processes that run at the same time apart; create_directories()
    // would accept a folder that is already there without complaint.
    path_ = fs::temp_directory_path() / ("mirel_platform_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing on a failed removal. remove_all()
    // deletes symbolic links themselves and does not go through them.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

#ifndef _WIN32
// Points an environment variable somewhere else for the life of the object.
class EnvOverride {
 public:
  // Keeps the `name` pointer, not a copy, so it must outlive the object; string literals do.
  EnvOverride(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv(), which may overwrite or release the memory getenv()
    // pointed to. A variable that was not set leaves old_ without a value.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvOverride() {
    // A variable that was unset is unset again rather than set to blank, since code may treat the
    // two differently. Nested overrides unwind in reverse order, so each finds the value it
    // replaced.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};
#endif

// ---------------------------------------------------------------------------------------
// Per-user data protection

class DataProtection : public ::testing::Test {
 protected:
  // Must stay above config_: members are built in order, and config_ reads this path. On the way
  // out the variable is restored before the folder is deleted.
  TempDir dir_;
#ifndef _WIN32
  // Sends the per-user key file into the temporary folder, so the tests neither use nor change the
  // key of the user who runs them.
  EnvOverride config_{"XDG_CONFIG_HOME", dir_.path().string()};
#endif
};

TEST_F(DataProtection, RoundTripsPayloadsOfEverySize) {
  // The length is given because the text starts with a NUL: without it the string would end before
  // its first byte. The 15 bytes are 4 leading ones, "secret", a NUL and "tail".
  const std::string binary("\0\x01\xff\x80secret\0tail", 15);
  for (const std::string& plain : {std::string("t"), std::string("t0k3n-abc"), binary, std::string(10000, 'x')}) {
    SCOPED_TRACE(plain.size());
    const auto blob = mirel::platform::protect(bytesOf(plain));
    ASSERT_TRUE(blob.has_value());
    if (plain.size() > 4) {  // a byte or two may show up in random output by chance
      // Runs for the payloads of 9, 15 and 10000 bytes; the single "t" is left out.
      EXPECT_EQ(std::search(blob->begin(), blob->end(), plain.begin(), plain.end()), blob->end())
          << "the plain text must not show in the blob";
    }
    const auto back = mirel::platform::unprotect(*blob);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytesOf(plain));
  }
}

TEST_F(DataProtection, EmptyInputIsNotASecretAndIsRefused) {
  EXPECT_FALSE(mirel::platform::protect(Bytes{}).has_value());
}

TEST_F(DataProtection, SamePlainGivesDifferentBlobs) {
  const auto a = mirel::platform::protect(bytesOf("same"));
  const auto b = mirel::platform::protect(bytesOf("same"));
  ASSERT_TRUE(a && b);
  // Equal blobs would show anyone who can read the storage that two secrets are the same, so each
  // call has to bring in fresh randomness.
  EXPECT_NE(*a, *b);
}

TEST_F(DataProtection, RefusesTamperedTruncatedAndForeignBlobs) {
  const auto blob = mirel::platform::protect(bytesOf("session-token-123"));
  ASSERT_TRUE(blob.has_value());
  // First, middle and last byte, so that a change is noticed wherever it falls in the blob and not
  // just in a header or a trailing part.
  for (std::size_t at : {std::size_t{0}, blob->size() / 2, blob->size() - 1}) {
    Bytes tampered = *blob;
    // Flipping one bit always changes the byte, whatever value it had; writing a fixed value might
    // not.
    tampered[at] ^= 0x01;
    EXPECT_FALSE(mirel::platform::unprotect(tampered).has_value()) << "byte " << at;
  }
  const Bytes truncated(blob->begin(), blob->end() - 1);
  EXPECT_FALSE(mirel::platform::unprotect(truncated).has_value());
  EXPECT_FALSE(mirel::platform::unprotect(Bytes{}).has_value());
  // Readable text that never went through protect() must give nullopt and not come back as it is,
  // or a caller would take unauthenticated bytes for a stored secret.
  EXPECT_FALSE(mirel::platform::unprotect(bytesOf("plain-legacy-token-value-of-some-length-xx")).has_value());
}

#ifndef _WIN32
TEST_F(DataProtection, KeyFileIsPrivateAndUnsafeKeyIsRefused) {
  const auto blob = mirel::platform::protect(bytesOf("secret"));
  ASSERT_TRUE(blob.has_value());
  // The protect() call above made this file on demand, in the folder the fixture's override names.
  const fs::path key = dir_.path() / "MirelManager" / "user.key";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key length libsodium's secretbox takes.
  EXPECT_EQ(st.st_size, 32);

  ::chmod(key.c_str(), 0644);
  // The key bytes are unchanged here; being readable by group and others is enough for both
  // directions to refuse it.
  EXPECT_FALSE(mirel::platform::protect(bytesOf("secret")).has_value());
  EXPECT_FALSE(mirel::platform::unprotect(*blob).has_value());
  ::chmod(key.c_str(), 0600);
  // With the mode put back the old blob opens again, which shows that the refusals neither
  // replaced nor deleted the key. A new key would make every blob stored so far unreadable.
  EXPECT_TRUE(mirel::platform::unprotect(*blob).has_value());
}

TEST_F(DataProtection, BlobOfAnotherUsersKeyIsRefused) {
  const auto mine = mirel::platform::protect(bytesOf("secret"));
  ASSERT_TRUE(mine.has_value());
  TempDir otherUser;
  // Covers the fixture's own override until the end of the test, so unprotect() looks in a folder
  // that does not hold the key `mine` was made with.
  EnvOverride other("XDG_CONFIG_HOME", otherUser.path().string());
  EXPECT_FALSE(mirel::platform::unprotect(*mine).has_value());
}
#endif

// ---------------------------------------------------------------------------------------
// File handle and its lock

TEST(FileHandleLock, SecondHandleIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const fs::path file = dir.path() / "locked.gs";
  FileHandle first;
  FileHandle second;
  ASSERT_TRUE(first.open(file));
  ASSERT_TRUE(second.open(file));
  ASSERT_TRUE(first.tryLock());
  // Both handles live in one process. Classic POSIX record locks belong to the process and would
  // let the second one in; the open-file-description locks of FileHandle do not.
  EXPECT_FALSE(second.tryLock());
  first.unlock();
  EXPECT_TRUE(second.tryLock());
  // The roles are swapped now: unlock() really gave the lock away, and the first handle remembers
  // no claim to it.
  EXPECT_FALSE(first.tryLock());
  second.close();  // closing releases the lock too
  EXPECT_TRUE(first.tryLock());
}

TEST(FileHandleLock, RewriteInPlaceCutsTheOldTail) {
  TempDir dir;
  const fs::path file = dir.path() / "data.gs";
  writeFile(file, "old content that is long");
  FileHandle h;
  ASSERT_TRUE(h.open(file));
  EXPECT_EQ(h.size(), std::optional<std::uint64_t>(24));
  EXPECT_EQ(h.readAll(), std::optional<std::string>("old content that is long"));
  ASSERT_TRUE(h.tryLock());
  // readAll() left the position at 24, so without this step the new text would land behind the
  // old.
  ASSERT_TRUE(h.seekToStart());
  ASSERT_TRUE(h.write("{}"));
  // The write replaced just the first 2 of 24 bytes; the other 22 would stay behind "{}" if the
  // file were not cut.
  ASSERT_TRUE(h.truncate(2));
  ASSERT_TRUE(h.flush());
  h.unlock();
  EXPECT_EQ(readFile(file), "{}");
  EXPECT_EQ(h.readAll(), std::optional<std::string>("{}"));
}

TEST(FileHandleLock, OpenCreatesAMissingFileEmptyAndFailsInAMissingFolder) {
  TempDir dir;
  FileHandle h;
  ASSERT_TRUE(h.open(dir.path() / "new.bak"));
  EXPECT_EQ(h.size(), std::optional<std::uint64_t>(0));
  EXPECT_TRUE(fs::exists(dir.path() / "new.bak"));
  FileHandle missing;
  // openRegular() creates a missing file but not the folders above it.
  EXPECT_FALSE(missing.open(dir.path() / "no" / "such" / "file"));
  // After a failed open the handle stays closed, and its operations answer false instead of
  // working on an invalid descriptor.
  EXPECT_FALSE(missing.tryLock());
  EXPECT_FALSE(missing.write("x"));
}

// ---------------------------------------------------------------------------------------
// Entries that are no plain file of our own: never opened, read or written through

using OpenResult = FileHandle::OpenResult;

enum class Planted { symlinkToVictim, danglingSymlink, hardLinkToVictim, directory, fifo };

struct PlantedCase {
  // Becomes the last part of the generated test name, so it must be unique and made of letters,
  // digits and underscores.
  const char* name;
  Planted entry;
};

// Plants one unusual entry where the client's own file would be. Everything a link could lead to
// lies in the "elsewhere" folder, so a write that went through the entry shows up there.
class FileHandleEntries : public ::testing::TestWithParam<PlantedCase> {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "elsewhere");
    writeFile(victim(), "victim");
  }
  fs::path victim() const { return dir_.path() / "elsewhere" / "victim.txt"; }
  // Not created by the fixture: if it ever exists, something opened the dangling link with a
  // creating open and went through it.
  fs::path missingTarget() const { return dir_.path() / "elsewhere" / "made-through-link.txt"; }
  fs::path entry() const { return dir_.path() / "MirelStorage.gs"; }

  // Plants the case's entry; false (and the test skips) when this system cannot make one.
  bool plant(Planted what) {
    std::error_code ec;
    switch (what) {
      case Planted::symlinkToVictim:
      case Planted::danglingSymlink: {
        const fs::path target = what == Planted::symlinkToVictim ? victim() : missingTarget();
#ifdef _WIN32
        CreateSymbolicLinkW(entry().c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
        // Some systems (Wine among them) answer success without making a reparse point.
        const DWORD attributes = GetFileAttributesW(entry().c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
        fs::create_symlink(target, entry(), ec);
        return !ec;
#endif
      }
      case Planted::hardLinkToVictim:
        // Both names must be on one file system for a hard link, which holds as they share the
        // temporary folder.
        fs::create_hard_link(victim(), entry(), ec);
        return !ec;
      case Planted::directory:
        return fs::create_directory(entry(), ec);
      case Planted::fifo:
#ifdef _WIN32
        return false;
#else
        return ::mkfifo(entry().c_str(), 0600) == 0;
#endif
    }
    // No enumerator gets here; the function still needs a value on the path behind the switch.
    return false;
  }

  TempDir dir_;
};

TEST_P(FileHandleEntries, AreRefusedAndNothingIsWrittenThroughThem) {
  if (!plant(GetParam().entry)) GTEST_SKIP() << "this system cannot make such an entry";
  FileHandle h;
  // On POSIX the entries are caught at different points. A symbolic link fails in open() with
  // ELOOP and a directory with EISDIR, while the FIFO and the hard link do open and are turned
  // away after fstat(), by file type and by a link count of 2.
  EXPECT_EQ(h.openRegular(entry()), OpenResult::notRegularFile);
  EXPECT_FALSE(h.isOpen());
  EXPECT_FALSE(h.write("overwritten"));
  EXPECT_EQ(readFile(victim()), "victim");
  EXPECT_FALSE(fs::exists(missingTarget()));
  EXPECT_FALSE(h.open(entry()));
}

TEST_P(FileHandleEntries, SetAsideMovesTheEntryItselfSoAFreshFileTakesItsPlace) {
  if (!plant(GetParam().entry)) GTEST_SKIP() << "this system cannot make such an entry";
  // Works on the name and not on the content, so it needs no open handle and treats links, folders
  // and FIFOs alike.
  const auto first = mirel::platform::setAside(entry());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->filename(), fs::path("MirelStorage.gs.damaged"));
  // The moved entry is the planted one, untouched; a link still points where it did.
  const fs::file_status moved = fs::symlink_status(*first);
  if (GetParam().entry == Planted::symlinkToVictim) {
    EXPECT_EQ(fs::read_symlink(*first), victim());
  }
  if (GetParam().entry == Planted::directory) {
    EXPECT_TRUE(fs::is_directory(moved));
  }
  // symlink_status() looks at the entry itself. A plain exists() follows links and would call a
  // dangling link absent even if it had not been moved.
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry())));

  // A second planted entry goes beside the first one, never over it.
  ASSERT_TRUE(plant(GetParam().entry));
  const auto second = mirel::platform::setAside(entry());
  ASSERT_TRUE(second.has_value());
  // The first try, ".damaged", is taken by now, so the loop in setAside() goes on to n = 2 and
  // adds the number.
  EXPECT_EQ(second->filename(), fs::path("MirelStorage.gs.damaged-2"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(*first)));

  FileHandle h;
  // The name is free again, so openRegular() creates a new file here, and the write below reaches
  // that file and not the victim.
  ASSERT_EQ(h.openRegular(entry()), OpenResult::opened);
  ASSERT_TRUE(h.write("{}"));
  EXPECT_EQ(readFile(victim()), "victim");
  EXPECT_FALSE(fs::exists(missingTarget()));
}

// Runs both test bodies above once for each of the five entries, ten tests in all.
INSTANTIATE_TEST_SUITE_P(Planted, FileHandleEntries,
                         ::testing::Values(PlantedCase{"SymlinkToAFile", Planted::symlinkToVictim},
                                           PlantedCase{"DanglingSymlink", Planted::danglingSymlink},
                                           PlantedCase{"HardLink", Planted::hardLinkToVictim},
                                           PlantedCase{"Directory", Planted::directory},
                                           PlantedCase{"Fifo", Planted::fifo}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileHandleEntries, PlainFileOfOurOwnOpensAndSetAsideOfNothingFails) {
  TempDir dir;
  const fs::path file = dir.path() / "plain.gs";
  writeFile(file, "{}");
  FileHandle h;
  EXPECT_EQ(h.openRegular(file), OpenResult::opened);
  // The content is still there after opening: openRegular() creates when needed but does not
  // truncate.
  EXPECT_EQ(h.readAll(), std::optional<std::string>("{}"));
  // A missing folder is `failed` and not `notRegularFile`: there is no odd entry at the path that
  // a caller could set aside.
  EXPECT_EQ(FileHandle().openRegular(dir.path() / "no" / "such"), OpenResult::failed);
  EXPECT_FALSE(mirel::platform::setAside(dir.path() / "missing.gs").has_value());
}

#ifndef _WIN32
TEST(FileHandleEntries, FilesAreCreatedForTheUserOnlyAndOldOnesAreMadeSo) {
  TempDir dir;
  // With the mask at 0 the file gets exactly the mode that open() asks for; a usual umask could
  // strip the group and other bits and hide a wrong mode. It is put back right after the open,
  // before the checks.
  const mode_t oldMask = ::umask(0);
  FileHandle created;
  ASSERT_EQ(created.openRegular(dir.path() / "new.gs"), OpenResult::opened);
  ::umask(oldMask);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "new.gs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path old = dir.path() / "old.gs";
  writeFile(old, "{}");
  // 0644 & 077 is 044 and not zero, so openRegular() narrows the mode to 0644 & 0700 = 0600.
  fs::permissions(old, fs::perms(0644));
  FileHandle h;
  ASSERT_EQ(h.openRegular(old), OpenResult::opened);
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

// ---------------------------------------------------------------------------------------
// Folders

TEST(Folders, ExistAndAreOurs) {
#ifndef _WIN32
  TempDir home;  // keeps the runner's own home untouched
  EnvOverride h("HOME", home.path().string());
  // The Documents lookup reads user-dirs.dirs from the configuration folder, so HOME alone would
  // not shut out the runner's settings.
  EnvOverride c("XDG_CONFIG_HOME", (home.path() / ".config").string());
  EnvOverride d("XDG_DATA_HOME", (home.path() / ".local" / "share").string());
#endif
  const auto docs = mirel::platform::documentsFolder();
  ASSERT_FALSE(docs.empty());
  EXPECT_TRUE(fs::is_directory(docs));
  const auto support = mirel::platform::applicationSupportFolder();
  ASSERT_FALSE(support.empty());
  EXPECT_TRUE(fs::is_directory(support));
  EXPECT_EQ(support.filename(), fs::path("MirelManager"));
}

#ifndef _WIN32
TEST(Folders, DocumentsFollowUserDirsWithFallback) {
  struct Case {
    const char* userDirs;  // nullptr: no user-dirs.dirs
    const char* expected;  // relative to HOME, or absolute when it starts with '/'
  };
  TempDir abs;
  const std::string absDocs = (abs.path() / "Abs Docs").string();
  // This string and absDocs lend their character pointers to the table below, so both must stay
  // alive and unchanged while it is used.
  const std::string absLine = "XDG_DOCUMENTS_DIR=\"" + absDocs + "\"\n";
  // A commented line, the bare home folder and a relative path all fall back to ~/Documents; a
  // path below $HOME and an absolute one, blanks included, are taken.
  const Case cases[] = {
      {nullptr, "Documents"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "Dokumente"},
      {"# XDG_DOCUMENTS_DIR=\"$HOME/Commented\"\n", "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", "Documents"},
      {"XDG_DOCUMENTS_DIR=\"relative/path\"\n", "Documents"},
      {absLine.c_str(), absDocs.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userDirs ? c.userDirs : "(none)");
    // A new home for each case, so that a Documents folder made for an earlier case cannot satisfy
    // the check below.
    TempDir home;
    EnvOverride h("HOME", home.path().string());
    EnvOverride x("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    if (c.userDirs) {
      fs::create_directories(home.path() / "cfg");
      writeFile(home.path() / "cfg" / "user-dirs.dirs", c.userDirs);
    }
    const fs::path expected = c.expected[0] == '/' ? fs::path(c.expected) : home.path() / c.expected;
    EXPECT_EQ(mirel::platform::documentsFolder(), expected);
    // Nothing in the loop made this folder, so documentsFolder() must have created it.
    EXPECT_TRUE(fs::is_directory(expected));
  }
}

TEST(Folders, ApplicationSupportFollowsXdgDataHome) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  {
    // Ends with this block, so the checks below run without it; the fallback needs the variable to
    // be absent altogether.
    EnvOverride x("XDG_DATA_HOME", (home.path() / "data").string());
    EXPECT_EQ(mirel::platform::applicationSupportFolder(), home.path() / "data" / "MirelManager");
  }
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(mirel::platform::applicationSupportFolder(), home.path() / ".local" / "share" / "MirelManager");
  EXPECT_TRUE(fs::is_directory(home.path() / ".local" / "share" / "MirelManager"));
}
#endif

// ---------------------------------------------------------------------------------------
// Start with the system

using mirel::platform::AutostartResult;
using mirel::platform::AutostartState;

// The entry as the system itself sees it: the raw Run value, or the raw desktop file.
class AutostartStore {
 public:
  // The random name keeps runs apart and away from a real entry. That matters most on Windows,
  // where the tests write to the Run key of the logged-in user.
  AutostartStore() {
    std::random_device rd;
    name_ = "MirelAutostartTest" + std::to_string(rd());
    other_ = name_ + "Other";
  }
  // Runs even when a check ended the test early. On POSIX the members are destroyed after this
  // body, so the folder and its override still stand here.
  ~AutostartStore() {
    remove(name_);
    remove(other_);
  }
  const std::string& name() const { return name_; }
  const std::string& otherName() const { return other_; }

#ifdef _WIN32
  static constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // Widens one char at a time, which is right for ASCII names only.
  static std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
  // The REG_SZ under `name`, or nullopt when there is none.
  std::optional<std::wstring> raw(const std::string& name) const {
    // Asks for the size first, in bytes and with the terminating NUL, then reads into a buffer of
    // that size.
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kRun, wide(name).c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::wstring buf(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, kRun, wide(name).c_str(), RRF_RT_REG_SZ, nullptr, buf.data(), &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    // Drops the terminator that the size included, as a trailing NUL would make every comparison
    // with a plain string fail.
    buf.resize(wcslen(buf.c_str()));
    return buf;
  }
  bool present(const std::string& name) const {
    // Accepts a value of any type, so a number under the name counts as present although raw()
    // gives nullopt for it.
    return RegGetValueW(HKEY_CURRENT_USER, kRun, wide(name).c_str(), RRF_RT_ANY, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
  }
  // Somebody else's value under `name`: another program.
  void plantForeign(const std::string& name) {
    const std::wstring v = L"\"C:\\Other\\other.exe\" --tray";
    // An ASSERT macro returns from the function it stands in, so this one must return void, and a
    // failure here does not by itself stop the calling test. The registry takes the size in bytes,
    // terminator included.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRun, wide(name).c_str(), REG_SZ, v.c_str(),
                              static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  std::optional<std::wstring> foreignContent(const std::string& name) const { return raw(name); }
  void remove(const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
      RegDeleteValueW(key, wide(name).c_str());
      RegCloseKey(key);
    }
  }
#else
  TempDir dir_;
  // Each store has a configuration folder of its own, so its entries land in dir_/autostart; dir_
  // must be declared first.
  EnvOverride config_{"XDG_CONFIG_HOME", dir_.path().string()};
  fs::path file(const std::string& name) const { return dir_.path() / "autostart" / (name + ".desktop"); }
  bool present(const std::string& name) const {
    std::error_code ec;
    // Asks about the entry itself, so a link counts as present even when its target is gone.
    return fs::exists(fs::symlink_status(file(name), ec));
  }
  void plantForeign(const std::string& name) {
    fs::create_directories(dir_.path() / "autostart");
    // A well-formed entry whose Exec value differs from ours: startsProgram() finds the line,
    // compares it and says no, which makes the state `foreign`.
    writeFile(file(name), "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other --tray\n");
  }
  std::optional<std::string> foreignContent(const std::string& name) const {
    if (!present(name)) return std::nullopt;
    return readFile(file(name));
  }
  void remove(const std::string& name) {
    std::error_code ec;
    fs::remove(file(name), ec);
  }
#endif

 private:
  std::string name_;
  std::string other_;
};

// From char8_t a path reads its text as UTF-8 on every system; from plain char Windows would use
// the ANSI code page and spoil the non-ASCII names.
fs::path programPath(const char8_t* text) { return fs::path(text); }

#ifdef _WIN32
const char8_t* const kPlainProgram = u8"C:\\Mirel\\mirel_manager.exe";
const char8_t* const kBlankProgram = u8"C:\\Program Files\\米尔 加速 Ünïcode\\mirel_manager.exe";
#else
const char8_t* const kPlainProgram = u8"/opt/mirel/mirel_manager";
const char8_t* const kBlankProgram = u8"/opt/Mirel Manager/米尔 加速 Ünïcode/mirel_manager";
#endif

TEST(Autostart, OnOffOnAgainForPlainAndUnusualPaths) {
  for (const char8_t* text : {kPlainProgram, kBlankProgram}) {
    const fs::path program = programPath(text);
    SCOPED_TRACE(reinterpret_cast<const char*>(text));
    AutostartStore store;
    EXPECT_EQ(mirel::platform::autostartState(store.name(), program), AutostartState::off);
    // Nothing to remove counts as success, so callers may turn it off without asking first.
    EXPECT_EQ(mirel::platform::disableAutostart(store.name(), program), AutostartResult::done);

    ASSERT_EQ(mirel::platform::enableAutostart(store.name(), program), AutostartResult::done);
    EXPECT_TRUE(mirel::platform::isAutostartOn(store.name(), program));
#ifdef _WIN32
    // Read back the way Windows does at logon: the quoted path, blanks and all.
    EXPECT_EQ(store.raw(store.name()), L"\"" + program.wstring() + L"\"");
#else
    const std::string text8 = readFile(store.file(store.name()));
    EXPECT_NE(text8.find("[Desktop Entry]\n"), std::string::npos);
    // The path can be compared unescaped because neither sample holds a character that
    // desktopExecValue() changes. The newlines on both sides make sure it is the whole line.
    EXPECT_NE(text8.find("\nExec=\"" + program.string() + "\"\n"), std::string::npos) << text8;
    EXPECT_NE(text8.find("\nType=Application\n"), std::string::npos);
    // Nothing left over from the atomic write.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(store.file(store.name()).parent_path())) {
      (void)e;
      ++files;
    }
    // A temporary file that was not renamed or unlinked would lie in this same folder and make the
    // count 2.
    EXPECT_EQ(files, 1u);
#endif
    // Another program's path is not ours.
    EXPECT_EQ(mirel::platform::autostartState(store.name(), program.parent_path() / "other"),
              AutostartState::foreign);
    // A second enable keeps the one entry.
    EXPECT_EQ(mirel::platform::enableAutostart(store.name(), program), AutostartResult::done);

    EXPECT_EQ(mirel::platform::disableAutostart(store.name(), program), AutostartResult::done);
    EXPECT_FALSE(store.present(store.name()));
    EXPECT_EQ(mirel::platform::autostartState(store.name(), program), AutostartState::off);

    EXPECT_EQ(mirel::platform::enableAutostart(store.name(), program), AutostartResult::done);
    EXPECT_TRUE(mirel::platform::isAutostartOn(store.name(), program));
    EXPECT_EQ(mirel::platform::disableAutostart(store.name(), program), AutostartResult::done);
    EXPECT_FALSE(store.present(store.name()));
  }
}

TEST(Autostart, TurningOnReplacesWhatOurNameHeldAndTurningOffLeavesOthersAlone) {
  const fs::path program = programPath(kPlainProgram);
  {
    SCOPED_TRACE("an older installation's entry under our name");
    AutostartStore store;
    store.plantForeign(store.name());
    // Kept to show below that a refused removal leaves the entry as it was, content included.
    const auto before = store.foreignContent(store.name());
    ASSERT_TRUE(before);
    EXPECT_EQ(mirel::platform::autostartState(store.name(), program), AutostartState::foreign);
    // Off leaves it: it does not start this program.
    EXPECT_EQ(mirel::platform::disableAutostart(store.name(), program), AutostartResult::foreign);
    EXPECT_EQ(store.foreignContent(store.name()), before);
    // On writes this program's path over it.
    EXPECT_EQ(mirel::platform::enableAutostart(store.name(), program), AutostartResult::done);
    EXPECT_TRUE(mirel::platform::isAutostartOn(store.name(), program));
#ifdef _WIN32
    EXPECT_EQ(store.raw(store.name()), L"\"" + program.wstring() + L"\"");
#else
    EXPECT_NE(readFile(store.file(store.name())).find("\nExec=\"" + program.string() + "\"\n"), std::string::npos);
#endif
    EXPECT_EQ(mirel::platform::disableAutostart(store.name(), program), AutostartResult::done);
    EXPECT_FALSE(store.present(store.name()));
  }
  {
    SCOPED_TRACE("an entry under another name, even one that starts our program");
    AutostartStore store;
    store.plantForeign(store.otherName());
    const auto before = store.foreignContent(store.otherName());
    ASSERT_EQ(mirel::platform::enableAutostart(store.name(), program), AutostartResult::done);
    ASSERT_EQ(mirel::platform::disableAutostart(store.name(), program), AutostartResult::done);
    EXPECT_FALSE(store.present(store.name()));
    EXPECT_EQ(store.foreignContent(store.otherName()), before);
  }
#ifndef _WIN32
  {
    SCOPED_TRACE("a link under our name: replaced by our own file, its target untouched");
    AutostartStore store;
    TempDir elsewhere;
    const fs::path target = elsewhere.path() / "x.desktop";
    // The target holds exactly the Exec line of our program, so reading through the link would
    // answer `on`. The state is `foreign` because readEntry() refuses to follow links.
    const std::string targetText = "[Desktop Entry]\nType=Application\nExec=" + mirel::platform::desktopExecValue(program) + "\n";
    writeFile(target, targetText);
    fs::create_directories(store.file(store.name()).parent_path());
    fs::create_symlink(target, store.file(store.name()));
    EXPECT_EQ(mirel::platform::autostartState(store.name(), program), AutostartState::foreign);
    EXPECT_EQ(mirel::platform::disableAutostart(store.name(), program), AutostartResult::foreign);
    EXPECT_TRUE(fs::is_symlink(store.file(store.name())));
    EXPECT_EQ(mirel::platform::enableAutostart(store.name(), program), AutostartResult::done);
    // rename() puts the new file in place of the link itself; opening the path for writing would
    // have changed the target instead.
    EXPECT_FALSE(fs::is_symlink(store.file(store.name())));
    EXPECT_TRUE(mirel::platform::isAutostartOn(store.name(), program));
    EXPECT_EQ(readFile(target), targetText);
  }
#else
  {
    SCOPED_TRACE("a value of another type under our name");
    AutostartStore store;
    // A number can start no program, so this must be reported as `foreign` and not as `off`: the
    // name is taken.
    const DWORD one = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, AutostartStore::kRun, AutostartStore::wide(store.name()).c_str(),
                              REG_DWORD, &one, sizeof one),
              ERROR_SUCCESS);
    EXPECT_EQ(mirel::platform::autostartState(store.name(), program), AutostartState::foreign);
    EXPECT_EQ(mirel::platform::disableAutostart(store.name(), program), AutostartResult::foreign);
    EXPECT_TRUE(store.present(store.name()));
    EXPECT_EQ(mirel::platform::enableAutostart(store.name(), program), AutostartResult::done);
    EXPECT_EQ(store.raw(store.name()), L"\"" + program.wstring() + L"\"");
  }
#endif
}

#ifndef _WIN32
TEST(Autostart, DesktopExecQuotesPerDesktopEntryRules) {
  struct Case {
    const char* path;
    const char* exec;  // as written in the file; "" when the path cannot be written
  };
  // Two layers of escaping add up. A quote in the path takes one backslash, which the string layer
  // doubles, so a\"b in this source becomes a, two backslashes, quote, b in the file; a single
  // backslash becomes four. The newline in the last path would start a second Exec line, so that
  // path gives no value at all.
  const Case cases[] = {
      {"/opt/m/app", R"("/opt/m/app")"},
      {"/opt/My App/app", R"("/opt/My App/app")"},
      {"/opt/a\"b/app", R"("/opt/a\\"b/app")"},
      {"/opt/a`b$c/app", R"("/opt/a\\`b\\$c/app")"},
      {"/opt/a\\b/app", R"("/opt/a\\\\b/app")"},
      {"/opt/100%/app", R"("/opt/100%%/app")"},
      {"/opt/a\nExec=/bin/evil/app", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mirel::platform::desktopExecValue(c.path), c.exec);
  }
  // A path that cannot be written is refused and writes nothing.
  AutostartStore store;
  EXPECT_EQ(mirel::platform::enableAutostart(store.name(), "/opt/a\nExec=/bin/evil/app"), AutostartResult::failed);
  EXPECT_FALSE(store.present(store.name()));
}

TEST(Autostart, FollowsHomeWithoutXdgConfigHome) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  // autostartFolder() takes this variable only when it holds an absolute path, so the entry goes
  // to .config/autostart below HOME.
  EnvOverride x("XDG_CONFIG_HOME", "");
  const fs::path program = "/opt/mirel/mirel_manager";
  // A fixed name will do here, as HOME points into the temporary folder.
  ASSERT_EQ(mirel::platform::enableAutostart("MirelManager", program), AutostartResult::done);
  EXPECT_TRUE(fs::is_regular_file(home.path() / ".config" / "autostart" / "MirelManager.desktop"));
  EXPECT_EQ(mirel::platform::disableAutostart("MirelManager", program), AutostartResult::done);
  EXPECT_FALSE(fs::exists(home.path() / ".config" / "autostart" / "MirelManager.desktop"));
}
#endif

// ---------------------------------------------------------------------------------------
// Product version

TEST(ProductVersion, RunningProgramCarriesItsEmbeddedVersion) {
  // The expected version is a macro set outside this file; it must match the version embedded in
  // this very test program.
  EXPECT_EQ(mirel::platform::programProductVersion(), MIREL_TEST_PRODUCT_VERSION);
}

TEST(ProductVersion, FilesWithoutAVersionGiveEmpty) {
  TempDir dir;
  // The test's own executable serves as the sample of a file with a version; the cases below cut
  // or alter copies of it.
  const std::string program = readFile(ownProgram());
  ASSERT_FALSE(program.empty());
  struct Case {
    const char* name;
    // A function, so each altered copy of the program is built when its case runs and not all at
    // once. The lambdas refer to `program` and `marker`, which must outlive the table.
    std::function<std::string()> content;
    std::string expected;
  };
  const std::string marker = ".mirel_version";
  const Case cases[] = {
      {"copy of this program", [&] { return program; }, MIREL_TEST_PRODUCT_VERSION},
      {"text file", [] { return std::string("not a program\n"); }, ""},
      {"empty file", [] { return std::string(); }, ""},
      {"headers of this program only", [&] { return program.substr(0, 1024); }, ""},
#ifndef _WIN32
      // Windows finds the resource section in the first half; ELF keeps its section table last.
      {"first half of this program", [&] { return program.substr(0, program.size() / 2); }, ""},
      {"section renamed",
       [&] {
         std::string renamed = program;
         for (auto at = renamed.find(marker); at != std::string::npos; at = renamed.find(marker, at + 1)) {
           // Changes the last letter, giving ".mirel_versioX". The length stays the same, so no
           // offset in the ELF file moves and the file differs in nothing but the name. Every
           // occurrence is changed, as the text can also stand in the program as an ordinary
           // string.
           renamed[at + marker.size() - 1] = 'X';
         }
         return renamed;
       },
       ""},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / (std::string(c.name) + ".exe");
    writeFile(file, c.content());
    EXPECT_EQ(mirel::platform::productVersionOfFile(file), c.expected);
  }
  // A path that leads nowhere gives the same blank answer as a file without a version, so callers
  // cannot tell the two apart.
  EXPECT_EQ(mirel::platform::productVersionOfFile(dir.path() / "missing.exe"), "");
}

}  // namespace
