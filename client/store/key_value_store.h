#pragma once
// The client's persistent key-value store: one JSON object in memory, written back to
// "<container>.gs" (with a "<container>.bak" copy) in the user's Documents folder.
// Reads come from memory; writes change memory at once and reach the file in one flush
// per turn of the event loop, flushes strictly one after the other. The file work of a
// flush runs on the store's own writer thread; the UI thread only takes a snapshot.
#include <QObject>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace mirel {

class KeyValueStore : public QObject {
  Q_OBJECT
 public:
  // Opens (once per process) the container in `folder`, Documents by default. Returns
  // when the main file has been read or recovered; never throws for damaged files.
  static KeyValueStore& open(const QString& container = QStringLiteral("MirelStorage"),
                             std::optional<std::filesystem::path> folder = std::nullopt);
  // The opened store. Opening first is the caller's duty (start-up does it).
  [[nodiscard]] static KeyValueStore& instance();
  [[nodiscard]] static bool isOpen();
  // Tests only: forgets the process-wide store so another folder can be opened.
  static void closeForTests();

  // The value under `key`, or nullopt when the key was never written.
  [[nodiscard]] std::optional<nlohmann::json> read(const std::string& key) const;
  // Changes the in-memory map at once and requests a flush for this turn of the event loop.
  void write(const std::string& key, nlohmann::json value);

  // Per-user protection of credentials kept in the store: Base64 of the protected UTF-8
  // bytes. unprotect() gives nullopt for text that is not such a blob (a plain legacy value).
  [[nodiscard]] static std::string protect(const std::string& plain);
  [[nodiscard]] static std::optional<std::string> unprotect(const std::string& stored);

  // Tests, benchmarks and programs without an event loop: hands this turn's flush to the
  // writer, waits until every flush requested so far is on disk (or dropped), and emits
  // their flushed signals before it returns.
  void flushNow();

  ~KeyValueStore() override;

 signals:
  // Emitted on the store's thread after each flush attempt, in the order of the flushes;
  // ok is false when it was dropped (lock held, disk error).
  void flushed(bool ok);

 private:
  class Impl;
  explicit KeyValueStore(std::unique_ptr<Impl> impl);
  void requestFlush();         // end of a turn: snapshot the map for the writer
  void deliverFlushResults();  // the writer's results, as flushed signals
  std::unique_ptr<Impl> d;
};

// Typed accessor of one key with a default. T is one of QString, bool, qint64 or
// nlohmann::json. get() gives the stored value when present and not null, else the
// default (reading never writes the default). A StoredValue constructed with
// Protection::perUser keeps its string protected (see KeyValueStore::protect) and still
// reads a plain legacy string.
enum class Protection { none, perUser };

template <class T>
class StoredValue {
 public:
  StoredValue(std::string key, T defaultValue, Protection protection = Protection::none)
      : key_(std::move(key)), default_(std::move(defaultValue)), protection_(protection) {}

  [[nodiscard]] T get() const;
  void set(const T& value) const;
  [[nodiscard]] const std::string& key() const { return key_; }

 private:
  std::string key_;
  T default_;
  Protection protection_;
};

// All four are instantiated in key_value_store.cpp (get() and set() are defined there only).
// The JSON one is not declared here: that would need nlohmann's whole header in every user of
// the store, where its types are enough; a user of StoredValue<nlohmann::json> includes it.
extern template class StoredValue<QString>;
extern template class StoredValue<bool>;
extern template class StoredValue<qint64>;

// Every key the client reads or writes.
namespace keys {
inline constexpr const char* kToken = "token";
inline constexpr const char* kDeviceId = "deviceId";
inline constexpr const char* kLastConnectedLine = "lastConnectedLine";
inline constexpr const char* kConnectedTime = "connectedTime";
inline constexpr const char* kAccReportId = "accReportId";
inline constexpr const char* kProxyType = "proxy_type";
inline constexpr const char* kQuelloApps = "QUELLO_APPS";
}  // namespace keys

}  // namespace mirel
