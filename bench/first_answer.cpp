// Loaded into a program the start-up bench times (LD_PRELOAD): prints
// "answered <CLOCK_MONOTONIC seconds>" on standard output when the program first answers a script
// message of its page, so that the product's own program is timed as the probe is, with nothing
// built into it. The processes the program starts do not get it.

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

struct _WebKitScriptMessageReply;
struct _JSCValue;

namespace {

__attribute__((constructor)) void keep_to_this_process() {
    ::unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void webkit_script_message_reply_return_value(
    _WebKitScriptMessageReply* reply, _JSCValue* value) {
    using Real = void (*)(_WebKitScriptMessageReply*, _JSCValue*);
    static const auto real =
        reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value"));
    if (real != nullptr) {
        real(reply, value);
    }
    static std::atomic<bool> printed = false;
    if (!printed.exchange(true)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("answered %ld.%09ld\n", static_cast<long>(now.tv_sec), now.tv_nsec);
        std::fflush(stdout);
    }
}
