#pragma once

// A trust store whose roots are read when a chain asks for them. Each root is read once, for the
// hash of its subject, and let go; a chain's issuer is looked up by that hash and only the roots
// of its subject are read again and kept, so a store of the ~140 built-in roots holds the one or
// two that the service's chains end in, not a megabyte of parsed certificates.

#include <openssl/x509.h>

#include <span>
#include <string_view>

namespace zilvo::root_store {

// A store of `roots` (PEM texts that outlive it, as the built-in ones do) and of the certificates
// in `extra_pem`, which are read at once. A root that cannot be read is left out. The store is
// reference-counted and locked inside, so many TLS contexts on many threads may share it; null
// when no certificate at all could be read.
X509_STORE* make(std::span<const std::string_view> roots, std::string_view extra_pem = {});

}  // namespace zilvo::root_store
