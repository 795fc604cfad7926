// The shapes of an HTTP request handed to the plugin and of the writer it answers through.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

// ASCII case-insensitive equality, as header names (and HTTP's tokens) compare.
bool EqualFold(std::string_view a, std::string_view b);

// Header fields in arrival order; names compare without regard to ASCII case.
class Header {
 public:
  // First value of `name`, or empty text when absent.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body. Read returns the number of bytes placed in `buf` (0 at the end) or the text of
// a failure, which may come part-way through.
//
// The host owns the body: it stays readable until ServeHTTP returns, and the host releases it
// then, whether or not the plugin read it to the end or closed it. Close is the plugin's word
// that it will read no more, so a host may let go early; it is never needed, and no Read may
// follow it. The plugin's readJSON closes a body it read to the end (whatever the JSON) and
// leaves a body whose read failed to the host.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::expected<std::size_t, std::string> Read(std::span<char> buf) = 0;
  virtual void Close() {}
};

// A body held whole in memory.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  std::expected<std::size_t, std::string> Read(std::span<char> buf) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

struct Request {
  std::string Method;
  std::string Path;      // decoded URL path, without the query
  std::string RawQuery;  // the part after '?', undecoded
  Header Headers;
  BodyReader* Body = nullptr;  // nullptr for an empty body
};

// Per-request details from the host; the plugin does not use them.
struct Context {
  std::string RequestId;
  std::string SessionId;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  // Sends the status with the headers as they are now. Later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first if no status was written.
  virtual std::expected<std::size_t, std::string> Write(std::string_view data) = 0;
};

}  // namespace host
