#pragma once

// The desktop's proxy settings as another program sees them: read and written with the gsettings
// program, in the key file of the test's environment (GSETTINGS_BACKEND=keyfile, PlatformEnv).

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace zilvo::platform::testing {

inline const std::string kProxySchema = "org.gnome.system.proxy";
inline const std::string kHttpSchema = "org.gnome.system.proxy.http";
inline const std::string kHttpsSchema = "org.gnome.system.proxy.https";

// The value as gsettings prints it, "?" when it cannot be read.
inline std::string setting(const std::string& schema, const std::string& key) {
    auto run = process::run_and_capture({"gsettings", "get", schema, key});
    if (!run || !run->status.success()) {
        return "?";
    }
    return run->stdout_text.substr(0, run->stdout_text.find('\n'));
}

inline void put_setting(const std::string& schema, const std::string& key,
                        const std::string& value) {
    auto run = process::run_and_capture({"gsettings", "set", schema, key, value});
    ASSERT_TRUE(run && run->status.success()) << schema << " " << key << " " << value;
}

// "mode http-host:http-port https-host:https-port".
inline std::string desktop_proxy() {
    return setting(kProxySchema, "mode") + " " + setting(kHttpSchema, "host") + ":" +
           setting(kHttpSchema, "port") + " " + setting(kHttpsSchema, "host") + ":" +
           setting(kHttpsSchema, "port");
}

// Counts the times the key file was written in `folder` (GIO replaces it whole each time).
class KeyfileWrites {
  public:
    explicit KeyfileWrites(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~KeyfileWrites() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // False when the machine has no inotify instance or watch left to give.
    bool available() const { return fd_ >= 0; }
    KeyfileWrites(const KeyfileWrites&) = delete;
    KeyfileWrites& operator=(const KeyfileWrites&) = delete;

    // The writes since the last call.
    int take() {
        int writes = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                return writes;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len > 0 ? event->name : "";
                // The first write creates the file; every later one renames a new one over it.
                if (name == "keyfile") {
                    ++writes;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

  private:
    int fd_ = -1;
};

}  // namespace zilvo::platform::testing
