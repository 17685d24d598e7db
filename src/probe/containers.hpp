#pragma once

// The probe engine's small containers: each keeps its storage, so a loop
// that takes and gives back at the same rate allocates nothing once grown.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace zulproxy::probe {

/// A first-in first-out queue on one vector whose storage is kept.
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }

  void push(T item) {
    // The taken front is given back before the storage would grow.
    if (head_ > 0 && items_.size() == items_.capacity()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.push_back(std::move(item));
  }

  /// The oldest item; the queue must not be empty.
  T take() {
    T item = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
    return item;
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

/// Objects made in blocks and handed out one at a time, so a loop of
/// thousands of slots makes a few blocks rather than thousands of objects.
/// An object keeps its address for the life of the store.
template <class T>
class BlockStore {
 public:
  T* take() {
    if (spare_.empty()) {
      blocks_.emplace_back(new T[kBlock]);
      for (std::size_t i = kBlock; i-- > 0;) spare_.push_back(&blocks_.back()[i]);
    }
    T* t = spare_.back();
    spare_.pop_back();
    return t;
  }

  void give(T* t) { spare_.push_back(t); }

  /// Calls `f` on every object ever made, taken or not.
  template <class F>
  void forEach(F f) {
    for (auto& block : blocks_) {
      for (std::size_t i = 0; i < kBlock; ++i) f(block[i]);
    }
  }

 private:
  static constexpr std::size_t kBlock = 64;
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::vector<T*> spare_;
};

/// Buffers of `Size` bytes, lent out and given back; a buffer given back is
/// lent again before a new one is made.
template <std::size_t Size>
class SpareBuffers {
 public:
  static constexpr std::size_t kSize = Size;

  std::unique_ptr<char[]> take() {
    // Left uninitialised: only the bytes that arrive touch its pages.
    if (spare_.empty()) return std::unique_ptr<char[]>(new char[Size]);
    std::unique_ptr<char[]> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  void give(std::unique_ptr<char[]> b) {
    if (b) spare_.push_back(std::move(b));
  }

 private:
  std::vector<std::unique_ptr<char[]>> spare_;
};

}  // namespace zulproxy::probe
