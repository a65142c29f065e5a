#pragma once
// Windows: how the installer and the uninstaller end a running program. The program owns a
// message-only window of a fixed class; they find it (FindWindowEx under HWND_MESSAGE), send
// it WM_CLOSE and wait for the program's process to end. The user has already agreed in the
// installer, so the program does not ask its close question again.
#include <functional>

namespace mirel {

class CloseEndpoint {
 public:
  // The class the installer looks for (installer/mirel_manager.nsi names it too).
  static constexpr const wchar_t* kClassName = L"MirelManager.Running";

  // `onClose` runs on the event loop of the thread that made the endpoint, once per WM_CLOSE.
  explicit CloseEndpoint(std::function<void()> onClose);
  ~CloseEndpoint();
  CloseEndpoint(const CloseEndpoint&) = delete;
  CloseEndpoint& operator=(const CloseEndpoint&) = delete;

  // Whether the window exists (it may not, when the system refused it).
  [[nodiscard]] bool listening() const { return window_ != nullptr; }

 private:
  std::function<void()> onClose_;
  void* window_ = nullptr;
};

// The program's end when the installer asks: a connection goes down first, then the event loop
// ends (as the confirmed close of the caption bar, without its question).
void endForInstaller();

}  // namespace mirel
