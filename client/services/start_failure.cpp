#include "services/start_failure.h"

#include <initializer_list>

namespace mirel {
namespace {

// One rule: every keyword must occur in the text (case-insensitive).
struct Rule {
  StartFailure failure;
  std::initializer_list<const char*> keywords;
};

// The tunnel component's reasons, first match wins: the order settles texts that name two
// things ("cannot create the network adapter (global mode needs administrator rights and the
// wintun driver)" is about the rights; "the tunnel component does not answer" is a missing
// component, not a helper that stopped answering). Keywords rather than whole texts: the
// component words its reasons as it grows, and a reason not listed still reads as a failure.
constexpr Rule kTunnelRules[] = {
    {StartFailure::lineRefusedLogin, {"unauthorized"}},
    {StartFailure::lineRefusedLogin, {"authentication failed"}},
    {StartFailure::lineRefusedLogin, {"credentials refused"}},
    {StartFailure::lineRefusedLogin, {"refused the user name"}},
    {StartFailure::tunnelMissing, {"tunnel component does not answer"}},
    {StartFailure::tunnelMissing, {"no native host"}},
    {StartFailure::anotherTunnel, {"another tunnel"}},
    {StartFailure::anotherTunnel, {"tunnel", "already running"}},
    {StartFailure::anotherTunnel, {"tunnel", "already runs"}},
    // The product's device is there already: another tunnel made it (or left it).
    {StartFailure::anotherTunnel, {"device", "exists already"}},
    {StartFailure::lineOnThisMachine, {"on this machine"}},
    {StartFailure::lineOnThisMachine, {"address is local"}},
    {StartFailure::lineOnThisMachine, {"address of this machine"}},
    {StartFailure::tunnelNotAnswering, {"did not answer"}},
    {StartFailure::tunnelNotAnswering, {"does not answer"}},
    {StartFailure::tunnelNotAnswering, {"not answering"}},
    {StartFailure::tunnelNotAnswering, {"no longer answers"}},
    {StartFailure::tunnelNotAnswering, {"stopped answering"}},
    {StartFailure::tunnelNotAnswering, {"heartbeat"}},
    {StartFailure::lineUnreachable, {"line unreachable"}},
    {StartFailure::lineUnreachable, {"line cannot be reached"}},
    {StartFailure::lineUnreachable, {"cannot resolve"}},
    // Whole phrases: a reason may quote a path, and a folder may be named anything.
    {StartFailure::needsServiceUpdate, {"system service updated"}},
    {StartFailure::needsService, {"tunnel service"}},
    {StartFailure::needsService, {"system service"}},
    {StartFailure::needsService, {"windows service"}},
    {StartFailure::needsService, {"service is not installed"}},
    {StartFailure::needsService, {"service is not running"}},
    {StartFailure::needsService, {"service is missing"}},
    {StartFailure::needsService, {"service cannot be reached"}},
    {StartFailure::needsAdministrator, {"administrator"}},
    {StartFailure::needsAdministrator, {"access is denied"}},
    {StartFailure::needsAdministrator, {"elevat"}},
    {StartFailure::needsWintun, {"wintun"}},
    {StartFailure::tunUnavailable, {"/dev/net/tun"}},
    {StartFailure::helperMissing, {"no tunnel helper"}},
    {StartFailure::helperMissing, {"tunnel helper", "missing"}},
    {StartFailure::helperMissing, {"tunnel helper", "not installed"}},
    {StartFailure::helperMissing, {"tunnel helper", "may not be run"}},
    {StartFailure::helperMissing, {"tunnel helper", "cannot be run"}},
    {StartFailure::helperMissing, {"cannot start the tunnel helper"}},
    {StartFailure::helperMissing, {"operation not permitted"}},
    // Refused by the client before anything was written: a value of the line cannot be used.
    {StartFailure::lineIncomplete, {"start refused"}},
};

// The per-process plugin: its library did not load or bind, or the plugin is not there.
constexpr Rule kProcessPluginRules[] = {
    {StartFailure::redirectionMissing, {"no load"}},
    {StartFailure::redirectionMissing, {"load fail"}},
    {StartFailure::redirectionMissing, {"init data fail"}},
    {StartFailure::redirectionMissing, {"not_loaded"}},
    {StartFailure::redirectionMissing, {"not loaded"}},
    {StartFailure::redirectionMissing, {"no_plugin"}},
    {StartFailure::redirectionMissing, {"not implemented"}},
};

template <std::size_t N>
StartFailure match(const Rule (&rules)[N], const QString& text) {
  for (const Rule& rule : rules) {
    bool all = true;
    for (const char* keyword : rule.keywords) {
      if (!text.contains(QLatin1String(keyword), Qt::CaseInsensitive)) {
        all = false;
        break;
      }
    }
    if (all) return rule.failure;
  }
  return StartFailure::unknown;
}

}  // namespace

StartFailureMessage startFailureMessage(StartFailure failure) {
  switch (failure) {
    case StartFailure::lineRefusedLogin: return {QStringLiteral("线路认证失败，请刷新线路后重试")};
    case StartFailure::lineUnreachable: return {QStringLiteral("线路无法连接，请稍后重试或更换线路")};
    case StartFailure::lineCheckFailed: return {QStringLiteral("线路连接失败，请刷新线路后重试或更换线路")};
    case StartFailure::lineIncomplete: return {QStringLiteral("线路信息有误，请刷新线路后重试")};
    case StartFailure::lineOnThisMachine:
      return {QStringLiteral("线路服务器在本机上，无法使用全局模式，请改用部分应用代理")};
    case StartFailure::needsService: return {QStringLiteral("全局模式需要安装系统服务")};
    case StartFailure::needsServiceUpdate: return {QStringLiteral("全局模式需要更新系统服务")};
    case StartFailure::needsWintun: return {QStringLiteral("全局模式缺少wintun.dll，请重新安装客户端")};
    case StartFailure::needsAdministrator: return {QStringLiteral("全局模式需要管理员权限，请以管理员身份运行客户端")};
    case StartFailure::tunUnavailable:
      return {QStringLiteral("全局模式无法使用虚拟网卡（/dev/net/tun），请检查系统是否支持")};
    case StartFailure::helperMissing:
      return {QStringLiteral("全局模式所需的隧道助手未安装或无权使用，请重新安装客户端")};
    case StartFailure::tunnelNotAnswering: return {QStringLiteral("全局模式组件无响应，请稍后重试")};
    case StartFailure::anotherTunnel: return {QStringLiteral("已有其他隧道在运行，请关闭后重试")};
    case StartFailure::tunnelMissing: return {QStringLiteral("全局模式组件未能加载，请重新安装客户端")};
    case StartFailure::redirectionMissing: return {QStringLiteral("部分应用代理所需的组件缺失，请重新安装客户端")};
    case StartFailure::unknown: break;
  }
  return {QStringLiteral("加速启动失败，请稍后重试")};
}

QString noProgramsRedirectedMessage() {
  return QStringLiteral("暂未添加应用程序，当前没有应用走代理，可前往代理设置添加");
}

StartFailure tunnelStartFailure(const QString& reply) { return match(kTunnelRules, reply); }

StartFailure processPluginFailure(const QString& answer) { return match(kProcessPluginRules, answer); }

}  // namespace mirel
