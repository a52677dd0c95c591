// The non-Windows protect/unprotect pair; the DPAPI pair lives in secret_protect_win32.cpp.
#ifndef _WIN32

#include "storage/secret_protect.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/data_dir.hpp"

namespace zilvo::secret_protect {
namespace {

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;

std::optional<std::filesystem::path> key_folder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::filesystem::path(xdg) / "zilvo-vpn";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".local" / "share" / "zilvo-vpn";
    }
    return std::nullopt;
}

enum class KeyFile { Read, Missing, Unusable };

// Exactly the key's bytes, or nothing; a pipe or a link there is never waited on nor followed.
KeyFile read_key(const std::filesystem::path& path, unsigned char* key) {
    auto bytes = data_dir::read_regular_file(path, kKeySize);
    if (!bytes) {
        return bytes.error().problem == data_dir::ReadProblem::Missing ? KeyFile::Missing
                                                                       : KeyFile::Unusable;
    }
    const bool whole = bytes->size() == kKeySize;
    if (whole) {
        std::copy(bytes->begin(), bytes->end(), key);
    }
    sodium_memzero(bytes->data(), bytes->size());
    return whole ? KeyFile::Read : KeyFile::Unusable;
}

// The key is written to a private temporary file and linked into place, so two first users
// agree on one complete key: the loser of the link race reads the winner's.
bool create_key(const std::filesystem::path& path) {
    unsigned char key[kKeySize];
    randombytes_buf(key, sizeof key);
    std::string temporary = path.string() + ".new-" + std::to_string(::getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        sodium_memzero(key, sizeof key);
        return false;
    }
    bool written =
        ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) && ::fsync(fd) == 0;
    ::close(fd);
    sodium_memzero(key, sizeof key);
    bool linked = written && (::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
    ::unlink(temporary.c_str());
    return linked;
}

bool user_key(unsigned char* key) {
    if (sodium_init() < 0) {
        return false;
    }
    auto folder = key_folder();
    if (!folder || data_dir::create_private_folders(*folder)) {
        return false;
    }
    const auto path = *folder / "secret-key";
    const KeyFile found = read_key(path, key);
    if (found == KeyFile::Read) {
        return true;
    }
    if (found == KeyFile::Unusable) {
        // A short or damaged key can open nothing: keep it aside and make a fresh one, so that
        // secrets can be stored again (those sealed with the old key read as foreign).
        auto moved = data_dir::set_aside(path);
        std::fprintf(stderr, "ZILVO VPN: the secret key %s is unusable; %s\n", path.c_str(),
                     moved ? ("set aside as " + moved->filename().string()).c_str()
                           : ("it cannot be set aside: " + moved.error().message()).c_str());
        std::fflush(stderr);
        if (!moved) {
            return false;
        }
    }
    return create_key(path) && read_key(path, key) == KeyFile::Read;
}

}  // namespace

std::optional<std::string> protect(std::string_view clear) {
    unsigned char key[kKeySize];
    if (!user_key(key)) {
        return std::nullopt;
    }
    std::string blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    int rc = crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                                   reinterpret_cast<const unsigned char*>(clear.data()),
                                   clear.size(), out, key);
    sodium_memzero(key, sizeof key);
    if (rc != 0) {
        return std::nullopt;
    }
    return blob;
}

std::optional<std::string> unprotect(std::string_view blob) {
    if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return std::nullopt;
    }
    unsigned char key[kKeySize];
    if (!user_key(key)) {
        return std::nullopt;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    std::string clear(blob.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                        in + crypto_secretbox_NONCEBYTES,
                                        blob.size() - crypto_secretbox_NONCEBYTES, in, key);
    sodium_memzero(key, sizeof key);
    if (rc != 0) {
        sodium_memzero(clear.data(), clear.size());
        return std::nullopt;
    }
    return clear;
}

}  // namespace zilvo::secret_protect

#endif  // _WIN32
