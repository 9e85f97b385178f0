/*
 * Wraps one server-side OpenSSL session around a custom BIO so that TLS runs over bytes the caller
 * supplies rather than over a socket. Receive lends the incoming bytes to the BIO through m_in,
 * then drains SSL_read into the Plain callback until OpenSSL wants more input. Whatever OpenSSL
 * writes (handshake, records, alerts) goes through the BIO straight to the Wire callback during
 * Receive or Send. A message callback counts key updates from the peer, and the error queue is
 * emptied after each call so one stream's errors never reach another's.
 */
#include "CTlsStream.h"

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

// A source and sink of our own: reads take from what Receive was given, writes go to the wire
// whole, so OpenSSL never waits and no buffer sits between it and the socket.
struct CTlsStreamBio {
    static int Read(BIO* bio, char* out, size_t size, size_t* done) {
        auto* self = static_cast<CTlsStream*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        // An empty view means this Receive call's bytes are used up, and the retry flag turns that
        // into SSL_ERROR_WANT_READ, which ends the read loop in Receive.
        if (self->m_in.empty()) {
            BIO_set_retry_read(bio);
            *done = 0;
            return 0;
        }
        // Takes what fits: asked for 4096 with 10 bytes left, it copies 10 and leaves m_in empty.
        const size_t n = std::min(size, self->m_in.size());
        std::copy_n(self->m_in.data(), n, out);
        self->m_in.remove_prefix(n);
        *done = n;
        return 1;
    }
    static int Write(BIO* bio, const char* in, size_t size, size_t* done) {
        auto* self = static_cast<CTlsStream*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        // The wire accepts everything, so the whole size is reported written and OpenSSL never
        // gets a retry from here.
        self->m_wire(std::string_view(in, size));
        *done = size;
        return 1;
    }
    static void Message(int writing, int, int type, const void* message, size_t size, SSL*,
                        void* argument) {
        // Only received handshake messages whose first byte is the key-update type are counted.
        if (!writing && type == SSL3_RT_HANDSHAKE && size > 0 &&
            static_cast<const unsigned char*>(message)[0] == SSL3_MT_KEY_UPDATE)
            ++static_cast<CTlsStream*>(argument)->m_keyUpdates;
    }
    static long Control(BIO*, int command, long, void*) {
        // Flush must succeed for OpenSSL to finish writing; there is nothing to flush since writes
        // went out already.
        return command == BIO_CTRL_FLUSH ? 1 : 0;
    }
    static BIO_METHOD* Method() {
        // One BIO_METHOD for the whole process, built on first use and shared by every stream.
        static BIO_METHOD* const method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection");
            BIO_meth_set_read_ex(m, &Read);
            BIO_meth_set_write_ex(m, &Write);
            BIO_meth_set_ctrl(m, &Control);
            return m;
        }();
        return method;
    }
};

CTlsStream::CTlsStream(SSL_CTX* context, Wire wire)
    : m_ssl(SSL_new(context)), m_wire(std::move(wire)) {
    // A failed SSL_new leaves m_ssl null; every public method checks it and does nothing or
    // reports failure.
    if (m_ssl == nullptr)
        return;
    BIO* bio = BIO_new(CTlsStreamBio::Method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    // The same BIO serves reads and writes, with this stream as its data, so it must not outlive
    // the stream.
    SSL_set_bio(m_ssl, bio, bio);
    SSL_set_accept_state(m_ssl);
    // Counts the key updates the client sends, which OpenSSL answers by itself.
    SSL_set_msg_callback(m_ssl, &CTlsStreamBio::Message);
    SSL_set_msg_callback_arg(m_ssl, this);
}

CTlsStream::~CTlsStream() {
    SSL_free(m_ssl);
}

// m_in views the caller's bytes only for the length of this call and is reset before returning, so
// the BIO never reads through a stale view.
CTlsStream::Result CTlsStream::Receive(std::string_view bytes, const Plain& plain) {
    if (m_ssl == nullptr)
        return Fail("TLS not set up");
    m_in = bytes;
    // Taken before reading, so a failure is reported as a handshake failure only if the handshake
    // had not finished when these bytes arrived.
    const bool wasEncrypted = IsEncrypted();
    Result result = Result::Open;
    for (;;) {
        char buffer[4096];
        const int n = SSL_read(m_ssl, buffer, sizeof buffer);
        if (n > 0) {
            // A false from plain ends the loop with Open; any unread plaintext stays inside
            // OpenSSL.
            if (!plain(std::string_view(buffer, static_cast<std::size_t>(n))))
                break;
            continue;
        }
        const int error = SSL_get_error(m_ssl, n);
        // Out of input: the normal end of a call, with the stream still open.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            break;
        // The peer sent close_notify.
        if (error == SSL_ERROR_ZERO_RETURN)
            result = Result::Closed;
        else
            result = Fail(wasEncrypted ? "TLS error" : "TLS handshake failed");
        break;
    }
    m_in = {};
    // Leaves the thread's error queue empty for the next stream's calls.
    ERR_clear_error();
    return result;
}

CTlsStream::Result CTlsStream::Fail(const char* when) {
    const char* reason = nullptr;
    // Drains the whole queue but keeps the first reason; with an empty queue the text becomes, for
    // example, "TLS error: unexpected end".
    while (const unsigned long code = ERR_get_error()) {
        if (reason == nullptr)
            reason = ERR_reason_error_string(code);
    }
    m_failure = QStringLiteral("%1: %2").arg(QLatin1String(when),
                                             QLatin1String(reason ? reason : "unexpected end"));
    return Result::Failed;
}

void CTlsStream::Send(std::string_view plain) {
    // An empty write is skipped.
    if (m_ssl == nullptr || plain.empty())
        return;
    // The wire takes everything, so one call writes it all.
    SSL_write(m_ssl, plain.data(), static_cast<int>(plain.size()));
    ERR_clear_error();
}

bool CTlsStream::IsEncrypted() const {
    return m_ssl != nullptr && SSL_is_init_finished(m_ssl);
}

QString CTlsStream::Cipher() const {
    return m_ssl ? QString::fromLatin1(SSL_get_cipher_name(m_ssl)) : QString();
}
