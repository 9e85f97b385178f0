#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>

#include <openssl/types.h>

// The server's side of TLS: its certificate, with the chain that follows it in the file, and
// its private key, read from their files and checked as a pair before any connection gets
// them. One context holds them for every connection; a failed read leaves the context in use
// as it was, and a connection keeps the context it started with through a reload.
class CServerTls {
public:
    CServerTls();
    ~CServerTls();
    // Reads both files; on success new connections get the pair. Warnings (a key others may
    // read, a certificate out of its dates) do not stop it.
    bool Load(const QString& certificateFile, const QString& keyFile, QString* error,
              QStringList* warnings);
    bool IsLoaded() const { return m_context != nullptr; }
    // What each new TLS connection starts with: TLS 1.2 or later, no client certificate, no
    // renegotiation, no session kept for resumption.
    SSL_CTX* Context() const { return m_context.get(); }
    // SHA-256 of the certificate, as openssl prints it.
    const QString& Fingerprint() const { return m_fingerprint; }
    const QDateTime& ExpiryDate() const { return m_expiry; }

    // A PEM file of a certificate and its chain, or of a key, is a few KiB.
    static constexpr qint64 kMaxFileBytes = qint64{1024} * 1024;

private:
    struct FreeContext {
        void operator()(SSL_CTX* context) const;
    };
    std::unique_ptr<SSL_CTX, FreeContext> m_context;
    QString m_fingerprint;
    QDateTime m_expiry;
};

// The fingerprint of the first certificate in a PEM file; empty, with the reason, when there is
// none.
QString CertificateFileFingerprint(const QString& path, QString* error);
