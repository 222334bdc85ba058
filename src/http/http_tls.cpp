#include "http/http_tls.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"

namespace {

// The servers' certificate: guarded by tls_lock; each connection holds a reference
// of its own (SSL_new takes one).
pthread_mutex_t tls_lock = PTHREAD_MUTEX_INITIALIZER;
SSL_CTX* current = nullptr;

struct ctx_free {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<SSL_CTX, ctx_free>;

// OpenSSL's last error as a short text, and its queue emptied.
std::string openssl_reason()
{
    unsigned long e = ERR_get_error();
    unsigned long last = e;
    while (unsigned long more = ERR_get_error())
        last = more;
    if (!e)
        return "";
    const char* r = ERR_reason_error_string(last);
    return r ? r : "unknown OpenSSL error";
}

// Why a named file cannot be read, or "" when it can: the check that gives a plainer
// message than OpenSSL's for the usual mistakes.
std::string unreadable(const char* option, const char* path)
{
    if (!path || !*path)
        return std::string(option) + " is not set: name the PEM file there";
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string(option) + " " + path + ": " + strerror(errno);
    struct stat st;
    std::string why;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = std::string(option) + " " + path + ": not a file";
    else if (st.st_size == 0)
        why = std::string(option) + " " + path + ": the file is empty";
    close(fd);
    return why;
}

} // namespace

void tls_free::operator()(SSL* s) const { SSL_free(s); }

int http_tls_load(const char* cert_file, const char* key_file, std::string* why)
{
    why->clear();
    std::string bad = unreadable("tls_cert_file", cert_file);
    if (bad.empty())
        bad = unreadable("tls_key_file", key_file);
    if (!bad.empty()) {
        *why = bad;
        return -1;
    }
    ERR_clear_error();
    ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        *why = "OpenSSL cannot make a TLS context: " + openssl_reason();
        return -1;
    }
    // TLS 1.2 and 1.3 only; no renegotiation, no compression.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                       SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A write may take part of a buffer, and the buffer may be offered again from
    // another address (the stream's and the control's buffers move as they are sent).
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file) != 1) {
        *why = std::string("tls_cert_file ") + cert_file +
               ": not a PEM certificate (" + openssl_reason() + ")";
        return -1;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file, SSL_FILETYPE_PEM) != 1) {
        std::string reason = openssl_reason();
        // OpenSSL checks the key against the certificate as it loads it.
        if (reason.find("values mismatch") != std::string::npos ||
            reason.find("key mismatch") != std::string::npos)
            *why = std::string("tls_key_file ") + key_file +
                   ": does not match the certificate of tls_cert_file " + cert_file;
        else
            *why = std::string("tls_key_file ") + key_file + ": not a PEM private key (" +
                   reason + ")";
        return -1;
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        ERR_clear_error();
        *why = std::string("tls_key_file ") + key_file +
               ": does not match the certificate of tls_cert_file " + cert_file;
        return -1;
    }
    mutex_hold hold(&tls_lock);
    SSL_CTX_free(current);
    current = ctx.release();
    return 0;
}

bool http_tls_ready()
{
    mutex_hold hold(&tls_lock);
    return current != nullptr;
}

void http_tls_unload()
{
    mutex_hold hold(&tls_lock);
    SSL_CTX_free(current);
    current = nullptr;
}

bool http_tls_wanted(context** list)
{
    if (!list || !list[0] || !list[0]->conf.tls_enabled)
        return false;
    if (list[0]->conf.webcontrol_port)
        return true;
    for (int i = 0; list[i]; i++)
        if (list[i]->conf.stream_port)
            return true;
    return false;
}

int http_tls_configure(context** list, bool fatal)
{
    if (!http_tls_wanted(list))
        return 0;
    const config& c = list[0]->conf;
    std::string why;
    if (http_tls_load(c.tls_cert_file, c.tls_key_file, &why) == 0) {
        kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: TLS certificate %s loaded", __func__,
                   (const char*)c.tls_cert_file);
        return 0;
    }
    if (fatal)
        kestal_log(EMG, TYPE_ALL, NO_ERRNO,
                   "%s: Exit kestal: tls_enabled is on but %s; the servers are never offered in "
                   "plain text instead",
                   __func__, why.c_str());
    else if (http_tls_ready())
        kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                   "%s: %s: the certificate loaded before stays in use", __func__, why.c_str());
    else
        kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                   "%s: %s: the servers with tls_enabled do not start, and are never offered in "
                   "plain text instead",
                   __func__, why.c_str());
    return -1;
}

tls_ptr http_tls_accept(int fd)
{
    SSL_CTX* ctx;
    {
        mutex_hold hold(&tls_lock);
        if (!current)
            return nullptr;
        ctx = current;
        SSL_CTX_up_ref(ctx);
    }
    tls_ptr s(SSL_new(ctx));
    SSL_CTX_free(ctx); // the connection holds its own reference
    if (!s || SSL_set_fd(s.get(), fd) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_accept_state(s.get());
    return s;
}

namespace {

// The outcome of an OpenSSL call that returned rc <= 0: 0 when it waits (*want set),
// -1 on an error.
int outcome(SSL* s, int rc, tls_want* want)
{
    switch (SSL_get_error(s, rc)) {
    case SSL_ERROR_WANT_READ:
        *want = TLS_WANT_READ;
        return 0;
    case SSL_ERROR_WANT_WRITE:
        *want = TLS_WANT_WRITE;
        return 0;
    default:
        return -1;
    }
}

} // namespace

int http_tls_handshake(SSL* s, tls_want* want, std::string* why)
{
    *want = TLS_OK;
    ERR_clear_error();
    int rc = SSL_do_handshake(s);
    if (rc == 1)
        return 1;
    if (outcome(s, rc, want) == 0)
        return 0;
    std::string reason = openssl_reason();
    if (why)
        *why = reason.empty() ? "the client closed the connection" : reason;
    return -1;
}

ssize_t http_tls_read(SSL* s, void* buf, size_t n, tls_want* want)
{
    *want = TLS_OK;
    ERR_clear_error();
    size_t got = 0;
    int rc = SSL_read_ex(s, buf, n, &got);
    if (rc == 1)
        return (ssize_t)got;
    int e = SSL_get_error(s, rc);
    if (e == SSL_ERROR_ZERO_RETURN)
        return 0;
    if (outcome(s, rc, want) == 0)
        return -1;
    ERR_clear_error();
    // A peer that closes the socket without its closing alert has closed all the same.
    return e == SSL_ERROR_SYSCALL && errno == 0 ? 0 : -2;
}

size_t http_tls_pending(SSL* s) { return (size_t)SSL_pending(s); }

ssize_t http_tls_write(SSL* s, const void* buf, size_t n, tls_want* want)
{
    *want = TLS_OK;
    if (n == 0)
        return 0;
    ERR_clear_error();
    size_t put = 0;
    int rc = SSL_write_ex(s, buf, n, &put);
    if (rc == 1)
        return (ssize_t)put;
    if (outcome(s, rc, want) == 0)
        return -1;
    ERR_clear_error();
    return -2;
}

void http_tls_close(SSL* s)
{
    if (!s)
        return;
    ERR_clear_error();
    // Once: the alert goes out as far as the socket takes it; the peer's is not awaited.
    if (SSL_is_init_finished(s))
        SSL_shutdown(s);
    ERR_clear_error();
}
