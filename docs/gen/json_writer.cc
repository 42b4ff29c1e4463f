/*
 * Builds JSON trees in memory, prints them as indented text and reads such text back. Object
 * lookup goes through operator[], which Set uses too, so replacing and adding members follow one
 * path. Parse walks the text by recursive descent, with one position shared by ParseValue,
 * ParseString and SkipSpace, while Dump recurses through DumpTo into one output string. Quote
 * serves both member names and string values.
 */
#include "docs/gen/json_writer.h"

#include <cstdio>

namespace kova::docs {

Json Json::Object(std::initializer_list<std::pair<std::string, Json>> members) {
  Json j = Object();
  // Going through Set means a repeated name keeps its first position and takes its last value:
  // a=1, b=2, a=3 gives a=3, b=2.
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
  // Adding a member may reallocate members_, so a reference returned by an earlier call must not
  // be used after a new name is added.
  members_.emplace_back(name, Json());
  return members_.back().second;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Bytes are taken as unsigned so that UTF-8 bytes from 0x80 up don't count as negative, fall
  // below 0x20 and get escaped.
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

namespace {

void SkipSpace(std::string_view t, size_t* pos) {
  while (*pos < t.size() && (t[*pos] == ' ' || t[*pos] == '\n' || t[*pos] == '\t' || t[*pos] == '\r')) ++*pos;
}

// Expects *pos at the opening quote and leaves it just past the closing one. Characters are
// appended to *out, so callers pass an empty string.
bool ParseString(std::string_view t, size_t* pos, std::string* out) {
  if (*pos >= t.size() || t[*pos] != '"') return false;
  for (++*pos; *pos < t.size(); ++*pos) {
    char c = t[*pos];
    if (c == '"') {
      ++*pos;
      return true;
    }
    if (c == '\\') {
      if (++*pos >= t.size()) return false;
      switch (t[*pos]) {
        case '"': case '\\': case '/': out->push_back(t[*pos]); break;
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        default: return false;
      }
    } else {
      out->push_back(c);
    }
  }
  return false;
}

}  // namespace

// On false, *out may already hold part of the value, since containers are filled as they are read.
bool Json::Parse(std::string_view text, Json* out) {
  size_t pos = 0;
  if (!ParseValue(text, &pos, out)) return false;
  SkipSpace(text, &pos);
  return pos == text.size();
}

bool Json::ParseValue(std::string_view t, size_t* pos, Json* out) {
  SkipSpace(t, pos);
  if (*pos >= t.size()) return false;
  char c = t[*pos];
  if (c == '{' || c == '[') {
    *out = c == '{' ? Object() : Array();
    ++*pos;
    SkipSpace(t, pos);
    // An empty container is accepted here only, before the loop. After a comma another member or
    // item must follow, so "[1,]" fails when ParseValue meets the bracket.
    if (*pos < t.size() && t[*pos] == (c == '{' ? '}' : ']')) return ++*pos, true;
    for (;;) {
      std::string name;
      if (c == '{') {
        SkipSpace(t, pos);
        if (!ParseString(t, pos, &name)) return false;
        SkipSpace(t, pos);
        if (*pos >= t.size() || t[(*pos)++] != ':') return false;
      }
      Json v;
      if (!ParseValue(t, pos, &v)) return false;
      if (c == '{') out->Set(name, std::move(v)); else out->Push(std::move(v));
      SkipSpace(t, pos);
      if (*pos >= t.size()) return false;
      char next = t[(*pos)++];
      if (next == (c == '{' ? '}' : ']')) return true;
      if (next != ',') return false;
    }
  }
  if (c == '"') {
    std::string s;
    if (!ParseString(t, pos, &s)) return false;
    *out = Json(std::move(s));
    return true;
  }
  for (auto [word, value] : {std::pair<std::string_view, int>{"true", 1}, {"false", 0}, {"null", -1}}) {
    if (t.substr(*pos, word.size()) == word) {
      *pos += word.size();
      *out = value < 0 ? Json() : Json(value == 1);
      return true;
    }
  }
  size_t b = *pos;
  if (t[*pos] == '-') ++*pos;
  while (*pos < t.size() && t[*pos] >= '0' && t[*pos] <= '9') ++*pos;
  // At most 18 characters, sign included, keeps std::stoll within int64_t, so it can't throw. For
  // "1.5" this reads 1 and stops at the dot, which the caller then rejects.
  if (*pos == b || (t[b] == '-' && *pos == b + 1) || *pos - b > 18) return false;
  *out = Json(static_cast<int64_t>(std::stoll(std::string(t.substr(b, *pos - b)))));
  return true;
}

std::string Json::Dump() const {
  std::string out;
  DumpTo(&out, 0);
  return out + "\n";
}

// The caller has already indented the line this value starts on. At indent 2, items are padded by
// 4 spaces and the closing bracket by 2.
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
