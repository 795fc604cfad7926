/*
 * Serves the admin routes: listing, creating and revoking tokens, and listing active sessions.
 * Each request must first name a user (else 401) who holds the system-admin permission (else 403);
 * only then are path and method matched, top to bottom. A store's refusal becomes a status through
 * statusOf, with its text as the JSON error.
 */
#include "plugin/server/admin.h"

#include <string>
#include <utility>

#include "plugin/server/api.h"

namespace pulseboard {

namespace {

void writeError(host::ResponseWriter& w, int status, std::string text) {
  writeJSON(w, status, json::Object{{"error", json::Value(std::move(text))}});
}

void writeProblem(host::ResponseWriter& w, const Problem& p) {
  writeError(w, statusOf(p.why), p.text);
}

}  // namespace

void Admin::Serve(host::ResponseWriter& w, host::Request& r) {
  const std::string_view userId = r.Headers.Get(kUserIdHeader);
  if (userId.empty()) return writePlainError(w, 401, R"({"error": "unauthorized"})");
  // A check that fails is a refusal.
  auto admin = tokens_.API().HasPermissionTo(userId, host::Permission::ManageSystem);
  if (!admin || !*admin) return writeError(w, 403, "system admin only");

  const std::string_view path = r.Path;
  if (path == kAdminTokensPath && r.Method == "GET") {
    auto all = tokens_.List();
    if (!all) return writeProblem(w, all.error());
    // A plain Array, so having no tokens still answers [] and not null.
    json::Array out;
    out.reserve(all->size());
    for (const TokenRecord& t : *all) out.emplace_back(TokenView(t));
    return writeJSON(w, 200, out);
  }
  if (path == kAdminTokensPath && r.Method == "POST") {
    TokenRequest req;
    if (auto err = readJSON(r, req)) return writeError(w, 400, std::move(err->text));
    auto made = tokens_.Create(req);
    if (!made) return writeProblem(w, made.error());
    // The token's text comes back from Create beside the record, and is added to this reply's
    // view; emplace would not replace a "token" key already there.
    json::Object view = TokenView(made->first);
    view.emplace("token", json::Value(std::move(made->second)));
    return writeJSON(w, 201, view);
  }
  if (path.starts_with(kAdminTokenPrefix) && r.Method == "DELETE") {
    // Everything after the prefix is the id, slashes included: ".../tokens/a/b" asks to revoke
    // "a/b".
    const std::string_view id = path.substr(kAdminTokenPrefix.size());
    if (id.empty()) return writeError(w, 404, "token not found");
    auto revoked = tokens_.Revoke(id);
    if (!revoked) return writeProblem(w, revoked.error());
    return writeJSON(w, 200, json::Object{{"status", "revoked"}});
  }
  if (path == kAdminSessionsPath && r.Method == "GET") {
    auto active = sessions_.ListActive();
    if (!active) return writeProblem(w, active.error());
    return writeJSON(w, 200, *active);
  }
  // A known path with another method also ends here, as a 404 and not a 405.
  writePlainError(w, 404, "404 page not found");
}

}  // namespace pulseboard
