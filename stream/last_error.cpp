/*
 * Formats failure texts into one buffer per thread, which set_ctx_error also copies into a
 * context. Text and status are set separately, and each stays until it is overwritten or cleared
 * on the same thread.
 */
#include "stream/last_error.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "stream/endpoint_url.hpp"
#include "stream/stream_internal.hpp"

namespace qv {
namespace {
thread_local char t_error[kErrorCap];
thread_local int t_status;
}  // namespace

bool set_error(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    // Longer texts are cut to kErrorCap - 1 characters. No argument may point into t_error, which
    // is overwritten while the arguments are read.
    std::vsnprintf(t_error, sizeof t_error, fmt, ap);
    va_end(ap);
    return false;
}

bool set_ctx_error(qv_ctx *ctx, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(t_error, sizeof t_error, fmt, ap);
    va_end(ap);
    copy_error_to(ctx);
    return false;
}

void copy_error_to(qv_ctx *ctx) noexcept {
    // The size is the destination's, so last_error must not be larger than t_error.
    if (ctx) std::memcpy(ctx->last_error, t_error, sizeof ctx->last_error);
}

void clear_error() noexcept {
    t_error[0] = '\0';
    t_status = 0;
}

void set_status(int status) noexcept { t_status = status; }

const char *thread_error() noexcept { return t_error; }

}  // namespace qv

extern "C" {

QV_API const char *qv_last_error(void) noexcept { return qv::thread_error(); }

QV_API int qv_last_status(void) noexcept { return qv::t_status; }

QV_API const char *qv_ctx_last_error(const qv_ctx *ctx) noexcept {
    return ctx ? ctx->last_error : "";
}

QV_API size_t qv_endpoint_mask(const char *endpoint, char *out, size_t cap) noexcept {
    return qv::mask_endpoint(endpoint, out, out ? cap : 0);
}

}  // extern "C"
