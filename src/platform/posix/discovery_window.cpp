#include "platform/discovery_window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/discovery_address.h"
#include "platform/posix/discovery_credentials.h"

namespace tarvelo::platform {
namespace {

constexpr int kBindAttempts = 100;
constexpr auto kBindPause = std::chrono::milliseconds(10);

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

struct Datagram {
    std::vector<unsigned char> bytes;
    std::optional<uid_t> sender;
};

// The next datagram, whatever its length, with its sender's user id; none
// when reading fails or, with `wait` false, when nothing is queued.
std::optional<Datagram> receive_datagram(int fd, bool wait) {
    const int flags = wait ? 0 : MSG_DONTWAIT;
    for (;;) {
        const ssize_t len = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | flags);
        if (len < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        Datagram datagram;
        datagram.bytes.resize(static_cast<std::size_t>(len));
        // One byte at least, so that an empty datagram is still taken off
        // the queue with its credentials.
        unsigned char empty = 0;
        iovec io{datagram.bytes.empty() ? &empty : datagram.bytes.data(),
                 datagram.bytes.empty() ? 1 : datagram.bytes.size()};
        alignas(cmsghdr) unsigned char control[kCredentialsSpace];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t got;
        do {
            got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return std::nullopt;
        datagram.bytes.resize(std::min(datagram.bytes.size(), static_cast<std::size_t>(got)));
        datagram.sender = sender_uid(message);
        return datagram;
    }
}

// Delivers a datagram of this process's own user as WM_COPYDATA and returns
// whether the window is to end; any other is dropped.
bool deliver(DiscoveryWindowHandler& handler, const Datagram& datagram) {
    if (!datagram.sender || *datagram.sender != ::geteuid()) {
        handler.message_dropped(datagram.sender ? "sent by uid " + std::to_string(*datagram.sender)
                                                : std::string("sent without credentials"));
        return false;
    }
    return handler.handle_message(kWmCopyData, datagram.bytes.empty() ? nullptr : datagram.bytes.data(),
                                  datagram.bytes.size());
}

}  // namespace

void DiscoveryWindowStop::request() noexcept {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (waker_) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(*waker_), &byte, 1);
    }
}

bool run_discovery_window(const std::string& name, DiscoveryWindowHandler& handler,
                          const std::shared_ptr<DiscoveryWindowStop>& stop) {
    const auto address = discovery_address(name);
    if (!address) return false;
    Fd socket_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket_fd.get() < 0) return false;
    // Before the bind, so that every datagram comes with its sender.
    const int on = 1;
    if (::setsockopt(socket_fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) return false;
    // The name may still be held for a moment by a discovery that has just
    // received its port and is closing (a connect right after another), so a
    // taken name is tried again for a short while before it counts as a
    // window that cannot be created.
    for (int attempt = 0;; ++attempt) {
        if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len) == 0) break;
        if (errno != EADDRINUSE || attempt >= kBindAttempts) return false;
        std::this_thread::sleep_for(kBindPause);
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    Fd wake_read(wake[0]);
    Fd wake_write(wake[1]);

    handler.set_window(static_cast<std::uintptr_t>(socket_fd.get()));
    const bool attached = stop->attach(static_cast<std::uintptr_t>(wake_write.get()));
    if (attached) {
        // What window creation would send.
        if (!handler.handle_message(kWmCreate, nullptr, 0)) {
            for (;;) {
                pollfd fds[2] = {{socket_fd.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
                const int ready = ::poll(fds, 2, -1);
                if (ready < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                if (fds[1].revents != 0) break;
                if (fds[0].revents == 0) continue;
                auto datagram = receive_datagram(socket_fd.get(), true);
                if (!datagram) break;
                if (!deliver(handler, *datagram)) continue;
                // Those already queued are handled too, like the WM_COPYDATA
                // messages that Windows dispatches before WM_QUIT.
                while (auto next = receive_datagram(socket_fd.get(), false)) deliver(handler, *next);
                break;
            }
        }
        stop->detach();
    }
    return true;
}

}  // namespace tarvelo::platform
