// Stand-in for the redirection library JSBProxy64. It redirects no traffic at all: every
// entry point records the arguments it was given (tests read the record through
// JsbStandinRecord) and succeeds, except CheckSocks5, which really tests the SOCKS5 endpoint.
// Test builds compile variants that leave chosen entry points out (JSB_OMIT_<name>).
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "socks5_check.h"

#if defined(_WIN32)
#define JSB_EXPORT extern "C" __declspec(dllexport)
#else
#define JSB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

constexpr auto kCheckBudget = std::chrono::seconds(5);

std::mutex mutex;
std::string record;
std::map<std::string, std::int32_t> results;
std::string checkText;  // owned here; callers copy it and never free it

std::int32_t resultFor(const std::string& entry, std::int32_t otherwise) {
  const auto it = results.find(entry);
  return it == results.end() ? otherwise : it->second;
}

std::string text(const char* s) { return s ? "\"" + std::string(s) + "\"" : std::string("null"); }
std::string flag(bool b) { return b ? "true" : "false"; }

// Appends one line "Name(arg, arg, ...)" to the record.
template <class... Args>
void note(const char* name, const Args&... args) {
  std::ostringstream line;
  line << name << '(';
  [[maybe_unused]] const char* sep = "";
  ((line << sep << args, sep = ", "), ...);
  line << ")\n";
  record += line.str();
}

}  // namespace

#ifndef JSB_OMIT_InitData
JSB_EXPORT std::int32_t InitData(std::int32_t a, std::int32_t b, std::int32_t c) {
  std::lock_guard lock(mutex);
  note("InitData", a, b, c);
  std::fputs("JSBProxy64 stand-in: records calls and tests SOCKS5 endpoints; it redirects no traffic\n", stderr);
  return resultFor("InitData", 1);
}
#endif

#ifndef JSB_OMIT_CheckSocks5
JSB_EXPORT std::int32_t CheckSocks5(const char* host, std::int32_t port, const char* user, const char* pwd,
                                    const char** out) {
  {
    std::lock_guard lock(mutex);
    note("CheckSocks5", text(host), port, text(user), text(pwd), out ? (*out ? "out=set" : "out=null") : "no out");
    if (resultFor("CheckSocks5NullText", 0)) return 1;  // success that leaves the out text null
  }
  // The network test runs outside the lock: it may take up to its whole budget.
  const auto outcome = socks5::checkSocks5(host ? host : "", port, user ? user : "", pwd ? pwd : "",
                                                     kCheckBudget);
  std::lock_guard lock(mutex);
  note("CheckSocks5Result", text(outcome.text.c_str()));
  if (!outcome.passed) return 0;
  checkText = outcome.text;
  if (out) *out = checkText.c_str();
  return 1;
}
#endif

#ifndef JSB_OMIT_SetProxyInfo
JSB_EXPORT std::int32_t SetProxyInfo(std::int32_t proMode, std::int32_t dnsProxyMode, const char* dnsIp,
                                     std::int32_t dnsPort, const char* pNames, std::int32_t pid, const char* host,
                                     std::int32_t port, const char* user, const char* pwd, const char* extra) {
  std::lock_guard lock(mutex);
  note("SetProxyInfo", proMode, dnsProxyMode, text(dnsIp), dnsPort, text(pNames), pid, text(host), port, text(user),
       text(pwd), text(extra));
  return resultFor("SetProxyInfo", 1);
}
#endif

#ifndef JSB_OMIT_AddIPSectionRule
JSB_EXPORT std::int32_t AddIPSectionRule(bool on, std::int32_t mode, const char* pNames, const char* section) {
  std::lock_guard lock(mutex);
  note("AddIPSectionRule", flag(on), mode, text(pNames), text(section));
  return resultFor("AddIPSectionRule", 1);
}
#endif

#ifndef JSB_OMIT_AddPortSectionRule
JSB_EXPORT std::int32_t AddPortSectionRule(bool on, std::int32_t mode, const char* pNames, const char* ports) {
  std::lock_guard lock(mutex);
  note("AddPortSectionRule", flag(on), mode, text(pNames), text(ports));
  return 1;
}
#endif

#ifndef JSB_OMIT_AddPassProxyRule
JSB_EXPORT std::int32_t AddPassProxyRule(const char* rule) {
  std::lock_guard lock(mutex);
  note("AddPassProxyRule", text(rule));
  return 1;
}
#endif

#ifndef JSB_OMIT_AddOnlyProxyRule
JSB_EXPORT std::int32_t AddOnlyProxyRule(const char* rule) {
  std::lock_guard lock(mutex);
  note("AddOnlyProxyRule", text(rule));
  return 1;
}
#endif

#ifndef JSB_OMIT_AddNoFilterIP
JSB_EXPORT std::int32_t AddNoFilterIP(const char* ip) {
  std::lock_guard lock(mutex);
  note("AddNoFilterIP", text(ip));
  return 1;
}
#endif

#ifndef JSB_OMIT_AddNoFilterIPEx
JSB_EXPORT std::int32_t AddNoFilterIPEx(const char* ip, std::int32_t prefix) {
  std::lock_guard lock(mutex);
  note("AddNoFilterIPEx", text(ip), prefix);
  return 1;
}
#endif

#ifndef JSB_OMIT_GetProcessFlow
JSB_EXPORT std::int32_t GetProcessFlow(std::int32_t pid, std::int64_t* sent, std::int64_t* received) {
  std::lock_guard lock(mutex);
  note("GetProcessFlow", pid);
  if (sent) *sent = 0;
  if (received) *received = 0;
  return 1;
}
#endif

#ifndef JSB_OMIT_IsProxyState
JSB_EXPORT std::int32_t IsProxyState() {
  std::lock_guard lock(mutex);
  note("IsProxyState");
  return 0;  // it never redirects anything
}
#endif

#ifndef JSB_OMIT_SetDbgInfo
JSB_EXPORT std::int32_t SetDbgInfo(std::int32_t level, const char* path) {
  std::lock_guard lock(mutex);
  note("SetDbgInfo", level, text(path));
  return 1;
}
#endif

#ifndef JSB_OMIT_RepairNet
JSB_EXPORT std::int32_t RepairNet() {
  std::lock_guard lock(mutex);
  note("RepairNet");
  return 1;
}
#endif

#ifndef JSB_OMIT_StopProxy
JSB_EXPORT std::int32_t StopProxy(std::int32_t mode, const char* p) {
  std::lock_guard lock(mutex);
  note("StopProxy", mode, text(p));
  return resultFor("StopProxy", 1);
}
#endif

#ifndef JSB_OMIT_CleanData
JSB_EXPORT std::int32_t CleanData() {
  std::lock_guard lock(mutex);
  note("CleanData");
  // A library that lets a C++ exception out of its C function, as a faulty one might.
  switch (resultFor("CleanDataThrows", 0)) {
    case 1:
      throw std::bad_alloc();
    case 2:
      throw std::runtime_error("stand-in CleanData broke");
    case 3:
      throw 3;
    default:
      break;
  }
  return resultFor("CleanData", 1);
}
#endif

#ifndef JSB_OMIT_IsProcessRunning
JSB_EXPORT std::int32_t IsProcessRunning(const char* name) {
  std::lock_guard lock(mutex);
  note("IsProcessRunning", text(name));
  return 0;
}
#endif

#ifndef JSB_OMIT_UDPProxyDataSwitch
JSB_EXPORT void UDPProxyDataSwitch(bool on) {
  std::lock_guard lock(mutex);
  note("UDPProxyDataSwitch", flag(on));
}
#endif

#ifndef JSB_OMIT_RedirectorICMP
JSB_EXPORT std::int32_t RedirectorICMP(bool on) {
  std::lock_guard lock(mutex);
  note("RedirectorICMP", flag(on));
  return 1;
}
#endif

// ---- test controls (not part of the library's interface) ----

// What this library is, in plain words.
JSB_EXPORT const char* JsbStandinDescription() {
  return "JSBProxy64 stand-in: records every call and tests SOCKS5 endpoints; it redirects no traffic";
}

// The record so far, one line per call. The text stays valid until the next control call.
JSB_EXPORT const char* JsbStandinRecord() {
  static std::string snapshot;
  std::lock_guard lock(mutex);
  snapshot = record;
  return snapshot.c_str();
}

// Clears the record and every set result.
JSB_EXPORT void JsbStandinReset() {
  std::lock_guard lock(mutex);
  record.clear();
  results.clear();
}

// Sets the result that an entry point returns from now on ("InitData", "SetProxyInfo",
// "AddIPSectionRule", "StopProxy", "CleanData"; "CheckSocks5NullText" 1 makes CheckSocks5
// succeed without touching the network and leave its out text null; "CleanDataThrows" 1, 2
// or 3 makes CleanData throw std::bad_alloc, std::runtime_error or an int).
JSB_EXPORT void JsbStandinSetResult(const char* entry, std::int32_t value) {
  std::lock_guard lock(mutex);
  results[entry ? entry : ""] = value;
}
