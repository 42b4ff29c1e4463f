// Metadata: an ordered multimap from key to text values, as call metadata
// (request headers sent to the backend) and server metadata (the backend's
// header and trailer fields) travel. Keys are kept as given; the builders of
// call metadata lower-case them, and HTTP/2 delivers server keys in lower case.
// Insertion order is kept, so the values of one key stay in the order received.
// A plain value type: no sharing, no locking. Also the rules of what metadata
// can be sent (IsMetadataKey, IsMetadataValue).
#ifndef KOVA_BASE_METADATA_H_
#define KOVA_BASE_METADATA_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova {

namespace metadata_internal {

// Per byte: whether it may appear in a metadata key.
struct KeyChars {
  bool ok[256] = {};
  constexpr KeyChars() {
    for (int c = 'a'; c <= 'z'; ++c) ok[c] = true;
    for (int c = '0'; c <= '9'; ++c) ok[c] = true;
    ok['-'] = ok['_'] = ok['.'] = true;
  }
};
inline constexpr KeyChars kKeyChars;

}  // namespace metadata_internal

// What an HTTP/2 header block can carry as gRPC metadata: a non-empty key of
// a-z 0-9 "-" "_" "." (lower case only), and a text value without control
// bytes (below 0x20, and 0x7F). The same value rule, with tab allowed, is
// what an HTTP/1.1 header line can carry. Entries failing these are dropped
// by whoever builds the headers, never sent.
inline bool IsMetadataKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!metadata_internal::kKeyChars.ok[static_cast<unsigned char>(c)]) return false;
  return true;
}

enum class Tab { kRefused, kAllowed };
inline bool IsMetadataValue(std::string_view value, Tab tab = Tab::kRefused) {
  const auto refused = [tab](unsigned char c) { return (c < 0x20 && !(c == '\t' && tab == Tab::kAllowed)) || c == 0x7F; };
  const char* p = value.data();
  const size_t n = value.size();
  size_t i = 0;
  // Eight bytes at a step: a word with no byte below 0x20 and none equal to
  // 0x7F passes whole; any other is looked at byte by byte (for the tab).
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t del = w ^ (0x7F * kOnes);
    if ((((w - 0x20 * kOnes) & ~w) | ((del - kOnes) & ~del)) & kHigh) {
      for (size_t j = i; j < i + 8; ++j)
        if (refused(static_cast<unsigned char>(p[j]))) return false;
    }
  }
  for (; i < n; ++i)
    if (refused(static_cast<unsigned char>(p[i]))) return false;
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
