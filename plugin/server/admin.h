// The admin's routes: agent tokens and the active sessions, for a user the host signed in who
// holds the host's system-admin permission. No credential opens them.
#pragma once

#include <string_view>

#include "host/http.h"
#include "plugin/server/sessions.h"
#include "plugin/server/tokens.h"

namespace pulseboard {

inline constexpr std::string_view kAdminPrefix = "/api/v1/admin/";
inline constexpr std::string_view kAdminTokensPath = "/api/v1/admin/tokens";
// "/api/v1/admin/tokens/{id}": one token, to revoke.
inline constexpr std::string_view kAdminTokenPrefix = "/api/v1/admin/tokens/";
inline constexpr std::string_view kAdminSessionsPath = "/api/v1/admin/sessions";

class Admin {
 public:
  Admin(Sessions& sessions, Tokens& tokens) : sessions_(sessions), tokens_(tokens) {}
  // Answers a request whose path begins with kAdminPrefix.
  void Serve(host::ResponseWriter& w, host::Request& r);

 private:
  Sessions& sessions_;
  Tokens& tokens_;
};

}  // namespace pulseboard
