#include "store/key_value_store.h"

#include "mirel/platform/data_protection.h"
#include "mirel/platform/file_handle.h"
#include "mirel/platform/folders.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>
#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace mirel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
KeyValueStore* g_store = nullptr;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// The map from a whole file's text; nullopt unless it is one JSON object. The parser
// refuses malformed UTF-8 and anything after the object.
std::optional<json> parseObject(const std::string& text) {
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}
}  // namespace

class KeyValueStore::Impl {
 public:
  fs::path mainPath;
  fs::path backupPath;
  platform::FileHandle main;  // held open for the whole run once used; the writer's alone after open
  json map = json::object();  // UI thread only
  bool flushRequested = false;

  // The writer thread: file work (lock, write, backup, fsync) leaves the UI thread. One
  // thread working through a queue keeps the flushes strictly one after the other, in the
  // order they were requested; each carries the whole map as it was at its request.
  std::mutex mutex;
  std::condition_variable wake;  // a job arrived, or the writer is to stop
  std::condition_variable idle;  // the queue ran empty
  std::deque<std::string> jobs;
  std::deque<bool> results;  // finished flushes whose signal the UI thread has not sent yet
  bool busy = false;
  bool stopping = false;
  std::thread writer;

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (writer.joinable()) writer.join();  // writes everything still queued first
  }

  // `tell` runs on the writer thread after a flush whose result is the first one waiting.
  void startWriter(std::function<void()> tell) {
    writer = std::thread([this, tell = std::move(tell)] {
      std::unique_lock lock(mutex);
      for (;;) {
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;  // stopping, with nothing left to write
        const std::string text = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
        lock.unlock();
        const bool ok = flush(text);
        lock.lock();
        busy = false;
        results.push_back(ok);
        if (results.size() == 1) tell();
        if (jobs.empty()) idle.notify_all();
      }
    });
  }

  void enqueue(std::string text) {
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(text));
    }
    wake.notify_one();
  }

  void waitUntilIdle() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [this] { return jobs.empty() && !busy; });
  }

  std::deque<bool> takeResults() {
    std::lock_guard lock(mutex);
    return std::exchange(results, {});
  }

  [[nodiscard]] std::string snapshot() const { return map.dump(-1, ' ', false, json::error_handler_t::replace); }

  void load() {
    if (mainPath.empty()) {
      qWarning("MirelStorage: no Documents folder; keeping the store in memory only");
      return;
    }
    if (openOwnFile(main, mainPath, /*setAsideLink=*/false) == platform::FileHandle::OpenResult::opened) {
      if (main.size() == std::optional<std::uint64_t>(0)) {
        flush(snapshot());
        return;
      }
      if (const auto text = main.readAll()) {
        if (auto parsed = parseObject(*text)) {
          map = std::move(*parsed);
          repairBackup(*text);
          return;
        }
      }
    }
    qWarning("MirelStorage: main file unreadable or damaged; recovering from the backup");
    recoverFromBackup();
    flush(snapshot());
  }

  // Opens one of the store's files. An entry that is no plain file of our own (a link planted
  // in the Documents folder, a folder, a FIFO) is never read or written through: it counts as
  // a damaged file and is set aside; with `setAsideLink`, a fresh file then takes its place.
  static platform::FileHandle::OpenResult openOwnFile(platform::FileHandle& file, const fs::path& path,
                                                      bool setAsideLink) {
    using Result = platform::FileHandle::OpenResult;
    Result result = file.openRegular(path);
    if (result != Result::notRegularFile) return result;
    const auto movedTo = platform::setAside(path);
    qWarning("MirelStorage: %s is not a plain file; set aside%s", path.filename().string().c_str(),
             movedTo ? "" : " failed");
    if (!movedTo || !setAsideLink) return Result::notRegularFile;
    return file.openRegular(path);
  }

  // A run that ended inside the backup write leaves a whole main file and a cut backup;
  // mend the backup now, before the next crash could make it the only copy.
  void repairBackup(const std::string& mainText) {
    platform::FileHandle backup;
    if (openOwnFile(backup, backupPath, true) == platform::FileHandle::OpenResult::opened &&
        backup.readAll() != std::optional<std::string>(mainText)) {
      backup.close();
      writeBackup(mainText);
    }
  }

  void recoverFromBackup() {
    map = json::object();
    platform::FileHandle backup;
    if (openOwnFile(backup, backupPath, true) != platform::FileHandle::OpenResult::opened) return;
    const std::string text = trimmed(backup.readAll().value_or(std::string()));
    if (text.empty()) return;
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      map = std::move(parsed);
    } else if (!parsed.is_null() || parsed.is_discarded()) {
      qWarning("MirelStorage: backup damaged too; starting with an empty store");
    }
  }

  // One whole-map write: main file under its lock, then the backup. A failure leaves the
  // backup at the last completed write, so one of the two files is always whole.
  bool flush(const std::string& text) {
    if (mainPath.empty()) return false;
    if (!main.isOpen() && openOwnFile(main, mainPath, true) != platform::FileHandle::OpenResult::opened) return false;
    if (!main.tryLock()) return false;
    const bool written = overwrite(main, text);
    main.unlock();
    return written && writeBackup(text);
  }

  bool writeBackup(const std::string& text) {
    platform::FileHandle backup;
    return openOwnFile(backup, backupPath, true) == platform::FileHandle::OpenResult::opened &&
           overwrite(backup, text) && backup.flush();
  }

  // Rewrites a file in place so that no moment of the write, cut short by a crash, reads
  // as a JSON object: a write stopped part way (a killed process stops a large write) would
  // otherwise join the new text's head to the old text's tail, and with equal-length
  // values that can parse as an object mixing two generations. So the opening brace goes
  // in last; until then the file starts with a space and a member, which never parses.
  static bool overwrite(platform::FileHandle& file, const std::string& text) {
    const std::string_view all(text);
    return file.seekToStart() && file.write(" ") && file.write(all.substr(1)) &&
           file.truncate(text.size()) && file.seekToStart() && file.write(all.substr(0, 1));
  }
};

KeyValueStore::KeyValueStore(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

KeyValueStore::~KeyValueStore() = default;

KeyValueStore& KeyValueStore::open(const QString& container, std::optional<fs::path> folder) {
  if (g_store) return *g_store;
  auto impl = std::make_unique<Impl>();
  const fs::path dir = folder ? *folder : platform::documentsFolder();
  if (!dir.empty()) {
    impl->mainPath = dir / fs::path((container + QStringLiteral(".gs")).toStdU16String());
    impl->backupPath = dir / fs::path((container + QStringLiteral(".bak")).toStdU16String());
  }
  impl->load();  // on the calling thread: open completes when the file has been read
  g_store = new KeyValueStore(std::move(impl));
  KeyValueStore* store = g_store;
  store->d->startWriter([store] {
    // Results reach the UI thread (the store's thread) as queued calls.
    QMetaObject::invokeMethod(store, [store] { store->deliverFlushResults(); }, Qt::QueuedConnection);
  });
  static const bool drainAtExit = [] {
    // The writes of the last turns before the program ends still reach the file, as they
    // did when flushes ran on the UI thread.
    qAddPostRoutine([] {
      if (!g_store) return;
      g_store->requestFlush();
      g_store->d->waitUntilIdle();
    });
    return true;
  }();
  Q_UNUSED(drainAtExit);
  return *g_store;
}

KeyValueStore& KeyValueStore::instance() {
  // Start-up opens the store first; a missed open still gets the default store, not a crash.
  return g_store ? *g_store : open();
}

bool KeyValueStore::isOpen() { return g_store != nullptr; }

void KeyValueStore::closeForTests() {
  delete g_store;
  g_store = nullptr;
}

std::optional<json> KeyValueStore::read(const std::string& key) const {
  const auto it = d->map.find(key);
  if (it == d->map.end()) return std::nullopt;
  return *it;
}

void KeyValueStore::write(const std::string& key, json value) {
  d->map[key] = std::move(value);
  if (d->flushRequested) return;
  d->flushRequested = true;
  // Queued: every write of this turn of the event loop lands in the one flush.
  QMetaObject::invokeMethod(this, [this] { requestFlush(); }, Qt::QueuedConnection);
}

void KeyValueStore::requestFlush() {
  if (!d->flushRequested) return;  // flushNow() took this turn's flush already
  d->flushRequested = false;
  // The UI thread only takes the snapshot; the writer does the file work.
  d->enqueue(d->snapshot());
}

void KeyValueStore::deliverFlushResults() {
  for (const bool ok : d->takeResults()) emit flushed(ok);
}

void KeyValueStore::flushNow() {
  requestFlush();
  d->waitUntilIdle();
  deliverFlushResults();
}

std::string KeyValueStore::protect(const std::string& plain) {
  if (plain.empty()) return {};  // the empty value ("logged out") holds no secret
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(plain.data());
  const auto blob = platform::protect({bytes, plain.size()});
  // Without protection the secret is not kept at all rather than kept in clear.
  if (!blob) return {};
  const QByteArray raw(reinterpret_cast<const char*>(blob->data()), static_cast<qsizetype>(blob->size()));
  return raw.toBase64().toStdString();
}

std::optional<std::string> KeyValueStore::unprotect(const std::string& stored) {
  const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(stored),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.isEmpty()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(decoded.decoded.constData());
  const auto plain = platform::unprotect({bytes, static_cast<std::size_t>(decoded.decoded.size())});
  if (!plain) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

// ---------------------------------------------------------------------------------------
// StoredValue: a value of another type than the key's is read as the default.

template <class T>
T StoredValue<T>::get() const {
  const auto v = KeyValueStore::instance().read(key_);
  if (!v || v->is_null()) return default_;
  if constexpr (std::is_same_v<T, QString>) {
    if (!v->is_string()) return default_;
    const auto& stored = v->template get_ref<const std::string&>();
    if (protection_ == Protection::perUser) {
      // A plain value from before protection is the value itself.
      if (auto plain = KeyValueStore::unprotect(stored)) return QString::fromStdString(*plain);
    }
    return QString::fromStdString(stored);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v->is_boolean() ? v->template get<bool>() : default_;
  } else if constexpr (std::is_same_v<T, qint64>) {
    if (!v->is_number_integer()) return default_;
    if (v->is_number_unsigned() &&
        v->template get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())) {
      return default_;
    }
    return v->template get<qint64>();
  } else {
    return *v;
  }
}

template <class T>
void StoredValue<T>::set(const T& value) const {
  if constexpr (std::is_same_v<T, QString>) {
    const std::string text = value.toStdString();
    KeyValueStore::instance().write(key_, protection_ == Protection::perUser ? KeyValueStore::protect(text) : text);
  } else {
    KeyValueStore::instance().write(key_, json(value));
  }
}

template class StoredValue<QString>;
template class StoredValue<bool>;
template class StoredValue<qint64>;
template class StoredValue<json>;

}  // namespace mirel
