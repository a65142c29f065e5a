#pragma once
// Tells whether anyone opened a file while the watch lived (inotify). Windows has no such
// notification that Wine provides (no oplocks, no access-time updates to rely on), so there
// the watch is not supported and callers check what they can see instead (the pixels).
#include <QFile>
#include <QString>

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace mirel::testing {

class FileOpenWatch {
 public:
  explicit FileOpenWatch(const QString& path) {
#ifdef __linux__
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS) >= 0;
#else
    ok_ = QFile::exists(path);
#endif
  }
  ~FileOpenWatch() {
#ifdef __linux__
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  FileOpenWatch(const FileOpenWatch&) = delete;
  FileOpenWatch& operator=(const FileOpenWatch&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] static constexpr bool supported() {
#ifdef __linux__
    return true;
#else
    return false;
#endif
  }
  // Whether the file was opened or read since the watch began (only where supported()).
  [[nodiscard]] bool opened() const {
#ifdef __linux__
    alignas(inotify_event) char buf[4096];
    return ::read(fd_, buf, sizeof buf) > 0;
#else
    return false;
#endif
  }

 private:
  bool ok_ = false;
#ifdef __linux__
  int fd_ = -1;
#endif
};

}  // namespace mirel::testing
