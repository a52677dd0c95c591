// Child behaviours for the process tests, one mode per run: `zilvo-process-helper MODE ARGS...`.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

// A pipe may take only part of the text, so the loop goes on from where the last write stopped.
// When a write fails or takes nothing, the process ends at once with code 3, without running exit
// handlers, so callers need no check of their own.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            std::_Exit(3);
        }
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void sleep_forever() {
    for (;;) {
        ::pause();
    }
}

// Throws away whatever arrives and returns when the read gives 0 or an error, which for a pipe
// means that its last writer has closed it.
void wait_for_end_of_input() {
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
}

// Starts `helper sleep` tied to our life, from a thread that ends before we report its pid.
int orphan_parent(const char* self) {
    // Stays -1 when the spawn fails, which becomes exit code 4. The thread writes it and we read
    // it after the join, so it needs no lock.
    long long pid = -1;
    std::thread starter([&] {
        zilvo::process::Options options;
        options.kill_with_parent = true;
        options.stdin_stream = zilvo::process::Stdio::null();
        auto child = zilvo::process::spawn({self, "sleep"}, options);
        if (child) {
            pid = child->id();
            // Allocated and never deleted, so no Child destructor runs when the thread ends.
            static auto* kept = new zilvo::process::Child(std::move(*child));
            (void)kept;
        }
    });
    // Linux ties a parent-death signal to the thread that created the child. Joining before the
    // pid is reported means that whoever reads the line knows that thread is already gone.
    starter.join();
    if (pid < 0) {
        return 4;
    }
    write_all(1, std::to_string(pid) + "\n");
    wait_for_end_of_input();
    ::_exit(0);  // die without clean-up, as a crashed parent would
}

// Starts `helper sleep` in our own process group and sleeps.
int group_parent(const char* self) {
    zilvo::process::Options options;
    options.stdin_stream = zilvo::process::Stdio::null();
    auto child = zilvo::process::spawn({self, "sleep"}, options);
    if (!child) {
        return 4;
    }
    // Written after the spawn, so a reader of the line knows the sleeper already exists and can go
    // on to kill the group.
    write_all(1, std::to_string(child->id()) + "\n");
    sleep_forever();
}

}  // namespace

// Exit code 2 means a missing or unknown mode, 3 a failed write, and 4 a spawn or a folder listing
// that failed. "exit" and "streams" return codes of their own.
int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const std::string mode = argv[1];
    const char* arg = argc > 2 ? argv[2] : "";
    if (mode == "exit") {
        return std::atoi(arg);
    }
    if (mode == "raise") {
        ::kill(::getpid(), std::atoi(arg));
        // Reached only if the signal did not end the process. Sleeping here keeps such a signal
        // from looking like a normal exit.
        sleep_forever();
    }
    if (mode == "cat") {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(0, buffer, sizeof buffer)) > 0) {
            // Each chunk goes back as soon as it is read, so a parent can get an answer while it
            // still holds our input open.
            write_all(1, std::string(buffer, static_cast<std::size_t>(n)));
        }
        return 0;
    }
    if (mode == "env") {
        const char* value = std::getenv(arg);
        write_all(1, value ? value : "<unset>");
        return 0;
    }
    if (mode == "pwd") {
        char buffer[4096];
        write_all(1, ::getcwd(buffer, sizeof buffer) ? buffer : "<none>");
        return 0;
    }
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) {
            // The brackets show where each argument begins and ends, even an empty one: "a b" and
            // "" come out as "[a b][]".
            write_all(1, std::string("[") + argv[i] + "]");
        }
        return 0;
    }
    if (mode == "streams") {
        write_all(1, "to stdout");
        write_all(2, "to stderr");
        return 5;
    }
    if (mode == "flood") {
        const std::size_t total = std::strtoull(arg, nullptr, 10);
        const std::string out(4096, 'o');
        const std::string err(4096, 'e');
        // The streams take turns, so a parent that drains just one of them leaves us blocked once
        // the other pipe is full. A total of 10000 goes out as 4096, 4096 and 1808 bytes on each.
        for (std::size_t done = 0; done < total; done += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, total - done);
            write_all(1, out.substr(0, n));
            write_all(2, err.substr(0, n));
        }
        return 0;
    }
    if (mode == "sleep") {
        sleep_forever();
    }
    if (mode == "fds") {
        DIR* dir = ::opendir("/proc/self/fd");
        if (dir == nullptr) {
            return 4;
        }
        std::vector<int> fds;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                const int fd = std::atoi(entry->d_name);
                // Leaves out the descriptor that opendir made for this very listing.
                if (fd != ::dirfd(dir)) {
                    fds.push_back(fd);
                }
            }
        }
        ::closedir(dir);
        // The order of readdir is not specified; sorting by number gives a text that can be
        // compared, such as "0 1 2".
        std::sort(fds.begin(), fds.end());
        std::string text;
        for (int fd : fds) {
            if (!text.empty()) {
                text += ' ';
            }
            text += std::to_string(fd);
        }
        write_all(1, text);
        return 0;
    }
    if (mode == "orphan-parent") {
        return orphan_parent(argv[0]);
    }
    if (mode == "group-parent") {
        return group_parent(argv[0]);
    }
    return 2;
}
