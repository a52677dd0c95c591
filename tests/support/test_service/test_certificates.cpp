/*
 * Builds throwaway keys and certificates in memory with OpenSSL and wraps them in server TLS
 * contexts. `make_authority` produces a self-signed CA, `make_server_certificate` signs a leaf
 * with that CA's key, and `make_server_context` loads the leaf for serving. `make_certificate`
 * fills in the fields both kinds share and leaves issuer, extensions and signature to its callers.
 * Signing has to come last, because the signature covers everything set before it.
 */
#include "test_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <stdexcept>

namespace zilvo::test_service::certs {
namespace {

[[noreturn]] void fail(const std::string& what) {
    // ERR_get_error takes the oldest entry off this thread's error queue, so the message reports
    // the first recorded cause rather than a later consequence.
    char buffer[256] = {};
    ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
    throw std::runtime_error("test certificates: " + what + ": " + buffer);
}

Pkey make_key() {
    // P-256 keeps key generation fast even under the sanitizers.
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        fail("key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are needed by values that are computed, not literal: "hash" digests the
    // subject's public key, and "keyid:always" copies the key identifier from the issuer.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        fail(std::string("extension ") + OBJ_nid2sn(nid));
    // X509_add_ext stores its own copy, so `ext` is freed before the result is checked and neither
    // outcome leaks it.
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (added != 1)
        fail("adding extension");
}

Cert make_certificate(EVP_PKEY* key, const std::string& common_name) {
    Cert cert(X509_new());
    if (!cert)
        fail("X509_new");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        fail("serial");
    // Clearing the top bit lets the serial fit in 16 DER bytes: a first byte of 0xff becomes 0x7f
    // and needs no leading zero byte to stay positive.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
        BN_free(bn);
        fail("serial number");
    }
    BN_free(bn);
    // Valid from a day ago so a skewed clock between threads or programs never matters.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ZILVO test service"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    return cert;
}

}  // namespace

KeyPair make_authority(const std::string& common_name) {
    // The key comes first because the certificate embeds its public half; `cert` stays null until
    // then.
    KeyPair ca{make_key(), nullptr};
    ca.cert = make_certificate(ca.key.get(), common_name);
    // Issuer equal to subject is what makes this a self-issued root.
    X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get()));
    add_extension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Leaves need this identifier: their authority key identifier is copied from it.
    add_extension(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()) == 0)
        fail("signing the CA");
    return ca;
}

KeyPair make_server_certificate(const KeyPair& issuer, const std::vector<std::string>& dns_names) {
    KeyPair leaf{make_key(), nullptr};
    leaf.cert = make_certificate(leaf.key.get(), dns_names.empty() ? "localhost" : dns_names[0]);
    X509_set_issuer_name(leaf.cert.get(), X509_get_subject_name(issuer.cert.get()));
    std::string alt_names;
    for (const auto& dns : dns_names)
        alt_names += "DNS:" + dns + ",";
    alt_names += "IP:127.0.0.1";
    add_extension(leaf.cert.get(), issuer.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(leaf.cert.get(), issuer.cert.get(), NID_key_usage,
                  "critical,digitalSignature,keyEncipherment");
    add_extension(leaf.cert.get(), issuer.cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(leaf.cert.get(), issuer.cert.get(), NID_subject_alt_name, alt_names.c_str());
    add_extension(leaf.cert.get(), issuer.cert.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(leaf.cert.get(), issuer.key.get(), EVP_sha256()) == 0)
        fail("signing the leaf");
    return leaf;
}

std::string to_pem(const X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1) {
        BIO_free(bio);
        fail("PEM encoding");
    }
    char* data = nullptr;
    // `data` points into the BIO's own buffer and is not null-terminated, so the text is copied by
    // length before the BIO is freed.
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

namespace {

// The client's list is a run of length-prefixed names. For 2 "h2" 8 "http/1.1" (12 bytes), i = 0
// reads length 2 and skips to i = 3; there the length is 8, 3 + 1 + 8 fits in 12, and the name
// matches.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                  unsigned int in_len, void*) {
    // The client may offer h2 first; this service speaks HTTP/1.1 only.
    for (unsigned int i = 0; i < in_len;) {
        const unsigned int len = in[i];
        if (i + 1 + len <= in_len && len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
            *out = in + i + 1;
            *out_len = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    // NOACK continues the handshake with no protocol agreed, so a client offering only h2 still
    // connects.
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

SslCtx make_server_context(const KeyPair& leaf) {
    SslCtx ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx)
        fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // The context takes its own references to certificate and key, so the caller may pass a
    // temporary `KeyPair`.
    if (SSL_CTX_use_certificate(ctx.get(), leaf.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), leaf.key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        fail("server key");
    }
    SSL_CTX_set_alpn_select_cb(ctx.get(), select_http11, nullptr);
    return ctx;
}

}  // namespace zilvo::test_service::certs
