// The named mutex behind SingleInstance on Windows.

#ifdef _WIN32

#include <windows.h>

#include <string>

#include "platform/single_instance.hpp"

namespace zilvo::platform {

namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

}  // namespace

std::expected<SingleInstance, SingleInstanceError> SingleInstance::acquire(std::string_view name) {
    const std::wstring wide = widen(name);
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
