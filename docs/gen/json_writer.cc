#include "docs/gen/json_writer.h"

#include <cstdio>

namespace kova::docs {

Json Json::Object(std::initializer_list<std::pair<std::string, Json>> members) {
  Json j = Object();
  for (const auto& m : members) j.Set(m.first, m.second);
  return j;
}

Json Json::Array(std::initializer_list<Json> items) {
  Json j = Array();
  for (const auto& i : items) j.Push(i);
  return j;
}

Json& Json::Set(const std::string& name, Json value) {
  (*this)[name] = std::move(value);
  return *this;
}

Json& Json::Push(Json value) {
  items_.push_back(std::move(value));
  return *this;
}

Json& Json::operator[](const std::string& name) {
  for (auto& m : members_) {
    if (m.first == name) return m.second;
  }
  members_.emplace_back(name, Json());
  return members_.back().second;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Json::Dump() const {
  std::string out;
  DumpTo(&out, 0);
  return out + "\n";
}

void Json::DumpTo(std::string* out, int indent) const {
  const std::string pad(static_cast<size_t>(indent + 2), ' ');
  const std::string close(static_cast<size_t>(indent), ' ');
  switch (kind_) {
    case Kind::kNull: *out += "null"; return;
    case Kind::kBool: *out += bool_ ? "true" : "false"; return;
    case Kind::kInt: *out += std::to_string(int_); return;
    case Kind::kString: *out += Quote(string_); return;
    case Kind::kArray:
      if (items_.empty()) { *out += "[]"; return; }
      *out += "[\n";
      for (size_t i = 0; i < items_.size(); ++i) {
        *out += pad;
        items_[i].DumpTo(out, indent + 2);
        *out += i + 1 < items_.size() ? ",\n" : "\n";
      }
      *out += close + "]";
      return;
    case Kind::kObject:
      if (members_.empty()) { *out += "{}"; return; }
      *out += "{\n";
      for (size_t i = 0; i < members_.size(); ++i) {
        *out += pad + Quote(members_[i].first) + ": ";
        members_[i].second.DumpTo(out, indent + 2);
        *out += i + 1 < members_.size() ? ",\n" : "\n";
      }
      *out += close + "}";
      return;
  }
}

}  // namespace kova::docs
