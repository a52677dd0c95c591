#pragma once

// What a set-aside left beside a file: the other entries of its folder whose names begin with the
// file's stem, each with what it holds (a file's bytes, a folder's entry names), so that a test
// can tell that nothing was lost or replaced.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zilvo::set_aside_copies {

struct Copy {
    std::string name;
    std::string held;  // a file's bytes; a folder's entries as "[a b]"; "?" for anything else
};

inline std::string held_by(const std::filesystem::path& entry) {
    const auto status = std::filesystem::symlink_status(entry);
    if (std::filesystem::is_regular_file(status)) {
        std::ifstream in(entry, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    if (std::filesystem::is_directory(status)) {
        std::vector<std::string> names;
        for (const auto& inner : std::filesystem::directory_iterator(entry)) {
            names.push_back(inner.path().filename().string());
        }
        std::ranges::sort(names);
        std::string text = "[";
        for (const auto& name : names) {
            text += (text.size() > 1 ? " " : "") + name;
        }
        return text + "]";
    }
    return "?";
}

// Sorted by what they hold, so that two copies compare independently of their fresh names.
inline std::vector<Copy> beside(const std::filesystem::path& file) {
    std::vector<Copy> copies;
    const std::string stem = file.stem().string();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name != file.filename().string() && name.starts_with(stem)) {
            copies.push_back({name, held_by(entry.path())});
        }
    }
    std::ranges::sort(copies, {}, &Copy::held);
    return copies;
}

// Only what the copies hold, in that order.
inline std::vector<std::string> held_beside(const std::filesystem::path& file) {
    std::vector<std::string> held;
    for (const auto& copy : beside(file)) {
        held.push_back(copy.held);
    }
    return held;
}

// How many lines of `said` are the client's own notices (the client's name also appears inside
// its data folder's path, so counting the name alone miscounts).
inline std::size_t notice_lines(const std::string& said) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < said.size()) {
        count += said.compare(start, 9, "ZILVO VPN") == 0 ? 1 : 0;
        const auto end = said.find('\n', start);
        start = end == std::string::npos ? said.size() : end + 1;
    }
    return count;
}

}  // namespace zilvo::set_aside_copies
