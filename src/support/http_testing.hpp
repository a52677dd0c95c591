#pragma once

// Test-only switches of the HTTP client: route host names to loopback ports, trust an extra
// certificate authority and stretch every time limit. Only tests include this header; nothing in
// the program reads these from configuration, the environment or the command line.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zilvo::http {

struct TestHooks {
    // Connections to `host` (any port) go to 127.0.0.1 at the given port instead. The request
    // keeps its host name, so TLS still checks the certificate against it.
    std::vector<std::pair<std::string, std::uint16_t>> routes;
    // PEM certificates trusted in addition to the built-in roots.
    std::string extra_ca_pem;
    // Every time limit of a request (connect, total, excerpt) is this many times longer, so that
    // a test whose subject is not a time-out passes on a slow, loaded machine.
    unsigned time_scale = 1;
};

// Applies the hooks to every request of every client sent while the guard lives; the hooks in
// force before are restored when it ends.
class ScopedTestHooks {
  public:
    explicit ScopedTestHooks(TestHooks hooks);
    ~ScopedTestHooks();
    ScopedTestHooks(const ScopedTestHooks&) = delete;
    ScopedTestHooks& operator=(const ScopedTestHooks&) = delete;

  private:
    std::shared_ptr<const void> previous_;
};

}  // namespace zilvo::http
