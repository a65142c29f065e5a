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

/* No function of this library lets a C++ exception out, and none expects one from the
 * plugin's or the caller's functions that it calls: an exception that reaches it anyway is
 * caught and turned into a failure (a registration that failed, a reply with status
 * MIREL_REPLY_FAILED). */

/* One registrar handle per loaded plugin; the host destroys it (and with it, through the
 * destruction callbacks, everything the plugin registered) when it is torn down. */
typedef struct MirelPluginRegistrar* MirelPluginRegistrarRef;
/* The host's messenger: named channels carrying byte messages. */
typedef struct MirelMessenger* MirelMessengerRef;
/* One incoming message waiting for its reply. It is an identifier, not an address: it is
 * never reused, so sending on a handle that was answered already is refused safely. */
typedef struct MirelPendingReply* MirelPendingReplyRef;

typedef void (*MirelMessageHandler)(const uint8_t* message, size_t size, MirelPendingReplyRef reply,
                                    void* user_data);
typedef void (*MirelReleaseFn)(void* user_data);

MIREL_HOST_API MirelMessengerRef MirelRegistrarGetMessenger(MirelPluginRegistrarRef registrar);

/* Called with user_data when the host destroys the registrar, after every channel handler
 * of the host has been removed. Plugin-side wrappers keep their objects alive with it.
 * Returns 0 when recorded; otherwise (no memory) the callback will never be called. */
MIREL_HOST_API int MirelRegistrarSetDestructionCallback(MirelPluginRegistrarRef registrar, MirelReleaseFn callback,
                                                        void* user_data);

/* Installs (handler non-null) or removes (handler null) the handler of a channel. The
 * messenger owns user_data from then on and calls release on it when the handler is
 * replaced or removed, or when the host is torn down, or at once when it cannot install
 * the handler. Returns 0 when the handler was installed or removed. */
MIREL_HOST_API int MirelMessengerSetHandler(MirelMessengerRef messenger, const char* channel,
                                            MirelMessageHandler handler, void* user_data, MirelReleaseFn release);

/* Answers a pending message; the handle is invalid afterwards. Returns 1 when this call
 * answered the message, 0 when the handle was already answered (or never existed); a
 * refused answer touches nothing. May be called from any thread. */
MIREL_HOST_API int MirelPendingReplySend(MirelPendingReplyRef reply, const uint8_t* data, size_t size);

/* ---- caller side ---- */

typedef struct MirelHost* MirelHostRef;

/* How the reply of a sent message ended. */
typedef enum MirelReplyStatus {
  MIREL_REPLY_OK = 0,          /* data holds the handler's reply */
  MIREL_REPLY_NO_HANDLER = 1,  /* nobody listens on the channel */
  MIREL_REPLY_HOST_GONE = 2,   /* the host was torn down before the message was answered */
  MIREL_REPLY_FAILED = 3,      /* the handler ended with an exception before it answered, or
                                  the host could not carry the message (no memory) */
  MIREL_REPLY_DISCARDED = 4    /* the caller's executor discarded the delivery unrun: release
                                  user_data and do nothing else (see MirelPostFn) */
} MirelReplyStatus;

/* A delivery handed to the caller's executor. It must be called exactly once: with run = 1
 * on the caller's event loop, or with run = 0 when the executor drops it unrun (its loop is
 * gone), which releases what the delivery holds and reports MIREL_REPLY_DISCARDED. */
typedef void (*MirelTaskFn)(void* task_arg, int run);
/* Hands task(task_arg, ...) to the caller's event loop; called from the platform thread.
 * Must not throw. */
typedef void (*MirelPostFn)(void* context, MirelTaskFn task, void* task_arg);
typedef void (*MirelReplyFn)(void* user_data, MirelReplyStatus status, const uint8_t* data, size_t size);

/* Starts the platform thread. post is used for every reply. Null when it cannot. */
MIREL_HOST_API MirelHostRef MirelHostCreate(MirelPostFn post, void* post_context);

/* Loads the plugin library `base_name` (Windows: base_name.dll by LoadLibraryW's search
 * order; elsewhere lib<base_name>.so from the program's directory) and calls its
 * registration function once, on the platform thread, with a new registrar handle.
 * Returns 0 on success; otherwise writes a message into error (when error_size > 0). A
 * registration that throws is a failure: what it installed is removed again. */
MIREL_HOST_API int MirelHostLoadPlugin(MirelHostRef host, const char* base_name, const char* register_symbol,
                                       char* error, size_t error_size);

/* Queues a message; reply is called exactly once, through post, with the outcome (or with
 * MIREL_REPLY_DISCARDED when the executor drops the delivery). */
MIREL_HOST_API void MirelHostSend(MirelHostRef host, const char* channel, const uint8_t* message, size_t size,
                                  MirelReplyFn reply, void* user_data);

/* What becomes of a queued message when the host is torn down before it ran. */
typedef enum MirelSendFlags {
  MIREL_SEND_DEFAULT = 0,  /* answered with MIREL_REPLY_HOST_GONE */
  /* Still delivered to its plugin, in queue order, within the teardown budget. For calls that
   * undo what earlier ones set up (a stop): dropped, they would leave it set up. */
  MIREL_SEND_RUNS_AT_TEARDOWN = 1
} MirelSendFlags;

/* MirelHostSend with flags (a combination of MirelSendFlags). */
MIREL_HOST_API void MirelHostSendWithFlags(MirelHostRef host, const char* channel, const uint8_t* message,
                                           size_t size, uint32_t flags, MirelReplyFn reply, void* user_data);

/* How long teardown may spend on queued MIREL_SEND_RUNS_AT_TEARDOWN messages, counted from
 * the end of the call in progress (3000 ms unless set). One not started within it is
 * answered with MIREL_REPLY_HOST_GONE. */
MIREL_HOST_API void MirelHostSetTeardownBudget(MirelHostRef host, uint32_t milliseconds);

/* Finishes the call in progress, runs the queued messages sent with
 * MIREL_SEND_RUNS_AT_TEARDOWN (within the teardown budget), answers the other queued and
 * unanswered messages with MIREL_REPLY_HOST_GONE, destroys the registrars with their
 * plugins and stops the thread. */
MIREL_HOST_API void MirelHostDestroy(MirelHostRef host);

#ifdef __cplusplus
}
#endif

#endif /* PLUGIN_HOST_C_API_H_ */
