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
// the libraries' static destructors: the Lottie renderer's (rlottie, built with its raster
// threads, and without a call that stops them) joins its stopped workers there and never
// returns, so the program would stay in the task list without a window. By now everything
// of the program's own has ended (event loop, thread pool, the store's last writes), so
// nothing is lost by leaving out the libraries' detach.
[[nodiscard]] inline int endProcess(int code) {
#ifdef _WIN32
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
  return code;
}

}  // namespace mirel
