#include "client/run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "client/api.h"
#include "client/http.h"
#include "client/tail.h"

extern char** environ;

namespace pbclient {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
}

void say(const std::string& line) {
  const std::string text = "pulseboard: " + line + "\n";
  // One write, so the line does not land inside another.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

// Writes all of `data`, waiting when `fd` is non-blocking. False once the reader went away.
bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

// Sends the session's state while the command runs; owns the only connection to the server.
class Reporter {
 public:
  Reporter(const Config& config, const RunOptions& options, std::string key, std::int64_t start_ms,
           Clock::time_point t0)
      : config_(config),
        options_(options),
        key_(std::move(key)),
        start_ms_(start_ms),
        t0_(t0),
        tail_(options.max_lines),
        http_(HttpOptions{config.secret, config.ca_bundle, milliseconds(5000),
                          options.request_timeout, &abort_}),
        api_(config.url, http_) {}

  ~Reporter() {
    abort();
    if (thread_.joinable()) thread_.join();
  }

  // The open on the caller's thread, for a run that must not start without its session.
  ApiResult openNow() {
    const json::Object body = stateBody("active", tail_.newest());
    ApiResult r = openSession(body);
    if (!r.ok()) dirty_ = true;
    return r;
  }

  void start() {
    thread_ = std::thread([this] { loop(); });
  }

  void feed(std::string_view data, int stream) {
    std::lock_guard lk(mu_);
    tail_.feed(data, stream);
    if (!dirty_) {
      dirty_ = true;
      cv_.notify_one();
    }
  }

  // The outcome; the finish is sent within the finish timeout from now.
  void finish(std::string status, std::string last_line) {
    std::lock_guard lk(mu_);
    final_status_ = std::move(status);
    final_line_ = std::move(last_line);
    finish_by_ = Clock::now() + options_.finish_timeout;
    finishing_ = true;
    cv_.notify_one();
  }

  bool done() const { return done_.load(); }
  // Before start() only.
  bool opened() const { return opened_; }
  // Whether the end of the session was sent, or a line already said why not.
  bool ended() const { return ended_.load(); }
  void abort() {
    std::lock_guard lk(mu_);
    abort_ = true;
    cv_.notify_one();
  }
  const std::string& key() const { return key_; }

 private:
  json::Object stateBody(const std::string& status, std::vector<std::string> lines) const {
    json::Array list;
    list.reserve(lines.size());
    for (auto& l : lines) list.emplace_back(std::move(l));
    json::Object o;
    o["status"] = status;
    o["lines"] = std::move(list);
    o["elapsed_ms"] = msSince(t0_);
    o["start_time_ms"] = start_ms_;
    return o;
  }

  // Creates the session, then sends its state. A create that went through counts as open even
  // when the state did not follow, so a retry sends an update rather than a second post.
  ApiResult openSession(const json::Object& state) {
    json::Object create;
    create["session_key"] = key_;
    create["channel_id"] = config_.channel;
    create["agent_id"] = config_.agent;
    if (!config_.root_id.empty()) create["root_id"] = config_.root_id;
    if (!options_.links.empty()) create["links"] = options_.links;
    ApiResult r = api_.open(create);
    if (!r.ok()) {
      // No route: the plugin is not there yet (being installed, restarted), worth a retry.
      if (r.code == kExitNotFound) r.code = kExitServer;
      return r;
    }
    opened_ = true;
    // The create takes no start time or lines: the first update brings them.
    r = api_.update(key_, state);
    if (r.code == kExitNotFound) {
      r.code = kExitRefused;
      r.message += " (the session was opened, but its URL does not reach it)";
    }
    return r;
  }

  // Whether nothing more is worth sending: a refusal, or a session lost more than once.
  bool givesUp(const ApiResult& r) const {
    if (r.code == kExitNotFound && reopens_ == 0) return false;
    return r.code == kExitNotFound || (r.code == kExitRefused && r.status != 429);
  }

  void degraded(const ApiResult& r) {
    if (!degraded_ && !r.aborted) {
      degraded_ = true;
      say("reporting is degraded, the command goes on and updates are retried: " + r.message);
    }
  }

  void recovered() {
    if (degraded_) {
      degraded_ = false;
      say("reporting to " + RedactUrl(config_.url) + " resumed");
    }
  }

  void refused(const ApiResult& r) {
    say("the server refused the session, the command goes on unreported: " + r.message);
  }

  milliseconds backoff() {
    const milliseconds d = backoff_;
    backoff_ = std::min(backoff_ * 2, milliseconds(15000));
    return d;
  }

  void loop() {
    std::unique_lock lk(mu_);
    Clock::time_point last_sent = Clock::now();
    Clock::time_point retry_at = Clock::now();
    bool pending = !opened_ || dirty_;
    while (!abort_) {
      if (finishing_) {
        lk.unlock();
        finishSession();
        ended_ = true;
        done_ = true;
        return;
      }
      const auto now = Clock::now();
      Clock::time_point due;
      if (!opened_ || pending) {
        due = retry_at;
      } else if (dirty_) {
        due = std::max(retry_at, last_sent + options_.min_interval);
      } else {
        due = last_sent + options_.heartbeat;
      }
      if (now < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      const json::Object body = stateBody("active", tail_.newest());
      dirty_ = false;
      const bool was_open = opened_;
      lk.unlock();
      ApiResult r = was_open ? api_.update(key_, body) : openSession(body);
      lk.lock();
      if (r.ok()) {
        opened_ = true;
        pending = false;
        last_sent = Clock::now();
        backoff_ = milliseconds(500);
        recovered();
      } else if (r.code == kExitNotFound && reopens_ == 0) {
        // The server lost the session (a store wiped while it was down): open it again, once.
        ++reopens_;
        opened_ = false;
        pending = true;
        retry_at = Clock::now();
      } else if (givesUp(r)) {
        refused(r);
        // Nothing more is sent, the finish neither.
        ended_ = true;
        done_ = true;
        return;
      } else {
        degraded(r);
        pending = true;
        retry_at = Clock::now() + backoff();
      }
    }
    done_ = true;
  }

  void finishSession() {
    std::unique_lock lk(mu_);
    const auto deadline = finish_by_;
    std::vector<std::string> lines;
    if (final_line_.empty()) {
      lines = tail_.newest();
    } else {
      lines = tail_.newest(options_.max_lines > 1 ? options_.max_lines - 1 : 0);
      lines.push_back(final_line_);
    }
    const json::Object body = stateBody(final_status_, std::move(lines));
    lk.unlock();
    backoff_ = milliseconds(250);
    while (!abort_) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left <= milliseconds(0)) break;
      http_.setTimeout(std::min(left, options_.request_timeout));
      ApiResult r;
      if (!opened_) r = openSession(body);
      if (opened_ && !givesUp(r)) r = api_.finish(key_, &body);
      if (r.ok()) {
        recovered();
        return;
      }
      if (r.code == kExitNotFound && reopens_ == 0) {
        ++reopens_;
        opened_ = false;
        continue;
      }
      if (givesUp(r)) {
        refused(r);
        return;
      }
      if (!r.aborted) last_error_ = r.message;
      const auto wait = backoff();
      if (Clock::now() + wait >= deadline) break;
      std::unique_lock wait_lock(mu_);
      cv_.wait_for(wait_lock, wait, [this] { return abort_.load(); });
    }
    say("the session " + key_ + " could not be finished" +
        (last_error_.empty() ? std::string() : ": " + last_error_));
  }

  const Config& config_;
  const RunOptions& options_;
  const std::string key_;
  const std::int64_t start_ms_;
  const Clock::time_point t0_;

  std::mutex mu_;
  std::condition_variable cv_;
  LineTail tail_;
  bool dirty_ = false;
  bool finishing_ = false;
  std::string final_status_;
  std::string final_line_;
  Clock::time_point finish_by_;

  // The reporter's own, or the caller's before the thread starts.
  bool opened_ = false;
  bool degraded_ = false;
  int reopens_ = 0;
  milliseconds backoff_{500};
  std::string last_error_;

  std::atomic<bool> abort_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> ended_{false};
  HttpClient http_;
  Api api_;
  std::thread thread_;
};

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  bool ok() const { return fds_[0] >= 0; }
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }
  void closeRead() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void closeWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// The signals a run catches. INT and TERM cancel; the rest are handed on.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD};

std::vector<char*> childEnvironment(const std::string& key, std::vector<std::string>& storage) {
  storage.clear();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    // The command's own log must not be able to print the secret.
    if (v.starts_with("PULSEBOARD_SECRET=") || v.starts_with("PULSEBOARD_SESSION_KEY=")) continue;
    storage.emplace_back(v);
  }
  storage.push_back("PULSEBOARD_SESSION_KEY=" + key);
  std::vector<char*> out;
  for (auto& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string MakeKey(std::string_view name, std::chrono::system_clock::time_point now,
                    std::uint32_t random) {
  std::string out;
  for (const char ch : name) {
    const bool safe = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || std::strchr("-._~@+:=", ch) != nullptr;
    if (out.size() == 72) break;
    out.push_back(safe && ch != '\0' ? ch : '-');
  }
  if (out.empty()) out = "run";
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "-%04d%02d%02d-%02d%02d%02d-%04x", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(random & 0xffff));
  return out + stamp;
}

std::string ExitLine(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    return "killed by signal " + std::to_string(sig) +
           (abbrev != nullptr ? " (" + std::string(abbrev) + ")" : std::string());
  }
  return "exited with code " + std::to_string(WEXITSTATUS(status));
}

int Run(const Config& config, const RunOptions& options) {
  const auto t0 = Clock::now();
  const std::int64_t start_ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string key = options.key;
  if (key.empty()) {
    std::random_device rd;
    key = MakeKey(options.label.empty() ? config.agent : options.label,
                  std::chrono::system_clock::now(), rd());
  }

  sigset_t caught, old_mask;
  sigemptyset(&caught);
  for (const int s : kSignals) sigaddset(&caught, s);
  // Blocked before any thread starts, so only the signal descriptor sees them.
  pthread_sigmask(SIG_BLOCK, &caught, &old_mask);
  const int sigfd = ::signalfd(-1, &caught, SFD_CLOEXEC | SFD_NONBLOCK);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  auto restore = [&] {
    if (sigfd >= 0) ::close(sigfd);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  };
  if (sigfd < 0) {
    say(std::string("cannot watch signals: ") + std::strerror(errno));
    restore();
    return kExitFailure;
  }

  Reporter reporter(config, options, key, start_ms, t0);
  if (options.required) {
    const ApiResult r = reporter.openNow();
    // A session that was created but whose first update failed on the way is open: the
    // update is retried like any other, and the command goes on.
    if (!r.ok() && !(reporter.opened() && r.code != kExitRefused)) {
      say("the session could not be opened, the command was not started: " + r.message);
      restore();
      return r.code;
    }
  }

  Pipe out, err;
  if (!out.ok() || !err.ok()) {
    say(std::string("cannot make pipes: ") + std::strerror(errno));
    restore();
    return kExitFailure;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.write(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int s : kSignals) sigaddset(&defaults, s);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &old_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_storage(options.command.begin(), options.command.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  std::vector<char*> envp = childEnvironment(key, env_storage);
  pid_t pid = -1;
  const int spawn_error = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out.closeWrite();
  err.closeWrite();

  int wait_status = 0;
  bool cancelled = false;
  std::string last_line;
  reporter.start();
  if (spawn_error != 0) {
    const std::string why = "cannot run " + options.command[0] + ": " + std::strerror(spawn_error);
    say(why);
    last_line = why;
    // As a shell says it: 127 for a command not found, 126 for one that cannot be run.
    wait_status = (spawn_error == ENOENT ? 127 : 126) << 8;
  } else {
    Pipe* pipes[2] = {&out, &err};
    const int targets[2] = {STDOUT_FILENO, STDERR_FILENO};
    bool exited = false;
    Clock::time_point drain_until{};
    static char buf[65536];
    for (;;) {
      const bool open = out.read() >= 0 || err.read() >= 0;
      if (exited && (!open || Clock::now() >= drain_until)) break;
      pollfd fds[3] = {{out.read(), POLLIN, 0}, {err.read(), POLLIN, 0}, {sigfd, POLLIN, 0}};
      // Once the command is gone, what is still in the pipes is read; a background process that
      // kept them open is not waited for.
      const int timeout = exited ? 100 : -1;
      const int ready = ::poll(fds, 3, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && exited) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          pipes[i]->closeRead();
          continue;
        }
        // Passed on before anything else, so the client adds no delay to the command's output.
        if (!writeAll(targets[i], buf, static_cast<std::size_t>(n))) {
          // Our reader went away: the command sees its own reader go away, as it would unwrapped.
          pipes[i]->closeRead();
        }
        reporter.feed(std::string_view(buf, static_cast<std::size_t>(n)), i);
      }
      if ((fds[2].revents & POLLIN) != 0) {
        signalfd_siginfo si;
        while (::read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          const int sig = static_cast<int>(si.ssi_signo);
          if (sig == SIGCHLD) continue;
          if (sig == SIGINT || sig == SIGTERM) cancelled = true;
          // A terminal's keys reach the whole foreground group, the command included; anything
          // sent to the client alone is passed on.
          if (si.ssi_code != SI_KERNEL && !exited) ::kill(pid, sig);
        }
        if (!exited) {
          const pid_t w = ::waitpid(pid, &wait_status, WNOHANG);
          if (w == pid) {
            exited = true;
            drain_until = Clock::now() + milliseconds(2000);
          }
        }
      }
    }
  }
  out.closeRead();
  err.closeRead();

  std::string status = "done";
  if (cancelled) {
    status = "cancelled";
    last_line = "cancelled, " + ExitLine(wait_status);
  } else if (spawn_error != 0) {
    status = "failed";
  } else if (!(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)) {
    status = "failed";
    last_line = ExitLine(wait_status);
  }
  reporter.finish(status, last_line);
  // Waits for the finish, also when an update is still on the wire to a server that does not
  // answer; a second INT or TERM stops waiting at once.
  const auto give_up = Clock::now() + options.finish_timeout;
  while (!reporter.done()) {
    if (Clock::now() >= give_up) reporter.abort();
    pollfd p{sigfd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      signalfd_siginfo si;
      while (::read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGINT || si.ssi_signo == SIGTERM) reporter.abort();
      }
    }
  }
  if (!reporter.ended()) {
    say("the session " + reporter.key() + " could not be finished: no answer from " +
        RedactUrl(config.url) + " in time");
  }
  restore();
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

}  // namespace pbclient
