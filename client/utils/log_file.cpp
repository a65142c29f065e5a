#include "utils/log_file.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>

#include <system_error>
#include <utility>
#include <vector>

#include "mirel/platform/folders.h"
#include "utils/logger.h"

namespace mirel {
namespace {

constexpr qsizetype kMinHiddenLength = 4;
constexpr qsizetype kMaxHidden = 64;
// A record longer than this is cut: one runaway message must not push the others out.
constexpr qsizetype kMaxLineChars = 8 * 1024;
// Lines waiting for the writer; beyond this (a disk that hangs) new ones are counted, not kept.
constexpr std::size_t kMaxQueued = 20'000;

const QString kMask = QStringLiteral("***");

std::mutex& hiddenMutex() {
  static std::mutex m;
  return m;
}
QStringList& hiddenValues() {
  static QStringList values;
  return values;
}

// key = value, key: value, "key":"value", key=value& in a query.
const QRegularExpression& credentialPattern() {
  static const QRegularExpression re(
      QStringLiteral(R"((\b(?:password|passwd|pwd|token|w_token|secret|smscode|sms_code)\b"?\s*[:=]\s*"?)([^"\s,;&}\]]+))"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}
// A bare "code" is too common a word ("error code: 5"): only its JSON and query forms.
const QRegularExpression& codePattern() {
  static const QRegularExpression re(QStringLiteral(R"((\bcode(?:"\s*:\s*"?|=))([^"\s,;&}\]]+))"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}
// A header's whole value.
const QRegularExpression& headerPattern() {
  static const QRegularExpression re(QStringLiteral(R"((\b(?:authorization|cookie)\s*[:=]\s*)([^\r\n]+))"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

std::string stamped(qint64 msSinceEpoch, const QString& line) {
  QString text = LogScrubber::scrub(line.size() > kMaxLineChars ? line.left(kMaxLineChars) + QStringLiteral("…")
                                                                 : line);
  text.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
  const QString out = QDateTime::fromMSecsSinceEpoch(msSinceEpoch).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")) +
                      text + QLatin1Char('\n');
  return out.toStdString();
}

std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  if (n == 0) return path;
  std::filesystem::path out = path;
  out += "." + std::to_string(n);
  return out;
}

}  // namespace

void LogScrubber::hide(const QString& secret) {
  if (secret.size() < kMinHiddenLength) return;
  std::lock_guard lock(hiddenMutex());
  QStringList& values = hiddenValues();
  if (values.contains(secret)) return;
  values.push_back(secret);
  if (values.size() > kMaxHidden) values.removeFirst();
}

QString LogScrubber::scrub(const QString& line) {
  QString out = line;
  {
    std::lock_guard lock(hiddenMutex());
    for (const QString& secret : hiddenValues()) out.replace(secret, kMask);
  }
  out.replace(headerPattern(), QStringLiteral("\\1***"));
  out.replace(credentialPattern(), QStringLiteral("\\1***"));
  out.replace(codePattern(), QStringLiteral("\\1***"));
  return out;
}

LogFile::LogFile(std::filesystem::path folder, Limits limits)
    : folder_(std::move(folder)), limits_{limits.fileBytes, limits.files < 1 ? 1 : limits.files} {
  writer_ = std::thread([this] { run(); });
}

LogFile::~LogFile() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

LogFile* LogFile::openForApplication() {
  const std::filesystem::path folder = platform::applicationSupportFolder();
  if (folder.empty()) return nullptr;
  auto* file = new LogFile(folder);
  log.setFile(file);
  return file;
}

void LogFile::append(const QString& line) {
  // Only the time is taken here; scrubbing and formatting cost the writer thread.
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxQueued) {
      ++dropped_;
      return;
    }
    queue_.push_back(Pending{now, line});
    ++queued_;
  }
  wake_.notify_one();
}

void LogFile::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_;
  drained_.wait(lock, [&] { return written_ >= target; });
}

void LogFile::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and nothing left
    std::deque<Pending> pending;
    pending.swap(queue_);
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    lock.unlock();
    std::vector<std::string> batch;
    batch.reserve(pending.size() + 1);
    for (const Pending& p : pending) batch.push_back(stamped(p.msSinceEpoch, p.text));
    if (dropped > 0) {
      batch.push_back(stamped(QDateTime::currentMSecsSinceEpoch(), QStringLiteral("WARNING %1 log lines left out").arg(dropped)));
    }
    // Lines go out in chunks that fit the current file; the file is rotated between them.
    std::string chunk;
    for (const std::string& line : batch) {
      if (size_ + chunk.size() + line.size() > limits_.fileBytes && (size_ + chunk.size()) > 0) {
        writeOut(chunk);
        chunk.clear();
        rotate();
      }
      chunk += line;
    }
    writeOut(chunk);
    lock.lock();
    written_ += pending.size();
    drained_.notify_all();
  }
  file_.close();
}

bool LogFile::openFile() {
  if (file_.isOpen()) return true;
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  auto opened = file_.openRegular(path());
  if (opened == platform::FileHandle::OpenResult::notRegularFile) {
    // Our own file name, in our own folder, taken by a link, FIFO or the like: it goes (the
    // link itself, never what it points to), and a plain file takes its place.
    std::filesystem::remove(path(), ec);
    opened = file_.openRegular(path());
  }
  if (opened != platform::FileHandle::OpenResult::opened || !file_.seekToEnd()) {
    file_.close();
    return false;
  }
  size_ = file_.size().value_or(0);
  return true;
}

void LogFile::writeOut(const std::string& bytes) {
  if (bytes.empty()) return;
  // An earlier run may have left a file already past the limit.
  if (openFile() && size_ > 0 && size_ + bytes.size() > limits_.fileBytes) rotate();
  // Nowhere to write (no folder, a full disk), or a file that could not be moved aside (held
  // open by another program without sharing): the lines are lost, the bound holds.
  if (!openFile() || size_ >= limits_.fileBytes) return;
  if (file_.write(bytes)) size_ += bytes.size();
}

void LogFile::rotate() {
  file_.close();
  std::error_code ec;
  const std::filesystem::path base = path();
  std::filesystem::remove(numbered(base, limits_.files - 1), ec);
  for (int n = limits_.files - 1; n >= 1; --n) {
    std::filesystem::rename(numbered(base, n - 1), numbered(base, n), ec);
  }
  // With a single file allowed, or a rename that failed, the old content must still go.
  std::filesystem::remove(base, ec);
  size_ = 0;
}

}  // namespace mirel
