#pragma once
// Why a connection could not start, as the user is told it. The tunnel component and the
// per-process plugin answer in free English text that changes as they grow; the client reads
// that text once, here, into a small set of reasons with fixed Chinese messages. The raw text
// goes to the log only.
#include <QString>

#include "utils/toast_loading_util.h"

namespace mirel {

enum class StartFailure {
  lineRefusedLogin,     // the line refused the user name and password
  lineUnreachable,      // the line's server does not answer
  lineCheckFailed,      // the per-application check failed (unreachable or refused: it does not say)
  lineIncomplete,       // the line lacks its address, port, user name or password, or holds values that cannot be used
  lineOnThisMachine,    // the line's server is this machine: global mode would loop
  needsService,         // Windows: the system service of global mode is missing
  needsServiceUpdate,   // Windows: the system service of global mode is older than the program
  needsWintun,          // Windows: wintun.dll is missing or unusable
  needsAdministrator,   // Windows: the adapter can only be made with administrator rights
  tunUnavailable,       // Linux: /dev/net/tun cannot be opened
  helperMissing,        // Linux: the tunnel helper is not installed or may not be run
  tunnelNotAnswering,   // the helper or service stopped answering
  anotherTunnel,        // another tunnel runs on this machine
  tunnelMissing,        // the tunnel component itself is not there
  redirectionMissing,   // per-application mode: the redirection library (or its plugin) is missing
  unknown,              // anything else
};

struct StartFailureMessage {
  QString text;
  ToastType type = ToastType::error;
};

// The message shown for `failure`: what happened and, where there is one, what to do.
[[nodiscard]] StartFailureMessage startFailureMessage(StartFailure failure);

// Per-application mode started with an empty program list: connected, but nothing goes
// through the line until a program is added (an info toast, shown once).
[[nodiscard]] QString noProgramsRedirectedMessage();

// The reason behind a reply of the tunnel component's "startProxy" (anything but "OK"), or of
// a failed call to it. Unknown texts are `unknown`, never success.
[[nodiscard]] StartFailure tunnelStartFailure(const QString& reply);

// The reason behind a failed start in per-application mode: an answer of the per-process
// plugin's "loadLibrary" or the failure of a call to it.
[[nodiscard]] StartFailure processPluginFailure(const QString& answer);

}  // namespace mirel
