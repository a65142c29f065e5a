#ifndef ORVO_PLUGIN_C_API_H_
#define ORVO_PLUGIN_C_API_H_
/* The tunnel component's one export: the host calls it once, on its platform thread, with
 * the registrar handle it made for this component. */
#include "plugin_host/c_api.h"

#if defined(_WIN32)
#if defined(ORVO_PLUGIN_BUILDING)
#define ORVO_PLUGIN_EXPORT __declspec(dllexport)
#else
#define ORVO_PLUGIN_EXPORT __declspec(dllimport)
#endif
#else
#define ORVO_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

ORVO_PLUGIN_EXPORT void OrvoPluginCApiRegisterWithRegistrar(MirelPluginRegistrarRef registrar);

#ifdef __cplusplus
}

namespace orvo_plugin {
/* What a host needs to load the component and reach it. */
inline constexpr const char* kPluginBaseName = "orvo_plugin_plugin";
inline constexpr const char* kRegisterSymbol = "OrvoPluginCApiRegisterWithRegistrar";
inline constexpr const char* kChannelName = "orvo_plugin";
}  // namespace orvo_plugin
#endif

#endif /* ORVO_PLUGIN_C_API_H_ */
