// Prints, one JSON object a line, the plugin's answers to requests whose host calls fail: the
// answers a healthy server never gives, so that they can be checked against the API document.
// The errors carry the texts the stand-alone host gives for a failing store. Then, marked
// "admin", the answers of the admin's routes to users the host signed in, which the stand-alone
// host has none of.
#include <cstdio>
#include <optional>
#include <string>

#include "host/memory/memory_host.h"
#include "json/json.h"
#include "plugin/server/plugin.h"

namespace {

using host::memory::MemoryHost;
using host::memory::Op;

// Both settings literals below carry this same value. If they stopped agreeing, the requests made
// by send would be refused at the bearer check and no failing host call would be reached.
constexpr std::string_view kSecret = "fault-secret";
// The session key is the run-42 that the update, read and finish cases name in their paths, so a
// session opened with this body is the one they act on.
constexpr std::string_view kOpen =
    R"({"session_key":"run-42","channel_id":"town-square","agent_id":"agent-7"})";

// The detail text and status 500 are the same for each failure; only the place and the message
// vary with the operation.
host::AppError storeError(std::string where, std::string message) {
  return host::AppError::Make(std::move(where), std::move(message), "disk I/O error", 500);
}

struct Sent {
  int status = 0;
  std::string contentType;
  std::string body;
};

// Sends one request with the bearer secret, as an agent would. The content type is copied into an
// owned string because the recorder w ends with this call.
Sent send(pulseboard::Plugin& plugin, std::string method, std::string path,
          std::optional<std::string> body = std::nullopt) {
  auto w = host::memory::Send(plugin, std::move(method), std::move(path), std::move(body),
                              "Bearer " + std::string(kSecret));
  return Sent{w.status, std::string(w.sentHeaders.Get("Content-Type")), w.body};
}

// Builds the object by hand so that its members keep a fixed order. The answer's body goes in as a
// JSON string, not as nested JSON, so plain-text answers fit too and a newline at the end of a
// body is escaped instead of breaking the one-object-a-line form. Setup errors go to stderr and
// stay out of this output.
void print(std::string_view name, std::string_view method, std::string_view path, const Sent& s,
           bool admin = false) {
  std::string line = admin ? "{\"kind\":\"admin\",\"name\":" : "{\"name\":";
  json::WriteString(line, name);
  line += ",\"method\":";
  json::WriteString(line, method);
  line += ",\"path\":";
  json::WriteString(line, path);
  line += ",\"status\":" + std::to_string(s.status) + ",\"content_type\":";
  json::WriteString(line, s.contentType);
  line += ",\"body\":";
  json::WriteString(line, s.body);
  line += "}\n";
  std::fputs(line.c_str(), stdout);
}

// Every later call of `op` fails with the host's error text for it.
struct Failure {
  // The operation passed to FailAll; the other two fields become the arguments of storeError.
  Op op;
  std::string_view where;
  std::string_view message;
};

// One request against a host of its own. Rows are filled by position, so the two flags must stay
// in this order: true, false means activated with no session opened.
struct Case {
  std::string_view name;
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> body;
  // When false, only OnActivate is left out; the configuration is still loaded, so the plugin
  // knows its secret.
  bool activate = true;
  bool openFirst = false;  // a session run-42 exists before the failure is set up
  std::optional<Failure> fail;
  // For answers that appear only when the fallback breaks as well: the listing cases fail both
  // KVList and KVGet.
  std::optional<Failure> alsoFail = std::nullopt;
};

// Like send, but the user is named in the header of a signed-in Mattermost user and no bearer
// secret is sent. The body object b is declared outside the if because r.Body only points at it
// and it must live until Send returns.
Sent sendAs(pulseboard::Plugin& plugin, std::string_view user, std::string method, std::string path,
            std::optional<std::string> body = std::nullopt) {
  host::Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.Headers.Set("Mattermost-User-Id", user);
  std::optional<host::StringBody> b;
  if (body) r.Body = &b.emplace(std::move(*body));
  auto w = host::memory::Send(plugin, r);
  return Sent{w.status, std::string(w.sentHeaders.Get("Content-Type")), w.body};
}

// Runs the admin routes in sequence on one host and one plugin, so each answer depends on the
// steps before it: no tokens, one made, one listed, one revoked, then the same one unknown. The
// failures come last because FailAll holds for every later call. Returns 1 only if activation
// fails; the statuses are printed, not judged.
int adminAnswers() {
  MemoryHost host;
  host.SetSettings(R"({"SharedSecret":"fault-secret"})");
  // Only this user gets the permission. The user "someone" used further down has none, which is
  // what produces the "not an admin" answers.
  host.GrantSystem("admin", host::Permission::ManageSystem);
  pulseboard::Plugin plugin;
  plugin.SetAPI(&host);
  (void)plugin.OnConfigurationChange();
  if (auto err = plugin.OnActivate()) {
    std::fprintf(stderr, "activation failed: %s\n", err->text.c_str());
    return 1;
  }
  (void)send(plugin, "POST", "/api/v1/sessions", std::string(kOpen));
  const std::string tokens = "/api/v1/admin/tokens";
  const std::string make = R"({"name":"ci-bot","channel_ids":["town-square"]})";
  // Prints the answer and also returns it, since the id needed for revoking is known only from the
  // answer to the token's creation.
  const auto show = [&](std::string_view name, std::string_view user, const std::string& method,
                        const std::string& path, std::optional<std::string> body = std::nullopt) {
    const Sent s = sendAs(plugin, user, method, path, std::move(body));
    print(name, method, path, s, true);
    return s;
  };
  show("tokens, none", "admin", "GET", tokens);
  const Sent made = show("make a token", "admin", "POST", tokens, make);
  show("make a token, no name", "admin", "POST", tokens, R"({"channel_ids":["c1"]})");
  show("tokens, one", "admin", "GET", tokens);
  show("active sessions", "admin", "GET", "/api/v1/admin/sessions");
  // The same routes asked by a user without the permission. The id in the DELETE path is made up,
  // and only POST carries a body.
  for (const auto& [method, path] : {std::pair<std::string, std::string>{"GET", tokens},
                                     {"POST", tokens},
                                     {"DELETE", tokens + "/0123456789abcdef"},
                                     {"GET", "/api/v1/admin/sessions"}}) {
    show("not an admin", "someone", method, path,
         method == "POST" ? std::optional(make) : std::nullopt);
  }
  json::Value v;
  std::string id;
  // Unmarshal returns an error when it fails, so the negation means success. If the answer is not
  // a JSON object, id stays empty.
  if (!json::Unmarshal(made.body, v) && v.is<json::Object>()) {
    id = v.get<json::Object>()["id"].get<std::string>();
  }
  show("revoke", "admin", "DELETE", tokens + "/" + id);
  // The same id a second time: the call above has already revoked it, so this gives the answer for
  // an unknown token.
  show("revoke, unknown", "admin", "DELETE", tokens + "/" + id);
  // A store that fails.
  host.FailAll(Op::KVGet, storeError("KVGet", "Failed to get the plugin key value."));
  // Only reads and listings are made to fail, so the four requests that follow meet the failure
  // when they look something up.
  host.FailAll(Op::KVList, storeError("KVList", "Failed to list the plugin keys."));
  show("tokens, store fails", "admin", "GET", tokens);
  show("make a token, store fails", "admin", "POST", tokens, make);
  show("revoke, store fails", "admin", "DELETE", tokens + "/" + id);
  show("active sessions, store fails", "admin", "GET", "/api/v1/admin/sessions");
  (void)plugin.OnDeactivate();
  // Success means that every line was printed, whatever statuses the answers had.
  return 0;
}

}  // namespace

// Runs each case in a fixed order: configure, activate, open a session through a second plugin,
// set up the failures, then send the one request that is printed. A new host for each case keeps
// its failures from reaching the next. Exit code 1 means that the setup broke, not that an answer
// was wrong.
int main() {
  const std::string_view update = R"({"status":"active","lines":["a"]})";
  // Each write failure names the one operation to break and leaves reads working. In "update, save
  // fails" KVGet still succeeds, so the request gets past the lookup and fails at KVCompareAndSet.
  const Case cases[] = {
      // The index cannot be read, and neither can the walk that stands in for it.
      {"health, listing fails", "GET", "/api/v1/health", std::nullopt, true, false,
       Failure{Op::KVList, "KVList", "Failed to list the plugin keys."},
       Failure{Op::KVGet, "KVGet", "Failed to get the plugin key value."}},
      {"health, not activated", "GET", "/api/v1/health", std::nullopt, false, false, std::nullopt},
      {"list, listing fails", "GET", "/api/v1/sessions", std::nullopt, true, false,
       Failure{Op::KVList, "KVList", "Failed to list the plugin keys."},
       Failure{Op::KVGet, "KVGet", "Failed to get the plugin key value."}},
      {"create, post fails", "POST", "/api/v1/sessions", kOpen, true, false,
       Failure{Op::CreatePost, "CreatePost", "Unable to save the post."}},
      {"create, save fails", "POST", "/api/v1/sessions", kOpen, true, false,
       Failure{Op::KVSet, "KVSet", "Failed to save or update the plugin key value."}},
      {"update, read fails", "PUT", "/api/v1/sessions/run-42", update, true, true,
       Failure{Op::KVGet, "KVGet", "Failed to get the plugin key value."}},
      {"update, save fails", "PUT", "/api/v1/sessions/run-42", update, true, true,
       Failure{Op::KVCompareAndSet, "KVCompareAndSet",
               "Failed to save or update the plugin key value."}},
      {"read, read fails", "GET", "/api/v1/sessions/run-42", std::nullopt, true, true,
       Failure{Op::KVGet, "KVGet", "Failed to get the plugin key value."}},
      {"read, not activated", "GET", "/api/v1/sessions/run-42", std::nullopt, false, false,
       std::nullopt},
      {"channel, listing fails", "GET", "/api/v1/channels/c1/sessions", std::nullopt, true, false,
       Failure{Op::KVList, "KVList", "Failed to list the plugin keys."},
       Failure{Op::KVGet, "KVGet", "Failed to get the plugin key value."}},
      {"finish, read fails", "DELETE", "/api/v1/sessions/run-42", std::nullopt, true, true,
       Failure{Op::KVGet, "KVGet", "Failed to get the plugin key value."}},
      {"finish, delete fails", "DELETE", "/api/v1/sessions/run-42", std::nullopt, true, true,
       Failure{Op::KVCompareAndDelete, "KVCompareAndDelete",
               "Failed to delete the plugin key value."}},
  };
  for (const Case& c : cases) {
    MemoryHost host;
    host.SetSettings(R"({"SharedSecret":"fault-secret"})");
    pulseboard::Plugin plugin;
    plugin.SetAPI(&host);
    plugin.SetDriver(nullptr);
    if (auto err = plugin.OnConfigurationChange()) {
      std::fprintf(stderr, "configuration failed: %s\n", err->text.c_str());
      return 1;
    }
    if (c.activate) {
      if (auto err = plugin.OnActivate()) {
        std::fprintf(stderr, "activation failed: %s\n", err->text.c_str());
        return 1;
      }
    }
    // Opened by another process on the same store, so this one holds no copy and reads it.
    pulseboard::Plugin opener;
    // Shares the host, and so the store, with the plugin under test. It is configured and
    // activated only if the case asks for an open session.
    opener.SetAPI(&host);
    opener.SetDriver(nullptr);
    // The || chain runs left to right and stops at the first error: configure, activate, then
    // create, which must answer 201. With openFirst false none of it runs.
    if (c.openFirst &&
        (opener.OnConfigurationChange() || opener.OnActivate() ||
         send(opener, "POST", "/api/v1/sessions", std::string(kOpen)).status != 201)) {
      // The name is a string_view, which need not end in a null character, so its length is passed
      // along.
      std::fprintf(stderr, "%.*s: opening the session failed\n", static_cast<int>(c.name.size()),
                   c.name.data());
      return 1;
    }
    // This has to follow the opening above: with KVGet or KVSet already failing, the opener could
    // not store the session.
    for (const auto& f : {c.fail, c.alsoFail}) {
      if (f) host.FailAll(f->op, storeError(std::string(f->where), std::string(f->message)));
    }
    // Keeps "no body" apart from an empty one: nullopt stays nullopt, and text is copied into a
    // string of its own.
    const auto body = c.body ? std::optional<std::string>(std::string(*c.body)) : std::nullopt;
    print(c.name, c.method, c.path, send(plugin, std::string(c.method), std::string(c.path), body));
  }
  return adminAnswers();
}
