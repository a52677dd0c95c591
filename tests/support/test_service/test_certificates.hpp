#pragma once

// Certificates made at run time: a CA and server certificates it signs, and the TLS contexts that
// serve them. Nothing is written to disk. Failures throw std::runtime_error: without its
// certificates the service cannot start at all.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace zilvo::test_service::certs {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct KeyPair {
    Pkey key;
    Cert cert;
};

KeyPair make_authority(const std::string& common_name);
// A server certificate for `dns_names` (and 127.0.0.1), signed by `issuer`.
KeyPair make_server_certificate(const KeyPair& issuer, const std::vector<std::string>& dns_names);
std::string to_pem(const X509* cert);
// A TLS 1.2/1.3 server context presenting `leaf`, offering only http/1.1 over ALPN.
SslCtx make_server_context(const KeyPair& leaf);

}  // namespace zilvo::test_service::certs
