/*
 * Answers the host's method calls: handleMethodCall finds the handler by name, and the handler
 * replies through the MethodResult. Some handlers forward to entry points of the redirection
 * library, kept in slots_; "loadLibrary" has to fill these first, and until then such calls end in
 * a "not_loaded" error. Icons, shortcuts and process ids go through the helpers and need no
 * library. A handler that takes arguments reads them all and refuses bad ones before it touches a
 * slot or a helper, so a refused call has no side effect.
 */
#include "orvo_process_plugin.h"

#include <cstdint>
#include <string_view>

#include "arguments.h"

#include "orvo_process_plugin/helpers.h"

namespace orvo_process_plugin {

using plugin_host::MethodResult;
using plugin_host::Value;

namespace {

// Signatures as the plugin calls them (booleans are one byte, texts NUL-terminated UTF-8).
using InitDataFn = std::int32_t (*)(std::int32_t, std::int32_t, std::int32_t);
using CheckSocks5Fn = std::int32_t (*)(const char*, std::int32_t, const char*, const char*, const char**);
using SetProxyInfoFn = std::int32_t (*)(std::int32_t, std::int32_t, const char*, std::int32_t, const char*,
                                        std::int32_t, const char*, std::int32_t, const char*, const char*,
                                        const char*);
using AddIPSectionRuleFn = std::int32_t (*)(bool, std::int32_t, const char*, const char*);
using UDPProxyDataSwitchFn = void (*)(bool);
using StopProxyFn = std::int32_t (*)(std::int32_t, const char*);
using CleanDataFn = std::int32_t (*)();

// A required entry that is not found makes "loadLibrary" answer "load fail". An optional one just
// leaves its slot empty, and a method that needs it is refused when called.
struct Lookup {
  Entry entry;
  const char* name;
  bool required;
};

// The order in which "loadLibrary" looks the entry points up.
constexpr Lookup kLookups[] = {
    {Entry::InitData, "InitData", true},
    {Entry::CheckSocks5, "CheckSocks5", true},
    {Entry::SetProxyInfo, "SetProxyInfo", true},
    {Entry::AddPortSectionRule, "AddPortSectionRule", true},
    {Entry::AddIPSectionRule, "AddIPSectionRule", false},
    {Entry::AddPassProxyRule, "AddPassProxyRule", true},
    {Entry::AddOnlyProxyRule, "AddOnlyProxyRule", true},
    {Entry::AddNoFilterIP, "AddNoFilterIP", true},
    {Entry::AddNoFilterIPEx, "AddNoFilterIPEx", true},
    {Entry::GetProcessFlow, "GetProcessFlow", true},
    {Entry::IsProxyState, "IsProxyState", true},
    {Entry::SetDbgInfo, "SetDbgInfo", false},
    {Entry::RepairNet, "RepairNet", true},
    {Entry::StopProxy, "StopProxy", true},
    {Entry::CleanData, "CleanData", true},
    {Entry::IsProcessRunning, "IsProcessRunning", true},
    {Entry::UDPProxyDataSwitch, "UDPProxyDataSwitch", true},
    {Entry::RedirectorICMP, "RedirectorICMP", true},
};
// Stops the build when an entry is added to the enumeration without a row in the table. It
// compares counts only, so a row listed twice in place of another would pass.
static_assert(std::size(kLookups) == static_cast<std::size_t>(Entry::Count));

// The text handed to SetProxyInfo as its eleventh argument: nothing extra to say.
constexpr const char* kNoExtraInfo = "";

// Returns true once it has sent the error itself; the handler must then return at once, or the
// call would be answered twice.
bool refuseBadArguments(const Arguments& args, MethodResult& result) {
  if (args.ok()) return false;
  result.error("bad_arguments", args.error());
  return true;
}

}  // namespace

// The names are matched exactly, including case, and are what the host sends. A new method needs a
// row here as well as its handler, or calls to it end in notImplemented.
const OrvoProcessPlugin::Method OrvoProcessPlugin::kMethods[] = {
    {"getPlatformVersion", &OrvoProcessPlugin::getPlatformVersion},
    {"loadLibrary", &OrvoProcessPlugin::loadLibrary},
    {"checkSocks5", &OrvoProcessPlugin::checkSocks5},
    {"setProxyInfo", &OrvoProcessPlugin::setProxyInfo},
    {"addIPSectionRule", &OrvoProcessPlugin::addIPSectionRule},
    {"udpProxyDataSwitch", &OrvoProcessPlugin::udpProxyDataSwitch},
    {"stopProxy", &OrvoProcessPlugin::stopProxy},
    {"cleanData", &OrvoProcessPlugin::cleanData},
    {"saveWinIcon", &OrvoProcessPlugin::saveWinIcon},
    {"getRealPath", &OrvoProcessPlugin::getRealPath},
    {"getPidsByNames", &OrvoProcessPlugin::getPidsByNames},
};

void OrvoProcessPlugin::handleMethodCall(const plugin_host::MethodCall& call, std::unique_ptr<MethodResult> result) {
  for (const auto& method : kMethods) {
    if (call.method == method.name) {
      (this->*method.handler)(call.arguments, *result);
      return;
    }
  }
  result->notImplemented();
}

// Returns the entry point as a callable pointer, or null after it has already answered with
// "not_loaded", so the handler only has to return. Fn must be the signature that belongs to the
// entry; the name is used for the message alone.
template <class Fn>
Fn OrvoProcessPlugin::boundOrRefuse(Entry entry, const char* name, MethodResult& result) const {
  Fn fn = slot<Fn>(entry);
  if (!fn) result.error("not_loaded", std::string(name) + " is not bound: \"loadLibrary\" has not found it");
  return fn;
}

void OrvoProcessPlugin::getPlatformVersion(const Value&, MethodResult& result) { result.success(platformVersion()); }

// All outcomes, failures included, are sent as success replies with a text, so the host has to
// compare the text to learn what happened.
void OrvoProcessPlugin::loadLibrary(const Value&, MethodResult& result) {
  const auto library = RedirectionLibrary::load();
  if (!library) {
    result.success("no load");  // the slots keep what they held
    return;
  }
  bool missingRequired = false;
  // The loop does not stop at the first missing entry. Each slot is overwritten, also with an
  // empty result, so a second load cannot leave an entry from an earlier one behind. After "load
  // fail" the entries that were found stay bound and can be called.
  for (const auto& lookup : kLookups) {
    const EntryPoint found = library->find(lookup.name);
    slots_[static_cast<std::size_t>(lookup.entry)] = found;
    missingRequired = missingRequired || (lookup.required && !found);
  }
  if (missingRequired) {
    result.success("load fail");
    return;
  }
  // InitData is marked required, so its slot cannot be empty here. If it returns 0 the answer is
  // "init data fail", but the slots stay filled and later calls are not blocked.
  const std::int32_t ready = slot<InitDataFn>(Entry::InitData)(49200, 0, 1);
  result.success(ready != 0 ? "load success" : "init data fail");
}

void OrvoProcessPlugin::checkSocks5(const Value& arguments, MethodResult& result) {
  Arguments args(arguments);
  const std::string host = args.text("host", "");
  const std::int32_t port = args.integer("port", 0);
  const std::string user = args.text("user", "");
  const std::string pwd = args.text("pwd", "");
  if (refuseBadArguments(args, result)) return;
  auto fn = boundOrRefuse<CheckSocks5Fn>(Entry::CheckSocks5, "CheckSocks5", result);
  if (!fn) return;
  // Starts as null so that a pass for which the library sets no text can be told apart below.
  const char* out = nullptr;
  // A zero return is a failed check, yet it is sent as a success reply: the host must recognise
  // the text "check failed".
  if (fn(host.c_str(), port, user.c_str(), pwd.c_str(), &out) == 0) {
    result.success("check failed");
    return;
  }
  // The text belongs to the library: copied, never freed. A pass without a text is still a
  // pass, answered with the empty text.
  result.success(std::string(out ? out : ""));
}

void OrvoProcessPlugin::setProxyInfo(const Value& arguments, MethodResult& result) {
  Arguments args(arguments);
  // An absent proMode means 1; the other integers default to 0 and the texts to the empty text.
  const std::int32_t proMode = args.integer("proMode", 1);
  const std::int32_t dnsProxyMode = args.integer("dnsProxyMode", 0);
  const std::string dnsIp = args.text("dnsIp", "");
  const std::int32_t dnsPort = args.integer("dnsPort", 0);
  const std::string pNames = args.text("pNames", "");
  const std::int32_t pid = args.integer("pid", 0);
  const std::string host = args.text("host", "");
  const std::int32_t port = args.integer("port", 0);
  const std::string user = args.text("user", "");
  const std::string pwd = args.text("pwd", "");
  if (refuseBadArguments(args, result)) return;
  auto fn = boundOrRefuse<SetProxyInfoFn>(Entry::SetProxyInfo, "SetProxyInfo", result);
  if (!fn) return;
  // The pointers refer to local strings and are valid only until this method returns. The order
  // follows SetProxyInfoFn, where several neighbours share a type, so the compiler would not
  // notice two swapped arguments.
  const std::int32_t accepted = fn(proMode, dnsProxyMode, dnsIp.c_str(), dnsPort, pNames.c_str(), pid, host.c_str(),
                                   port, user.c_str(), pwd.c_str(), kNoExtraInfo);
  result.success(accepted != 0);
}

void OrvoProcessPlugin::addIPSectionRule(const Value& arguments, MethodResult& result) {
  Arguments args(arguments);
  const bool on = args.flag("switch", false);
  const std::int32_t mode = args.integer("mode", 0);
  const std::string pNames = args.text("pNames", "");
  if (refuseBadArguments(args, result)) return;
  // This entry is optional in kLookups, so the call can be refused as "not_loaded" even after
  // "load success".
  auto fn = boundOrRefuse<AddIPSectionRuleFn>(Entry::AddIPSectionRule, "AddIPSectionRule", result);
  if (!fn) return;
  // The library's integer is passed on as it is, unlike in setProxyInfo and stopProxy, which turn
  // theirs into a boolean.
  result.success(fn(on, mode, pNames.c_str(), ""));
}

void OrvoProcessPlugin::udpProxyDataSwitch(const Value& arguments, MethodResult& result) {
  Arguments args(arguments);
  const bool on = args.flag("switch", false);
  if (refuseBadArguments(args, result)) return;
  auto fn = boundOrRefuse<UDPProxyDataSwitchFn>(Entry::UDPProxyDataSwitch, "UDPProxyDataSwitch", result);
  if (!fn) return;
  fn(on);
  // The entry point returns nothing, so this empty reply says only that the call was made.
  result.success();
}

void OrvoProcessPlugin::stopProxy(const Value& arguments, MethodResult& result) {
  Arguments args(arguments);
  const std::int32_t mode = args.integer("mode", 0);
  const std::string p = args.text("p", "");
  if (refuseBadArguments(args, result)) return;
  auto fn = boundOrRefuse<StopProxyFn>(Entry::StopProxy, "StopProxy", result);
  if (!fn) return;
  // Any value other than 0, negative ones included, is answered as true.
  result.success(fn(mode, p.c_str()) != 0);
}

void OrvoProcessPlugin::cleanData(const Value&, MethodResult& result) {
  // No arguments are read, so whatever the host sends along is ignored rather than refused.
  auto fn = boundOrRefuse<CleanDataFn>(Entry::CleanData, "CleanData", result);
  if (!fn) return;
  result.success(fn() != 0);
}

void OrvoProcessPlugin::saveWinIcon(const Value& arguments, MethodResult& result) {
  Arguments args(arguments);
  const std::string iconFilePath = args.text("iconFilePath", "");
  const std::string imgFilePath = args.text("imgFilePath", "");
  if (refuseBadArguments(args, result)) return;
  // The helper's status number is the reply, so a failure to save the icon also arrives as a
  // success reply and the host has to check the number.
  result.success(helpers::saveWinIcon(iconFilePath, imgFilePath));
}

void OrvoProcessPlugin::getRealPath(const Value& arguments, MethodResult& result) {
  Arguments args(arguments);
  const std::string linkFilePath = args.text("linkFilePath", "");
  if (refuseBadArguments(args, result)) return;
  // An absent path is read as the empty text, which is not a shortcut name and comes back
  // unchanged. A shortcut that cannot be resolved gives the empty text as well, not an error
  // reply.
  result.success(helpers::getRealPath(linkFilePath));
}

void OrvoProcessPlugin::getPidsByNames(const Value& arguments, MethodResult& result) {
  Arguments args(arguments);
  const std::vector<std::string> names = args.texts("processList");
  if (refuseBadArguments(args, result)) return;
  plugin_host::Map reply;
  // Names without a running process are left out by the helper, so they have no key in the reply;
  // the host must read a missing key as "not running". If no name matches, the reply is an empty
  // map.
  for (auto& [name, pids] : helpers::getPidsByNames(names)) {
    if (!reply.find(name)) reply.append(Value(name), Value(std::move(pids)));  // the first entry stays
  }
  result.success(std::move(reply));
}


}  // namespace orvo_process_plugin
