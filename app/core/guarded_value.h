#pragma once

// A value behind a lock that remembers a failed holder: when a body throws while holding it, the
// value may be half changed, so every later access is refused with kPoisonedLock instead.

#include <expected>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T> class GuardedValue {
  public:
    // Runs `body(value)` under the lock and gives its result; the exception of a body that
    // throws passes on, and the lock stays poisoned from then on.
    template <class Body>
    auto with(Body body) -> std::expected<std::invoke_result_t<Body, T&>, std::string> {
        std::lock_guard lock(mutex_);
        if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Body, T&>>) {
                body(value_);
                return {};
            } else {
                return body(value_);
            }
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};
