#pragma once
// The end of the process, once main's own work is done.
#include <cstdio>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace mirel {

// Gives `code` back for main to return; on Windows the process ends here instead. Returning
// from main ends it through ExitProcess, which stops every other thread first and then runs
// the libraries' detach code and static destructors, and a library that waits there for one
// of its stopped threads never returns: the program would stay in the task list without a
// window. rlottie did (its raster-thread pool; the Windows kit now builds it without one), and
// under Wine the program still stayed after a connection attempt even so (cause not found). By now
// everything of the program's own has ended (event loop, thread pool, the native plugins,
// the store's last writes), so nothing is lost by leaving out the libraries' detach.
[[nodiscard]] inline int endProcess(int code) {
#ifdef _WIN32
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
  return code;
}

}  // namespace mirel
