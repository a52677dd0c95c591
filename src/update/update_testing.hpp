#pragma once

// Test-only switch of the update checks: trust a key list made by the test instead of the
// built-in one. Only tests include this header; the program never reads a key list from
// configuration, the environment or the command line.

#include <memory>
#include <string>

namespace zilvo::update_service {

// Puts `keys` ("keyId:base64,...") in force while the guard lives; the list in force before is
// restored when it ends.
class ScopedTrustedReleaseKeys {
  public:
    explicit ScopedTrustedReleaseKeys(std::string keys);
    ~ScopedTrustedReleaseKeys();
    ScopedTrustedReleaseKeys(const ScopedTrustedReleaseKeys&) = delete;
    ScopedTrustedReleaseKeys& operator=(const ScopedTrustedReleaseKeys&) = delete;

  private:
    std::shared_ptr<const std::string> previous_;
};

}  // namespace zilvo::update_service
