#pragma once

// Keeps a local sign-out and the storing steps of a profile refresh apart.
//
// A refresh writes what belongs to one sign-in (the device binding, the device credential, the
// profile cache) between its requests. When the user signs out meanwhile, those writes must not
// land after the sign-out has wiped them. A sign-in stops being the stored one only through a
// local sign-out (a new sign-in is taken only while none is stored), so every sign-out moves the
// sign-in epoch on, and a refresh that started in an older epoch stores nothing more. Sign-out
// and the storing steps hold the same gate, so neither ever sees the other half done.
//
// Lock order: the gate before the device identity lock; nothing waits for the gate while holding
// a lock of the shared state.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "support/cancel.hpp"

namespace zilvo::auth_gate {

struct SignInEpoch {
    std::uint64_t value = 0;
    friend bool operator==(SignInEpoch, SignInEpoch) = default;
};

// The epoch now. Callers that copy the sign-in from the shared state take it at the same time,
// so that a sign-out between the copy and the refresh counts as well.
SignInEpoch current_epoch();

// The gate held for one storing step.
class StoreGuard {
  public:
    StoreGuard(StoreGuard&&) noexcept = default;
    StoreGuard& operator=(StoreGuard&&) noexcept = default;

  private:
    friend std::optional<StoreGuard> lock_for_store(SignInEpoch, const cancel::CancelToken&);
    explicit StoreGuard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::mutex> lock_;
};

// Holds the gate when no sign-out happened since `epoch` and `cancel` has not fired; none
// otherwise, and then the caller must store nothing.
std::optional<StoreGuard> lock_for_store(SignInEpoch epoch, const cancel::CancelToken& cancel);

// Storing steps waiting for the gate now: how a test sees that a sign-out holds one back.
std::size_t stores_waiting();

// The gate held for a local sign-out. Taking it moves the epoch on, so stores of every refresh
// begun before are refused from here on.
class SignOutGuard {
  public:
    SignOutGuard(SignOutGuard&&) noexcept = default;
    SignOutGuard& operator=(SignOutGuard&&) noexcept = default;

  private:
    friend SignOutGuard begin_sign_out();
    explicit SignOutGuard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::mutex> lock_;
};

[[nodiscard]] SignOutGuard begin_sign_out();

// What a refresh's storing steps are bound to: the sign-in epoch it began in and the token that
// abandons it.
struct SignInScope {
    SignInEpoch epoch = current_epoch();
    cancel::CancelToken cancel;

    std::optional<StoreGuard> lock_for_store() const {
        return auth_gate::lock_for_store(epoch, cancel);
    }
};

}  // namespace zilvo::auth_gate
