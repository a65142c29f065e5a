// Used only while the real key-value store is not part of this build: the same interface,
// kept in memory and mirrored to one JSON file per folder so a "restart" (close and open
// the same folder) sees what the previous run wrote. Protection is a reversible marker.
#include "store/key_value_store.h"

#include <QByteArray>

#include <fstream>
#include <memory>

namespace mirel {

// Holds the whole store as one JSON object next to the path of its file. Each save truncates and
// rewrites that file in full, and map has to remain an object because read and write look entries
// up by string key.
class KeyValueStore::Impl {
 public:
  std::filesystem::path file;
  nlohmann::json map = nlohmann::json::object();
  void save() const { std::ofstream(file) << map.dump(); }
};

namespace {
// The function-local static gives the process a single store slot, built on first use, which open
// fills and closeForTests empties.
std::unique_ptr<KeyValueStore>& current() {
  static std::unique_ptr<KeyValueStore> store;
  return store;
}
constexpr const char* kMarker = "protected:";
}  // namespace

KeyValueStore::KeyValueStore(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}
KeyValueStore::~KeyValueStore() = default;

KeyValueStore& KeyValueStore::open(const QString& container, std::optional<std::filesystem::path> folder) {
  // While a store is open, both arguments are ignored and the existing store comes back; switching
  // folders takes a closeForTests first.
  if (current()) return *current();
  auto impl = std::make_unique<Impl>();
  impl->file = folder.value_or(std::filesystem::temp_directory_path()) / (container.toStdString() + ".gs");
  std::ifstream in(impl->file);
  if (in) {
    // With exceptions turned off, malformed text yields a discarded value that is not an object,
    // so the map stays empty.
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_object()) impl->map = std::move(j);
  }
  current().reset(new KeyValueStore(std::move(impl)));
  return *current();
}

// Requires an earlier open with no close since, because the pointer is dereferenced unchecked.
KeyValueStore& KeyValueStore::instance() { return *current(); }
bool KeyValueStore::isOpen() { return current() != nullptr; }
void KeyValueStore::closeForTests() { current().reset(); }

std::optional<nlohmann::json> KeyValueStore::read(const std::string& key) const {
  auto it = d->map.find(key);
  if (it == d->map.end()) return std::nullopt;
  return *it;
}

void KeyValueStore::write(const std::string& key, nlohmann::json value) {
  d->map[key] = std::move(value);
  d->save();
}

// Prefixes the marker to the Base64 form: "a" becomes "protected:YQ==".
std::string KeyValueStore::protect(const std::string& plain) {
  return kMarker + QByteArray::fromStdString(plain).toBase64().toStdString();
}

std::optional<std::string> KeyValueStore::unprotect(const std::string& stored) {
  // Searching from position 0 only makes this a prefix test, so a marker further inside the text
  // does not count.
  if (stored.rfind(kMarker, 0) != 0) return std::nullopt;
  return QByteArray::fromBase64(QByteArray::fromStdString(stored.substr(std::char_traits<char>::length(kMarker))))
      .toStdString();
}

void KeyValueStore::flushNow() {}

template <class T>
T StoredValue<T>::get() const {
  std::optional<nlohmann::json> value = KeyValueStore::instance().read(key_);
  if (!value || value->is_null()) return default_;
  if constexpr (std::is_same_v<T, QString>) {
    if (!value->is_string()) return default_;
    std::string text = value->template get<std::string>();
    if (protection_ == Protection::perUser) {
      // Text without the marker is kept as it stands, so plain values under a perUser key remain
      // readable.
      if (auto plain = KeyValueStore::unprotect(text)) text = *plain;
    }
    return QString::fromStdString(text);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return *value;
  } else {
    try {
      return value->template get<T>();
    } catch (const nlohmann::json::exception&) {
      // A stored value of the wrong JSON type, such as a string where a bool is wanted, reads as
      // the default.
      return default_;
    }
  }
}

template <class T>
void StoredValue<T>::set(const T& value) const {
  if constexpr (std::is_same_v<T, QString>) {
    const std::string text = value.toStdString();
    // Empty text is written without the marker.
    KeyValueStore::instance().write(key_, protection_ == Protection::perUser && !text.empty()
                                              ? KeyValueStore::protect(text)
                                              : text);
  } else {
    KeyValueStore::instance().write(key_, nlohmann::json(value));
  }
}

// The member templates are defined in this source file, so a further value type needs its own
// instantiation here to link.
template class StoredValue<QString>;
template class StoredValue<bool>;
template class StoredValue<qint64>;
template class StoredValue<nlohmann::json>;

}  // namespace mirel
