// The little protocol between the module and its dialog helper program.
//
// The module starts a helper with its end of a private SOCK_SEQPACKET socket pair as file
// descriptor 3 ("--fd 3"). Each packet is one message: fields joined by NUL bytes, the first
// field the verb. Texts come from C strings, so they never hold a NUL themselves. The helper
// serves one dialog after another (the windows of one signature share it): once a dialog has
// ended with its last answer below, it waits for the next request.
//
//   module -> helper   PIN                                   the PIN sheet
//                      ALERT  <text>                         an alert with one button
//                      CONFIRM <window> <title> <message> <hint>
//                                                            window "sign" or "display" (with the key image)
//                      CLOSE                                 the confirmation window's work has ended
//   helper -> module   SHOWN                                 the window is up (every kind)
//                      PIN <pin> | CANCEL                    the PIN sheet's answer
//                      DONE                                  the alert was dismissed
//                      CLOSED                                the confirmation window is gone
//                      FAILED <reason>                       instead of any of these
//
// End of file on either side ends the dialog: the module treats it as FAILED, the helper closes
// its window and exits. Between dialogs, end of file from the module ends the helper.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace p11::dialogproto {

inline constexpr int kChildFd = 3;
inline constexpr std::size_t kMaxPacket = 8192;

inline constexpr std::string_view kPin = "PIN";
inline constexpr std::string_view kAlert = "ALERT";
inline constexpr std::string_view kConfirm = "CONFIRM";
inline constexpr std::string_view kClose = "CLOSE";
inline constexpr std::string_view kShown = "SHOWN";
inline constexpr std::string_view kCancel = "CANCEL";
inline constexpr std::string_view kDone = "DONE";
inline constexpr std::string_view kClosed = "CLOSED";
inline constexpr std::string_view kFailed = "FAILED";

inline constexpr std::string_view kWindowSign = "sign";
inline constexpr std::string_view kWindowDisplay = "display";

enum class Io {
    Ok,
    Closed,    // the peer has gone (end of file, or a send that found no reader)
    TimedOut,  // nothing arrived in time
    Error,     // a packet too large to be ours, or a socket error
};

// One received packet. It may hold a PIN, so its storage is wiped when it goes.
class Packet {
  public:
    Packet() = default;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    ~Packet() { wipe(); }

    void wipe();
    std::vector<std::string_view> fields() const;  // views into this packet
    std::string_view verb() const;

  private:
    friend Io receive(int fd, int timeoutMs, Packet& out);
    std::array<char, kMaxPacket> data_{};
    std::size_t size_ = 0;
};

// Sends one packet (never raises SIGPIPE). A field list that does not fit is an Error.
Io send(int fd, std::initializer_list<std::string_view> fields);

// Receives one packet; timeoutMs < 0 waits as long as the peer lives.
Io receive(int fd, int timeoutMs, Packet& out);

// A helper's end of the channel: the descriptor after "--fd" (as the module starts a helper), else
// kChildFd. It is marked close-on-exec, so that nothing the helper starts inherits it.
int childChannel(int argc, char** argv);

}  // namespace p11::dialogproto
