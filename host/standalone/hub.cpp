/*
 * Serves WebSocket clients and fans published events out to them. A session runs as a chain of
 * async handlers: upgrade, one challenge message, then a read loop, while its events pass through
 * Deliver, enqueue and writeNext. Hub keeps the sessions in clients_ under mu_ and formats an
 * event once for all of them. Publishing threads touch only a session's atomics and post the rest
 * to its executor, where the queue and the closing flags are handled. Each way a session ends
 * leads to finish, which takes it out of the hub.
 */
#include "host/standalone/hub.h"

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <tuple>

#include "host/credentials.h"
#include "host/standalone/ids.h"
#include "json/json.h"

namespace standalone {
namespace {

struct ChallengeData {
  std::string token;
};
// The first message a client must send, such as
// {"seq":1,"action":"authentication_challenge","data":{"token":"..."}}. A missing seq stays 0 and
// is echoed as such.
struct Challenge {
  std::int64_t seq = 0;
  std::string action;
  ChallengeData data;
};
// Answers the challenge: seq_reply repeats the seq of the client's message, so a challenge with
// seq 1 gets seq_reply 1.
struct Reply {
  std::string status;
  std::int64_t seq_reply = 0;
};
struct HelloData {
  std::string connection_id;
  std::string server_version;
};
struct Broadcast {
  json::Value omit_users;  // null, or an object of user ids to true
  std::string user_id;
  std::string channel_id;
  std::string team_id;
};
// Mattermost's WebSocketEvent as its clients read it.
struct Event {
  std::string event;
  // Holds text that is already JSON, so a payload is encoded once and put in as it stands.
  json::Raw data;
  Broadcast broadcast;
  std::int64_t seq = 0;
};

}  // namespace
}  // namespace standalone

// A specialisation has to stand in a namespace that encloses json::Record, which is why standalone
// is closed above and opened again below. These must also come before the first Marshal or
// Unmarshal of their types.
template <>
struct json::Record<standalone::ChallengeData> {
  static constexpr std::string_view name = "ChallengeData";
  static constexpr auto fields =
      std::tuple{json::field("token", &standalone::ChallengeData::token)};
};
template <>
struct json::Record<standalone::Challenge> {
  static constexpr std::string_view name = "Challenge";
  static constexpr auto fields = std::tuple{json::field("seq", &standalone::Challenge::seq),
                                            json::field("action", &standalone::Challenge::action),
                                            json::field("data", &standalone::Challenge::data)};
};
// The records below are only ever written, so nothing reads their names; clang says so.
template <>
struct json::Record<standalone::Reply> {
  using T = standalone::Reply;
  [[maybe_unused]] static constexpr std::string_view name = "WebSocketResponse";
  static constexpr auto fields =
      std::tuple{json::field("status", &T::status), json::field("seq_reply", &T::seq_reply)};
};
template <>
struct json::Record<standalone::HelloData> {
  using T = standalone::HelloData;
  [[maybe_unused]] static constexpr std::string_view name = "HelloData";
  static constexpr auto fields = std::tuple{json::field("connection_id", &T::connection_id),
                                            json::field("server_version", &T::server_version)};
};
template <>
struct json::Record<standalone::Broadcast> {
  using T = standalone::Broadcast;
  [[maybe_unused]] static constexpr std::string_view name = "WebsocketBroadcast";
  static constexpr auto fields =
      std::tuple{json::field("omit_users", &T::omit_users), json::field("user_id", &T::user_id),
                 json::field("channel_id", &T::channel_id), json::field("team_id", &T::team_id)};
};
template <>
struct json::Record<standalone::Event> {
  using T = standalone::Event;
  [[maybe_unused]] static constexpr std::string_view name = "WebSocketEvent";
  // seq must stay last and be written even when 0: EventPrefix cuts the final "0}" off the text,
  // and each session puts its own number there.
  static constexpr auto fields =
      std::tuple{json::field("event", &T::event), json::field("data", &T::data),
                 json::field("broadcast", &T::broadcast), json::field("seq", &T::seq)};
};

namespace standalone {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The timer shares the stream's executor, so its handler runs where the other handlers do; ws_
// must therefore be constructed before it. A session without a channel gets the events of all
// channels. slot_ is held until the session is destroyed.
WsSession::WsSession(net::ip::tcp::socket socket, Hub& hub, std::optional<std::string> channel,
                     std::shared_ptr<void> slot)
    : ws_(std::move(socket)),
      authTimer_(ws_.get_executor()),
      hub_(hub),
      channel_(std::move(channel)),
      connectionId_(NewId()),
      slot_(std::move(slot)) {}

// The session must already be owned by a shared_ptr, since shared_from_this is used here. Each
// pending operation holds such a reference, which keeps the session alive until its handler has
// run.
void WsSession::Run(Request req) {
  hub_.add(shared_from_this());
  req_ = std::move(req);
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::server, "pulseboard-standalone");
  }));
  // A message above 65536 bytes makes the read fail, and the session then ends through finish.
  ws_.read_message_max(64 * 1024);
  // One deadline from the upgrade to the challenge: a client that never proves the secret holds
  // its connection no longer than a client that never finishes its header.
  authTimer_.expires_after(hub_.opts_.authTimeout);
  // Cancelling the timer sets tec. A handler already queued when cancel is called still runs
  // without an error, so authenticated_ is checked as well; otherwise a client that had just
  // passed could be dropped.
  authTimer_.async_wait([self = shared_from_this()](beast::error_code tec) {
    if (!tec && !self->authenticated_) self->Drop();
  });
  ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
}

void WsSession::onAccept(beast::error_code ec) {
  // The handshake is over, so the request's memory is let go for the rest of the session.
  req_ = {};
  if (ec) return finish();
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code rec, std::size_t n) {
    self->onAuthMessage(rec, n);
  });
}

void WsSession::onAuthMessage(beast::error_code ec, std::size_t) {
  authTimer_.cancel();
  if (ec) return finish();
  const std::string text = beast::buffers_to_string(buffer_.data());
  // Reads append to buffer_, so what is left in it would run into the next message.
  buffer_.consume(buffer_.size());
  Challenge ch;
  const auto err = json::Unmarshal(text, ch);
  // Asked for again at each challenge. An empty secret refuses everybody; without that test an
  // empty token would match it.
  const std::string secret = hub_.secret_();
  const bool ok = ws_.got_text() && !err && ch.action == "authentication_challenge" &&
                  !secret.empty() && host::ConstantTimeEquals(ch.data.token, secret);
  if (!ok) {
    closing_ = true;  // nothing more is queued; the close frame is the last one
    ws_.async_close(websocket::close_code::policy_error,
                    [self = shared_from_this()](beast::error_code) { self->finish(); });
    return;
  }
  // The order matters: the reply goes first, then hello, and only then is authenticated_ set,
  // which lets Deliver queue events. Both messages are accounted as 0 bytes and so do not count
  // towards the queue limit.
  enqueue(nullptr, json::Marshal(Reply{"OK", ch.seq}), 0);
  // The hello event carries seq 0; published events count on from 1.
  Event hello;
  hello.event = "hello";
  hello.data.text = json::Marshal(HelloData{connectionId_, hub_.opts_.serverVersion});
  enqueue(nullptr, json::Marshal(hello), 0);
  // From here on events reach this client, after the hello queued above.
  authenticated_ = true;
  readLoop();
}

// Reading has to go on although the messages are thrown away: Beast handles pings and close frames
// only while a read is pending, and a failed read is how a lost client is noticed.
void WsSession::readLoop() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->finish();
    // Clients may send actions; this host answers none of them.
    self->buffer_.consume(self->buffer_.size());
    self->readLoop();
  });
}

// Runs on the publishing thread with the hub's lock held, so it only checks atomics and posts the
// work. A client that has not passed the challenge misses the event; it is not kept for later.
void WsSession::Deliver(const std::shared_ptr<const std::string>& prefix) {
  if (!authenticated_.load() || dropped_.load(std::memory_order_relaxed)) return;
  // An estimate that leaves 24 bytes for the client's own tail, which for seq 7 is just "7}". The
  // same figure is subtracted later, so the count comes out even.
  const std::size_t size = prefix->size() + 24;
  // Time at which the oldest unsent message was queued, or 0 with nothing waiting. With maxLag at
  // 10 s, a message queued at second 5 and still there at second 16 is 11 s old, and the client is
  // dropped. The test runs only when an event comes, so a stalled client stays until the next one.
  const auto since = behindSince_.load();
  const bool lagging =
      since != 0 &&
      std::chrono::steady_clock::now().time_since_epoch().count() - since >
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(hub_.opts_.maxLag)
              .count();
  // The bytes are added before the test, so threads publishing at once see each other's share.
  // With a limit of 1000 and 900 queued, a prefix of 100 makes 900 + 124 = 1024 and drops the
  // client.
  if (queuedBytes_.fetch_add(size) + size > hub_.opts_.maxQueuedBytes || lagging) {
    hub_.log_.Warn("Dropped a WebSocket client that does not keep up",
                   {"connection_id", connectionId_});
    Drop();
    return;
  }
  // seq_ is raised on the executor and only for events sent to this client, so its numbers have no
  // gaps even when other channels are filtered out.
  net::post(ws_.get_executor(), [self = shared_from_this(), prefix, size] {
    // Only the seq differs between clients: the rest is written from the one shared copy.
    self->enqueue(prefix, std::to_string(++self->seq_) + "}", size);
  });
}

void WsSession::enqueue(std::shared_ptr<const std::string> shared, std::string own,
                        std::size_t accounted) {
  // A message refused here was already counted in Deliver, so its bytes are given back.
  if (closed_ || closing_) {
    queuedBytes_ -= accounted;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // A message stays in out_ until its write has ended, so an empty queue means nothing is in
  // flight and this one becomes the oldest.
  if (out_.empty()) behindSince_ = now.time_since_epoch().count();
  out_.push_back({std::move(shared), std::move(own), accounted, now});
  // A stream allows one write at a time. While one is running, its handler picks up what is queued
  // here.
  if (!writing_) writeNext();
}

void WsSession::writeNext() {
  if (closed_) return;
  if (out_.empty()) {
    writing_ = false;
    // A graceful close waits for this point, so everything queued before it is sent ahead of the
    // close frame.
    if (closing_) {
      ws_.async_close(websocket::close_code::normal,
                      [self = shared_from_this()](beast::error_code) { self->finish(); });
    }
    return;
  }
  writing_ = true;
  ws_.text(true);
  // The buffers point into this entry, so it must stay in place and unpopped until the write
  // handler runs. Shared prefix and own tail go out as one message without being joined in memory.
  const Queued& q = out_.front();
  const std::array<net::const_buffer, 2> text{
      q.shared ? net::buffer(*q.shared) : net::const_buffer(), net::buffer(q.own)};
  ws_.async_write(text, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->queuedBytes_ -= self->out_.front().accounted;
    self->out_.pop_front();
    // The next message's age counts from when it was queued, not from now, so a slow client cannot
    // reset its lag by finishing one write.
    self->behindSince_ =
        self->out_.empty() ? 0 : self->out_.front().since.time_since_epoch().count();
    if (ec) return self->finish();
    self->writeNext();
  });
}

void WsSession::CloseGracefully() {
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->closed_ || self->closing_) return;
    // Before the challenge is passed there is nothing to flush, so the socket is simply closed.
    if (!self->authenticated_) return self->Drop();
    self->closing_ = true;
    if (!self->writing_) self->writeNext();
  });
}

void WsSession::Drop() {
  // Set before the post, so publishing threads stop queuing at once. net::post does not run its
  // function inside the call, which lets the hub call this with mu_ held although finish takes
  // that lock.
  dropped_ = true;
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    beast::get_lowest_layer(self->ws_).socket().close(ec);
    self->finish();
  });
}

// Several handlers may end here for one session, for instance when closing the socket fails both a
// read and a write; closed_ lets only the first act. The caller's reference keeps the session
// alive after remove erases the hub's.
void WsSession::finish() {
  if (closed_) return;
  closed_ = true;
  authTimer_.cancel();
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
  hub_.remove(this);
}

std::string Hub::EventPrefix(std::string_view event, std::string dataJson,
                             const host::WebsocketBroadcast& b) {
  Event e;
  e.event = std::string(event);
  e.data.text = std::move(dataJson);
  if (!b.OmitUsers.empty()) {
    json::Object omit;
    for (const auto& u : b.OmitUsers) omit.insert_or_assign(u, true);
    e.broadcast.omit_users = std::move(omit);
  }
  e.broadcast.user_id = b.UserId;
  e.broadcast.channel_id = b.ChannelId;
  e.broadcast.team_id = b.TeamId;
  // The whole event with seq 0, cut before its seq's digit: each client adds its own.
  std::string s = json::Marshal(e);
  // Turns a text ending in "seq":0} into one ending in "seq": by cutting two characters; a session
  // then adds, say, 7}.
  s.resize(s.size() - std::string_view("0}").size());
  return s;
}

// Sessions still before their challenge count too; at worst an event is formatted that nobody
// receives.
bool Hub::listened(const host::WebsocketBroadcast& broadcast) const {
  base::MutexLock lock(mu_);
  for (const auto& [raw, s] : clients_)
    if (!s->Channel() || *s->Channel() == broadcast.ChannelId) return true;
  return false;
}

void Hub::Publish(std::string_view event, const json::Object& payload,
                  const host::WebsocketBroadcast& broadcast) {
  // Every update publishes; with nobody watching the channel, the text of the event would be
  // made only to be dropped.
  if (!listened(broadcast)) return;
  // With plugin id "demo" and event "tick" the name becomes "custom_demo_tick".
  std::string name = "custom_";
  name += opts_.pluginId;
  name += '_';
  name += event;
  auto prefix =
      std::make_shared<const std::string>(EventPrefix(name, json::Marshal(payload), broadcast));
  // Fanning out under the lock keeps the same order of events on every client.
  base::MutexLock lock(mu_);
  for (auto& [raw, s] : clients_) {
    if (s->Channel() && *s->Channel() != broadcast.ChannelId) continue;
    s->Deliver(prefix);
  }
}

void Hub::add(const std::shared_ptr<WsSession>& s) {
  base::MutexLock lock(mu_);
  // CloseAll sets the flag under the same lock, so a session is either in the map when CloseAll
  // walks it or sees the flag here. A late one is not recorded, and WaitEmpty does not wait for
  // it.
  if (closing_) {
    s->CloseGracefully();
    return;
  }
  clients_.emplace(s.get(), s);
}

// Erasing a session that was not recorded, or that Release has taken out, does nothing.
void Hub::remove(WsSession* s) {
  base::MutexLock lock(mu_);
  clients_.erase(s);
  if (clients_.empty()) emptyCv_.notify_all();
}

// Only asks the sessions to close and returns; WaitEmpty tells when they have gone. closing_ is
// not reset, so the hub takes no sessions afterwards.
void Hub::CloseAll() {
  base::MutexLock lock(mu_);
  closing_ = true;
  for (auto& [raw, s] : clients_) s->CloseGracefully();
}

// Closes sockets without a close frame or flushing. It does not set closing_, so by itself it does
// not keep new sessions out.
void Hub::DropAll() {
  base::MutexLock lock(mu_);
  for (auto& [raw, s] : clients_) s->Drop();
}

// Gives up the hub's references without closing anything; a session with pending handlers lives on
// through theirs.
void Hub::Release() {
  std::unordered_map<WsSession*, std::shared_ptr<WsSession>> gone;
  {
    base::MutexLock lock(mu_);
    gone.swap(clients_);
  }
  // Destroyed outside the lock: a session's last reference may go with it.
  gone.clear();
}

bool Hub::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(mu_);
  while (!clients_.empty())
    if (!lock.WaitUntil(emptyCv_, deadline)) return clients_.empty();
  return true;
}

}  // namespace standalone
