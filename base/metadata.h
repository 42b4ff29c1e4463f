// Metadata: an ordered multimap from key to text values, as call metadata
// (request headers sent to the backend) and server metadata (the backend's
// header and trailer fields) travel. Keys are kept as given; the builders of
// call metadata lower-case them, and HTTP/2 delivers server keys in lower case.
// Insertion order is kept, so the values of one key stay in the order received.
// A plain value type: no sharing, no locking.
#ifndef KOVA_BASE_METADATA_H_
#define KOVA_BASE_METADATA_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova {

class Metadata {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Add(std::string key, std::string value) { entries_.emplace_back(std::move(key), std::move(value)); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

  // Every entry in insertion order.
  const std::vector<Entry>& entries() const { return entries_; }

  // The values of `key` in insertion order (exact key match).
  std::vector<std::string> Get(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& e : entries_)
      if (e.first == key) out.push_back(e.second);
    return out;
  }

  // Distinct keys in order of first appearance.
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) {
      bool seen = false;
      for (const auto& k : out) seen = seen || k == e.first;
      if (!seen) out.push_back(e.first);
    }
    return out;
  }

  bool operator==(const Metadata&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace kova

#endif  // KOVA_BASE_METADATA_H_
