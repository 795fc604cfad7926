// Feeds arbitrary bytes to the reader, for every kind of target, and checks what must always
// hold: a syntax failure leaves the target untouched, whatever was read writes back to a text
// that reads back to the same value, and the writer's texts are always valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "tests/json/records.h"

namespace {

[[noreturn]] void fail(const char* what) {
  __builtin_fprintf(stderr, "fuzz_json: %s\n", what);
  std::abort();
}

template <class T>
void check(std::string_view in, const T& start) {
  T v = start;
  const auto err = json::Unmarshal(in, v);
  if (err && err->kind == json::Error::Kind::Syntax) {
    if (!(v == start)) fail("syntax error changed the target");
    if (err->text.empty()) fail("empty error text");
    return;
  }
  const std::string text = json::Marshal(v);
  T back{};
  const auto again = json::Unmarshal(text, back);
  if (again) fail("written text does not read back");
  if (json::Marshal(back) != text) fail("written text reads back to another value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  jsontest::Session prefilled;
  prefilled.SessionKey = "k";
  prefilled.Lines = std::vector<std::string>{"x", "y"};
  prefilled.Children = std::vector<jsontest::Session>{jsontest::Session{}};
  check(in, jsontest::Session{});
  check(in, prefilled);
  check(in, json::List<jsontest::Session>{});
  check(in, jsontest::CreateRequest{});
  check(in, jsontest::Mixed{});
  check(in, json::Value{});
  std::string s;
  json::WriteString(s, in);  // any bytes make a valid string literal that reads back as UTF-8
  std::string back;
  if (json::Unmarshal(s, back)) fail("written string does not read back");
  // The first round repairs bad UTF-8; from then on the text must be stable.
  std::string again;
  json::WriteString(again, back);
  std::string back2;
  if (json::Unmarshal(again, back2) || back2 != back) fail("string changes on a second round");
  return 0;
}
