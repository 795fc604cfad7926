/*
 * Builds and parses the field lists that carry posts, errors and integers over the C boundary.
 * FieldWriter appends length-prefixed fields to one string, and FieldReader walks such a string
 * with a cursor, handing out views into it, so the input must outlive what Next returns. The post
 * and AppError functions pair up on top of these: each reader takes fields in the order its writer
 * adds them, so a change to one side's order needs the same change on the other.
 */
#include "host/mattermost/fields.h"

#include <charconv>
#include <limits>

#include "json/json.h"

namespace host::mattermost {

FieldWriter& FieldWriter::Add(std::string_view field) {
  // Fields past 4 GiB cannot occur: bodies and records are far smaller than that.
  const auto n = static_cast<std::uint32_t>(field.size());
  // Shifting byte by byte makes the order independent of the machine: a field of 300 bytes starts
  // 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out_.append(field.data(), n);
  return *this;
}

FieldWriter& FieldWriter::AddInt(std::int64_t v) {
  return Add(std::to_string(v));
}

std::optional<std::string_view> FieldReader::Next() {
  // pos_ never passes the end, so these subtractions cannot wrap, whereas pos_ + 4 + n could. A
  // failed read leaves the cursor where it was.
  if (in_.size() - pos_ < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n |= static_cast<std::uint32_t>(
             static_cast<unsigned char>(in_[pos_ + static_cast<std::size_t>(i)]))
         << (8 * i);
  if (in_.size() - pos_ - 4 < n) return std::nullopt;
  std::string_view f = in_.substr(pos_ + 4, n);
  pos_ += 4 + static_cast<std::size_t>(n);
  return f;
}

std::optional<std::int64_t> FieldReader::NextInt() {
  auto f = Next();
  if (!f) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(f->data(), f->data() + f->size(), v);
  // The whole field must be the number: "12x" stops early and is refused, as is a value beyond 64
  // bits.
  if (ec != std::errc() || end != f->data() + f->size() || f->empty()) return std::nullopt;
  return v;
}

void AddPost(FieldWriter& w, const Post& post) {
  w.Add(post.Id).AddInt(post.CreateAt).AddInt(post.UpdateAt).Add(post.UserId).Add(post.ChannelId);
  w.Add(post.RootId).Add(post.Message).Add(post.Type);
  if (post.Props) {
    w.Add("1").Add(json::Marshal(json::Value(*post.Props)));
  } else {
    // The empty placeholder keeps a post at ten fields whether or not it has props.
    w.Add("0").Add("");
  }
}

std::expected<Post, std::string> ReadPost(FieldReader& r) {
  Post p;
  auto id = r.Next();
  auto create = r.NextInt();
  auto update = r.NextInt();
  auto user = r.Next(), channel = r.Next(), root = r.Next(), message = r.Next(), type = r.Next();
  auto hasProps = r.Next(), props = r.Next();
  if (!id || !create || !update || !user || !channel || !root || !message || !type || !hasProps ||
      !props)
    return std::unexpected("malformed post");
  p.Id = *id;
  p.CreateAt = *create;
  p.UpdateAt = *update;
  p.UserId = *user;
  p.ChannelId = *channel;
  p.RootId = *root;
  p.Message = *message;
  p.Type = *type;
  if (*hasProps == "1") {
    json::Value v;
    if (auto err = json::Unmarshal(*props, v)) return std::unexpected("post props: " + err->text);
    if (!v.is<json::Object>()) return std::unexpected("post props: not an object");
    p.Props = std::move(v.get<json::Object>());
  }
  return p;
}

std::string EncodeAppError(const AppError& e) {
  FieldWriter w;
  w.Add(e.Id).Add(e.Message).Add(e.DetailedError).Add(e.Where).AddInt(e.StatusCode);
  // The flag tells an empty wrapped text from none at all.
  w.Add(e.Wrapped ? "1" : "0").Add(e.Wrapped ? *e.Wrapped : "");
  return w.Take();
}

AppError DecodeAppError(std::string_view in) {
  FieldReader r(in);
  auto id = r.Next(), message = r.Next(), detailed = r.Next(), where = r.Next();
  auto status = r.NextInt();
  auto hasWrapped = r.Next(), wrapped = r.Next();
  if (!id || !message || !detailed || !where || !status || !hasWrapped || !wrapped)
    return AppError::Make("mattermost.bridge", "malformed host error");
  AppError e;
  e.Id = *id;
  e.Message = *message;
  e.DetailedError = *detailed;
  e.Where = *where;
  e.StatusCode =
      *status < std::numeric_limits<int>::min() || *status > std::numeric_limits<int>::max()
          ? 500
          : static_cast<int>(*status);
  if (*hasWrapped == "1") e.Wrapped = std::string(*wrapped);
  return e;
}

}  // namespace host::mattermost
