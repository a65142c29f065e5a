/*
 * Moves one line record to and from the key-value store, swapping only its password between the
 * protected and the plain form on the way.
 */
#include "models/stored_line.h"

#include "store/key_value_store.h"

namespace mirel {

void storeLastConnectedLine(const LineInfo* line) {
  if (!line) {
    KeyValueStore::instance().write(keys::kLastConnectedLine, nlohmann::json::object());
    return;
  }
  nlohmann::json json = nlohmann::json::parse(line->toJson().dump());
  // Replaces the plain password that toJson has already put in, so it must run before the write.
  if (line->password) json["password"] = KeyValueStore::protect(line->password->toStdString());
  KeyValueStore::instance().write(keys::kLastConnectedLine, std::move(json));
}

LinePtr readLastConnectedLine() {
  auto stored = KeyValueStore::instance().read(keys::kLastConnectedLine);
  if (!stored || !stored->is_object() || stored->empty()) return nullptr;
  nlohmann::json json = *stored;
  auto password = json.find("password");
  if (password != json.end() && password->is_string()) {
    // When unprotect yields nothing, the stored text stays as it is.
    if (auto plain = KeyValueStore::unprotect(password->get<std::string>())) *password = *plain;
  }
  return makeLine(json);
}

}  // namespace mirel
