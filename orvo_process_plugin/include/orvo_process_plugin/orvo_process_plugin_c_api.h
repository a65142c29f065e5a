#ifndef ORVO_PROCESS_PLUGIN_C_API_H_
#define ORVO_PROCESS_PLUGIN_C_API_H_
/* The plugin's one export: the host calls it once, on its platform thread, with the
 * registrar handle it made for this plugin. */
#include "plugin_host/c_api.h"

#if defined(_WIN32)
#if defined(ORVO_PROCESS_PLUGIN_BUILDING)
#define ORVO_PROCESS_PLUGIN_EXPORT __declspec(dllexport)
#else
#define ORVO_PROCESS_PLUGIN_EXPORT __declspec(dllimport)
#endif
#else
#define ORVO_PROCESS_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

ORVO_PROCESS_PLUGIN_EXPORT void OrvoProcessPluginCApiRegisterWithRegistrar(MirelPluginRegistrarRef registrar);

#ifdef __cplusplus
}

namespace orvo_process_plugin {
/* What a host needs to load the plugin and reach it. */
inline constexpr const char* kPluginBaseName = "orvo_process_plugin_plugin";
inline constexpr const char* kRegisterSymbol = "OrvoProcessPluginCApiRegisterWithRegistrar";
inline constexpr const char* kChannelName = "orvo_process_plugin";
}  // namespace orvo_process_plugin
#endif

#endif /* ORVO_PROCESS_PLUGIN_C_API_H_ */
