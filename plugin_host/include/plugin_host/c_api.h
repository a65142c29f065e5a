#ifndef PLUGIN_HOST_C_API_H_
#define PLUGIN_HOST_C_API_H_
/* The boundary between the host and plugins: plain C functions on opaque handles, byte
 * buffers in and out. A plugin built on its own links against the host library through
 * these functions only, so no C++ object ever crosses a module boundary.
 *
 * Threads: every plugin-facing function is called on the host's platform thread, and the
 * host calls plugins only there. Caller-facing functions may be called from any thread. */
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(MIREL_PLUGIN_HOST_BUILDING)
#define MIREL_HOST_API __declspec(dllexport)
#else
#define MIREL_HOST_API __declspec(dllimport)
#endif
#else
#define MIREL_HOST_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- plugin side ---- */

/* One registrar handle per loaded plugin; the host destroys it (and with it, through the
 * destruction callbacks, everything the plugin registered) when it is torn down. */
typedef struct MirelPluginRegistrar* MirelPluginRegistrarRef;
/* The host's messenger: named channels carrying byte messages. */
typedef struct MirelMessenger* MirelMessengerRef;
/* One incoming message waiting for its reply. It is answered exactly once. */
typedef struct MirelPendingReply* MirelPendingReplyRef;

typedef void (*MirelMessageHandler)(const uint8_t* message, size_t size, MirelPendingReplyRef reply,
                                    void* user_data);
typedef void (*MirelReleaseFn)(void* user_data);

MIREL_HOST_API MirelMessengerRef MirelRegistrarGetMessenger(MirelPluginRegistrarRef registrar);

/* Called with user_data when the host destroys the registrar, after every channel handler
 * of the host has been removed. Plugin-side wrappers keep their objects alive with it. */
MIREL_HOST_API void MirelRegistrarSetDestructionCallback(MirelPluginRegistrarRef registrar, MirelReleaseFn callback,
                                                         void* user_data);

/* Installs (handler non-null) or removes (handler null) the handler of a channel. The
 * messenger owns user_data from then on and calls release on it when the handler is
 * replaced or removed, or when the host is torn down. */
MIREL_HOST_API void MirelMessengerSetHandler(MirelMessengerRef messenger, const char* channel,
                                             MirelMessageHandler handler, void* user_data, MirelReleaseFn release);

/* Answers a pending message; the handle is invalid afterwards. */
MIREL_HOST_API void MirelPendingReplySend(MirelPendingReplyRef reply, const uint8_t* data, size_t size);

/* ---- caller side ---- */

typedef struct MirelHost* MirelHostRef;

/* How the reply of a sent message ended. */
typedef enum MirelReplyStatus {
  MIREL_REPLY_OK = 0,          /* data holds the handler's reply */
  MIREL_REPLY_NO_HANDLER = 1,  /* nobody listens on the channel */
  MIREL_REPLY_HOST_GONE = 2    /* the host was torn down before the message was answered */
} MirelReplyStatus;

/* Runs task(task_arg) later on the caller's event loop; called from the platform thread. */
typedef void (*MirelPostFn)(void* context, void (*task)(void*), void* task_arg);
typedef void (*MirelReplyFn)(void* user_data, MirelReplyStatus status, const uint8_t* data, size_t size);

/* Starts the platform thread. post is used for every reply. */
MIREL_HOST_API MirelHostRef MirelHostCreate(MirelPostFn post, void* post_context);

/* Loads the plugin library `base_name` (Windows: base_name.dll by LoadLibraryW's search
 * order; elsewhere lib<base_name>.so from the program's directory) and calls its
 * registration function once, on the platform thread, with a new registrar handle.
 * Returns 0 on success; otherwise writes a message into error (when error_size > 0). */
MIREL_HOST_API int MirelHostLoadPlugin(MirelHostRef host, const char* base_name, const char* register_symbol,
                                       char* error, size_t error_size);

/* Queues a message; reply is called exactly once, through post, with the outcome. */
MIREL_HOST_API void MirelHostSend(MirelHostRef host, const char* channel, const uint8_t* message, size_t size,
                                  MirelReplyFn reply, void* user_data);

/* Finishes the call in progress, answers queued and unanswered messages with
 * MIREL_REPLY_HOST_GONE, destroys the registrars with their plugins and stops the thread. */
MIREL_HOST_API void MirelHostDestroy(MirelHostRef host);

#ifdef __cplusplus
}
#endif

#endif /* PLUGIN_HOST_C_API_H_ */
