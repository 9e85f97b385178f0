#pragma once

#include <QString>

#include <functional>
#include <string_view>
#include <utility>

#include <openssl/types.h>

// One connection's TLS, server side, over the connection's own socket: the bytes it read go
// in, plaintext comes out, and what TLS has to send (handshake, records, alerts) goes straight
// to the connection's write path. Every connection shares its server's context, and an idle one
// holds no record buffer: it costs a few KiB rather than a context of its own.
class CTlsStream {
public:
    using Wire = std::function<void(std::string_view)>;
    // Each piece of plaintext; false stops the reading (the connection was closed).
    using Plain = std::function<bool(std::string_view)>;
    enum class Result { Open, Closed, Failed };

    CTlsStream(SSL_CTX* context, Wire wire);
    ~CTlsStream();
    CTlsStream(const CTlsStream&) = delete;
    CTlsStream& operator=(const CTlsStream&) = delete;

    // Takes bytes from the wire, all of them: the handshake goes as far as they allow, then
    // each piece of plaintext goes to `plain`. Closed when the peer ended TLS, Failed with
    // Failure() set when the bytes were not TLS or not ours.
    Result Receive(std::string_view bytes, const Plain& plain);
    // Encrypts and hands all to the wire at once.
    void Send(std::string_view plain);
    bool IsEncrypted() const;
    // Key updates the client asked for since the last call.
    int TakeKeyUpdates() { return std::exchange(m_keyUpdates, 0); }
    QString Cipher() const;
    const QString& Failure() const { return m_failure; }

private:
    friend struct CTlsStreamBio;
    Result Fail(const char* when);

    SSL* m_ssl = nullptr;
    Wire m_wire;
    std::string_view m_in; // bytes received and not yet taken, during Receive only
    int m_keyUpdates = 0;
    QString m_failure;
};
