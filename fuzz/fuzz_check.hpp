#pragma once

// What every fuzz target shares: a property check that stops the run with a readable reason
// (libFuzzer keeps the input that broke it), and the input as text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zilvo::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail, const char* file,
                              int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    if (!detail.empty()) {
        // Only the start: a reason, not a dump of a megabyte of input.
        const std::size_t shown = detail.size() < 2000 ? detail.size() : 2000;
        std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(shown), detail.data());
    }
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zilvo::fuzz

#define ZILVO_FUZZ_CHECK(condition, detail)                                \
    do {                                                                   \
        if (!(condition)) {                                                \
            ::zilvo::fuzz::fail(#condition, (detail), __FILE__, __LINE__); \
        }                                                                  \
    } while (false)
