// A small ordered JSON value for generated documents. Objects keep their
// members in insertion order, so the text is as deterministic as the code
// that builds it. Build-time tool only; not thread-safe and not meant to be.
#ifndef KOVA_DOCS_GEN_JSON_WRITER_H_
#define KOVA_DOCS_GEN_JSON_WRITER_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::docs {

class Json {
 public:
  enum class Kind { kNull, kBool, kInt, kString, kArray, kObject };

  Json() = default;
  Json(bool b) : kind_(Kind::kBool), bool_(b) {}
  Json(int i) : kind_(Kind::kInt), int_(i) {}
  Json(int64_t i) : kind_(Kind::kInt), int_(i) {}
  Json(const char* s) : kind_(Kind::kString), string_(s) {}
  Json(std::string s) : kind_(Kind::kString), string_(std::move(s)) {}

  static Json Object() { Json j; j.kind_ = Kind::kObject; return j; }
  static Json Array() { Json j; j.kind_ = Kind::kArray; return j; }
  // An object from name/value pairs, in the order given.
  static Json Object(std::initializer_list<std::pair<std::string, Json>> members);
  static Json Array(std::initializer_list<Json> items);

  // REQUIRES: an object. Sets `name`, replacing an earlier member of that
  // name in place (its position stays). Returns *this for chaining.
  Json& Set(const std::string& name, Json value);
  // REQUIRES: an array.
  Json& Push(Json value);
  // REQUIRES: an object. The member `name`, added as null when absent.
  Json& operator[](const std::string& name);

  bool empty() const { return members_.empty() && items_.empty(); }
  Kind kind() const { return kind_; }

  // Two-space indented text, one member or item per line, "\n" at the end.
  std::string Dump() const;

  // Reads `text`, one JSON value of objects, arrays, strings (escapes
  // \" \\ \/ \n \t only), integers, booleans and null, members kept in
  // order; false for anything else.
  static bool Parse(std::string_view text, Json* out);

 private:
  void DumpTo(std::string* out, int indent) const;
  static bool ParseValue(std::string_view text, size_t* pos, Json* out);

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  int64_t int_ = 0;
  std::string string_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

// `s` as a JSON string literal, quotes included.
std::string Quote(const std::string& s);

}  // namespace kova::docs

#endif  // KOVA_DOCS_GEN_JSON_WRITER_H_
