// Session-shaped records for the JSON tests, benchmarks and fuzzing: the same shape the plugin
// stores, declared here so that these tools do not depend on the plugin.
#pragma once

#include <cstdint>
#include <string>

#include "json/json.h"

namespace jsontest {

struct Link {
  std::string Label;
  std::string URL;
  bool operator==(const Link&) const = default;
};

// Holds itself through Children, so json::List has to accept an element type that is still
// incomplete at that point. A member added here joins the defaulted comparison by itself, but
// reaches the JSON text only once the field table below lists it.
struct Session {
  std::string SessionKey;
  std::string PostID;
  std::string ChannelID;
  std::string RootID;
  std::string AgentID;
  std::string Status;
  // Has two empty states that the writer keeps apart: absent gives null, present without elements
  // gives [].
  json::List<std::string> Lines;
  std::int64_t ElapsedMs = 0;
  std::int64_t TokenCount = 0;
  json::List<Session> Children;
  std::int64_t StartTimeMs = 0;
  json::List<Link> Links;
  bool operator==(const Session&) const = default;
};

struct CreateRequest {
  std::string SessionKey;
  std::string ChannelID;
  std::string RootID;
  std::string AgentID;
  json::List<Link> Links;
  bool operator==(const CreateRequest&) const = default;
};

// Every other member kind the library supports, for the cases the session shape lacks.
struct Mixed {
  bool Flag = false;
  // A plain vector has no absent state, so an empty one is written as [] where a json::List could
  // give null.
  std::vector<std::string> Tags;
  json::Value Extra;
  json::Raw Blob;
  std::int64_t Count = 0;
  bool operator==(const Mixed&) const = default;
};

}  // namespace jsontest

// Stands after the struct because the member pointers need the finished type, and must be seen
// before code marshals a Link.
template <>
struct json::Record<jsontest::Link> {
  using S = jsontest::Link;
  static constexpr std::string_view name = "Link";
  static constexpr auto fields =
      std::tuple{json::field("label", &S::Label), json::field("url", &S::URL)};
};

template <>
struct json::Record<jsontest::Session> {
  using S = jsontest::Session;
  // The plugin's type name, not this struct's: records_match.cpp compares names as well as fields
  // and stops the build when they differ.
  static constexpr std::string_view name = "SessionData";
  // The order here is the order of the keys in the text. omitempty drops an empty root_id and a
  // list of children that is absent or has no elements; lines lacks it, so an absent list still
  // shows as null.
  static constexpr auto fields = std::tuple{json::field("session_key", &S::SessionKey),
                                            json::field("post_id", &S::PostID),
                                            json::field("channel_id", &S::ChannelID),
                                            json::field("root_id", &S::RootID, json::omitempty),
                                            json::field("agent_id", &S::AgentID),
                                            json::field("status", &S::Status),
                                            json::field("lines", &S::Lines),
                                            json::field("elapsed_ms", &S::ElapsedMs),
                                            json::field("token_count", &S::TokenCount),
                                            json::field("children", &S::Children, json::omitempty),
                                            json::field("start_time_ms", &S::StartTimeMs),
                                            json::field("links", &S::Links, json::omitempty)};
};

template <>
struct json::Record<jsontest::CreateRequest> {
  using S = jsontest::CreateRequest;
  static constexpr std::string_view name = "CreateSessionRequest";
  static constexpr auto fields = std::tuple{
      json::field("session_key", &S::SessionKey), json::field("channel_id", &S::ChannelID),
      json::field("root_id", &S::RootID, json::omitempty), json::field("agent_id", &S::AgentID),
      json::field("links", &S::Links, json::omitempty)};
};

// records_match.cpp holds no plugin record against this one, so its table can change with the
// tests alone.
template <>
struct json::Record<jsontest::Mixed> {
  using S = jsontest::Mixed;
  static constexpr std::string_view name = "Mixed";
  static constexpr auto fields =
      std::tuple{json::field("flag", &S::Flag, json::omitempty), json::field("tags", &S::Tags),
                 json::field("extra", &S::Extra, json::omitempty), json::field("blob", &S::Blob),
                 json::field("count", &S::Count, json::omitempty)};
};
