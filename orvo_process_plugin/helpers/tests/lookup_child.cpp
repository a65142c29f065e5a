// Child of the lookup test program: reports its own id through a file (written under a
// temporary name, then renamed, so a reader never sees half of it) and waits.
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string tmp = std::string(argv[1]) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 3;
#ifdef _WIN32
  std::fprintf(f, "%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  std::fclose(f);
  MoveFileA(tmp.c_str(), argv[1]);
  Sleep(30000);
#else
  std::fprintf(f, "%d", static_cast<int>(getpid()));
  std::fclose(f);
  std::rename(tmp.c_str(), argv[1]);
  sleep(30);
#endif
  return 0;
}
