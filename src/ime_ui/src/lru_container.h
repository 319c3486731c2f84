// A bounded most-recently-used list: inserting an element puts it first;
// an element already held moves to the front without growing the list, and
// a new element beyond the capacity pushes out the least recent one.
//
// Thread safety: none; the owner serialises.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_set>
#include <utility>

template <class T>
struct LRUHash : std::hash<T> {};

// A pair of strings hashes as the first's hash XOR the second's shifted
// left by one bit.
template <>
struct LRUHash<std::pair<std::string, std::string>> {
  size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>()(p.first) ^ (std::hash<std::string>()(p.second) << 1);
  }
};

template <class T>
class LRUContainer {
 public:
  // REQUIRES: capacity >= 1 (0 is taken as 1).
  explicit LRUContainer(size_t capacity) : m_nCapacity(capacity > 0 ? capacity : 1) {}

  size_t getCapacity() const { return m_nCapacity; }
  size_t size() const { return m_list.size(); }
  bool contains(const T& value) const { return m_index.count(value) != 0; }

  void insert(const T& value) {
    if (m_index.count(value) != 0) {
      m_list.remove(value);
    } else {
      if (m_list.size() >= m_nCapacity) {
        m_index.erase(m_list.back());
        m_list.pop_back();
      }
      m_index.insert(value);
    }
    m_list.push_front(value);
  }

  // Most recent first.
  std::list<T> getElements() const { return m_list; }

  void clear() {
    m_list.clear();
    m_index.clear();
  }

 private:
  std::list<T> m_list;
  std::unordered_set<T, LRUHash<T>> m_index;
  size_t m_nCapacity;
};
