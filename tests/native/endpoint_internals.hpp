// For the endpoint tests that look inside a context (its fields, its nats.c connection): the
// library's internal records beside the helpers every endpoint test uses. The other endpoint
// tests include endpoint_helpers.hpp alone and see only the public headers; the list of tests
// allowed internal headers is in tests/python/test_repository.py.
#pragma once

#include "native/endpoint_helpers.hpp"
#include "stream/stream_internal.hpp"
