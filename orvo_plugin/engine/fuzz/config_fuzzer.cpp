// libFuzzer target for the tunnel's configuration file (written by the client, but read by the
// privileged helper, so any local user's file reaches it): the reader, the engine's checks of
// what it read, and the rules applied to a name and an address. Whatever the checks let
// through must be a device the helper may make: the product's name, an address and gateway in
// the fixed range with a sane prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine_config.h"
#include "tunnel_config.h"

using namespace orvo_engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = orvo_plugin::parseTunnelFile(text);
  if (!parsed.file) return 0;
  (void)parsed.file->finalProxy();
  std::string error;
  const auto config = engineConfigFrom(*parsed.file, error);
  if (!config) return 0;
  int prefix = 0;
  while (prefix < 32 && (config->netmask & (0x80000000u >> prefix))) ++prefix;
  const bool sane = config->deviceName == kLinuxDeviceName && (config->address & kDeviceRangeMask) == kDeviceRange &&
                    (config->peer & kDeviceRangeMask) == kDeviceRange && prefix >= kShortestDevicePrefix &&
                    prefix <= kLongestDevicePrefix && config->address != config->peer &&
                    (config->address & config->netmask) == (config->peer & config->netmask) &&
                    !config->rules.empty() && config->rules.back().kind == Rule::Kind::final;
  if (!sane) __builtin_trap();
  for (const Rule& rule : config->rules) {
    if (rule.outbound >= config->outbounds.size()) __builtin_trap();
  }
  (void)route(*config, "www.example.com", 0);
  (void)route(*config, "", 0x0A000001u);
  return 0;
}
