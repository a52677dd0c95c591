#include "shell/web_processes.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace zilvo::shell {

std::vector<window_commands::EnvironmentChange> prepare_web_processes() {
    std::vector<window_commands::EnvironmentChange> changed;
    auto set = [&changed](const char* name, const std::string& value) {
        const char* before = std::getenv(name);
        changed.push_back({name, before ? std::optional<std::string>(before) : std::nullopt});
        ::setenv(name, value.c_str(), 1);
    };
    // Where the user chose a value, it stands.
    auto set_unless_chosen = [&set](const char* name, const char* value) {
        if (std::getenv(name) == nullptr) {
            set(name, value);
        }
    };
    // glibc raises its mmap threshold each time a large block is freed; from then on decoded
    // pictures and painted tiles come from the heap, whose freed middle it never hands back, and
    // the web process keeps tens of MB it no longer uses once screens have been shown. Naming the
    // threshold (at its default value) turns the raising off, so large blocks go back when
    // freed. The web and network processes inherit it; a threshold the user chose stands.
    constexpr std::string_view kThreshold = "glibc.malloc.mmap_threshold";
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const std::string given = tunables ? tunables : "";
    if (given.find(kThreshold) == std::string::npos) {
        const std::string named = std::string(kThreshold) + "=131072";
        set("GLIBC_TUNABLES", given.empty() ? named : given + ":" + named);
    }
    // The page is small and mostly waits: JavaScriptCore's interpreter runs it as fast as the
    // eye needs, and without its compilers the web process keeps about 10 MB less (their code,
    // the compiled code and their threads) and does no compiling at rest.
    set_unless_chosen("JSC_useJIT", "0");
    // The page's heap is a few MB, which one marker collects as fast as eight. With a marker
    // per CPU each collection started and ended a helper thread per CPU, and the web process woke
    // tens of times a second more on every screen that changes.
    set_unless_chosen("JSC_numberOfGCMarkers", "1");
    // WebKit's own allocator returns freed memory from a thread that wakes ten times a second
    // while anything is allocated, which on a screen that changes once a second is all the time;
    // the C library's allocator (with the threshold above) returns it as it is freed. The page
    // runs only the program's own scripts, so the allocator's isolation of script memory, which
    // this also turns off, guards against nothing the page can do.
    set_unless_chosen("Malloc", "1");
    // The page is painted on the CPU in any case. Without the DMA-BUF renderer the web view hands
    // its frames over in shared memory as before, and starts some 70 ms sooner with about 5 MB
    // less: no GBM device or buffer formats are set up for it.
    set_unless_chosen("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    return changed;
}

}  // namespace zilvo::shell
