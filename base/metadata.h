// Metadata: an ordered multimap from key to text values, as call metadata
// (request headers sent to the backend) and server metadata (the backend's
// header and trailer fields) travel. Keys are kept as given; the builders of
// call metadata lower-case them, and HTTP/2 delivers server keys in lower case.
// Insertion order is kept, so the values of one key stay in the order received.
// A plain value type: no sharing, no locking. Also the rules of what metadata
// can be sent (IsMetadataKey, IsMetadataValue).
#ifndef KOVA_BASE_METADATA_H_
#define KOVA_BASE_METADATA_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova {

// What an HTTP/2 header block can carry as gRPC metadata: a non-empty key of
// a-z 0-9 "-" "_" "." (lower case only), and a text value without control
// bytes (below 0x20, and 0x7F). The same value rule, with tab allowed, is
// what an HTTP/1.1 header line can carry. Entries failing these are dropped
// by whoever builds the headers, never sent.
inline bool IsMetadataKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

enum class Tab { kRefused, kAllowed };
inline bool IsMetadataValue(std::string_view value, Tab tab = Tab::kRefused) {
  for (unsigned char c : value)
    if ((c < 0x20 && !(c == '\t' && tab == Tab::kAllowed)) || c == 0x7F) return false;
  return true;
}

class Metadata {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Add(std::string key, std::string value) { entries_.emplace_back(std::move(key), std::move(value)); }
  void reserve(size_t n) { entries_.reserve(n); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

  // Every entry in insertion order.
  const std::vector<Entry>& entries() const { return entries_; }
  // The same, handed over; the metadata is left empty.
  std::vector<Entry> Release() && { return std::move(entries_); }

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
