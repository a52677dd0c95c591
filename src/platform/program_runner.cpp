#include "platform/program_runner.hpp"

#include <array>
#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;
#endif

namespace zilvo::platform {

std::string exit_status_text(std::uint32_t code) {
    std::array<char, 16> digits{};
    if ((code & 0x80000000u) != 0) {
        std::snprintf(digits.data(), digits.size(), "0x%x", static_cast<unsigned>(code));
    } else {
        std::snprintf(digits.data(), digits.size(), "%u", static_cast<unsigned>(code));
    }
    return std::string("exit code: ") + digits.data();
}

namespace {

// Length of the well-formed UTF-8 sequence at `at`, or the length of the maximal prefix of one
// (at least 1) negated, following the Unicode recommendation for replacement characters.
int utf8_sequence(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        const std::size_t index = at + static_cast<std::size_t>(i);
        if (index >= bytes.size()) {
            return -i;
        }
        const unsigned char next = byte(index);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (next < lo || next > hi) {
            return -i;
        }
    }
    return length;
}

// Decodes the code point of a well-formed sequence of `length` bytes.
char32_t code_point(std::string_view bytes, std::size_t at, int length) {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(bytes[at + i] & 0xFF); };
    switch (length) {
        case 1:
            return byte(0);
        case 2:
            return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3:
            return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default:
            return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                   (byte(3) & 0x3F);
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string decode_output(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const int length = utf8_sequence(bytes, at);
        if (length > 0) {
            text.append(bytes.substr(at, static_cast<std::size_t>(length)));
            at += static_cast<std::size_t>(length);
        } else {
            text.append("\xEF\xBF\xBD");
            at += static_cast<std::size_t>(-length);
        }
    }
    return text;
}

std::string_view trim_white_space(std::string_view text) {
    // Forward: skip white code points from the front.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const int length = utf8_sequence(text, begin);
        if (length <= 0 || !is_white_space(code_point(text, begin, length))) {
            break;
        }
        begin += static_cast<std::size_t>(length);
    }
    // Backward: find the start of the last code point and test it, one at a time.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4) {
            --start;
        }
        const int length = utf8_sequence(text, start);
        if (length <= 0 || start + static_cast<std::size_t>(length) != end ||
            !is_white_space(code_point(text, start, length))) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

namespace {

void append_quoted_argument(std::string& line, std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        line.append(arg);
        return;
    }
    line.push_back('"');
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled, and the quote itself escaped.
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line.push_back(c);
    }
    // Backslashes before the closing quote are doubled so that it stays a closing quote.
    line.append(backslashes * 2, '\\');
    line.push_back('"');
}

}  // namespace

std::string windows_command_line(std::string_view program, std::span<const std::string> args) {
    std::string line;
    // The program name is read up to the next space, or between quotes, without escapes.
    if (program.find_first_of(" \t") != std::string_view::npos) {
        line.push_back('"');
        line.append(program);
        line.push_back('"');
    } else {
        line.append(program);
    }
    for (const auto& arg : args) {
        line.push_back(' ');
        append_quoted_argument(line, arg);
    }
    return line;
}

#ifndef _WIN32

namespace {

std::string os_error_text(int code) {
    return std::system_category().message(code);
}

std::uint32_t exit_code_of(int status) {
    if (WIFEXITED(status)) {
        return static_cast<std::uint32_t>(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        // The shells' convention for a process ended by a signal.
        return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    }
    return 1;
}

std::vector<char*> argv_of(const std::string& program, std::span<const std::string> args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

std::expected<std::uint32_t, std::string> wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(os_error_text(errno));
        }
    }
    return exit_code_of(status);
}

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) {
            close(read);
        }
        if (write >= 0) {
            close(write);
        }
    }
};

class PosixProgramRunner final : public ProgramRunner {
  public:
    std::expected<CapturedRun, std::string> run_and_capture(
        std::string_view program, std::span<const std::string> args) override {
        Pipe out;
        Pipe err;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return std::unexpected(os_error_text(errno));
        }
        out.read = fds[0];
        out.write = fds[1];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return std::unexpected(os_error_text(errno));
        }
        err.read = fds[0];
        err.write = fds[1];

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out.write, 1);
        posix_spawn_file_actions_adddup2(&actions, err.write, 2);
        const std::string name(program);
        auto argv = argv_of(name, args);
        pid_t pid = 0;
        const int spawned =
            posix_spawnp(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            return std::unexpected(os_error_text(spawned));
        }
        close(out.write);
        out.write = -1;
        close(err.write);
        err.write = -1;

        CapturedRun run;
        // Both streams are drained together so that a chatty program never blocks on a full pipe.
        std::array<pollfd, 2> polled{pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0}};
        std::array<std::string*, 2> sinks{&run.standard_output, &run.standard_error};
        int open_streams = 2;
        std::array<char, 4096> buffer{};
        while (open_streams > 0) {
            if (poll(polled.data(), polled.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (polled[i].fd < 0 || polled[i].revents == 0) {
                    continue;
                }
                const ssize_t got = read(polled[i].fd, buffer.data(), buffer.size());
                if (got > 0) {
                    sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    polled[i].fd = -1;
                    --open_streams;
                }
            }
        }
        auto code = wait_for(pid);
        if (!code) {
            return std::unexpected(code.error());
        }
        run.exit_code = *code;
        return run;
    }

    std::expected<std::uint32_t, std::string> run_and_wait(
        std::string_view program, std::span<const std::string> args) override {
        const std::string name(program);
        auto argv = argv_of(name, args);
        pid_t pid = 0;
        const int spawned =
            posix_spawnp(&pid, name.c_str(), nullptr, nullptr, argv.data(), environ);
        if (spawned != 0) {
            return std::unexpected(os_error_text(spawned));
        }
        return wait_for(pid);
    }
};

}  // namespace

std::shared_ptr<ProgramRunner> system_program_runner() {
    static const std::shared_ptr<ProgramRunner> runner = std::make_shared<PosixProgramRunner>();
    return runner;
}

std::expected<std::string, std::string> current_executable_path() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) {
        return std::unexpected(os_error_text(errno));
    }
    if (static_cast<std::size_t>(length) >= path.size()) {
        return std::unexpected(os_error_text(ENAMETOOLONG));
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
}

#endif

}  // namespace zilvo::platform
