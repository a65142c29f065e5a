/*
 * Resolves a shortcut through the shell's COM objects and returns its target as UTF-8. getRealPath
 * passes a fixed buffer to resolveShortcut, which checks the file and sets up COM, and then to
 * resolveInitialised, which loads the link and fills the buffer. Codes 1 to 4 print their own line
 * where they arise, before getRealPath prints the code.
 */
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <cwchar>

#include "orvo_process_plugin/helpers.h"
#include "text.h"

namespace orvo_process_plugin::helpers {
namespace win {
namespace {

int fail(int code, const char* line) {
  std::fputs(line, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return code;
}

// Runs between CoInitializeEx and CoUninitialize; interfaces released before returning.
int resolveInitialised(const std::wstring& link, wchar_t (&target)[kPathUnits]) {
  IShellLinkW* shellLink = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&shellLink)))) {
    return fail(4, "Operation failure");
  }
  IPersistFile* persist = nullptr;
  // A second interface of the same object: what persist loads, shellLink then reports. Each holds
  // its own reference and needs its own Release.
  if (FAILED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)))) {
    shellLink->Release();
    return fail(3, "System Error When read file");
  }
  int code = 0;
  if (FAILED(persist->Load(link.c_str(), 0 /* read */))) {
    code = fail(2, "Open file failed");
  } else if (FAILED(shellLink->GetPath(target, kPathUnits, nullptr, SLGP_RAWPATH))) {
    code = fail(1, "Get Link to failed");
  }
  persist->Release();
  shellLink->Release();
  return code;
}

}  // namespace

int resolveShortcut(const std::wstring& link, wchar_t (&target)[kPathUnits]) {
  // A shortcut is a few kilobytes; anything else fails as a file that cannot be loaded.
  constexpr unsigned long long kMaxShortcutBytes = 1u << 20;
  if (!isPlainFile(link, kMaxShortcutBytes)) return fail(2, "Open file failed");
  // S_FALSE means COM was already set up on this thread, yet it still needs its own
  // CoUninitialize; a failed call must not be paired with one.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (init != S_OK && init != S_FALSE) return 5;  // not ours to uninitialise
  const int code = resolveInitialised(link, target);
  CoUninitialize();
  return code;
}

}  // namespace win

std::string getRealPath(const std::string& linkFilePath) {
  if (!isShortcutPath(linkFilePath)) return linkFilePath;
  // Zero-filled, so a failure before GetPath returns an empty text.
  wchar_t target[win::kPathUnits] = {};
  const int code = win::resolveShortcut(win::toWide(linkFilePath), target);
  if (code == 0) {
    std::fwprintf(stdout, L"success DEF_PATH:%ls\n", target);
  } else {
    std::fwprintf(stdout, L"fail code:%d\n", code);
  }
  std::fflush(stdout);
  return win::toUtf8(target);
}

}  // namespace orvo_process_plugin::helpers
