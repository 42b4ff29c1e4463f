// Base64 of RFC 4648, section 4 (alphabet A-Z a-z 0-9 + /), in the two
// flavours the gateway meets: padded ("=") for JSON bytes values and query
// parameters, unpadded for gRPC "-bin" metadata.
//
// Decoding follows the rules clients already know from Go's
// encoding/base64 StdEncoding / RawStdEncoding: carriage returns and line
// feeds are skipped anywhere, trailing bits of a final group are not checked,
// and a failure reports the zero-based offset where decoding stopped (for a
// final group cut short, the offset where that group starts). The error text
// is "illegal base64 data at input byte N" (Base64ErrorText).
//
// Pure functions; callable from any thread.
#ifndef KOVA_BASE_BASE64_H_
#define KOVA_BASE_BASE64_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kova {

// Appends the padded encoding of `in` to `*out`.
void Base64Encode(std::string_view in, std::string* out);
std::string Base64Encode(std::string_view in);

// Appends the unpadded encoding of `in` to `*out`.
void Base64EncodeRaw(std::string_view in, std::string* out);
std::string Base64EncodeRaw(std::string_view in);

// Writes the padded encoding of `in`, Base64EncodedSize(in.size()) bytes, at
// `out`.
void Base64EncodeTo(std::string_view in, char* out);

// Writes the padded encoding of `in` at `out` and returns its end, for a
// value inside a larger buffer: it may read past `in` up to `readable_end`
// (at least in's end), and writes up to 16 bytes past the end it returns, so
// that every step is a whole vector.
char* Base64EncodeInBuffer(std::string_view in, const char* readable_end, char* out);

// The encoders Base64EncodeInBuffer chooses between by processor, each to be
// called by the tests where the processor has it.
namespace base64_internal {
enum class Encoder { kScalar, kSsse3, kVbmi };
bool Available(Encoder e);
char* EncodeInBufferWith(Encoder e, std::string_view in, const char* readable_end, char* out);
}  // namespace base64_internal

// Length of the padded encoding of `n` bytes.
constexpr size_t Base64EncodedSize(size_t n) { return (n + 2) / 3 * 4; }

// Decodes padded base64. On success appends the bytes to `*out` and returns
// true. On failure returns false, sets `*error_offset` and leaves in `*out`
// the bytes decoded before the bad group (callers discard them).
bool Base64Decode(std::string_view in, std::string* out, size_t* error_offset);

// Decodes unpadded base64 ("=" is an illegal character here).
bool Base64DecodeRaw(std::string_view in, std::string* out, size_t* error_offset);

// "illegal base64 data at input byte N".
std::string Base64ErrorText(size_t error_offset);

}  // namespace kova

#endif  // KOVA_BASE_BASE64_H_
