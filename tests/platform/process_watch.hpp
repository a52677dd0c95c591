#pragma once

// Watching processes that are not our children: alive until gone from /proc or a zombie.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace zilvo::platform::testing {

inline bool process_alive(std::int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
        return false;
    }
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

// True once the process has ended; false if it still lives after a generous bound.
inline bool ends_soon(std::int64_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
        if (!process_alive(pid)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The first line the child writes to its standard output.
inline std::string first_line(process::Child& child) {
    std::string text;
    while (text.find('\n') == std::string::npos) {
        auto chunk = child.read_stdout(256, std::chrono::seconds(20));
        if (!chunk || chunk->empty()) {
            break;
        }
        text += *chunk;
    }
    return text.substr(0, text.find('\n'));
}

}  // namespace zilvo::platform::testing
