// Which sanitizer the build runs under, for code that keeps memory of its
// own and must hand every block back at once there.
//
// GCC says so with __SANITIZE_ADDRESS__, Clang (the fuzz targets) only
// through __has_feature. The ThreadSanitizer build undefines
// __SANITIZE_THREAD__ (see CMakeLists.txt) and keeps _GLIBCXX_TSAN instead.
#ifndef KOVA_BASE_SANITIZERS_H_
#define KOVA_BASE_SANITIZERS_H_

#if defined(__SANITIZE_ADDRESS__)
#define KOVA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVA_UNDER_ASAN 1
#endif
#endif
#ifndef KOVA_UNDER_ASAN
#define KOVA_UNDER_ASAN 0
#endif

#if defined(_GLIBCXX_TSAN)
#define KOVA_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOVA_UNDER_TSAN 1
#endif
#endif
#ifndef KOVA_UNDER_TSAN
#define KOVA_UNDER_TSAN 0
#endif

#endif  // KOVA_BASE_SANITIZERS_H_
