// Field lists: how structured values cross the C boundary (bridge.h). Each field is a 4-byte
// little-endian length and the bytes; integers travel as decimal text.
//
// Shapes, in field order:
//   post      Id, CreateAt, UpdateAt, UserId, ChannelId, RootId, Message, Type, has props
//   ("0"/"1"),
//             props as one JSON object text
//   AppError  Id, Message, DetailedError, Where, StatusCode, has wrapped ("0"/"1"), wrapped text
//   compare and set     in: key, has old value ("0"/"1"), old value, new value; out: "1" when
//                       the value was changed, "0" when it was not
//   compare and delete  in: key, old value; out as compare and set
//   get many  in: the keys; out: for each key a PB_* code and the value (PB_OK), nothing
//             (PB_NOT_FOUND) or an AppError (PB_ERROR)
//   key page  key count, the keys, then for each key its read-ahead result: a PB_* code and the
//             value (PB_OK), nothing (PB_NOT_FOUND) or an AppError (PB_ERROR)
//   permission check  user id, channel id, the permission's name on the server ("read_channel");
//             the answer is "1" (held) or "0"
//   system permission check  user id, the permission's name on the server ("manage_system");
//             the answer is "1" (held) or "0"
//   channel   in: channel id; out: Id, Type
//   bot membership  in: channel id; out: "1" (the bot is a member) or "0"
//   command   Trigger, DisplayName, Description, AutoComplete ("0"/"1"), AutoCompleteDesc,
//             AutoCompleteHint; unregistering sends the trigger alone
//   channel posts  in: channel id, page, per page; out: the post count, then each post's fields
//             as above, newest first
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/api.h"

namespace host::mattermost {

class FieldWriter {
 public:
  FieldWriter& Add(std::string_view field);
  FieldWriter& AddInt(std::int64_t v);
  const std::string& Bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

class FieldReader {
 public:
  explicit FieldReader(std::string_view in) : in_(in) {}
  // The next field, or nothing when the list ended or is cut short.
  std::optional<std::string_view> Next();
  std::optional<std::int64_t> NextInt();
  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

void AddPost(FieldWriter& w, const Post& post);
std::expected<Post, std::string> ReadPost(FieldReader& r);

std::string EncodeAppError(const AppError& e);
// A list that is not a well-formed AppError still yields one, saying so, so a failure is never
// lost on the way.
AppError DecodeAppError(std::string_view in);

}  // namespace host::mattermost
