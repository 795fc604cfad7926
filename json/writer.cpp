// The writer's non-template half: scalars, the stack-based writer for deep values, and the
// thread's Marshal buffer.
#include "json/writer.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "json/small_stack.h"

namespace json::detail {

void putInt(Sink& out, std::int64_t v) {
  constexpr std::size_t kMaxDigits = 20;  // "-9223372036854775808"
  char* at = out.claim(kMaxDigits);
  out.commit(std::to_chars(at, at + kMaxDigits, v).ptr);
}

void putBool(Sink& out, bool b) {
  out.put(b ? std::string_view("true") : std::string_view("false"));
}

void putRaw(Sink& out, const Raw& r) {
  // An empty Raw stands for no value at all.
  out.put(r.text.empty() ? std::string_view("null") : std::string_view(r.text));
}

void putScalar(Sink& out, const Value& v) {
  const auto& s = v.storage();
  if (const auto* b = std::get_if<bool>(&s)) {
    putBool(out, *b);
  } else if (const auto* i = std::get_if<std::int64_t>(&s)) {
    putInt(out, *i);
  } else if (const auto* t = std::get_if<std::string>(&s)) {
    putString(out, *t);
  } else if (const auto* r = std::get_if<Raw>(&s)) {
    putRaw(out, *r);
  } else {
    out.put("null");
  }
}

void writeDeep(Sink& out, const void* v, const WriteOps* ops) {
  struct Open {
    const void* target;  // record or vector
    const WriteOps* ops;
    std::size_t next;
    std::size_t size;
    bool first;
    Object::const_iterator it, end;  // objects
  };
  SmallStack<Open, 16> open;
  for (;;) {
    // Write the value at v: a leaf whole, a container's opening (its elements follow).
    if (ops->kind == WriteOps::Kind::Dynamic) {
      const auto& dyn = *static_cast<const Value*>(v);
      if (dyn.is<Array>()) {
        v = &dyn.get<Array>();
        ops = &kWriteOps<Array>;
      } else if (dyn.is<Object>()) {
        v = &dyn.get<Object>();
        ops = &kWriteOps<Object>;
      } else {
        putScalar(out, dyn);
        ops = nullptr;
      }
    }
    if (ops == nullptr) {
      // written above
    } else if (ops->kind == WriteOps::Kind::Leaf) {
      ops->leaf(out, v);
    } else if (ops->kind == WriteOps::Kind::Record) {
      out.put('{');
      open.push_back(Open{v, ops, 0, ops->fieldCount, true, {}, {}});
    } else if (ops->kind == WriteOps::Kind::Object) {
      const auto& o = *static_cast<const Object*>(v);
      out.put('{');
      open.push_back(Open{v, ops, 0, 0, true, o.begin(), o.end()});  // keys in byte order
    } else {
      const void* vec = ops->vec(v);
      if (vec == nullptr) {
        out.put("null");
      } else {
        out.put('[');
        open.push_back(Open{vec, ops, 0, ops->size(vec), true, {}, {}});
      }
    }

    // Find the next value to write, closing what is complete.
    for (;;) {
      if (open.empty()) return;
      Open& f = open.back();
      if (f.ops->kind == WriteOps::Kind::Record) {
        std::string_view key;
        bool ready = false;
        bool found = false;
        while (f.next < f.size && !found) {
          found = f.ops->fields[f.next++](f.target, v, ops, key, ready);
        }
        if (found) {
          putKey(out, key, ready, f.first);
          f.first = false;
          break;
        }
        out.put('}');
      } else if (f.ops->kind == WriteOps::Kind::Object) {
        if (f.it != f.end) {
          if (!f.first) out.put(',');
          f.first = false;
          putString(out, f.it->first);
          out.put(':');
          v = &f.it->second;
          ops = &kWriteOps<Value>;
          ++f.it;
          break;
        }
        out.put('}');
      } else {
        if (f.next < f.size) {
          if (f.next != 0) out.put(',');
          v = f.ops->at(f.target, f.next++);
          ops = f.ops->elem;
          break;
        }
        out.put(']');
      }
      open.pop_back();
    }
  }
}

std::string& marshalBuffer() {
  // Texts are built in a buffer that stays with the thread, then copied out at their exact
  // size: no regrowth copies while writing, and a large text costs one allocation.
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

std::string marshalResult(std::string& buffer) {
  std::string out(buffer);
  constexpr std::size_t kKeep = std::size_t{1} << 20;
  if (buffer.capacity() > kKeep) std::string().swap(buffer);  // do not sit on rare big ones
  return out;
}

}  // namespace json::detail
