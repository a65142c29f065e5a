// Reading the tunnel component's and the per-process plugin's reasons into the messages the
// user sees: today's texts, wordings the components may take as they grow, and reasons that
// quote a path with misleading words in it.
#include "services/start_failure.h"

#include <gtest/gtest.h>

#include <set>

namespace mirel {
namespace {

struct ReasonCase {
  const char* reply;
  StartFailure expected;
};

TEST(StartFailureTest, TunnelReasonsBecomeTheirCode) {
  const ReasonCase cases[] = {
      {"UNAUTHORIZED", StartFailure::lineRefusedLogin},
      {"unauthorized: the line refused the user name and password", StartFailure::lineRefusedLogin},
      {"line unreachable: connection refused", StartFailure::lineUnreachable},
      {"line unreachable: no answer within 8000 ms", StartFailure::lineUnreachable},
      {"cannot resolve line.example", StartFailure::lineUnreachable},
      {"the line cannot be reached beside the tunnel: Network is unreachable", StartFailure::lineUnreachable},
      {"the line's server is on this machine: its own traffic would loop through the tunnel",
       StartFailure::lineOnThisMachine},
      {"the line's address is local (it appeared on eth1 after the check)", StartFailure::lineOnThisMachine},
      {"the line's server became an address of this machine", StartFailure::lineOnThisMachine},
      {"global mode needs wintun.dll beside the program: The specified module could not be found.",
       StartFailure::needsWintun},
      {"the wintun.dll beside the program is not usable: it lacks WintunOpenAdapter", StartFailure::needsWintun},
      // Names the driver too, but the rights are what the user can change.
      {"cannot create the network adapter (global mode needs administrator rights and the wintun driver) (error 5)",
       StartFailure::needsAdministrator},
      {"cannot add the tunnel's routes: Access is denied.", StartFailure::needsAdministrator},
      {"the tunnel service is not installed", StartFailure::needsService},
      {"Mirel Manager's system service is not running", StartFailure::needsService},
      // Names the system service too, but it is there: it is old.
      {"global mode needs the system service updated", StartFailure::needsServiceUpdate},
      {"cannot open /dev/net/tun: No such device", StartFailure::tunUnavailable},
      {"the tunnel helper is missing", StartFailure::helperMissing},
      {"the tunnel helper may not be run by this user", StartFailure::helperMissing},
      {"no tunnel helper", StartFailure::helperMissing},
      {"cannot create the device MirelManager: Operation not permitted", StartFailure::helperMissing},
      {"another tunnel is running (the device MirelManager is in use)", StartFailure::anotherTunnel},
      {"Another tunnel is already running on this machine", StartFailure::anotherTunnel},
      {"a tunnel is already running for another user", StartFailure::anotherTunnel},
      {"a device named MirelManager exists already", StartFailure::anotherTunnel},
      {"the tunnel helper stopped answering", StartFailure::tunnelNotAnswering},
      {"the tunnel helper did not answer", StartFailure::tunnelNotAnswering},
      {"the tunnel helper stopped answering (no heartbeat for 3 s)", StartFailure::tunnelNotAnswering},
      {"the tunnel helper no longer answers", StartFailure::tunnelNotAnswering},
      {"the tunnel component does not answer", StartFailure::tunnelMissing},
      {"the tunnel component failed: not_loaded no native host", StartFailure::tunnelMissing},
      {"start refused: the password holds a comma or a line break", StartFailure::lineIncomplete},
      // Whatever else: a failure all the same, told as one.
      {"bad configuration: line 10: no proxy", StartFailure::unknown},
      {"the tunnel helper failed", StartFailure::unknown},
      {"OK ", StartFailure::unknown},
      {"ok", StartFailure::unknown},
      {"", StartFailure::unknown},
      {"strict reverse-path filtering (rp_filter=1) drops the tunnel's answers", StartFailure::unknown},
      // A folder named like a reason does not make one.
      {"cannot open /home/service/MirelManager/config.conf: Is a directory", StartFailure::unknown},
      {"cannot replace C:\\Users\\admin\\AppData\\Roaming\\MirelManager\\config.conf", StartFailure::unknown},
  };
  for (const ReasonCase& c : cases) {
    EXPECT_EQ(tunnelStartFailure(QString::fromUtf8(c.reply)), c.expected) << c.reply;
  }
}

TEST(StartFailureTest, ProcessPluginAnswersBecomeTheirCode) {
  const ReasonCase cases[] = {
      {"no load", StartFailure::redirectionMissing},
      {"load fail", StartFailure::redirectionMissing},
      {"init data fail", StartFailure::redirectionMissing},
      {"checkSocks5 failed: not_loaded CheckSocks5 is not bound: \"loadLibrary\" has not found it",
       StartFailure::redirectionMissing},
      {"setProxyInfo is not implemented by the plugin", StartFailure::redirectionMissing},
      {"checkSocks5 failed: no_plugin the per-process plugin is not loaded", StartFailure::redirectionMissing},
      {"setProxyInfo failed: bad_arguments argument \"port\" must be a 32-bit integer", StartFailure::unknown},
      {"", StartFailure::unknown},
  };
  for (const ReasonCase& c : cases) {
    EXPECT_EQ(processPluginFailure(QString::fromUtf8(c.reply)), c.expected) << c.reply;
  }
}

// Each reason has its own words, and each says that the start failed (or why it cannot be
// made) in a toast that fits: at most 2 lines of 300 at font size 12, about 50 characters.
TEST(StartFailureTest, EveryCodeHasItsOwnShortMessage) {
  std::set<QString> seen;
  for (int i = 0; i <= static_cast<int>(StartFailure::unknown); ++i) {
    const StartFailureMessage m = startFailureMessage(static_cast<StartFailure>(i));
    EXPECT_FALSE(m.text.isEmpty()) << i;
    EXPECT_LE(m.text.size(), 40) << m.text.toStdString();
    EXPECT_EQ(m.type, ToastType::error) << i;
    seen.insert(m.text);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(StartFailure::unknown) + 1) << "two codes share a message";
  EXPECT_EQ(startFailureMessage(StartFailure::lineRefusedLogin).text, QStringLiteral("线路认证失败，请刷新线路后重试"));
  EXPECT_EQ(startFailureMessage(StartFailure::needsService).text, QStringLiteral("全局模式需要安装系统服务"));
}

}  // namespace
}  // namespace mirel
