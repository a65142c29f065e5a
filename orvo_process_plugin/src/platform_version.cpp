#include <string>

#include "orvo_process_plugin.h"
#include "version_text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

namespace orvo_process_plugin {

#if defined(_WIN32)

namespace {
// The system's own version verification: major, minor and service-pack major, each >=.
// Windows answers 10.0 only to a program whose manifest declares it supports Windows 10.
bool versionAtLeast(WORD major, WORD minor) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = 0;
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}
}  // namespace

std::string platformVersion() {
  return windowsVersionText([](unsigned major, unsigned minor) {
    return versionAtLeast(static_cast<WORD>(major), static_cast<WORD>(minor));
  });
}

#else

std::string platformVersion() {
  utsname name{};
  if (uname(&name) != 0) return "Linux ";
  return std::string("Linux ") + name.release;
}

#endif

}  // namespace orvo_process_plugin
