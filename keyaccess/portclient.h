// The client side of the monitor's message port: one C function per request, each a complete
// exchange (its own handshake, the scrambled request, the unscrambled reply). They may run on any
// thread; each call blocks for up to 30 s to send and 30 s to receive, twice, unless the calling
// thread bounds its waits (BoundedMonitorWait below). No handshake outlives its call; what they
// keep is the process's memory of a monitor that left an exchange unanswered, each thread's bound,
// and each thread's note of the runtime folder once found safe (it is looked at once per thread).
//
// Results: 0x9000 success; otherwise the status the monitor replied ("-0000001" gives -1,
// "00000000" gives 0), or -1 for a failure on this side (no monitor, no reply, a reply too short or
// out of bounds). Nothing is logged. A server at the port's path that runs as neither root nor this
// process's user, or a runtime folder that others may write, counts as no monitor: nothing is sent.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A fresh scrambling key for one request. key: 16 bytes; *keyLength = 16. False when the monitor
// did not complete the handshake.
bool VK_Pcsc_Handshake(uint8_t* key, uint32_t* keyLength);

// The monitor's key list: *count NUL-terminated entries packed into list (at least 512 bytes),
// *listLength bytes in all. At most 4 entries and 512 bytes.
int32_t VK_Pcsc_ListReaders(uint8_t* list, uint32_t* listLength, uint32_t* count);

// Opens the key by its NUL-terminated list entry; *handle = the monitor's device handle.
int32_t VK_Pcsc_Connect(const char* entry, uint64_t* handle);

// Closes a device handle. A handle above 99999999 (such as the all-ones "no session") is not sent
// and fails.
int32_t VK_Pcsc_Disconnect(uint64_t handle);

// One command APDU (1 to 1012 bytes) to the key; its response (status word last, at most 1024
// bytes) into response, which holds 1024 bytes. response is not touched unless 0x9000 is returned.
int32_t VK_Pcsc_Transmit(uint64_t handle,
                         const uint8_t* apdu,
                         uint32_t apduLength,
                         uint8_t* response,
                         uint32_t* responseLength);

// The monitor's 16-byte channel key into out; *length = 16.
int32_t VK_Pcsc_GetData(uint8_t* out, uint32_t* length);

#ifdef __cplusplus
}
#endif

// Size of the response buffer VK_Pcsc_Transmit writes into.
#define VK_PCSC_MAX_RESPONSE 1024
// Size of the list buffer VK_Pcsc_ListReaders writes into.
#define VK_PCSC_MAX_LIST 512

#ifdef __cplusplus
#include <chrono>

// How long an exchange of a bounded call waits for the monitor, to send and again for the reply. A
// monitor at work answers in milliseconds, also while other programs sign (it serves one message at
// a time, the users' requests in turns); one that takes longer is stuck.
inline constexpr std::chrono::milliseconds kMonitorAnswerBound{3000};
// How long it waits while the monitor is remembered as not answering.
inline constexpr std::chrono::milliseconds kMonitorRecheck{250};

// Within its scope, the calling thread's exchanges wait for the monitor at most `bound` instead of
// 30 s: for calls that do not wait for the user (listing, opening, reading the key). An exchange
// that the monitor left unanswered (a bounded one, or one after 30 s) is remembered by the process:
// until the monitor answers an exchange again, bounded exchanges wait only `recheck`, so that a
// monitor that hangs costs a host's start one bound, not one for each of its calls.
class BoundedMonitorWait {
  public:
    explicit BoundedMonitorWait(std::chrono::milliseconds bound = kMonitorAnswerBound,
                                std::chrono::milliseconds recheck = kMonitorRecheck);
    ~BoundedMonitorWait();
    BoundedMonitorWait(const BoundedMonitorWait&) = delete;
    BoundedMonitorWait& operator=(const BoundedMonitorWait&) = delete;

  private:
    std::chrono::milliseconds outerBound_;
    std::chrono::milliseconds outerRecheck_;
};
#endif
