// gtest main for tests that need Qt's event loop or widgets: one QApplication on the
// offscreen platform (unless the caller chose another), no animations of the system style.
#include <QApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "http/transport.h"
#include "main/process_end.h"
#include "services/line_latency.h"
#include "services/session_headers.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#endif

namespace {
#ifdef _WIN32
// A crash must fail the run: under Wine the debugger that an unhandled exception starts can
// leave the process's exit code at 0, and ctest would count the crashed program as passed.
LONG WINAPI failOnCrash(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "test program crashed: exception 0x%08lx at %p\n",
               static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode), info->ExceptionRecord->ExceptionAddress);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}
#endif

int runTests(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  mirel::http::setTransportFolder(QStringLiteral(MIREL_TRANSPORT_DIR));
  // Requests carry the session and device headers as the program's do once its splash ran.
  mirel::http::HttpClient::instance().setHeaderValues(mirel::applicationHeaderValues());
  // Line pages probe the latency of the lines they show; test data names addresses that are
  // not ours to reach. Tests that probe their own servers turn this back on.
  mirel::LineLatency::setProbesAllowed(false);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Work a test left on the pool ends before the application and the statics it may touch.
  QThreadPool::globalInstance()->waitForDone();
  return result;
}
}  // namespace

// The application is gone before the process ends (see main/process_end.h).
int main(int argc, char** argv) {
#ifdef _WIN32
  SetUnhandledExceptionFilter(failOnCrash);
#endif
  return mirel::endProcess(runTests(argc, argv));
}
