/* The one boundary between the Go host framework and the C++ plugin: plain C, byte buffers and
 * lengths only. Nothing thrown or panicking crosses it; every failure comes back as a code.
 *
 * Structured arguments and results are "field lists": each field is a 4-byte little-endian
 * length followed by that many bytes (fields.h / fields.go build and read them). */
#ifndef PULSEBOARD_MATTERMOST_BRIDGE_H
#define PULSEBOARD_MATTERMOST_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes handed to the other side, allocated with malloc; the receiver frees them with free. */
typedef struct pb_bytes {
  char* data;
  size_t len;
} pb_bytes;

enum {
  PB_OK = 0,
  PB_ERROR = 1,     /* the result holds the failure (a text, or an AppError field list) */
  PB_NOT_FOUND = 2, /* KVGet: nothing stored under the key */
};

/* The answer to one request, handed to Go whole once the plugin is done with it: the status (0
 * when the plugin wrote nothing), the header set as a field list of name, value pairs, and the
 * body, each as pb_bytes for Go to free. The SDK's response writer makes a round trip to the
 * server per call; made from C, each would wait for the server on a locked OS thread. */
typedef struct pb_response {
  int status;
  pb_bytes headers;
  pb_bytes body;
} pb_response;

/* Where a request stands when pb_serve_http or pb_resume returns. A request's host calls come
 * back to Go this way (PB_STEP_HOST_CALL) for Go to make from the request's goroutine, rather
 * than as calls from C into Go, which would wait on a locked OS thread. */
enum {
  PB_STEP_DONE = 0,      /* `answer` holds the answer */
  PB_STEP_HOST_CALL = 1, /* the request waits on host operation `op` with input `in` */
  /* The request waits for another one (the lead of a batched write, say): pbgo_ready names it
   * once it may go on, possibly before this step is back in Go. pb_resume then, `op` is 0. */
  PB_STEP_WAIT = 2,
  /* The request gave way to others (a lock it polls): pb_resume it again after a short while.
   * Waiting in C instead would hold an OS thread per waiting request. */
  PB_STEP_YIELD = 3,
};
typedef struct pb_step {
  uintptr_t request; /* the waiting request, for pb_resume */
  int op;
  char* in; /* a field list, as for pbgo_api; valid until pb_resume */
  size_t in_len;
  pb_response answer;
} pb_step;

/* Host operations, the `op` of pbgo_api. */
enum {
  PB_OP_KV_SET = 1,
  PB_OP_KV_GET,
  PB_OP_KV_DELETE,
  PB_OP_KV_LIST,
  PB_OP_CREATE_POST,
  PB_OP_GET_POST,
  PB_OP_UPDATE_POST,
  PB_OP_PUBLISH,
  PB_OP_LOG_INFO,
  PB_OP_LOG_WARN,
  PB_OP_LOAD_CONFIGURATION,
  PB_OP_HAS_PERMISSION_TO_CHANNEL,
  PB_OP_KV_COMPARE_AND_SET,
  PB_OP_KV_COMPARE_AND_DELETE,
  PB_OP_KV_GET_MANY,
  PB_OP_KV_SET_WITH_EXPIRY,
  PB_OP_PLUGIN_ENABLED,
  PB_OP_REGISTER_COMMAND,
  PB_OP_UNREGISTER_COMMAND,
  PB_OP_GET_POSTS_FOR_CHANNEL,
  PB_OP_HAS_PERMISSION_TO,
  PB_OP_GET_CHANNEL,
  PB_OP_BOT_IS_CHANNEL_MEMBER,
  /* Only as a step: the request's next body bytes. `in` holds the most it takes; the result is
   * the bytes themselves (none at the end), or with PB_ERROR the failure's text. */
  PB_OP_BODY_READ = 100,
};

/* --- Implemented by the C++ side, called from Go ------------------------------------------- */

/* Hands the plugin object its host handles (0: none yet, 1: the host is there). */
void pb_set_handles(int api, int driver);
/* Hooks: PB_OK, or PB_ERROR with the error's text in *err. */
int pb_on_configuration_change(pb_bytes* err);
int pb_on_activate(pb_bytes* err);
int pb_on_deactivate(pb_bytes* err);
/* A slash command: `args` is a field list of user id, channel id, team id, root id and the text
 * typed. PB_OK with the answer's text in *out, or PB_ERROR with the error's text. Its host calls
 * go through pbgo_api, as the other hooks' do. */
int pb_execute_command(char* args, size_t args_len, pb_bytes* out);
/* One HTTP request. `call` is Go's handle for it, passed back to pbgo_body_read. `head` is a field
 * list: request id, session id, method, decoded path, raw query, then header name and value
 * pairs, read before this returns. Returns a PB_STEP_ code with *step filled in. */
int pb_serve_http(uintptr_t call, char* head, size_t head_len, pb_step* step);
/* Hands a waiting request the result of its host call (`code` and the bytes pbgo_api would give)
 * and runs it on, on whichever thread calls this, until its next step. After PB_STEP_WAIT or
 * PB_STEP_YIELD there is no result: `code` and `result` are not read. */
int pb_resume(pb_step* step, int code, char* result, size_t result_len);

/* --- Implemented by the Go side, called from C++ ------------------------------------------- */
/* (The parameter types are the ones cgo gives its exported functions.) */

/* Serves the host's calls for the life of the process. */
int pbgo_main(void);
/* Reads up to `cap` body bytes into `buf`; *n is 0 at the end. PB_ERROR puts the text in *err.
 * Used, like pbgo_api, only by a request that could not have a fiber (pb_serve_http). */
int pbgo_body_read(uintptr_t call, char* buf, size_t cap, size_t* n, pb_bytes* err);
/* One host operation made outside a request's steps (hooks, and a request that could not have a
 * fiber): `in` and *out are field lists whose shapes fields.h gives per operation; on PB_ERROR
 * *out holds an AppError (or, for a failure of the bridge itself, one made up). */
int pbgo_api(int op, char* in, size_t in_len, pb_bytes* out);
/* Request `call` (pb_serve_http's), waiting after PB_STEP_WAIT or about to, may go on. From any
 * thread, also from within pb_resume of another request, but always on a thread's own stack:
 * Go's runtime does not take calls made from a request's stack. */
void pbgo_ready(uintptr_t call);

#ifdef __cplusplus
}
#endif

#endif
