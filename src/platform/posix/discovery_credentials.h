// Who sent a datagram to the Linux stand-in of the discovery window. An
// abstract socket has no file permissions: any local user can send to it,
// so only datagrams that the kernel vouches for as coming from this
// process's own user are taken.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace tarvelo::platform {

// Room for the SCM_CREDENTIALS of one datagram (the receiving socket has
// SO_PASSCRED set) and nothing else.
inline constexpr std::size_t kCredentialsSpace = CMSG_SPACE(sizeof(ucred));

// The sender's user id from the control data of a received datagram; none
// when there is no complete SCM_CREDENTIALS record or the control data was
// cut short. Descriptors that a sender passed along (SCM_RIGHTS) are closed.
inline std::optional<uid_t> sender_uid(msghdr& message) {
    std::optional<uid_t> uid;
    const bool cut = (message.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
            uid = credentials.uid;
        } else if (c->cmsg_type == SCM_RIGHTS && c->cmsg_len > CMSG_LEN(0)) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (fd >= 0) ::close(fd);
            }
        }
    }
    if (cut) return std::nullopt;
    return uid;
}

}  // namespace tarvelo::platform
