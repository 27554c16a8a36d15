// A value that never changes once made, shared by every copy: copying one
// copies a pointer. The scene results hold their object's outline, class
// scores and attributes this way, so that every scenario's result of one
// observation points at the same ones.
//
//   SharedValue<std::map<std::string, float>> scores{{"human", 0.9f}};
//   SharedValue<std::map<std::string, float>> again = scores;  // no copy of the map
//   again->count("human") is 1; for (const auto& [label, score] : again) ...
//
// A default-made value reads as the type's empty value without allocating
// (only for types that have one).
//
// Its maker may write the next value over the old one when no copy of it is
// left anywhere, so that a steady stream of values reuses one allocation:
//
//   if (!scores.changeInPlace([&](auto& map) { map = fresh; })) scores = fresh;
//
// Copies made and freed on other threads are safe: the holders are counted
// atomically, and a copy freed elsewhere is done with the value before the
// maker sees itself alone (the count's last release pairs with the maker's
// acquire). Only the maker may change values in place, and nobody else may
// copy the maker's own copy meanwhile: a value seen held once cannot then be
// shared by another thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace scw {

template <typename T>
class SharedValue {
 public:
  template <typename U = T, typename = std::enable_if_t<std::is_default_constructible_v<U>>>
  SharedValue() {}
  // Implicit, as a shared value stands for its value.
  SharedValue(T value) : holder_(new Holder(std::move(value))) {}
  // From a braced list of elements, as the container itself would be made.
  template <typename U = T, typename Element = typename U::value_type>
  SharedValue(std::initializer_list<Element> elements) : holder_(new Holder(T(elements))) {}

  SharedValue(const SharedValue& other) : holder_(other.holder_) {
    // Relaxed, as a copy is made from a holder that keeps the value alive.
    if (holder_ != nullptr) holder_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  SharedValue(SharedValue&& other) noexcept : holder_(other.holder_) { other.holder_ = nullptr; }
  SharedValue& operator=(SharedValue other) noexcept {
    std::swap(holder_, other.holder_);
    return *this;
  }
  ~SharedValue() { release(); }

  // Calls change with the value to write over when this is its only holder
  // (its memory is reused) and returns true; otherwise changes nothing and
  // returns false, and every holder keeps the value it has.
  template <typename Change>
  bool changeInPlace(Change&& change) {
    // Acquire: whoever let go of the value last is done reading it.
    if (holder_ == nullptr || holder_->holders.load(std::memory_order_acquire) != 1) return false;
    change(holder_->value);
    return true;
  }

  const T& get() const {
    if constexpr (std::is_default_constructible_v<T>) {
      if (holder_ == nullptr) return emptyValue();
    }
    return holder_->value;
  }
  operator const T&() const { return get(); }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

  // A container reads as itself: iterated, sized, searched.
  template <typename U = T>
  auto begin() const -> decltype(std::declval<const U&>().begin()) {
    return get().begin();
  }
  template <typename U = T>
  auto end() const -> decltype(std::declval<const U&>().end()) {
    return get().end();
  }
  template <typename U = T>
  auto empty() const -> decltype(std::declval<const U&>().empty()) {
    return get().empty();
  }
  template <typename U = T>
  auto size() const -> decltype(std::declval<const U&>().size()) {
    return get().size();
  }
  template <typename Key, typename U = T>
  auto count(const Key& key) const -> decltype(std::declval<const U&>().count(key)) {
    return get().count(key);
  }
  template <typename Key, typename U = T>
  auto find(const Key& key) const -> decltype(std::declval<const U&>().find(key)) {
    return get().find(key);
  }
  template <typename Index, typename U = T>
  auto operator[](const Index& index) const -> decltype(std::declval<const U&>()[index]) {
    return get()[index];
  }
  template <typename Key, typename U = T>
  auto at(const Key& key) const -> decltype(std::declval<const U&>().at(key)) {
    return get().at(key);
  }

  // The same object, not just an equal value.
  bool sharesWith(const SharedValue& other) const { return holder_ == other.holder_; }

  friend bool operator==(const SharedValue& a, const SharedValue& b) { return a.get() == b.get(); }
  friend bool operator!=(const SharedValue& a, const SharedValue& b) { return !(a.get() == b.get()); }
  friend bool operator==(const SharedValue& a, const T& b) { return a.get() == b; }
  friend bool operator==(const T& a, const SharedValue& b) { return a == b.get(); }
  friend bool operator!=(const SharedValue& a, const T& b) { return !(a.get() == b); }
  friend bool operator!=(const T& a, const SharedValue& b) { return !(a == b.get()); }

 private:
  static const T& emptyValue() {
    static const T instance{};
    return instance;
  }

  struct Holder {
    explicit Holder(T&& made) : value(std::move(made)) {}
    std::atomic<std::size_t> holders{1};
    T value;
  };

  void release() noexcept {
    // The last holder deletes: acquire for the others' reads, release for
    // a maker that sees itself alone next.
    if (holder_ != nullptr && holder_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete holder_;
    holder_ = nullptr;
  }

  Holder* holder_ = nullptr;
};

}  // namespace scw
