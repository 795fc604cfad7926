#include "plugin/server/command.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugin/server/api.h"
#include "plugin/server/plugin_id.h"
#include "plugin/server/snapshot.h"

namespace pulseboard {

namespace {

constexpr std::string_view kSeparator = " \u00B7 ";
// Keys, agents and status words are short in practice; a hostile one must not crowd out the rest.
constexpr std::size_t kFieldCharacters = 80;

// One line of the answer, from either a stored record or a session post.
struct Row {
  std::string status;
  std::string key;
  std::string agent;
  std::int64_t elapsedMs = 0;
  std::string lastLine;
  std::int64_t at = 0;    // ordering: when the post was last written,
  std::size_t order = 0;  // then where it came in the channel's page
};

std::string help() {
  std::string out;
  out += "/pulseboard shows the agent sessions of this channel, to you alone.\n";
  out += "/pulseboard or /pulseboard list: the running sessions and the last ";
  out += std::to_string(kCommandEndedShown);
  out += " that ended, each with status, session key, agent, elapsed time and last line.\n";
  out += "/pulseboard help: this text.\n";
  out += "Agents report over HTTP to /plugins/";
  out += kPluginId;
  out += "/api/v1/sessions with the header ";
  out += kSecretHeader;
  out +=
      " set to the shared secret from the plugin's settings: POST opens a session (one post in "
      "the channel), PUT /api/v1/sessions/{session_key} reports its status and lines, DELETE "
      "finishes it.";
  return out;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' &&
           text[i] != '\r') {
      ++i;
    }
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A number property as the host hands it back: an integer, or (after a round trip through the
// server's JSON) a number in another notation.
std::int64_t propInt(const host::Post& post, std::string_view key) {
  const json::Value* v = post.GetProp(key);
  if (v == nullptr) return 0;
  if (v->is<std::int64_t>()) return v->get<std::int64_t>();
  if (v->is<json::Raw>()) {
    const std::string& text = v->get<json::Raw>().text;
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc{} && std::isfinite(d) && std::abs(d) < 9e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  return 0;
}

std::string propText(const host::Post& post, std::string_view key) {
  const json::Value* v = post.GetProp(key);
  return v != nullptr && v->is<std::string>() ? v->get<std::string>() : std::string();
}

// The newest line that says something.
template <class Lines>
std::string newestLine(const Lines& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!plainText(*it, 1).empty()) return std::string(*it);
  }
  return {};
}

std::string postLastLine(const host::Post& post) {
  for (std::string_view key : {"final_lines", "lines"}) {
    const json::Value* v = post.GetProp(key);
    if (v == nullptr || !v->is<json::Array>()) continue;
    std::vector<std::string_view> texts;
    for (const json::Value& line : v->get<json::Array>()) {
      if (line.is<std::string>()) texts.push_back(line.get<std::string>());
    }
    return newestLine(texts);
  }
  return {};
}

// Whether the post's properties say its session finished: "finished" on posts written since the
// plugin marks it, else a "done" that came with any of the final values.
bool postFinished(const host::Post& post) {
  if (const json::Value* f = post.GetProp("finished"); f != nullptr && !f->is<std::nullptr_t>()) {
    return f->is<bool>() && f->get<bool>();
  }
  if (propText(post, "status") != "done") return false;
  return post.GetProp("final_lines") != nullptr || post.GetProp("elapsed_ms") != nullptr ||
         post.GetProp("token_count") != nullptr;
}

void appendRow(std::string& out, const Row& r) {
  out += plainText(r.status.empty() ? std::string_view("no status") : r.status, kFieldCharacters);
  out += kSeparator;
  out += plainText(r.key, kFieldCharacters);
  if (!plainText(r.agent, 1).empty()) {
    out += kSeparator;
    out += plainText(r.agent, kFieldCharacters);
  }
  out += kSeparator;
  out += formatElapsed(r.elapsedMs);
  if (!r.lastLine.empty()) {
    out += kSeparator;
    out += plainText(r.lastLine, kCommandLineCharacters);
  }
  out += '\n';
}

std::string list(host::API& api, Sessions& sessions, std::string_view channelId) {
  auto active = sessions.ListActive();
  if (!active) {
    api.LogWarn("Failed to list sessions for the command", {"error", active.error().text});
    return "Pulse Board could not read this channel's sessions. Try again in a moment.";
  }
  std::vector<SessionData> running;
  for (SessionData& s : active->value_or(std::vector<SessionData>{})) {
    if (s.ChannelID == channelId) running.push_back(std::move(s));
  }

  // One read of the channel's newest posts gives both the start of the running sessions that
  // reported none and the final state of the ended ones.
  auto posts = api.GetPostsForChannel(channelId, 0, kCommandPostsRead);
  std::unordered_map<std::string_view, std::int64_t> createdAt;
  std::vector<Row> ended;
  if (!posts) {
    api.LogWarn("Failed to read channel posts for the command", {"error", posts.error().Error()});
  } else {
    for (const host::Post& p : *posts) {
      if (p.Type != kPostType) continue;
      createdAt.emplace(p.Id, p.CreateAt);
      if (!postFinished(p)) continue;
      ended.push_back(Row{propText(p, "status"), propText(p, "session_key"),
                          propText(p, "agent_id"), propInt(p, "elapsed_ms"), postLastLine(p),
                          p.UpdateAt, ended.size()});
    }
    // Most recently ended first: the finish is the post's last write. Posts come newest first,
    // which breaks ties.
    std::ranges::sort(ended, [](const Row& a, const Row& b) {
      return a.at != b.at ? a.at > b.at : a.order < b.order;
    });
    if (ended.size() > kCommandEndedShown) ended.resize(kCommandEndedShown);
  }

  if (running.empty() && ended.empty() && posts) {
    return "Pulse Board: no session is running in this channel, and none ended recently.";
  }
  // Without the posts nothing can be said of the ended ones, not even how many.
  std::string out = "Pulse Board in this channel: " + std::to_string(running.size()) + " running";
  out += posts ? ", " + std::to_string(ended.size()) + " ended recently.\n" : std::string(".\n");
  if (!running.empty()) {
    out += "Running:\n";
    const std::int64_t now = api.WallClockMs();
    const std::size_t shown = std::min(running.size(), kCommandRunningShown);
    for (std::size_t i = 0; i < shown; ++i) {
      const SessionData& s = running[i];
      std::int64_t start = s.StartTimeMs;
      if (start <= 0) {
        auto it = createdAt.find(s.PostID);
        if (it != createdAt.end()) start = it->second;
      }
      // The agent's own count when it is ahead, so a clock that lags cannot make time go back.
      const std::int64_t elapsed = start > 0 ? std::max(s.ElapsedMs, now - start) : s.ElapsedMs;
      const std::string last = s.Lines ? newestLine(*s.Lines) : std::string();
      appendRow(out, Row{s.Status, s.SessionKey, s.AgentID, elapsed, last, 0, 0});
    }
    if (running.size() > shown) {
      out += "and " + std::to_string(running.size() - shown) + " more running\n";
    }
  }
  if (!posts) {
    out += "The ended sessions could not be read.\n";
  } else if (!ended.empty()) {
    out += "Ended recently:\n";
    for (const Row& r : ended) appendRow(out, r);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

host::Command commandDefinition() {
  host::Command c;
  c.Trigger = std::string(kCommandTrigger);
  c.DisplayName = "Pulse Board";
  c.Description = "The agent sessions of this channel: running and recently ended.";
  c.AutoComplete = true;
  c.AutoCompleteDesc = "Show this channel's agent sessions, or help.";
  c.AutoCompleteHint = "[list|help]";
  return c;
}

std::string formatElapsed(std::int64_t ms) {
  if (ms < 0) ms = 0;
  if (ms < 1000) return std::to_string(ms) + " ms";
  const std::int64_t total = ms / 1000;
  if (total < 10) {
    const std::int64_t tenths = ms / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
  }
  if (total < 60) return std::to_string(total) + " s";
  const std::int64_t days = total / 86400;
  const std::int64_t hours = total % 86400 / 3600;
  const std::int64_t minutes = total % 3600 / 60;
  const std::int64_t seconds = total % 60;
  if (days > 0) return std::to_string(days) + " d " + std::to_string(hours) + " h";
  if (hours > 0) return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
  return std::to_string(minutes) + " min " + std::to_string(seconds) + " s";
}

std::string commandText(host::API& api, Sessions& sessions, const host::CommandArgs& args) {
  // Asked first, whatever was typed: an outsider learns nothing of the channel, not even that it
  // has sessions.
  auto may = api.HasPermissionToChannel(args.UserId, args.ChannelId, host::Permission::ReadChannel);
  if (!may) {
    api.LogWarn("Failed to check channel permission for the command",
                {"error", may.error().Error()});
    return "Pulse Board could not check that you may read this channel. Try again in a moment.";
  }
  if (!*may) return "Pulse Board shows a channel's sessions only to those who may read it.";

  const auto w = words(args.Command);
  // The first word is the trigger itself.
  const std::string sub = w.size() > 1 ? lower(w[1]) : std::string();
  if (w.size() <= 2 && (sub.empty() || sub == "list")) {
    if (!sessions.Active()) return "Pulse Board is not active yet. Try again in a moment.";
    return list(api, sessions, args.ChannelId);
  }
  if (w.size() == 2 && sub == "help") return help();
  std::string typed;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (i > 1) typed += ' ';
    typed += w[i];
  }
  return "Unknown subcommand \"" + plainText(typed, 40) + "\".\n" + help();
}

}  // namespace pulseboard
