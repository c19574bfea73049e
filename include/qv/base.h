/* quorvel-stream: export macro, version and C/C++ linkage helpers shared by every public header. */
#ifndef QV_BASE_H
#define QV_BASE_H

#define QV_VERSION_MAJOR 0
#define QV_VERSION_MINOR 1
#define QV_VERSION_PATCH 0
#define QV_VERSION       (QV_VERSION_MAJOR * 10000 + QV_VERSION_MINOR * 100 + QV_VERSION_PATCH)

/* The library is built with hidden visibility: only what carries QV_API is exported. */
#if defined(__GNUC__) || defined(__clang__)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
#define QV_BEGIN_DECLS extern "C" {
#define QV_END_DECLS   }
/* Nothing throws across the interface; C++ callers may rely on it. */
#define QV_NOEXCEPT    noexcept
#else
#define QV_BEGIN_DECLS
#define QV_END_DECLS
#define QV_NOEXCEPT
#endif

#endif /* QV_BASE_H */
