/*
 * Builds error texts, edits a post's properties, and keeps request headers and bodies in memory.
 * Headers are a list of name-value pairs scanned in order, with names compared through EqualFold,
 * so one name may occur several times. A body is read in successive chunks, its position carried
 * from one call to the next.
 */
#include "host/api.h"

#include <cstring>
#include <utility>

#include "host/http.h"

namespace host {

std::string AppError::Error() const {
  std::string s;
  if (!Where.empty()) {
    s += Where;
    s += ": ";
  }
  // An untranslated message is dropped along with the comma after it: Where "a" and DetailedError
  // "b" give "a: b".
  const bool translated = Message != kNoTranslation;
  if (translated) s += Message;
  if (!DetailedError.empty()) {
    if (translated) s += ", ";
    s += DetailedError;
  }
  if (Wrapped) {
    s += ", ";
    s += *Wrapped;
  }
  constexpr std::size_t kMax = 1024;
  // The limit counts bytes before the dots, so a cut text is 1027 bytes long.
  if (s.size() > kMax) {
    s.resize(kMax);
    s += "...";
  }
  return s;
}

AppError AppError::Make(std::string where, std::string message, std::string detailed, int status) {
  AppError e;
  e.Id = "app.error";
  e.Where = std::move(where);
  e.Message = std::move(message);
  e.DetailedError = std::move(detailed);
  e.StatusCode = status;
  return e;
}

void Post::AddProp(std::string_view key, json::Value value) {
  if (!Props) Props.emplace();
  auto it = Props->find(key);
  if (it != Props->end()) {
    it->second = std::move(value);
  } else {
    Props->emplace(std::string(key), std::move(value));
  }
}

// The pointer refers into Props; null means no such property.
const json::Value* Post::GetProp(std::string_view key) const {
  if (!Props) return nullptr;
  auto it = Props->find(key);
  return it == Props->end() ? nullptr : &it->second;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Folds ASCII letters only; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  // A missing field and an empty value look the same here.
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  // Removes every spelling of the name first, leaving one field.
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::expected<std::size_t, std::string> StringBody::Read(std::span<char> buf) {
  // pos_ never passes the end, so the subtraction cannot wrap; five bytes read through a
  // three-byte buffer give 3, 2, then 0.
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace host
