// Internal: one-packet exchanges over SOCK_SEQPACKET Unix sockets, shared by the message port and
// the app-control socket: addresses, connecting, reading one packet, the client's exchange and the
// peer's credentials. The server's side is packetserver.h.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/files.h"
#include "platform/messageport.h"

namespace platform::detail {

// The address of a filesystem path; nothing when the path does not fit.
struct UnixAddress {
    sockaddr_un addr{};
    socklen_t length = 0;
};
std::optional<UnixAddress> makeAddress(const std::string& path);

// A non-blocking, close-on-exec SOCK_SEQPACKET socket, or -1.
int seqpacketSocket();

// Starts a connection on a non-blocking socket. 0 when connected, else the errno (EAGAIN: the
// server's queue is full, try again).
int startConnect(int fd, const UnixAddress& address);

enum class ReadOutcome { Packet, Closed, WouldBlock, Oversized, Failed };

// Room for one packet of up to kMaxPacket bytes, kept between reads and never zero-filled: a read
// touches only the bytes that arrive, and wipes them once they are copied out.
class PacketBuffer {
  public:
    PacketBuffer();
    ~PacketBuffer();
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;

    // Reads one packet from fd into `packet` (sized to it); Oversized for a packet above
    // kMaxPacket, whose bytes are discarded.
    ReadOutcome read(int fd, Bytes& packet);

  private:
    std::unique_ptr<std::uint8_t[]> room_;
};

// Sends one packet (given as two parts) and reads one reply packet within the time-outs.
// pendingAddress: when set, the socket still has to connect (its queue was full at first); then
// `trusted`, when given, must accept the server once connected, else nothing is sent (IsInvalid).
SendStatus exchange(int fd,
                    const UnixAddress* pendingAddress,
                    std::span<const std::uint8_t> head,
                    std::span<const std::uint8_t> body,
                    std::chrono::milliseconds sendTimeout,
                    std::chrono::milliseconds receiveTimeout,
                    std::optional<Bytes>& reply,
                    bool (*trusted)(int fd) = nullptr);

// Wipes and releases a buffer that carried message bytes.
void wipe(Bytes& buffer);

// Who is at the other end of a connection, as the kernel recorded it: the client when it
// connected, or the server when it began to listen.
ucred peerOf(int fd);

// Whether the peer on fd is root or this process's user, as the kernel recorded it when the peer
// connected or began to listen: the only servers a client talks to, and the only clients the app
// takes commands from.
bool peerIsRootOrSelf(int fd);

// Removes the socket a server made at `path` (`made`; inode 0: none made) when it still stands
// there: another server may have taken the name since.
void removeOwnSocket(const std::string& path, const FileId& made);

}  // namespace platform::detail
