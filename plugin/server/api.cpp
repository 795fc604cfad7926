#include "plugin/server/api.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "plugin/server/plugin_id.h"

namespace pulseboard {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::size_t kReadChunk = 64 * 1024;

// An answer worked out while a session lock is held and written after it is released, so a slow
// client never holds up other requests for the same session.
struct Reply {
  int status = 200;
  json::Object body;
};

Reply errorReply(int status, std::string text) {
  return {status, json::Object{{"error", json::Value(std::move(text))}}};
}

void writeReply(host::ResponseWriter& w, const Reply& reply) {
  writeJSON(w, reply.status, reply.body);
}

Problem notActivated() {
  return {Refusal::Failed, "plugin is not activated"};
}

void writeProblem(host::ResponseWriter& w, Problem p) {
  writeReply(w, errorReply(statusOf(p.why), std::move(p.text)));
}

// The finish's optional body: std::nullopt when there is none (or only white space); the
// reader's error, as an update gets it, when it is not an update's JSON.
std::expected<std::optional<FinishRequest>, Error> readFinishBody(host::Request& r) {
  auto body = readBody(r);
  if (!body) return std::unexpected(std::move(body.error()));
  if (r.Body != nullptr) r.Body->Close();
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  FinishRequest f;
  if (auto err = json::Unmarshal(*body, f.req)) return std::unexpected(Error{std::move(err->text)});
  // Which keys were given: the record reader cannot tell a missing number from a zero.
  json::Value given;
  if (!json::Unmarshal(*body, given) && given.is<json::Object>()) {
    for (const auto& [key, value] : given.get<json::Object>()) {
      const auto is = [&](std::string_view name) { return json::detail::foldedEqual(key, name); };
      f.lines = f.lines || is("lines");
      f.elapsed = f.elapsed || is("elapsed_ms");
      f.tokens = f.tokens || is("token_count");
      f.children = f.children || is("children");
      f.links = f.links || is("links");
    }
  }
  return std::optional<FinishRequest>{std::move(f)};
}

}  // namespace

int statusOf(Refusal why) {
  switch (why) {
    case Refusal::Invalid:
      return 400;
    case Refusal::Forbidden:
      return 403;
    case Refusal::NotFound:
      return 404;
    case Refusal::Full:
      return 429;
    case Refusal::Failed:
      break;
  }
  return 500;
}

bool bearerMatches(std::string_view authorization, std::string_view secret) {
  // Both halves are compared whatever the other gives, so the time depends on the length alone.
  const std::size_t cut = std::min(authorization.size(), kBearer.size());
  const bool scheme = host::ConstantTimeEquals(authorization.substr(0, cut), kBearer);
  const bool rest = host::ConstantTimeEquals(authorization.substr(cut), secret);
  return scheme && rest;
}

bool secretMatches(std::string_view value, std::string_view secret) {
  return host::ConstantTimeEquals(value, secret);
}

std::expected<std::string, Error> readBody(host::Request& r) {
  std::string body;
  if (r.Body == nullptr) return body;
  std::optional<std::string> failure;
  bool ended = false;
  while (!ended && body.size() < kMaxBodyBytes) {
    const std::size_t have = body.size();
    const std::size_t want = std::min(kReadChunk, kMaxBodyBytes - have);
    // Grows without zero-filling bytes the reader is about to overwrite.
    body.resize_and_overwrite(have + want, [&](char* p, std::size_t) {
      auto n = r.Body->Read(std::span<char>(p + have, want));
      if (!n) {
        failure = std::move(n.error());
        return have;
      }
      ended = *n == 0;
      return have + std::min(*n, want);
    });
    if (failure) return std::unexpected(Error{"read body: " + *failure});
  }
  return body;
}

void writePlainError(host::ResponseWriter& w, int status, std::string_view text) {
  w.Headers().Set("Content-Type", kTextContentType);
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string out(text);
  out += '\n';
  (void)w.Write(out);
}

const std::array<Front::Route, 8> Front::kRoutes{{
    {"GET", kHealthPath, false, &Front::handleHealth},
    {"GET", kSessionsPath, false, &Front::handleListSessions},
    {"POST", kSessionsPath, false, &Front::handleCreateSession},
    {"PUT", kSessionItemPrefix, true, &Front::handleUpdateSession},
    {"DELETE", kSessionItemPrefix, true, &Front::handleDeleteSession},
    {"GET", kSessionItemPrefix, true, &Front::handleGetSession},
    {"GET", kChannelsPrefix, true, &Front::handleChannelSessions},
    {"GET", kDisplayPath, false, &Front::handleDisplay},
}};

void Front::Serve(const Configuration& config, host::ResponseWriter& w, host::Request& r) {
  const std::string_view path = r.Path;
  // No credential opens these: only a user the host signed in, with its system-admin permission.
  if (path.starts_with(kAdminPrefix)) return admin_.Serve(w, r);
  // Only the first value of each header counts; nothing is trimmed or case-folded. Either form
  // is enough, and both are always compared, so the time taken does not say which one was sent.
  const std::string_view secret = config.SharedSecret;
  const std::string_view authorization = r.Headers.Get("Authorization");
  const std::string_view presented = r.Headers.Get(kSecretHeader);
  const bool bearer = bearerMatches(authorization, secret);
  const bool header = secretMatches(presented, secret);
  if (!secret.empty() && (bearer || header)) {
    // The default, every channel, asks the host nothing.
    if (auto choice = SecretChannelChoice(config.SecretChannels)) {
      const ChannelGrant grant(tokens_.API(), *choice);
      return route(Call{config, r, w, Reader{&grant, std::nullopt}});
    }
    return route(Call{config, r, w, Reader{}});
  }
  // An agent token, in either place the secret goes; only a value shaped like one costs a read.
  const std::string_view bearerValue = authorization.starts_with(kBearer)
                                           ? authorization.substr(kBearer.size())
                                           : std::string_view{};
  for (const std::string_view value : {presented, bearerValue}) {
    if (!value.starts_with(kTokenTextPrefix)) continue;
    auto found = tokens_.Find(value);
    if (!found) {
      return writeReply(w,
                        errorReply(500, "the token could not be checked: " + found.error().text));
    }
    if (!*found) continue;
    const ChannelChoice choice = (*found)->Choice();
    const ChannelGrant grant(tokens_.API(), choice);
    return route(Call{config, r, w, Reader{&grant, std::nullopt}});
  }
  // A user the host logged in may read the records of channels they can read, and nothing
  // else; the record's channel decides, so that check is the lifecycle's.
  const std::string_view userId = r.Headers.Get(kUserIdHeader);
  if (!userId.empty() && r.Method == "GET") {
    const Call as{config, r, w, Reader{nullptr, userId}};
    if (path.starts_with(kSessionItemPrefix)) {
      return handleGetSession(as, path.substr(kSessionItemPrefix.size()));
    }
    if (path.starts_with(kChannelsPrefix)) {
      return handleChannelSessions(as, path.substr(kChannelsPrefix.size()));
    }
    if (path == kDisplayPath) return handleDisplay(as, {});
  }
  writePlainError(w, 401, R"({"error": "unauthorized"})");
}

void Front::route(const Call& c) {
  const std::string_view path = c.r.Path;
  for (const Route& route : kRoutes) {
    if (c.r.Method != route.method) continue;
    if (route.prefix ? path.starts_with(route.path) : path == route.path) {
      const std::string_view rest =
          route.prefix ? path.substr(route.path.size()) : std::string_view{};
      (this->*route.handler)(c, rest);
      return;
    }
  }
  writePlainError(c.w, 404, "404 page not found");
}

void Front::handleHealth(const Call& c, std::string_view) {
  if (!sessions_.Active()) return writeProblem(c.w, notActivated());
  auto active = sessions_.ListActive();
  if (!active) {
    // A monitor must be able to tell a broken store from an idle one.
    writeJSON(c.w, 503,
              json::Object{{"active_sessions", 0},
                           {"error", json::Value(std::move(active.error().text))},
                           {"plugin_id", kPluginId},
                           {"status", "unhealthy"}});
    return;
  }
  const auto count = static_cast<std::int64_t>(*active ? (*active)->size() : 0);
  writeJSON(
      c.w, 200,
      json::Object{{"active_sessions", count}, {"plugin_id", kPluginId}, {"status", "healthy"}});
}

void Front::handleListSessions(const Call& c, std::string_view) {
  auto active = sessions_.ListActive();
  if (!active) return writeProblem(c.w, std::move(active.error()));
  if (c.who.grant != nullptr && *active) {
    // A credential limited to some channels lists only theirs; each channel is asked once.
    std::map<std::string, bool, std::less<>> may;
    json::List<SessionData> mine;
    for (SessionData& s : **active) {
      auto known = may.find(s.ChannelID);
      if (known == may.end()) {
        auto answer = c.who.grant->MayUse(s.ChannelID);
        if (!answer) return writeReply(c.w, errorReply(500, std::move(answer.error().text)));
        known = may.emplace(s.ChannelID, *answer).first;
      }
      if (!known->second) continue;
      if (!mine) mine.emplace();
      mine->push_back(std::move(s));
    }
    return writeJSON(c.w, 200, mine);
  }
  writeJSON(c.w, 200, *active);
}

void Front::handleCreateSession(const Call& c, std::string_view) {
  CreateSessionRequest req;
  if (auto err = readJSON(c.r, req)) return writeReply(c.w, errorReply(400, std::move(err->text)));
  if (req.SessionKey.empty() || req.ChannelID.empty()) {
    return writeReply(c.w, errorReply(400, "session_key and channel_id required"));
  }
  // Checked before the post is made: a key the host cannot store would leave an active post
  // behind for every retry.
  if (!keyFits(req.SessionKey)) return writeReply(c.w, errorReply(400, "session_key too long"));
  if (hasDotSegment(req.SessionKey)) {
    return writeReply(c.w, errorReply(400, "session_key has a . or .. segment"));
  }
  if (auto err = validateLinks(req.Links)) return writeReply(c.w, errorReply(400, err->text));
  auto opened = sessions_.Open(req, c.config, c.who.grant);
  if (!opened) return writeProblem(c.w, std::move(opened.error()));
  writeJSON(c.w, 201,
            json::Object{{"post_id", json::Value(std::move(opened->PostID))},
                         {"session_key", json::Value(std::move(opened->SessionKey))}});
}

void Front::handleUpdateSession(const Call& c, std::string_view sessionKey) {
  // The body is decoded before the session is looked up, so a bad body is a 400 even for an
  // unknown session.
  UpdateSessionRequest req;
  if (auto err = readJSON(c.r, req)) return writeReply(c.w, errorReply(400, std::move(err->text)));
  if (auto err = validateLinks(req.Links)) return writeReply(c.w, errorReply(400, err->text));
  auto updated = sessions_.Update(sessionKey, req, c.config, c.who.grant);
  if (!updated) return writeProblem(c.w, std::move(updated.error()));
  writeJSON(c.w, 200, json::Object{{"status", "ok"}});
}

void Front::handleDeleteSession(const Call& c, std::string_view sessionKey) {
  // A body, when there is one, is the last update: decoded before the session is looked up, as
  // an update's is.
  auto body = readFinishBody(c.r);
  if (!body) return writeReply(c.w, errorReply(400, std::move(body.error().text)));
  if (*body) {
    if (auto err = validateLinks((*body)->req.Links)) {
      return writeReply(c.w, errorReply(400, err->text));
    }
  }
  auto finished = sessions_.Finish(sessionKey, *body, c.config, c.who.grant);
  if (!finished) return writeProblem(c.w, std::move(finished.error()));
  writeJSON(c.w, 200, json::Object{{"status", json::Value(std::move(*finished))}});
}

void Front::handleGetSession(const Call& c, std::string_view sessionKey) {
  auto found = sessions_.Read(sessionKey, c.who);
  if (!found) return writeProblem(c.w, std::move(found.error()));
  writeJSON(c.w, 200, *found);
}

void Front::handleChannelSessions(const Call& c, std::string_view rest) {
  // Anything but one channel id and "/sessions" is no route.
  if (!rest.ends_with(kChannelSessionsSuffix))
    return writePlainError(c.w, 404, "404 page not found");
  const std::string_view channelId = rest.substr(0, rest.size() - kChannelSessionsSuffix.size());
  if (channelId.empty() || channelId.find('/') != std::string_view::npos) {
    return writePlainError(c.w, 404, "404 page not found");
  }
  auto mine = sessions_.ChannelActive(channelId, c.who);
  if (!mine) return writeProblem(c.w, std::move(mine.error()));
  writeJSON(c.w, 200, *mine);
}

void Front::handleDisplay(const Call& c, std::string_view) {
  writeJSON(c.w, 200, json::Object{{"max_status_lines", c.config.MaxStatusLines}});
}

}  // namespace pulseboard
