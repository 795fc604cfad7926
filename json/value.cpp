// The dynamic value's list constructor and its destructor, which frees any depth without
// recursing.
#include "json/value.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace json {

Value::Value(const List<std::string>& l) : v_(nullptr) {
  if (l) {
    Array a;
    a.reserve(l->size());
    for (const auto& s : *l) a.emplace_back(s);
    v_ = std::move(a);
  }
}

Value::~Value() {
  auto hasChildren = [](const Value& v) {
    const auto* a = std::get_if<Array>(&v.v_);
    const auto* o = std::get_if<Object>(&v.v_);
    return (a != nullptr && !a->empty()) || (o != nullptr && !o->empty());
  };
  if (!hasChildren(*this)) return;
  std::vector<Value> pending;
  auto takeChildren = [&](Value& v) {
    if (auto* a = std::get_if<Array>(&v.v_)) {
      for (auto& e : *a) {
        if (hasChildren(e)) pending.push_back(std::move(e));
      }
    } else if (auto* o = std::get_if<Object>(&v.v_)) {
      for (auto& [k, e] : *o) {
        if (hasChildren(e)) pending.push_back(std::move(e));
      }
    }
  };
  takeChildren(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    takeChildren(v);
  }  // each v goes with nothing but emptied containers below it
}

}  // namespace json
