#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace hc {

// Named, payload-free notifications between the processes of one user. A post
// reaches every observer of the name in every process of the user, the
// poster included. The writer of some state first writes it, then posts; an
// observer rereads the state when its handler runs. Posts close together may
// be coalesced, so observers never count them.
//
// Handlers run one after another on one delivery thread per process (started
// by the first observe(), ended and joined when the last observer is removed
// on another thread), or, once a dispatcher is installed, wherever the
// dispatcher runs them (the application's main thread). They never run inside
// post() or under an internal lock, so a handler may observe, post or remove
// observers, itself included.
class HCNotify {
  public:
    HCNotify() = delete;

    using Handler = std::function<void()>;
    // Runs one delivery (all handlers of one name, in registration order).
    using Dispatcher = std::function<void(std::function<void()> delivery)>;

    // Identifies one registration; a default token identifies none.
    struct Token {
        std::uint64_t id = 0;
        explicit operator bool() const { return id != 0; }
        bool operator==(const Token&) const = default;
    };

    // The mirror's copy of the remote tree changed.
    static constexpr std::string_view tree = "app.halcyra.tree";
    // Transfer rows changed.
    static constexpr std::string_view transfers = "app.halcyra.transfers";
    // A message for the user was stored under the mirror's meta key "toast".
    static constexpr std::string_view toast = "app.halcyra.toast";
    // "session.json" was written or removed.
    static constexpr std::string_view session = "app.halcyra.session";
    // "settings.json" was written.
    static constexpr std::string_view settings = "app.halcyra.settings";

    // Posts `name`. Reports nothing: a name nobody observes is simply not
    // delivered, and an unusable notification folder is only logged.
    static void post(std::string_view name);

    // Registers `handler` for every later post of `name` by any process.
    // Handlers of one name run in registration order; a handler registered
    // after a delivery started does not run in it.
    static Token observe(std::string_view name, Handler handler);

    // Unregisters. When this returns the handler is not running on another
    // thread and will not be started again. Called from inside the handler
    // itself it returns at once (the running call finishes normally). Do not
    // hold a lock that the handler takes while removing it from another
    // thread. An unknown or already removed token is ignored.
    static void removeObserver(Token token);

    // Installs (or, with an empty function, removes) the function that runs
    // deliveries. It is called on the delivery thread and must hand the
    // delivery on (e.g. queue it to the application's main thread) rather
    // than wait for it to run.
    static void setDispatcher(Dispatcher dispatcher);

    // The private folder that carries the notifications of this user, or
    // nullopt when no safe one could be set up.
    static std::optional<std::filesystem::path> folder();
};

// Removes its registration when destroyed.
class ScopedObserver {
  public:
    ScopedObserver() = default;
    ScopedObserver(std::string_view name, HCNotify::Handler handler)
        : token_(HCNotify::observe(name, std::move(handler))) {}
    ~ScopedObserver() { reset(); }
    ScopedObserver(ScopedObserver&& other) noexcept : token_(other.token_) { other.token_ = {}; }
    ScopedObserver& operator=(ScopedObserver&& other) noexcept {
        if (this != &other) {
            reset();
            token_ = other.token_;
            other.token_ = {};
        }
        return *this;
    }
    ScopedObserver(const ScopedObserver&) = delete;
    ScopedObserver& operator=(const ScopedObserver&) = delete;

    void reset() {
        if (token_) HCNotify::removeObserver(token_);
        token_ = {};
    }
    HCNotify::Token token() const { return token_; }

  private:
    HCNotify::Token token_;
};

}  // namespace hc
