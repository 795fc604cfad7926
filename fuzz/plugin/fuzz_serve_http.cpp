// Feeds arbitrary requests through ServeHTTP on the in-memory host. An input is a sequence of
// requests separated by NUL bytes; each one is
//   METHOD PATH\n AUTH\n FLAGS\n BODY
// where AUTH "+" sends the right bearer credentials, "x" the secret in its own header, "u" the
// header of a user who may read channel c1, "v" that of a user who may read nothing, "-" none, and
// anything else is sent as the Authorization value, and
// FLAGS may hold: f<digit> (make that host call fail), b (the body fails half-way), n (no body),
// r (reload the settings from BODY first), d (deactivate afterwards).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/memory/memory_host.h"
#include "plugin/server/plugin.h"

namespace {

std::string_view cutLine(std::string_view& s) {
  const auto nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
  return line;
}

[[noreturn]] void fail(const char* what, int status) {
  std::fprintf(stderr, "fuzz_serve_http: %s (status %d)\n", what, status);
  std::abort();
}

bool knownStatus(int s) {
  for (int k : {200, 201, 400, 401, 403, 404, 429, 500, 503})
    if (s == k) return true;
  return false;
}

void serveOne(pulseboard::Plugin& plugin, host::memory::MemoryHost& mem, std::string_view req) {
  const std::string_view first = cutLine(req);
  const std::string_view auth = cutLine(req);
  const std::string_view flags = cutLine(req);
  const std::string_view body = req;

  if (flags.find('r') != std::string_view::npos) {
    mem.SetSettings(std::string(body));
    (void)plugin.OnConfigurationChange();
    mem.SetSettings(R"({"SharedSecret":"s3cret","MaxActiveSessions":4})");
  }
  for (std::size_t i = 0; i + 1 < flags.size(); ++i) {
    if (flags[i] == 'f' && flags[i + 1] >= '0' && flags[i + 1] <= '9') {
      mem.FailCallAt(static_cast<std::size_t>(flags[i + 1] - '0'));
    }
  }

  host::Request r;
  const auto sp = first.find(' ');
  r.Method = std::string(first.substr(0, sp));
  if (sp != std::string_view::npos) r.Path = std::string(first.substr(sp + 1));
  if (auth == "+") {
    r.Headers.Add("Authorization", "Bearer s3cret");
  } else if (auth == "x") {
    r.Headers.Add("X-Pulseboard-Secret", "s3cret");
  } else if (auth == "u" || auth == "v") {
    r.Headers.Add("Mattermost-User-Id", auth == "u" ? "reader" : "stranger");
  } else if (auth != "-") {
    r.Headers.Add("Authorization", auth);
  }
  std::optional<host::StringBody> whole;
  std::optional<host::memory::FailingBody> broken;
  if (flags.find('b') != std::string_view::npos) {
    r.Body = &broken.emplace(std::string(body), body.size() / 2, "unexpected EOF", 7);
  } else if (flags.find('n') == std::string_view::npos) {
    r.Body = &whole.emplace(std::string(body));
  }

  host::memory::Recorder w;
  plugin.ServeHTTP(host::Context{}, w, r);
  if (!knownStatus(w.status)) fail("unexpected status", w.status);
  if (w.writes != 1) fail("answer not written in one write", w.status);
  if (w.body.empty() || w.body.back() != '\n') fail("answer does not end in a line feed", w.status);
  const std::string_view type = w.sentHeaders.Get("Content-Type");
  const bool plain = w.status == 401 || (w.status == 404 && w.body == "404 page not found\n");
  if (type != (plain ? "text/plain; charset=utf-8" : "application/json")) {
    fail("wrong content type", w.status);
  }
  if (flags.find('d') != std::string_view::npos) (void)plugin.OnDeactivate();
  mem.ClearFailures();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  host::memory::MemoryHost mem;
  mem.SetRecording(false);
  mem.SetSettings(R"({"SharedSecret":"s3cret","MaxActiveSessions":4})");
  mem.Grant("reader", "c1", host::Permission::ReadChannel);
  pulseboard::Plugin plugin;
  plugin.SetAPI(&mem);
  (void)plugin.OnConfigurationChange();
  (void)plugin.OnActivate();

  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 16 && !in.empty(); ++n) {
    const auto cut = in.find('\0');
    serveOne(plugin, mem, in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
  }
  return 0;
}
