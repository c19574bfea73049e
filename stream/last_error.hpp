// Failure texts: one per thread (qv_last_error) and one per context (qv_ctx_last_error).
// Texts never hold secrets: endpoints in them are masked, names and server texts escaped.
#pragma once

#include <cstddef>

struct qv_ctx;

namespace qv {

constexpr size_t kErrorCap = 512;

// Sets this thread's text (printf format); returns false so failure paths can end with it.
bool set_error(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
// Sets this thread's text and, when ctx is not null, the context's.
bool set_ctx_error(qv_ctx *ctx, const char *fmt, ...) noexcept
    __attribute__((format(printf, 2, 3)));
// Copies this thread's text into the context.
void copy_error_to(qv_ctx *ctx) noexcept;
// Clears this thread's text and status.
void clear_error() noexcept;
// The status of this thread's last failed creation (qv_last_status); QV_OK after clear_error.
void set_status(int status) noexcept;
const char *thread_error() noexcept;

}  // namespace qv
