// The stack the writer and the fill pass keep their open containers on.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace json::detail {

// A stack that lives in place up to N entries and spills to the heap beyond, so the usual
// shallow texts cost no allocation.
template <class T, std::size_t N>
class SmallStack {
 public:
  void push_back(const T& v) {
    if (size_ < N) {
      inline_[size_] = v;
    } else {
      spill_.push_back(v);
    }
    ++size_;
  }
  void pop_back() {
    if (size_ > N) spill_.pop_back();
    --size_;
  }
  T& back() { return (*this)[size_ - 1]; }
  T& operator[](std::size_t i) { return i < N ? inline_[i] : spill_[i - N]; }
  const T& operator[](std::size_t i) const { return i < N ? inline_[i] : spill_[i - N]; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  std::array<T, N> inline_;
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

}  // namespace json::detail
