// base64: the encoding of HTTP Basic credentials (camera requests, stream logins).
#pragma once

#include <cstddef>

// Encodes n bytes of `from` into `to`, which must hold 4 * ((n + 2) / 3) + 1 bytes;
// the text is terminated.
void base64_encode(const char* from, char* to, size_t n);
