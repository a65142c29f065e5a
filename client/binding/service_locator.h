#pragma once
// Application-wide services, looked up by type. A service is either put in ready-made or
// registered as a factory that makes it at its first lookup; either way one instance
// serves the rest of the run.
#include <any>
#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace mirel {

class ServiceLocator {
 public:
  template <class T>
  static void putFactory(std::function<std::unique_ptr<T>()> factory) {
    Entry& e = entries()[std::type_index(typeid(T))];
    e.instance.reset();
    e.factory = [f = std::move(factory)]() -> std::shared_ptr<void> { return std::shared_ptr<T>(f()); };
  }

  template <class T>
  static T& put(std::unique_ptr<T> instance) {
    Entry& e = entries()[std::type_index(typeid(T))];
    e.factory = nullptr;
    std::shared_ptr<T> shared(std::move(instance));
    e.instance = shared;
    return *shared;
  }

  // Registers an object owned elsewhere (for example an interface implemented by the window).
  template <class T>
  static void putUnowned(T* instance) {
    Entry& e = entries()[std::type_index(typeid(T))];
    e.factory = nullptr;
    e.instance = std::shared_ptr<void>(instance, [](void*) {});
  }

  // The instance, made through its factory on first lookup; nullptr when nothing is registered.
  template <class T>
  [[nodiscard]] static T* find() {
    auto it = entries().find(std::type_index(typeid(T)));
    if (it == entries().end()) return nullptr;
    Entry& e = it->second;
    if (!e.instance && e.factory) e.instance = e.factory();
    return static_cast<T*>(e.instance.get());
  }

  template <class T>
  [[nodiscard]] static bool has() {
    return entries().count(std::type_index(typeid(T))) != 0;
  }

  template <class T>
  static void remove() {
    entries().erase(std::type_index(typeid(T)));
  }

  // Drops every service (tests start from a clean slate).
  static void reset();

 private:
  struct Entry {
    std::function<std::shared_ptr<void>()> factory;
    std::shared_ptr<void> instance;
  };
  static std::unordered_map<std::type_index, Entry>& entries();
};

}  // namespace mirel
