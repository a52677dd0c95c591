#include "support/root_store.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace zilvo::root_store {

namespace {

// Where each root stands, by the canonical hash of its subject (as OpenSSL's directory lookup
// files its roots): the text it is in and its place among the certificates of that text.
struct RootEntry {
    unsigned long subject_hash;
    std::size_t text;
    int place;
};

struct RootIndex {
    std::span<const std::string_view> texts;
    std::vector<RootEntry> roots;
};

// Calls `each` with every certificate of the PEM text and its place; stops when `each` says so.
template <typename Each>
void read_certificates(std::string_view pem, Each each) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
        return;
    }
    for (int place = 0;; ++place) {
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (cert == nullptr) {
            break;
        }
        const bool more = each(cert, place);
        X509_free(cert);
        if (!more) {
            break;
        }
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of each text reads as an error
}

// Calls `use` with the root the entry names.
template <typename Use>
void read_root(std::span<const std::string_view> texts, const RootEntry& root, Use use) {
    read_certificates(texts[root.text], [&](X509* cert, int place) {
        if (place < root.place) {
            return true;
        }
        use(cert);
        return false;
    });
}

// Only the subject's hash of each root is kept; the parsed certificate is freed at once. Roots
// that share a hash go into the store here: added one by one on demand, a chain verified on
// another thread meanwhile would find the first of them and miss the one it ends in.
RootIndex* make_index(std::span<const std::string_view> texts, X509_STORE* store) {
    auto* index = new RootIndex{texts, {}};
    std::unordered_map<unsigned long, int> subjects;
    for (std::size_t text = 0; text < texts.size(); ++text) {
        read_certificates(texts[text], [&](X509* cert, int place) {
            int ok = 0;
            const unsigned long hash =
                X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok);
            if (ok != 0) {
                index->roots.push_back({hash, text, place});
                ++subjects[hash];
            }
            return true;
        });
    }
    std::erase_if(index->roots, [&](const RootEntry& root) {
        if (subjects[root.subject_hash] == 1) {
            return false;
        }
        read_root(texts, root, [&](X509* cert) { X509_STORE_add_cert(store, cert); });
        return true;
    });
    return index;
}

// Adds every root whose subject is `name` to the lookup's store and answers with one of them,
// borrowed from the store, as the caller expects (it takes its own reference).
int find_roots(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
               X509_OBJECT* answer) {
    const auto* index = static_cast<const RootIndex*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (type != X509_LU_X509 || index == nullptr || store == nullptr || name == nullptr) {
        return 0;
    }
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (ok == 0) {
        return 0;
    }
    bool added = false;
    for (const RootEntry& root : index->roots) {
        if (root.subject_hash != hash) {
            continue;
        }
        read_root(index->texts, root, [&](X509* cert) {
            // The hash only points the way; the name decides. A root already there stays.
            if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 &&
                X509_STORE_add_cert(store, cert) == 1) {
                added = true;
            }
        });
    }
    ERR_clear_error();
    if (!added) {
        return 0;
    }
    // The store's own copy: another thread may have added its copy of the same root first.
    // Roots are never taken out of the store, so the borrowed pointer lives as long as it.
    X509_STORE_lock(store);
    X509_OBJECT* kept =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = kept != nullptr ? X509_OBJECT_get0_X509(kept) : nullptr;
    const bool answered = cert != nullptr && X509_OBJECT_set1_X509(answer, cert) == 1;
    X509_STORE_unlock(store);
    if (answered) {
        X509_free(cert);  // gives back the reference set1 took: the answer only borrows
    }
    return answered ? 1 : 0;
}

std::size_t certificates_in(X509_STORE* store) {
    X509_STORE_lock(store);
    const int count = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
    X509_STORE_unlock(store);
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

void free_index(X509_LOOKUP* lookup) {
    delete static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
}

X509_LOOKUP_METHOD* lookup_method() {
    static X509_LOOKUP_METHOD* const method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("zilvo roots on demand");
        if (m != nullptr) {
            X509_LOOKUP_meth_set_get_by_subject(m, find_roots);
            X509_LOOKUP_meth_set_free(m, free_index);
        }
        return m;
    }();
    return method;
}

}  // namespace

X509_STORE* make(std::span<const std::string_view> roots, std::string_view extra_pem) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        return nullptr;
    }
    RootIndex* index = make_index(roots, store);
    X509_LOOKUP_METHOD* method = lookup_method();
    X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, index) != 1) {
        delete index;
        X509_STORE_free(store);
        return nullptr;
    }
    read_certificates(extra_pem, [&](X509* cert, int) {
        X509_STORE_add_cert(store, cert);
        return true;
    });
    // The lookup owns the index now, and lives as long as the store.
    if (index->roots.empty() && certificates_in(store) == 0) {
        X509_STORE_free(store);
        return nullptr;
    }
    // libcurl sets these flags on the context's store once its context callback has run, on a
    // shared store too: setting them here first leaves its later setting nothing to change.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return store;
}

}  // namespace zilvo::root_store
