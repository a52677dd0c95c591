// The named mutex behind SingleInstance on Windows.

#ifdef _WIN32

#include <windows.h>

#include <string>

#include "platform/single_instance.hpp"
#include "support/windows_api.hpp"

namespace zilvo::platform {

std::expected<SingleInstance, SingleInstanceError> SingleInstance::acquire(std::string_view name) {
    const std::wstring wide = windows_api::to_utf16(name);
    HANDLE mutex = CreateMutexW(nullptr, TRUE, wide.c_str());
    if (mutex == nullptr) {
        return std::unexpected(SingleInstanceError::os("CreateMutexW failed"));
    }
    // Also when this very process holds the name: a second guard is never granted.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return std::unexpected(SingleInstanceError::already_running());
    }
    return SingleInstance(reinterpret_cast<std::intptr_t>(mutex));
}

void SingleInstance::release() {
    if (handle_ != kNone) {
        HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
        // Fails harmlessly on a thread that does not own the mutex; closing frees the name.
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        handle_ = kNone;
    }
}

}  // namespace zilvo::platform

#endif
