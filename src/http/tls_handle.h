// tls_handle: the owner of one OpenSSL connection (http_tls.h), a record of its own so
// that the stream's client records, which the camera record holds, can keep one.
#pragma once

#include <memory>

typedef struct ssl_st SSL;

// Closes the connection's record (SSL_free) without a word to the peer.
struct tls_free {
    void operator()(SSL* s) const;
};
using tls_ptr = std::unique_ptr<SSL, tls_free>;
