// The object type of quindle::json: members keep their insertion order (the files
// the system writes need it) and are found through a hash index, so building or
// searching an object of n members costs O(n) in all, not O(n^2).
#pragma once

#include <tsl/ordered_map.h>

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace quindle::json_detail {

// Hashes every string-like key alike, so look-ups by std::string_view or a string
// literal need no std::string first.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// tsl::ordered_map with the interface nlohmann::basic_json expects of its object
// type. tsl's iterators hand out const pairs, so that a key cannot change under its
// hash, but basic_json writes member values through `it->second`; the iterators
// here hand the pair out writable. basic_json never writes a key through them.
template <class Key, class T, class IgnoredLess, class Allocator>
class IndexedObject {
  using Pair = std::pair<Key, T>;
  using PairAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<Pair>;
  using Map = tsl::ordered_map<Key, T, KeyHash, std::equal_to<>, PairAllocator, std::vector<Pair, PairAllocator>>;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = Pair;
  using size_type = typename Map::size_type;
  using difference_type = typename Map::difference_type;
  using allocator_type = PairAllocator;
  // Equality, transparent: basic_json then accepts any string-like key.
  using key_compare = std::equal_to<>;
  using const_iterator = typename Map::const_iterator;

  class iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Pair;
    using difference_type = typename Map::difference_type;
    using pointer = Pair*;
    using reference = Pair&;

    iterator() = default;
    explicit iterator(typename Map::iterator at) : at_(at) {}
    operator const_iterator() const { return at_; }

    // The pair lives in the map's non-const storage; only its constness in tsl's
    // interface is taken away.
    Pair& operator*() const { return const_cast<Pair&>(*at_); }
    Pair* operator->() const { return &**this; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) { return iterator(at_++); }
    iterator& operator--() {
      --at_;
      return *this;
    }
    iterator operator--(int) { return iterator(at_--); }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

    typename Map::iterator base() const { return at_; }

   private:
    typename Map::iterator at_;
  };

  IndexedObject() = default;
  template <class InputIt>
  IndexedObject(InputIt first, InputIt last) {
    insert(first, last);
  }

  iterator begin() { return iterator(map_.begin()); }
  iterator end() { return iterator(map_.end()); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator cbegin() const { return map_.cbegin(); }
  const_iterator cend() const { return map_.cend(); }

  bool empty() const noexcept { return map_.empty(); }
  size_type size() const noexcept { return map_.size(); }
  size_type max_size() const noexcept { return map_.max_size(); }
  void clear() noexcept { map_.clear(); }

  template <class K>
  iterator find(const K& key) {
    return iterator(map_.find(key));
  }
  template <class K>
  const_iterator find(const K& key) const {
    return map_.find(key);
  }
  template <class K>
  size_type count(const K& key) const {
    return map_.count(key);
  }

  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    auto [at, inserted] = map_.emplace(std::forward<Args>(args)...);
    return {iterator(at), inserted};
  }
  std::pair<iterator, bool> insert(const value_type& member) { return emplace(member); }
  template <class InputIt>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) map_.insert(*first);
  }
  T& operator[](const Key& key) { return map_[key]; }
  T& operator[](Key&& key) { return map_[std::move(key)]; }

  // Erasing shifts the members after it, so order is kept.
  iterator erase(iterator at) { return iterator(map_.erase(at.base())); }
  iterator erase(iterator first, iterator last) { return iterator(map_.erase(first.base(), last.base())); }
  template <class K>
  size_type erase(const K& key) {
    return map_.erase(key);
  }

  // Same members in the same order.
  friend bool operator==(const IndexedObject& a, const IndexedObject& b) { return a.map_ == b.map_; }

 private:
  Map map_;
};

}  // namespace quindle::json_detail
