/*
 * Turns one command line into one action on a Pulse Board server and returns the exit code. Main
 * has parse sort the arguments into a Parsed, checks argument counts, keys and links, and lets
 * LoadConfig settle the server, secret and agent before any request is made. The run command then
 * goes to Run with its own options, while the others share one HttpClient and Api and go to a cmd
 * function, which prints results to stdout and complaints to stderr. An update or finish first
 * fetches the stored session, because its request body is partly built from it.
 */
#include "client/cli.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>

#include "client/api.h"
#include "client/config.h"
#include "client/http.h"
#include "client/run.h"
#include "client/tail.h"
#include "json/json.h"

namespace pbclient {
namespace {

// Main prints this when no command was given. The names and the value each option takes have to
// agree with kGlobal below, since parse knows options only from the tables and never reads this
// text.
constexpr std::string_view kOverview = R"(pulseboard: report a job to Pulse Board

usage: pulseboard [OPTIONS] COMMAND [ARGS]

commands:
  run -- COMMAND ARGS...   run a command as a session: its output passes through,
                           its newest lines and its outcome are reported
  open                     open a session and print its key
  update KEY               report progress of a session
  finish KEY               finish a session (done, or the status given)
  get KEY                  show one session
  list                     show the active sessions
  health                   check that the server and its store answer

options (before or after the command):
  --url URL          the Mattermost site URL or the stand-alone host  [PULSEBOARD_URL]
  --secret-file F    a file whose first line is the secret; or set PULSEBOARD_SECRET
                     (or PULSEBOARD_SECRET_FILE). The secret is never taken as a flag.
  --channel ID       the channel sessions are posted in             [PULSEBOARD_CHANNEL]
  --agent ID         the agent's id (default: user@host)            [PULSEBOARD_AGENT]
  --root POST_ID     a post to thread session posts under           [PULSEBOARD_ROOT_ID]
  --cacert FILE      CA bundle for https                            [PULSEBOARD_CA_BUNDLE]
  --config FILE      a JSON file with any of url, secret, secret_file, channel, agent_id,
                     root_id, ca_bundle [PULSEBOARD_CONFIG; default
                     $XDG_CONFIG_HOME/pulseboard/config.json or ~/.config/pulseboard/config.json]
  --timeout SECS     how long one request may take (default 10)
  -h, --help         this text; `pulseboard COMMAND --help` for a command's

Flags win over the environment, the environment over the file. Proxies come from
HTTPS_PROXY, http_proxy and NO_PROXY, as for curl.

exit codes: 0 success, 2 usage or configuration, 3 refused by the server (400, 401,
403, 429, ...), 4 no such session (404), 5 server unreachable (DNS, connection, TLS,
timeout), 6 server error (5xx, unhealthy), 1 anything else; `run` exits with the
command's own status.
)";

// Main looks a command up here with at(), which throws when the entry is missing, so a command
// added to kCommandOpts needs an entry here too.
const std::map<std::string, std::string_view, std::less<>> kHelp = {
    {"run", R"(usage: pulseboard run [--key K] [--label L] [--link LABEL=URL]... [--lines N]
                      [--required] [--interval SECS] [--finish-timeout SECS] -- COMMAND ARGS...

Opens a session, runs COMMAND with its stdout and stderr passed through unchanged, keeps
its newest N lines (default 30) as the session's status lines, sends them at most every
--interval seconds (default 0.25) and at least every 15 s, and finishes the session with the
outcome: done on exit 0, failed with the exit code or signal as the last line, cancelled on
SIGINT or SIGTERM (passed on to the command). Exits with the command's status.

The command gets PULSEBOARD_SESSION_KEY and does not get PULSEBOARD_SECRET.

A server that is down, slow or refusing never stops or delays the command: updates are
merged and retried with backoff and one line on stderr says that reporting is degraded.
The finish is tried for --finish-timeout seconds (default 15) after the command ends.

  --key K           the session key (default: the label or agent, the time, a random part)
  --label L         names the job in the key made for it
  --link LABEL=URL  a button on the card (up to 5, http or https)
  --lines N         how many of the newest lines to keep (default 30)
  --required        do not start the command unless the session opened; exit with the
                    code of the refusal (3) or of the unreachable server (5)
)"},
    {"open", R"(usage: pulseboard open [--key K] [--label L] [--link LABEL=URL]... [--json]

Opens a session in the channel, with the start time set to now, and prints its key (or the
server's answer with --json).
)"},
    {"update", R"(usage: pulseboard update KEY [--status S] [--line TEXT]... [--lines-from FILE|-]
                         [--replace] [--lines N] [--tokens N] [--elapsed MS]
                         [--link LABEL=URL]...

Reports progress. What is not given stays as stored: the new lines are added after the
stored ones (the newest N kept, default 30) unless --replace; the elapsed time is counted
from the session's start time unless --elapsed gives it; --link replaces the card's links.
)"},
    {"finish", R"(usage: pulseboard finish KEY [--status S] [--line TEXT]... [--lines-from FILE|-]
                         [--replace] [--lines N] [--tokens N] [--elapsed MS]
                         [--link LABEL=URL]...

Finishes the session as done, or with the status given (failed, cancelled, ...), after
applying what is given as a last update. Prints the final status.
)"},
    {"get", R"(usage: pulseboard get KEY [--json]

Shows one stored session, whatever its status; --json prints the server's JSON.
)"},
    {"list", R"(usage: pulseboard list [--json]

Shows the active sessions as a table; --json prints the server's JSON.
)"},
    {"health", R"(usage: pulseboard health [--json]

Checks that the plugin answers and its store can be read. Exits 0 when healthy.
)"},
};

// What parse made of the arguments, still as text: numbers, keys and links are checked later by
// Main and the cmd functions.
struct Parsed {
  std::string command;
  // Global options under their name without the dashes; a repeated one overwrites the earlier
  // value. Main takes "timeout" from here itself and hands the whole map to LoadConfig.
  Flags config;
  std::map<std::string, std::vector<std::string>> opts;  // command options, repeated ones kept
  // Plain words after the command. Main accepts exactly one, the session key, for update, finish
  // and get, and none for the other commands.
  std::vector<std::string> positional;
  std::vector<std::string> rest;  // after "--"
  bool help = false;
};

// One option as parse needs to know it: the name without dashes, and whether a value must follow.
struct OptionKind {
  std::string_view name;
  // When true, parse takes the text after '=' or else the next argument; when false, a value given
  // with '=' is a usage error.
  bool value;
};

// Accepted before and after the command. Apart from "timeout", these names are the keys LoadConfig
// looks up, so renaming one here means renaming it there. Each takes a value, which parse relies
// on when it stores one without a further check.
constexpr OptionKind kGlobal[] = {{"url", true},    {"secret-file", true}, {"channel", true},
                                  {"agent", true},  {"root", true},        {"cacert", true},
                                  {"config", true}, {"timeout", true}};

// A finish takes what an update takes: its body is the last update.
const std::vector<OptionKind> kChangeOpts = {
    {"status", true}, {"line", true},   {"lines-from", true}, {"replace", false},
    {"lines", true},  {"tokens", true}, {"elapsed", true},    {"link", true}};

// Also the list of valid commands: parse accepts a word as the command only if it is a key here.
// It copies kChangeOpts, so that vector has to stay defined above it in this file to be
// initialized first.
const std::map<std::string, std::vector<OptionKind>, std::less<>> kCommandOpts = {
    {"run",
     {{"key", true},
      {"label", true},
      {"link", true},
      {"lines", true},
      {"required", false},
      {"interval", true},
      {"finish-timeout", true}}},
    {"open", {{"key", true}, {"label", true}, {"link", true}, {"json", false}}},
    {"update", kChangeOpts},
    {"finish", kChangeOpts},
    {"get", {{"json", false}}},
    {"list", {{"json", false}}},
    {"health", {{"json", false}}},
};

// The message for a command line that cannot be used. Functions return it in an optional, where an
// empty optional means success.
struct UsageError {
  std::string text;
};

// Walks the arguments once from left to right and stops at the first error, leaving p partly
// filled. A command's own options are recognized only after the command word, so "--json list" is
// refused while "list --json" works; global options work in both places.
std::optional<UsageError> parse(const std::vector<std::string>& args, Parsed& p) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return std::nullopt;
    }
    if (a == "-h" || a == "--help") {
      // Parsing goes on after this, so that "--help run" still finds the command and shows its
      // text; an unknown option later in the line still wins as an error.
      p.help = true;
      continue;
    }
    if (a.size() > 2 && a.starts_with("--")) {
      std::string name = a.substr(2);
      std::optional<std::string> value;
      if (const auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      // Comes after the split so that both "--secret X" and "--secret=X" end here, and the message
      // does not repeat the value.
      if (name == "secret") {
        return UsageError{
            "the secret is never a flag value (it would show in the process list): set "
            "PULSEBOARD_SECRET or use --secret-file FILE"};
      }
      const OptionKind* known = nullptr;
      bool global = false;
      for (const auto& g : kGlobal) {
        if (g.name == name) known = &g, global = true;
      }
      // Global names are tried first. The at() cannot throw, because p.command is set only to a
      // key of kCommandOpts.
      if (known == nullptr && !p.command.empty()) {
        for (const auto& o : kCommandOpts.at(p.command)) {
          if (o.name == name) known = &o;
        }
      }
      if (known == nullptr) {
        return UsageError{"unknown option --" + name +
                          (p.command.empty() ? "" : " for " + p.command)};
      }
      if (known->value && !value) {
        if (i + 1 >= args.size()) return UsageError{"--" + name + " needs a value"};
        // The next argument is taken whatever it looks like, so "--line --done" reports the text
        // "--done". Advancing i keeps it from being parsed a second time.
        value = args[++i];
      }
      if (!known->value && value) return UsageError{"--" + name + " takes no value"};
      if (global) {
        p.config[name] = *value;
      } else {
        // Options without a value leave an empty string here, so their mere presence in the map is
        // what has() tests.
        p.opts[name].push_back(value.value_or(""));
      }
      continue;
    }
    // A lone "-" passes this test and counts as a plain word. In "--lines-from -" it never gets
    // here, having been taken as the option's value.
    if (a.size() > 1 && a[0] == '-') return UsageError{"unknown option " + a};
    if (p.command.empty()) {
      // Only the first plain word is treated this way, so "help run" sets help and then takes
      // "run" as the command, with the same result as "run --help".
      if (a == "help") {
        p.help = true;
        continue;
      }
      if (!kCommandOpts.contains(a)) return UsageError{"unknown command " + a};
      p.command = a;
    } else {
      p.positional.push_back(a);
    }
  }
  return std::nullopt;
}

// Prints the complaint to stderr and returns the usage exit code, so that callers can report and
// leave in one return statement.
int usage(const std::string& text) {
  std::cerr << "pulseboard: " << text << "\n(pulseboard --help for usage)\n";
  return kExitUsage;
}

// The exit code comes ready-made in the result, so the cmd functions need not map HTTP statuses
// themselves.
int fail(const ApiResult& r) {
  std::cerr << "pulseboard: " << r.message << "\n";
  return r.code;
}

// The last value given for an option, or null when it was not given; with "--status a --status b"
// it is "b". The back() is valid because parse creates an entry only by adding a value to it. The
// pointer refers into p and lives as long as that entry.
const std::string* one(const Parsed& p, const char* name) {
  const auto it = p.opts.find(name);
  return it == p.opts.end() ? nullptr : &it->second.back();
}

bool has(const Parsed& p, const char* name) {
  return p.opts.contains(name);
}

// Accepts s only if all of it is a number of type T that fits. Empty text, "12x", "+5" and " 5"
// give no value, and neither does "-1" for an unsigned T. The parsing does not depend on the
// locale.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads a span in seconds, fractions allowed, up to one day; the bound also keeps the conversion
// to an integer well within range.
std::optional<std::chrono::milliseconds> seconds(std::string_view s) {
  const auto v = number<double>(s);
  if (!v || *v < 0 || *v > 86400) return std::nullopt;
  // Cuts off below a millisecond: "0.25" gives 250 ms and "0.0004" gives 0 ms, which a caller that
  // needs a positive time has to refuse itself.
  return std::chrono::milliseconds(static_cast<std::int64_t>(*v * 1000));
}

// Turns each LABEL=URL into an object with "label" and "url", in the order given. Without --link,
// out stays empty and the result is success, so Main can call it for every command.
std::optional<UsageError> links(const Parsed& p, json::Array& out) {
  const auto it = p.opts.find("link");
  if (it == p.opts.end()) return std::nullopt;
  for (const std::string& l : it->second) {
    // The first '=' ends the label, so a URL may contain more of them but a label cannot contain
    // one.
    const auto eq = l.find('=');
    if (eq == std::string::npos) return UsageError{"--link takes LABEL=URL: " + l};
    const std::string url = l.substr(eq + 1);
    const std::string lower = [&] {
      std::string s = url.substr(0, 8);
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }();
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
      return UsageError{"--link URL must be an http or https URL: " + url};
    }
    json::Object o;
    o["label"] = l.substr(0, eq);
    o["url"] = url;
    out.emplace_back(std::move(o));
  }
  if (out.size() > 5) return UsageError{"at most 5 links"};
  return std::nullopt;
}

// Wall-clock time since the Unix epoch, not a steady clock, because the start time is stored on
// the server and compared by a later process.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fields of a JSON object, with defaults for what is missing or of another kind.
std::string text(const json::Object& o, std::string_view k) {
  const auto it = o.find(k);
  return it != o.end() && it->second.is<std::string>() ? it->second.get<std::string>() : "";
}
// An integer field; a missing one and one of another kind both read as 0, which callers treat as
// not set for start_time_ms.
std::int64_t integer(const json::Object& o, std::string_view k) {
  const auto it = o.find(k);
  return it != o.end() && it->second.is<std::int64_t>() ? it->second.get<std::int64_t>() : 0;
}
// Null when the field is missing or not an array, which lets callers tell that from an empty
// array. The pointer refers into o, so the parsed value must outlive it.
const json::Array* array(const json::Object& o, std::string_view k) {
  const auto it = o.find(k);
  return it != o.end() && it->second.is<json::Array>() ? &it->second.get<json::Array>() : nullptr;
}

// Formats by size and cuts off rather than rounds: 59999 ms is "59.9s", 61000 ms is "1m01s" and
// 3725000 ms is "1h02m05s". Cutting off means that "60.0s" cannot appear. Negative input counts as
// 0.
std::string duration(std::int64_t ms) {
  if (ms < 0) ms = 0;
  const std::int64_t s = ms / 1000;
  char buf[48];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%lld.%llds", static_cast<long long>(s),
                  static_cast<long long>(ms % 1000 / 100));
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm%02llds", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60), static_cast<long long>(s % 60));
  }
  return buf;
}

// The table cell for a session's newest line, which is the last in the array. It is empty when
// there are no lines or the last is not a string.
std::string lastLine(const json::Object& o) {
  const json::Array* lines = array(o, "lines");
  if (lines == nullptr || lines->empty() || !lines->back().is<std::string>()) return "";
  std::string l = lines->back().get<std::string>();
  return CleanLine(l, 60);
}

// Adds a row for each session, directly followed by the rows of its children, so the flat table
// keeps the tree's order. Entries that are not objects are skipped along with whatever they hold.
void tableRows(const json::Array& sessions, int depth,
               std::vector<std::vector<std::string>>& rows) {
  for (const json::Value& v : sessions) {
    if (!v.is<json::Object>()) continue;
    const auto& o = v.get<json::Object>();
    // Depth shows as two spaces before the key per level, so a grandchild's key starts four spaces
    // in. The cells have to stay in the order of kHeader.
    rows.push_back({std::string(static_cast<std::size_t>(depth) * 2, ' ') + text(o, "session_key"),
                    text(o, "agent_id"), text(o, "status"), duration(integer(o, "elapsed_ms")),
                    std::to_string(integer(o, "token_count")), lastLine(o)});
    if (const json::Array* c = array(o, "children")) tableRows(*c, depth + 1, rows);
  }
}

// Takes two passes because a column's width is known only after all rows were seen. Rows may
// differ in length; the widths grow to the longest row.
void printTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& r : rows) {
    width.resize(std::max(width.size(), r.size()));
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Fills the cell up to the column width plus a gap of two, and leaves out the last cell. The
      // subtraction cannot wrap around, since the first pass made the width at least this cell's
      // size.
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::cout << line << "\n";
  }
}

// Column titles shared by the list and by the children shown by get; both fill the rows below with
// tableRows.
const std::vector<std::string> kHeader = {"KEY",     "AGENT",  "STATUS",
                                          "ELAPSED", "TOKENS", "LAST LINE"};

int cmdList(Api& api, const Parsed& p) {
  ApiResult r = api.list();
  if (!r.ok()) return fail(r);
  // The body goes out exactly as received, before any parsing, so scripts get the server's own
  // text and no newline is added.
  if (has(p, "json")) {
    std::cout << r.body;
    return kExitOk;
  }
  json::Value v;
  // Unmarshal returns an error or nothing, so a true result means failure. An answer that
  // succeeded but is not JSON is put down to the server in the exit code.
  if (auto e = json::Unmarshal(r.body, v)) {
    std::cerr << "pulseboard: GET " << RedactUrl(api.root()) << "/sessions: not JSON: " << e->text
              << "\n";
    return kExitServer;
  }
  // An answer that is not an array, such as null, is reported like an empty list.
  if (!v.is<json::Array>() || v.get<json::Array>().empty()) {
    std::cout << "no active sessions\n";
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows{kHeader};
  tableRows(v.get<json::Array>(), 0, rows);
  printTable(rows);
  return kExitOk;
}

// Fetches one session and prints it as name and value pairs, then its lines, links and children
// where there are any. Missing fields show as empty text or zero instead of stopping the output.
int cmdGet(Api& api, const Parsed& p, const std::string& key) {
  ApiResult r = api.get(key);
  if (!r.ok()) return fail(r);
  if (has(p, "json")) {
    std::cout << r.body;
    return kExitOk;
  }
  json::Value v;
  if (json::Unmarshal(r.body, v) || !v.is<json::Object>()) {
    std::cerr << "pulseboard: GET " << RedactUrl(api.root()) << "/sessions/" << EscapeKey(key)
              << ": not a session\n";
    return kExitServer;
  }
  const auto& o = v.get<json::Object>();
  std::vector<std::vector<std::string>> rows = {
      {"session", text(o, "session_key")},
      {"agent", text(o, "agent_id")},
      {"status", text(o, "status")},
      {"channel", text(o, "channel_id")},
      {"post", text(o, "post_id")},
      {"elapsed", duration(integer(o, "elapsed_ms"))},
      {"tokens", std::to_string(integer(o, "token_count"))},
  };
  // Stored in milliseconds and shown in UTC to the second: 1700000000000 prints as
  // 2023-11-14T22:13:20Z. The row is left out when the start time is missing or not positive.
  if (const std::int64_t start = integer(o, "start_time_ms"); start > 0) {
    const std::time_t t = static_cast<std::time_t>(start / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    rows.push_back({"started", buf});
  }
  printTable(rows);
  if (const json::Array* lines = array(o, "lines"); lines != nullptr && !lines->empty()) {
    std::cout << "lines:\n";
    for (const auto& l : *lines) {
      if (l.is<std::string>()) std::cout << "  " << l.get<std::string>() << "\n";
    }
  }
  if (const json::Array* links = array(o, "links"); links != nullptr && !links->empty()) {
    std::cout << "links:\n";
    for (const auto& l : *links) {
      if (!l.is<json::Object>()) continue;
      std::cout << "  " << text(l.get<json::Object>(), "label") << "  "
                << text(l.get<json::Object>(), "url") << "\n";
    }
  }
  if (const json::Array* children = array(o, "children"); children != nullptr) {
    std::cout << "children:\n";
    std::vector<std::vector<std::string>> table{kHeader};
    tableRows(*children, 0, table);
    printTable(table);
  }
  return kExitOk;
}

int cmdHealth(Api& api, const Parsed& p) {
  ApiResult r = api.health();
  // With --json the body is printed before the outcome is judged, so an unhealthy server's answer
  // still reaches stdout while fail gives the message and exit code. A status of 0 prints no body.
  if (has(p, "json") && r.status != 0) std::cout << r.body;
  if (!r.ok()) return fail(r);
  if (!has(p, "json")) {
    json::Value v;
    std::int64_t active = 0;
    // A body that cannot be read does not turn a successful check into a failure; the count just
    // stays 0.
    if (!json::Unmarshal(r.body, v) && v.is<json::Object>()) {
      active = integer(v.get<json::Object>(), "active_sessions");
    }
    std::cout << "healthy, " << active << " active session" << (active == 1 ? "" : "s") << "\n";
  }
  return kExitOk;
}

// Needs two requests: the first creates the session, the second makes it active and gives it a
// start time. The key is printed only after both succeeded, so a script that captures stdout gets
// a key only along with exit code 0.
int cmdOpen(Api& api, const Config& cfg, const Parsed& p, const json::Array& link_list) {
  std::string key = one(p, "key") != nullptr ? *one(p, "key") : "";
  if (key.empty()) {
    std::random_device rd;
    const std::string* label = one(p, "label");
    // An empty label counts as none and the agent takes its place. The clock and a random number
    // go in too, so that repeated jobs with the same label get different keys.
    key = MakeKey(label != nullptr && !label->empty() ? *label : cfg.agent,
                  std::chrono::system_clock::now(), rd());
  }
  json::Object create;
  create["session_key"] = key;
  create["channel_id"] = cfg.channel;
  create["agent_id"] = cfg.agent;
  if (!cfg.root_id.empty()) create["root_id"] = cfg.root_id;
  if (!link_list.empty()) create["links"] = link_list;
  ApiResult r = api.open(create);
  if (!r.ok()) return fail(r);
  // Kept now because r is overwritten by the update below, and --json has to print the answer to
  // the opening request.
  const std::string answer = r.body;
  json::Object start;
  start["status"] = "active";
  // Later calls of update and finish subtract this from their own clock to get the elapsed time
  // when --elapsed is not given.
  start["start_time_ms"] = nowMs();
  start["lines"] = json::Array{};
  r = api.update(key, start);
  if (!r.ok()) return fail(r);
  std::cout << (has(p, "json") ? answer : key + "\n");
  return kExitOk;
}

// The new lines of an update or finish: --line and --lines-from, in that order.
std::optional<std::string> newLines(const Parsed& p, std::size_t keep,
                                    std::vector<std::string>& out) {
  // The tail is given the same limit as the final list, since lines beyond the newest keep would
  // be dropped by the caller anyway.
  LineTail tail(keep);
  if (const auto it = p.opts.find("line"); it != p.opts.end()) {
    for (const auto& l : it->second) {
      tail.feed(l);
      // Ends each --line value, so that two values in a row stay two lines instead of running
      // together.
      tail.feed("\n");
    }
  }
  if (const std::string* from = one(p, "lines-from")) {
    std::string data;
    if (*from == "-") {
      std::ostringstream s;
      s << std::cin.rdbuf();
      data = s.str();
    } else {
      std::ifstream in(*from, std::ios::binary);
      if (!in) return "cannot read " + *from;
      std::ostringstream s;
      s << in.rdbuf();
      data = s.str();
    }
    tail.feed(data);
    // Ends a last line that came without a newline. Empty input gets none, as that would add a
    // blank line that nobody wrote.
    if (!data.empty() && data.back() != '\n') tail.feed("\n");
  }
  out = tail.newest();
  return std::nullopt;
}

// Serves both update and finish. All options and input are checked before the first request, so a
// bad number or an unreadable file changes nothing on the server. An update copies stored values
// for most of what was not given; a finish leaves such fields out of its body, apart from the
// elapsed time.
int cmdChange(Api& api, const Parsed& p, const std::string& key, bool finishing,
              const json::Array& link_list) {
  std::size_t keep = 30;
  if (const std::string* n = one(p, "lines")) {
    const auto v = number<std::size_t>(*n);
    if (!v || *v == 0 || *v > 10000) return usage("--lines takes a count from 1 to 10000");
    keep = *v;
  }
  std::optional<std::int64_t> tokens, elapsed;
  if (const std::string* t = one(p, "tokens")) {
    tokens = number<std::int64_t>(*t);
    if (!tokens || *tokens < 0) return usage("--tokens takes a whole number");
  }
  if (const std::string* e = one(p, "elapsed")) {
    elapsed = number<std::int64_t>(*e);
    if (!elapsed || *elapsed < 0) return usage("--elapsed takes milliseconds");
  }
  // Tells "no lines given" from "given, but empty": "--lines-from" with an empty file and
  // --replace clears the stored lines.
  const bool lines_given = has(p, "line") || has(p, "lines-from");
  std::vector<std::string> added;
  // May wait here for the end of standard input when the lines come from "-". Failure to read is
  // reported with the general failure code, not as wrong usage.
  if (auto err = newLines(p, keep, added)) {
    std::cerr << "pulseboard: " << *err << "\n";
    return kExitFailure;
  }

  // The stored session: an update replaces every field, so what is not given is sent back.
  ApiResult stored = api.get(key);
  if (!stored.ok()) return fail(stored);
  json::Value v;
  if (json::Unmarshal(stored.body, v) || !v.is<json::Object>()) {
    std::cerr << "pulseboard: GET " << RedactUrl(api.root()) << "/sessions/" << EscapeKey(key)
              << ": not a session\n";
    return kExitServer;
  }
  const auto& o = v.get<json::Object>();

  json::Object body;
  const std::string* status = one(p, "status");
  if (status != nullptr) {
    body["status"] = *status;
  } else if (!finishing) {
    // A session stored without a status is sent back as active, so that the update does not carry
    // an empty one. A finish without --status names none.
    body["status"] = text(o, "status").empty() ? "active" : text(o, "status");
  }
  if (lines_given) {
    json::Array lines;
    if (!has(p, "replace")) {
      if (const json::Array* old = array(o, "lines")) lines = *old;
    }
    for (auto& l : added) lines.emplace_back(std::move(l));
    // Drops the oldest lines, which stand at the front: with 28 stored, 5 added and a limit of 30,
    // the first 3 of 33 go. The size check matters, because the end iterator minus keep would
    // otherwise point before the beginning.
    if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<long>(keep));
    body["lines"] = std::move(lines);
  } else if (!finishing) {
    if (const json::Array* old = array(o, "lines")) body["lines"] = *old;
  }
  // The elapsed time comes from --elapsed first, then from the start time, and for an update from
  // the stored value last. With a start of 1000000 and a clock at 1012345 it is 12345 ms; a clock
  // behind the stored start gives 0, not a negative time.
  const std::int64_t start = integer(o, "start_time_ms");
  if (elapsed) {
    body["elapsed_ms"] = *elapsed;
  } else if (start > 0) {
    body["elapsed_ms"] = std::max<std::int64_t>(0, nowMs() - start);
  } else if (!finishing) {
    body["elapsed_ms"] = integer(o, "elapsed_ms");
  }
  if (tokens) {
    body["token_count"] = *tokens;
  } else if (!finishing) {
    body["token_count"] = integer(o, "token_count");
  }
  if (!finishing) {
    if (const json::Array* c = array(o, "children")) body["children"] = *c;
  }
  // Tested by presence of the option rather than by the list, and not filled from the stored
  // session, for update and finish alike.
  if (has(p, "link")) body["links"] = link_list;

  ApiResult r = finishing ? api.finish(key, &body) : api.update(key, body);
  if (!r.ok()) return fail(r);
  if (finishing) {
    json::Value answer;
    // Printed only when the answer is not a JSON object; otherwise the status in the server's
    // answer is shown, whatever was asked for.
    std::string final_status = "done";
    if (!json::Unmarshal(r.body, answer) && answer.is<json::Object>()) {
      final_status = text(answer.get<json::Object>(), "status");
    }
    std::cout << final_status << "\n";
  }
  return kExitOk;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  Parsed p;
  if (auto err = parse(args, p)) return usage(err->text);
  // Comes before the checks of arguments, so "update --help" works without a key. A bare call
  // prints the same overview as --help but exits with the usage code, so a script notices that
  // nothing was done.
  if (p.help || p.command.empty()) {
    if (!p.command.empty()) {
      std::cout << kHelp.at(p.command);
    } else {
      std::cout << kOverview;
    }
    return p.help ? kExitOk : kExitUsage;
  }
  if (p.command == "run" && p.rest.empty()) return usage("run needs -- COMMAND ARGS...");
  if (p.command != "run" && !p.rest.empty()) return usage("only run takes -- COMMAND");
  const bool keyed = p.command == "update" || p.command == "finish" || p.command == "get";
  if (keyed && p.positional.size() != 1) return usage(p.command + " takes one session key");
  if (!keyed && !p.positional.empty()) return usage("unexpected argument " + p.positional[0]);
  if (keyed) {
    if (auto bad = KeyProblem(p.positional[0])) return usage(*bad);
  }
  // Only run and open accept --key, and both get it checked here, before it can reach a request.
  if (const std::string* k = one(p, "key")) {
    if (auto bad = KeyProblem(*k)) return usage(*bad);
  }

  json::Array link_list;
  if (auto err = links(p, link_list)) return usage(err->text);

  std::chrono::milliseconds timeout{10000};
  if (const auto it = p.config.find("timeout"); it != p.config.end()) {
    const auto t = seconds(it->second);
    // Zero is refused here, including values that are cut down to 0 ms, while --interval and
    // --finish-timeout below accept it.
    if (!t || t->count() == 0) return usage("--timeout takes seconds");
    timeout = *t;
  }

  Config cfg;
  // Only these two create a session and so need a channel; the others work without one being set.
  const bool opens = p.command == "run" || p.command == "open";
  if (auto err = LoadConfig(
          p.config, [](const char* n) -> const char* { return std::getenv(n); }, opens, cfg)) {
    return usage(*err);
  }

  if (p.command == "run") {
    RunOptions o;
    if (const std::string* k = one(p, "key")) o.key = *k;
    if (const std::string* l = one(p, "label")) o.label = *l;
    // Moving is fine because this branch always returns, so the list is not needed again by the
    // commands further down.
    o.links = std::move(link_list);
    o.required = has(p, "required");
    o.request_timeout = timeout;
    o.command = p.rest;
    // An option that is absent leaves the default that RunOptions starts with, as for the two
    // times below.
    if (const std::string* n = one(p, "lines")) {
      const auto v = number<std::size_t>(*n);
      if (!v || *v == 0 || *v > 10000) return usage("--lines takes a count from 1 to 10000");
      o.max_lines = *v;
    }
    if (const std::string* s = one(p, "interval")) {
      const auto v = seconds(*s);
      if (!v) return usage("--interval takes seconds");
      o.min_interval = *v;
    }
    if (const std::string* s = one(p, "finish-timeout")) {
      const auto v = seconds(*s);
      if (!v) return usage("--finish-timeout takes seconds");
      o.finish_timeout = *v;
    }
    // Leaves before the client below is built; Run gets the configuration and the request timeout
    // instead.
    return Run(cfg, o);
  }

  // Declared ahead of api, which is built on it, so that it is also destroyed after it.
  HttpClient http(
      HttpOptions{cfg.secret, cfg.ca_bundle, std::chrono::milliseconds(5000), timeout, nullptr});
  Api api(cfg.url, http);
  if (p.command == "health") return cmdHealth(api, p);
  if (p.command == "list") return cmdList(api, p);
  if (p.command == "get") return cmdGet(api, p, p.positional[0]);
  if (p.command == "open") return cmdOpen(api, cfg, p, link_list);
  // Only update and finish are left at this point, since parse admits no other command; a new one
  // needs its own test above this line.
  return cmdChange(api, p, p.positional[0], p.command == "finish", link_list);
}

}  // namespace pbclient
