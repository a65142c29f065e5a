// Test program for the process lookup: starts the child program given as first argument
// (passing it the second argument, a file for the child's id) and waits to be killed.
// Both exit by themselves after half a minute so that nothing outlives a broken test.
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
  if (argc < 3) return 2;
#ifdef _WIN32
  std::string cmd = std::string("\"") + argv[1] + "\" \"" + argv[2] + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(argv[1], cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 3;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  Sleep(30000);
#else
  const pid_t child = fork();
  if (child < 0) return 3;
  if (child == 0) {
    execl(argv[1], argv[1], argv[2], static_cast<char*>(nullptr));
    _exit(4);
  }
  sleep(30);
#endif
  return 0;
}
