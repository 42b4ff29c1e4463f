// The standard reason phrases of HTTP status codes, as both the HTTP server's
// status lines and the backend client's error messages give them (the names
// of RFC 9110 and its registry, with the older "Request Entity Too Large",
// "Request URI Too Long" and "Requested Range Not Satisfiable").
#ifndef KOVA_BASE_REASON_PHRASE_H_
#define KOVA_BASE_REASON_PHRASE_H_

#include <string_view>

namespace kova {

// The reason phrase of `status`, or "" for a status that has none.
std::string_view HttpReasonPhrase(int status);

}  // namespace kova

#endif  // KOVA_BASE_REASON_PHRASE_H_
