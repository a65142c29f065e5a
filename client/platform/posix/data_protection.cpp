/*
 * Encrypts and decrypts small secrets with one key per user, kept in user.key under the
 * configuration folder. Both directions get the key through userKey, which makes the file on first
 * use and then reads it back through readKey's checks. A blob is the nonce, then the
 * authentication tag and ciphertext. Losing or replacing the key file makes every earlier blob
 * unreadable.
 */
#include "mirel/platform/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace mirel::platform {
namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

std::filesystem::path keyFolder() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "MirelManager";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".config" / "MirelManager";
  }
  return {};
}

bool readExactly(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file before size bytes is a failure, so a short key is never used.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the key only from a regular file of ours that nobody else can read.
bool readKey(const std::filesystem::path& path, Key& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // All checks are made on the open descriptor, so the path can't be switched to another file
  // between check and read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(key.size()) &&
            readExactly(fd, key.data(), key.size());
  ::close(fd);
  return ok;
}

// Writes a fresh key to a private temporary file and links it into place, so a reader
// never sees a half-written key and two first uses agree on one key.
bool createKey(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  std::string tmp = (path.parent_path() / "user.key.XXXXXX").string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  Key key;
  randombytes_buf(key.data(), key.size());
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  sodium_memzero(key.data(), key.size());
  ::close(fd);
  // Unlike rename, link never replaces an existing file. If another first use got there before,
  // EEXIST counts as success and the caller reads that key.
  if (ok) ok = ::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
  ::unlink(tmp.c_str());
  return ok;
}

bool userKey(Key& key) {
  // sodium_init gives 1 when it has already run, so only a negative value is a failure.
  if (sodium_init() < 0) return false;
  const auto folder = keyFolder();
  if (folder.empty()) return false;
  const auto path = folder / "user.key";
  std::error_code ec;
  // symlink_status sees a dangling link as existing: no key is made for it, and readKey then
  // refuses the link.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !createKey(path)) {
    return false;
  }
  return readKey(path, key);
}

}  // namespace

std::optional<Bytes> protect(std::span<const std::uint8_t> plain) {
  if (plain.empty()) return std::nullopt;
  Key key;
  if (!userKey(key)) return std::nullopt;
  // A 5-byte secret gives 24+16+5=45 bytes.
  Bytes blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  randombytes_buf(blob.data(), crypto_secretbox_NONCEBYTES);
  const int rc = crypto_secretbox_easy(blob.data() + crypto_secretbox_NONCEBYTES, plain.data(),
                                       plain.size(), blob.data(), key.data());
  // Wiped before the result is looked at, so success and failure both clear the key.
  sodium_memzero(key.data(), key.size());
  if (rc != 0) return std::nullopt;
  return blob;
}

std::optional<Bytes> unprotect(std::span<const std::uint8_t> blob) {
  // Without this the unsigned subtractions below would wrap round to huge sizes.
  if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  Key key;
  if (!userKey(key)) return std::nullopt;
  const std::size_t cipherSize = blob.size() - crypto_secretbox_NONCEBYTES;
  Bytes plain(cipherSize - crypto_secretbox_MACBYTES);
  const int rc = crypto_secretbox_open_easy(plain.data(), blob.data() + crypto_secretbox_NONCEBYTES,
                                            cipherSize, blob.data(), key.data());
  sodium_memzero(key.data(), key.size());
  // The tag is verified as part of opening, so an altered blob or another key ends here.
  if (rc != 0) return std::nullopt;
  return plain;
}

}  // namespace mirel::platform
