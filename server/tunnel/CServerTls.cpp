/*
 * Builds the server's TLS context from a PEM certificate file and a PEM key file. ReadChain reads
 * every certificate in the file; the first is the leaf, whose public key kind the private key must
 * match, and the rest become the chain. Load runs its steps while the single string why is still
 * empty, so the first failure skips the rest, and it replaces m_context, the fingerprint and the
 * expiry only when every step passed. The other helpers free OpenSSL objects through unique_ptr
 * and turn ASN.1 times and DER bytes into dates and fingerprints.
 */
#include "CServerTls.h"

#include "Fingerprint.h"
#include "RegularFile.h"

#include <ctime>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {
// Deleters that let unique_ptr free these objects with OpenSSL's own free functions.
struct FreeCertificate {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Certificate = std::unique_ptr<X509, FreeCertificate>;
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;

// Load compares kinds by these names, so an RSA-PSS certificate key and a plain RSA private key
// count as the same kind; any other kind yields an empty name, which Load refuses.
QString KeyKind(int id) {
    switch (id) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
        return QStringLiteral("RSA");
    case EVP_PKEY_EC:
        return QStringLiteral("EC");
    case EVP_PKEY_DSA:
        return QStringLiteral("DSA");
    default:
        return {};
    }
}

// The memory BIO reads the array's bytes in place, so the array must outlive it; each caller keeps
// it alive for the BIO's whole life.
std::unique_ptr<BIO, FreeBio> MemoryOf(const QByteArray& bytes) {
    return std::unique_ptr<BIO, FreeBio>(
        BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
}

// What OpenSSL says went wrong, its first reason; the queue is left empty.
QString OpenSslReason() {
    // The whole queue is drained, so no stale error reaches a later call; only the first reason is
    // kept.
    const char* reason = nullptr;
    while (const unsigned long code = ERR_get_error()) {
        if (reason == nullptr)
            reason = ERR_reason_error_string(code);
    }
    return QLatin1String(reason ? reason : "no reason given");
}

std::vector<Certificate> ReadChain(const QString& path, QString& error) {
    const QByteArray pem = ReadRegularFile(path, QStringLiteral("TLS certificate file"),
                                           CServerTls::kMaxFileBytes, error);
    std::vector<Certificate> chain;
    if (!error.isEmpty())
        return chain;
    const auto bio = MemoryOf(pem);
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        chain.emplace_back(certificate);
    ERR_clear_error(); // the end of the file reads as an error
    if (chain.empty())
        error = QStringLiteral("TLS certificate file %1 holds no PEM certificate").arg(path);
    return chain;
}

QDateTime DateOf(const ASN1_TIME* time) {
    std::tm parts = {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    // tm_year counts from 1900 and tm_mon from 0; a null time or a failed conversion gives an
    // invalid QDateTime.
    return QDateTime(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                     QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
}

QString FingerprintOf(X509* certificate) {
    // With a null buffer i2d_X509 only returns the DER length; the second call writes into der and
    // moves out past it.
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0)
        return {};
    QByteArray der(size, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(certificate, &out);
    return CertificateFingerprint(der);
}

// No passphrase is ever asked for: an encrypted key is refused rather than waited on.
int NoPassphrase(char*, int, int, void*) {
    // Returning zero gives a passphrase of no bytes, so reading an encrypted key fails instead of
    // prompting.
    return 0;
}
} // namespace

void CServerTls::FreeContext::operator()(SSL_CTX* context) const {
    SSL_CTX_free(context);
}

CServerTls::CServerTls() = default;
CServerTls::~CServerTls() = default;

bool CServerTls::Load(const QString& certificateFile, const QString& keyFile, QString* error,
                      QStringList* warnings) {
    QString why;
    QString readable;
    const std::vector<Certificate> chain = ReadChain(certificateFile, why);
    const int kind =
        why.isEmpty() ? EVP_PKEY_get_base_id(X509_get0_pubkey(chain.front().get())) : EVP_PKEY_NONE;
    if (why.isEmpty() && KeyKind(kind).isEmpty())
        why = QStringLiteral("the key of TLS certificate %1 is of a kind not supported here: use "
                             "an EC or RSA key")
                  .arg(certificateFile);
    QByteArray pem;
    if (why.isEmpty())
        pem =
            ReadRegularFile(keyFile, QStringLiteral("TLS key file"), kMaxFileBytes, why, &readable);
    Key key;
    if (why.isEmpty()) {
        const auto bio = MemoryOf(pem);
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr));
        ERR_clear_error();
        // A key read as nothing and a key of another kind than the leaf's are refused alike.
        if (key == nullptr || KeyKind(EVP_PKEY_get_base_id(key.get())) != KeyKind(kind))
            why = QStringLiteral("TLS key file %1 holds no unencrypted %2 private key, the kind "
                                 "its certificate needs")
                      .arg(keyFile, KeyKind(kind));
    }
    std::unique_ptr<SSL_CTX, FreeContext> context;
    if (why.isEmpty()) {
        context.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX* c = context.get();
        // SSL_CTX_use_certificate and SSL_CTX_add1_chain_cert take their own references, so the
        // chain vector may free its certificates when Load returns.
        bool built = c != nullptr && SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
                     SSL_CTX_use_certificate(c, chain.front().get()) == 1;
        for (std::size_t i = 1; built && i < chain.size(); ++i)
            built = SSL_CTX_add1_chain_cert(c, chain[i].get()) == 1;
        if (!built) {
            why = QStringLiteral("TLS certificate %1 cannot be used: %2")
                      .arg(certificateFile, OpenSslReason());
        } else if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
            why = QStringLiteral("TLS certificate %1 and key %2 do not work together: %3")
                      .arg(certificateFile, keyFile, OpenSslReason());
        } else {
            SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
            SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
            // Idle connections give their record buffers back; clients reconnect rarely, so
            // sessions are not kept for resumption and no tickets are sent.
            SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
            SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
            SSL_CTX_set_num_tickets(c, 0);
        }
    }
    // On failure m_context, the fingerprint, the expiry and warnings keep what they held.
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return false;
    }
    // From here every step passed; the move assignment releases the earlier context held here.
    X509* leaf = chain.front().get();
    m_context = std::move(context);
    m_fingerprint = FingerprintOf(leaf);
    m_expiry = DateOf(X509_get0_notAfter(leaf));
    if (warnings) {
        warnings->clear();
        if (!readable.isEmpty())
            warnings->append(readable);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDateTime effective = DateOf(X509_get0_notBefore(leaf));
        // Expiry is tested first, so at most one date warning is added.
        if (m_expiry < now)
            warnings->append(QStringLiteral("TLS certificate %1 expired on %2")
                                 .arg(certificateFile, m_expiry.toString(Qt::ISODate)));
        else if (effective > now)
            warnings->append(QStringLiteral("TLS certificate %1 is not valid before %2")
                                 .arg(certificateFile, effective.toString(Qt::ISODate)));
    }
    return true;
}

// Reads the chain only for its first certificate; no key is read and no context is built.
QString CertificateFileFingerprint(const QString& path, QString* error) {
    QString why;
    const std::vector<Certificate> chain = ReadChain(path, why);
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return {};
    }
    return FingerprintOf(chain.front().get());
}
