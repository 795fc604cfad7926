// Mattermost's shapes for what the host's own REST routes answer, with their JSON field tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace standalone {

// One post as clients read it. In this program toJSON in routes.cpp fills it from a store row and
// sets only part of the members; the others go out with the defaults given here, so a change to an
// initializer changes the answers.
struct PostJSON {
  std::string id;
  std::int64_t create_at = 0;
  std::int64_t update_at = 0;
  // In Mattermost's shape 0 stands for a post that was never edited, as 0 in delete_at stands for
  // one that isn't deleted.
  std::int64_t edit_at = 0;
  std::int64_t delete_at = 0;
  bool is_pinned = false;
  std::string user_id;
  std::string channel_id;
  // Empty for a post that isn't a reply.
  std::string root_id;
  std::string original_id;
  std::string message;
  std::string type;
  // toJSON stores the row's props here as raw JSON text, without parsing them.
  json::Value props;
  std::string hashtags;
  std::string pending_post_id;
  std::int64_t reply_count = 0;
  std::int64_t last_reply_at = 0;
  json::Value participants;
  json::Value metadata;
};

// A page of a channel's posts. `posts` is the object of the posts by id, written in `order`'s
// order (newest first) as the host always wrote it.
struct PostListJSON {
  // Holds the same ids as the keys of `posts`, one for each post. Clients need it because JSON
  // gives the members of an object no order.
  std::vector<std::string> order;
  // Finished JSON text, built piece by piece in serveChannelPosts; it has to be a complete object
  // by the time the list is marshalled.
  json::Raw posts;
  std::string next_post_id;
  std::string prev_post_id;
  // Comes from the store along with the page, so a client can tell a last page that happens to be
  // full from one with more behind it.
  bool has_next = false;
};

// A channel in Mattermost's shape. serveChannels knows only an id, the time of the last post and a
// post count, so the id also serves as both names, and the members it doesn't set keep the
// defaults here.
struct ChannelJSON {
  std::string id;
  std::int64_t create_at = 0;
  std::int64_t update_at = 0;
  std::int64_t delete_at = 0;
  std::string team_id;
  std::string type;
  std::string display_name;
  std::string name;
  std::string header;
  std::string purpose;
  std::int64_t last_post_at = 0;
  std::int64_t total_msg_count = 0;
  std::int64_t extra_update_at = 0;
  std::string creator_id;
};

// The body of every error that ErrorAnswer builds. `id` is a fixed key a program can compare,
// while `message` is text for people.
struct AppErrorJSON {
  std::string id;
  std::string message;
  std::string detailed_error;
  // The id that route made for this request. servePlugin also passes it to the plugin and logs it
  // when the plugin throws, so an answer can be matched to its log line.
  std::string request_id;
  // Repeats the HTTP status, set from the same argument.
  std::int64_t status_code = 0;
};

}  // namespace standalone

// Stands outside namespace standalone because a specialization must be declared in a namespace
// that encloses json. Keep it in this header with its struct: it has to be seen before the first
// use that would instantiate the general template.
template <>
struct json::Record<standalone::PostJSON> {
  using P = standalone::PostJSON;
  static constexpr std::string_view name = "Post";
  // The quoted names are what clients see, so a member can be renamed freely but its string can't.
  // A new member needs its own entry, because nothing else ties it to a JSON key.
  static constexpr auto fields = std::tuple{json::field("id", &P::id),
                                            json::field("create_at", &P::create_at),
                                            json::field("update_at", &P::update_at),
                                            json::field("edit_at", &P::edit_at),
                                            json::field("delete_at", &P::delete_at),
                                            json::field("is_pinned", &P::is_pinned),
                                            json::field("user_id", &P::user_id),
                                            json::field("channel_id", &P::channel_id),
                                            json::field("root_id", &P::root_id),
                                            json::field("original_id", &P::original_id),
                                            json::field("message", &P::message),
                                            json::field("type", &P::type),
                                            json::field("props", &P::props),
                                            json::field("hashtags", &P::hashtags),
                                            json::field("pending_post_id", &P::pending_post_id),
                                            json::field("reply_count", &P::reply_count),
                                            json::field("last_reply_at", &P::last_reply_at),
                                            json::field("participants", &P::participants),
                                            json::field("metadata", &P::metadata)};
};

template <>
struct json::Record<standalone::PostListJSON> {
  using L = standalone::PostListJSON;
  static constexpr std::string_view name = "PostList";
  static constexpr auto fields = std::tuple{
      json::field("order", &L::order), json::field("posts", &L::posts),
      json::field("next_post_id", &L::next_post_id), json::field("prev_post_id", &L::prev_post_id),
      json::field("has_next", &L::has_next)};
};

template <>
struct json::Record<standalone::ChannelJSON> {
  using C = standalone::ChannelJSON;
  static constexpr std::string_view name = "Channel";
  static constexpr auto fields = std::tuple{json::field("id", &C::id),
                                            json::field("create_at", &C::create_at),
                                            json::field("update_at", &C::update_at),
                                            json::field("delete_at", &C::delete_at),
                                            json::field("team_id", &C::team_id),
                                            json::field("type", &C::type),
                                            json::field("display_name", &C::display_name),
                                            json::field("name", &C::name),
                                            json::field("header", &C::header),
                                            json::field("purpose", &C::purpose),
                                            json::field("last_post_at", &C::last_post_at),
                                            json::field("total_msg_count", &C::total_msg_count),
                                            json::field("extra_update_at", &C::extra_update_at),
                                            json::field("creator_id", &C::creator_id)};
};

template <>
struct json::Record<standalone::AppErrorJSON> {
  using E = standalone::AppErrorJSON;
  static constexpr std::string_view name = "AppError";
  static constexpr auto fields = std::tuple{
      json::field("id", &E::id), json::field("message", &E::message),
      json::field("detailed_error", &E::detailed_error), json::field("request_id", &E::request_id),
      json::field("status_code", &E::status_code)};
};
