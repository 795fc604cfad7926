// Live events to WebSocket clients. A client is served once its first message proved it holds the
// secret; each published event goes to every such client, or only to those that asked for the
// event's channel. Publishing only queues: a client that falls too far behind is dropped, so a
// slow reader never holds up the plugin.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/thread_annotations.h"
#include "host/api.h"
#include "host/standalone/log.h"

namespace standalone {

class Hub;

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  // `slot` is the connection's place under the server's connection limit, held while it is open.
  WsSession(boost::asio::ip::tcp::socket socket, Hub& hub, std::optional<std::string> channel,
            std::shared_ptr<void> slot = {});
  // Completes the upgrade for `req` and waits, at most the auth timeout from now, for the
  // authentication challenge.
  void Run(Request req);
  // Queues one event text (without its closing seq); drops the client when it is too far behind.
  void Deliver(const std::shared_ptr<const std::string>& eventPrefix);
  // Sends what is queued, then closes normally.
  void CloseGracefully();
  // Closes at once.
  void Drop();
  const std::optional<std::string>& Channel() const { return channel_; }

 private:
  void onAccept(boost::beast::error_code ec);
  void onAuthMessage(boost::beast::error_code ec, std::size_t);
  void readLoop();
  void enqueue(std::shared_ptr<const std::string> shared, std::string own, std::size_t accounted);
  void writeNext();
  void finish();

  Request req_;  // the upgrade request, kept until the handshake completed
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer authTimer_;
  Hub& hub_;
  std::optional<std::string> channel_;
  std::string connectionId_;
  std::shared_ptr<void> slot_;
  struct Queued {
    // The event's text, one copy for every client it goes to, then this client's own ending.
    std::shared_ptr<const std::string> shared;
    std::string own;
    std::size_t accounted;  // bytes counted against the cap
    std::chrono::steady_clock::time_point since;
  };
  std::deque<Queued> out_;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::uint64_t seq_ = 0;
  std::atomic<std::size_t> queuedBytes_{0};
  // When the oldest event still waiting was queued, in steady-clock ticks; 0 when none waits.
  std::atomic<std::chrono::steady_clock::rep> behindSince_{0};
  std::atomic<bool> dropped_{false};
  // Set on the strand once the hello is queued, so events that publishing threads deliver from
  // then on come after it.
  std::atomic<bool> authenticated_{false};
};

class Hub {
 public:
  struct Options {
    std::string pluginId;
    std::string serverVersion;
    std::chrono::milliseconds authTimeout{10000};
    // A client is dropped when what waits for it passes this many bytes (room for two of the
    // largest events a plugin sends, about 6 MiB each), or when the oldest event waiting for it
    // has waited longer than maxLag.
    std::size_t maxQueuedBytes = 16u << 20;
    std::chrono::milliseconds maxLag{15000};
  };
  // `secret` gives the secret in force at the moment of the challenge.
  Hub(Options opts, std::function<std::string()> secret, Logger& log)
      : opts_(std::move(opts)), secret_(std::move(secret)), log_(log) {}

  void Publish(std::string_view event, const json::Object& payload,
               const host::WebsocketBroadcast& broadcast);
  // Closes every client after it got what is queued for it.
  void CloseAll();
  // Closes every client at once (the secret they proved is no longer the secret).
  void DropAll();
  // Forgets every client still held. Call once the I/O threads stopped and before their
  // io_context goes: the sessions' sockets belong to it.
  void Release();
  // Waits until no client is left or the deadline passes; true when none is left.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);

  // The Mattermost-shaped text of an event, up to and including `"seq":`.
  static std::string EventPrefix(std::string_view event, std::string dataJson,
                                 const host::WebsocketBroadcast& broadcast);

 private:
  friend class WsSession;
  void add(const std::shared_ptr<WsSession>& s);
  void remove(WsSession* s);
  // Whether a client is open that an event with `broadcast` would go to.
  bool listened(const host::WebsocketBroadcast& broadcast) const EXCLUDES(mu_);

  Options opts_;
  std::function<std::string()> secret_;
  Logger& log_;
  mutable base::Mutex mu_;
  std::condition_variable emptyCv_;
  // Every open session; only authenticated ones get events.
  std::unordered_map<WsSession*, std::shared_ptr<WsSession>> clients_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace standalone
