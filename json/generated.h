// What the generated one-pass renderers are written in. protoc-gen-kova
// writes one per message type of the compiled-in schema (render_gen.cc in
// the build's json/ folder) and lists them in kGeneratedTypes; the schema
// tables hand each to its type (MessageTable::render).
//
// A generated renderer reads a message in the order encoders write it:
// fields in declaration order, each singular field once, at most one member
// of each oneof, a map's entries in one run, repeated elements side by
// side. It writes as it reads, each member with a comma before it
// (Renderer::CloseObject turns the first into the "{"), with the member names
// as constants and the usual wire shapes read straight. Anything else (a
// field out of that order, a field that does not decode, a known field with
// a wire type it may not have) ends it with kNotTaken, and the general walk
// takes the message; a failure of a value (an Any that cannot be rendered)
// ends it with kFailed. The text is the one the general walk writes, byte for
// byte.
//
// Each step below takes the reader at *p (after the field's key) and
// returns how it went. Internal to json/.
#ifndef KOVA_JSON_GENERATED_H_
#define KOVA_JSON_GENERATED_H_

#include <cstring>
#include <string_view>

#include "base/base64.h"
#include "json/internal.h"
#include "json/renderer.h"
#include "json/schema.h"

namespace kova::json::gen {

// A field's key. REQUIRES: *p < end.
[[gnu::always_inline]] inline bool Key(const char** p, const char* end, uint32_t* key) {
  const auto c = static_cast<unsigned char>(**p);
  if (c < 0x80) [[likely]] {
    *key = c;
    ++*p;
    return true;
  }
  uint64_t k;
  if (!ReadVarint(p, end, &k) || k > UINT32_MAX) return false;
  *key = static_cast<uint32_t>(k);
  return true;
}

// A varint; the bytes past `end` up to the renderer's readable end may be
// read.
[[gnu::always_inline]] inline bool Varint(Renderer& r, const char** p, const char* end, uint64_t* v) {
  return ReadVarintIn(p, end, r.readable_end(), v);
}

// The payload of a length-delimited value.
[[gnu::always_inline]] inline bool Payload(Renderer& r, const char** p, const char* end, std::string_view* v) {
  uint64_t n;
  if (!Varint(r, p, end, &n) || n > static_cast<uint64_t>(end - *p)) return false;
  *v = std::string_view(*p, static_cast<size_t>(n));
  *p += n;
  return true;
}

// Whether a singular value of kind K outside any oneof is written: not at
// its default (int32 and enumerations read the low 32 bits).
template <Kind K>
[[gnu::always_inline]] inline bool Present(uint64_t v) {
  if constexpr (K == Kind::kInt32 || K == Kind::kEnum) {
    return static_cast<uint32_t>(v) != 0;
  } else {
    return v != 0;
  }
}

template <size_t N>
[[gnu::always_inline]] inline void Lead(Renderer& r, const char (&lead)[N]) {
  r.out().Append(std::string_view(lead, N - 1));
}

// Before an element of the repeated field numbered `index`: opens its list
// (closing another one's) with `opener`, or writes the comma.
template <size_t N>
[[gnu::always_inline]] inline void Element(Renderer& r, int* open, int index, const char (&opener)[N]) {
  if (*open == index) {
    r.out().Put(',');
    return;
  }
  if (*open >= 0) r.out().Put(']');
  *open = index;
  Lead(r, opener);
}

[[gnu::always_inline]] inline void CloseList(Renderer& r, int* open) {
  if (*open >= 0) {
    r.out().Put(']');
    *open = -1;
  }
}

// `lead` and an integer or boolean of kind K.
template <Kind K, size_t N>
[[gnu::always_inline]] inline void Number(Renderer& r, const char (&lead)[N], uint64_t v) {
  char* w = r.out().Reserve(N + 24);
  std::memcpy(w, lead, N - 1);
  r.out().CommitTo(WriteNumber(w + N - 1, K, v));
}

// `lead` and the quoted name of enumerator `v`, or the bare number when no
// enumerator has it (`name` empty).
template <size_t N>
[[gnu::always_inline]] inline void Enum(Renderer& r, const char (&lead)[N], uint64_t v, std::string_view name) {
  if (name.empty()) return Number<Kind::kEnum>(r, lead, v);
  char* w = r.out().Reserve(N + name.size());
  std::memcpy(w, lead, N - 1);
  std::memcpy(w + N - 1, name.data(), name.size());
  r.out().Commit(N - 1 + name.size());
}

// `lead` and bytes in base64.
template <size_t N>
[[gnu::always_inline]] inline Pass Bytes(Renderer& r, const char** p, const char* end, const char (&lead)[N]) {
  std::string_view v;
  if (!Payload(r, p, end, &v)) return Pass::kNotTaken;
  // The encoder writes whole vectors: 16 bytes of room beyond the text.
  char* w = r.out().Reserve(N + 2 + Base64EncodedSize(v.size()) + 16);
  std::memcpy(w, lead, N - 1);
  w += N - 1;
  *w++ = '"';
  w = Base64EncodeInBuffer(v, r.readable_end(), w);
  *w++ = '"';
  r.out().CommitTo(w);
  return Pass::kDone;
}

// `lead` and a JSON string; a singular one at its default (empty) is left
// out when `omit_empty`.
template <size_t N>
[[gnu::always_inline]] inline Pass String(Renderer& r, const char** p, const char* end, const char (&lead)[N],
                                          bool omit_empty) {
  std::string_view v;
  if (!Payload(r, p, end, &v)) return Pass::kNotTaken;
  if (v.empty() && omit_empty) return Pass::kDone;
  Lead(r, lead);
  AppendJsonString(v, &r.out());
  return Pass::kDone;
}

// `lead` and a sub-message of table `t`, by its generated renderer when it
// has one (`render`), else by the walk's own dispatch (Any and the other
// well-known types). `depth` is the sub-message's.
template <size_t N>
[[gnu::always_inline]] inline Pass Message(Renderer& r, const char** p, const char* end, const char (&lead)[N],
                                           GeneratedRenderer render, const MessageTable& t, int depth) {
  std::string_view v;
  if (!Payload(r, p, end, &v)) return Pass::kNotTaken;
  Lead(r, lead);
  bool ok = render != nullptr ? r.Generated(render, t, v.data(), v.data() + v.size(), depth)
                              : r.Message(t, v, depth, {}, false);
  return ok ? Pass::kDone : Pass::kFailed;
}

// `lead` and a google.protobuf.Any (table `t`) at `depth`.
template <size_t N>
[[gnu::always_inline]] inline Pass Any(Renderer& r, const char** p, const char* end, const char (&lead)[N],
                                       const MessageTable& t, int depth) {
  std::string_view v;
  if (!Payload(r, p, end, &v)) return Pass::kNotTaken;
  Lead(r, lead);
  return r.AnyValue(t, v, depth) ? Pass::kDone : Pass::kFailed;
}

}  // namespace kova::json::gen

#endif  // KOVA_JSON_GENERATED_H_
