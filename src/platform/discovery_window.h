// The window through which the runtime reports its port.
//
// Windows: a real hidden top-level window whose class name and window name
// are both the given name; the runtime finds it with FindWindowW and sends it
// WM_COPYDATA.
//
// Linux has no windows. Its stand-in is a Unix datagram socket bound to the
// given name in the abstract namespace (no file; the name is machine-wide
// within the network namespace). Each datagram is one WM_COPYDATA: its bytes
// are lpData, its length cbData. An abstract socket has no permissions, so
// only datagrams whose sender the kernel reports (SO_PASSCRED) as this
// process's effective user count; any other is dropped unseen and is not a
// WM_COPYDATA at all. Once the socket is bound, the window's thread hands
// itself a "window created" message (WM_CREATE), as window creation does on
// Windows.
//
// Either way the handler sees every message on the window's own thread, and
// the loop ends after the first message for which the handler asks it to
// (the WM_COPYDATA messages already waiting by then are still handled, as
// Windows dispatches sent messages before it returns WM_QUIT), or when stop
// is requested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarvelo::platform {

inline constexpr std::uint32_t kWmCreate = 0x0001;
inline constexpr std::uint32_t kWmCopyData = 0x004A;

class DiscoveryWindowHandler {
public:
    virtual ~DiscoveryWindowHandler() = default;

    // The window (HWND) or socket, as soon as it is known.
    virtual void set_window(std::uintptr_t window) noexcept = 0;
    // One message other than the window's creation itself (WM_NCCREATE).
    // For WM_COPYDATA `data` and `size` are lpData and cbData; null and 0
    // for every other message. True when the window is to end now.
    virtual bool handle_message(std::uint32_t message, const void* data, std::size_t size) noexcept = 0;
    // Linux: a datagram from another user (or without credentials) has been
    // dropped; `why` says whose it was.
    virtual void message_dropped(const std::string& why) noexcept { (void)why; }
};

// Lets another thread end a window's loop. Thread-safe; a stop requested
// before the loop has started ends it as soon as it starts.
class DiscoveryWindowStop {
public:
    void request() noexcept;

    // For the window's thread: registers how to wake its loop (the thread id
    // on Windows, the write end of a pipe on Linux). False when a stop has
    // already been requested.
    bool attach(std::uintptr_t waker) noexcept {
        std::lock_guard lock(mutex_);
        if (requested_) return false;
        waker_ = waker;
        return true;
    }
    void detach() noexcept {
        std::lock_guard lock(mutex_);
        waker_.reset();
    }

private:
    std::mutex mutex_;
    bool requested_ = false;
    std::optional<std::uintptr_t> waker_;
};

// Creates the window named `name`, runs its loop on the calling thread, and
// takes the window down again (on Windows the class is unregistered as well,
// unless another window of it still exists, so that a library loaded again
// never meets a class whose window procedure belonged to an earlier load).
// False when the window could not be created.
bool run_discovery_window(const std::string& name, DiscoveryWindowHandler& handler,
                          const std::shared_ptr<DiscoveryWindowStop>& stop);

}  // namespace tarvelo::platform
