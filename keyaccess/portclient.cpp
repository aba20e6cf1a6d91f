/*
 * Carries out the monitor's port requests for C callers. Each entry point runs its own handshake
 * to derive a one-request key, scrambles its body with that key, sends it through exchange, then
 * unscrambles the reply and parses its fixed-width text fields. Every buffer that held a key or a
 * body is wiped with explicit_bzero before it is freed. exchange picks its wait from two sources:
 * the calling thread's bound and recheck, which BoundedMonitorWait sets and restores, and
 * gUnanswered, which all threads share.
 */
#include "keyaccess/portclient.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "keyaccess/portprotocol.h"
#include "platform/messageport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kClientFailure = -1;
// The protocol's 30.0 s becomes 30000 ms, the wait used whenever the calling thread has no bound.
constexpr std::chrono::milliseconds kTimeout{static_cast<long>(kPortTimeoutSeconds * 1000)};

// The calling thread's bound (0: none, the 30 s of the protocol) and its wait while the monitor
// is remembered as not answering.
thread_local std::chrono::milliseconds tBound{0};
// Both stay 0 outside any BoundedMonitorWait scope; tRecheck is only read while tBound is
// non-zero.
thread_local std::chrono::milliseconds tRecheck{0};
// An exchange went unanswered, and none has been answered since.
std::atomic<bool> gUnanswered{false};

// Scrambling keys and bodies may carry key material: wipe them on every way out.
class WipedBytes {
  public:
    // Holds n zero bytes; the default gives an empty buffer that scrambledExchange fills later.
    explicit WipedBytes(std::size_t n = 0) : bytes_(n, 0) {}
    ~WipedBytes() { wipe(); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    // explicit_bzero is used because a plain memset just before the vector is freed may be dropped
    // as a dead store.
    void wipe() {
        if (!bytes_.empty()) {
            explicit_bzero(bytes_.data(), bytes_.size());
        }
    }
    Bytes& operator*() { return bytes_; }
    Bytes* operator->() { return &bytes_; }
    std::uint8_t* data() { return bytes_.data(); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }

  private:
    Bytes bytes_;
};

// One request on the monitor's port; the reply, or nothing for a send failure or no reply (the
// monitor refuses by not replying).
std::optional<Bytes> exchange(std::uint32_t msgid, const Bytes& body) {
    // A thread with no bound always waits 30 s, even after an unanswered exchange. A bounded
    // thread waits its bound, or the smaller of recheck and bound while gUnanswered is set; with
    // the defaults of 3000 and 250 ms that is 250 ms.
    const auto wait = tBound.count() == 0 ? kTimeout : gUnanswered ? std::min(tRecheck, tBound) : tBound;
    // The same wait applies to sending and to receiving, so one exchange can take twice it.
    platform::SendResult result = platform::sendRequest(kMonitorPortName, msgid, body, wait, wait);
    if (result.status == platform::SendStatus::Success) {
        // Only a success clears the shared memory and only a time-out sets it; other failures,
        // such as no server at the port, leave it as it was.
        gUnanswered = false;
    } else if (result.status == platform::SendStatus::SendTimeout ||
               result.status == platform::SendStatus::ReceiveTimeout) {
        gUnanswered = true;
    }
    // An empty reply counts as a refusal too, so every caller that gets a reply can read at least
    // one byte of it.
    if (result.status != platform::SendStatus::Success || !result.reply || result.reply->empty()) {
        if (result.reply) {
            explicit_bzero(result.reply->data(), result.reply->size());
        }
        return std::nullopt;
    }
    return std::move(result.reply);
}

// key receives kChannelKeyLength bytes only on success. On any failure it is left as it was,
// because DeriveChannelKey writes nothing when it fails and is not called at all otherwise.
bool handshake(std::uint8_t* key) {
    std::uint8_t client[kChannelKeyLength];
    MakeHandshakeBytes(client);
    auto reply = exchange(kMsgHandshake, Bytes(client, client + kChannelKeyLength));
    bool ok = false;
    // The reply is the 8-character status followed by the monitor's 16 bytes, for example
    // "00036864" plus 16 bytes, 24 in all. Anything shorter, or longer than kMaxReply, is refused
    // before parsing.
    if (reply && reply->size() >= kStatusWidth + kChannelKeyLength && reply->size() <= kMaxReply) {
        auto status = ReadField(reply->data(), static_cast<u32>(reply->size()), 0, kStatusWidth);
        u32 keyLength = 0;
        // The key is the byte-wise XOR of this side's 16 bytes and the 16 that follow the status
        // in the reply.
        ok = status == kPortStatusOk && DeriveChannelKey(reply->data() + kStatusWidth, kChannelKeyLength,
                                                         client, kChannelKeyLength, key, &keyLength);
    }
    explicit_bzero(client, sizeof client);
    if (reply) {
        explicit_bzero(reply->data(), reply->size());
    }
    return ok;
}

// A full exchange: handshake, the scrambled request, the reply unscrambled into `plain`. False for
// a failed handshake, no reply, or a reply longer than `area`.
bool scrambledExchange(std::uint32_t msgid, const Bytes& body, std::size_t area, WipedBytes& plain) {
    // Each call makes a fresh handshake, so a full request is two exchanges, each of which may
    // wait twice the thread's wait.
    WipedBytes key(kChannelKeyLength);
    if (!handshake(key.data())) {
        return false;
    }
    WipedBytes scrambled(body.size());
    u32 length = 0;
    // An empty body goes out empty, with no scrambling step.
    if (!body.empty() && !ChannelEncrypt(body.data(), static_cast<u32>(body.size()), scrambled.data(),
                                         &length, key.data(), key.size())) {
        return false;
    }
    auto reply = exchange(msgid, *scrambled);
    if (!reply) {
        return false;
    }
    // The check runs on the scrambled length, which equals the plain one because the scrambling
    // keeps lengths.
    bool ok = reply->size() <= area;
    if (ok) {
        plain->assign(reply->size(), 0);
        ok = ChannelDecrypt(reply->data(), static_cast<u32>(reply->size()), plain.data(), &length, key.data(),
                            key.size());
    }
    // The scrambled reply is wiped whether or not unscrambling succeeded; plain keeps the result
    // and is wiped by its own destructor.
    explicit_bzero(reply->data(), reply->size());
    return ok;
}

// Returns nothing when offset plus width runs past the reply.
std::optional<long> field(WipedBytes& reply, u32 offset, u32 width) {
    return ReadField(reply.data(), reply.size(), offset, width);
}

// The reply's status field; nothing when the reply is shorter than it.
std::optional<std::int32_t> status(WipedBytes& reply) {
    auto s = field(reply, 0, kStatusWidth);
    if (!s) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*s);
}

}  // namespace

extern "C" {

// The key is written only when the handshake completes; *keyLength is left untouched on failure.
bool VK_Pcsc_Handshake(uint8_t* key, uint32_t* keyLength) {
    if (key == nullptr || keyLength == nullptr) {
        return false;
    }
    if (!handshake(key)) {
        return false;
    }
    *keyLength = kChannelKeyLength;
    return true;
}

int32_t VK_Pcsc_ListReaders(uint8_t* list, uint32_t* listLength, uint32_t* count) {
    if (list == nullptr || listLength == nullptr || count == nullptr) {
        return kClientFailure;
    }
    WipedBytes reply;
    // The reply needs at least 16 bytes: the status at 0, the entry count at 8 and the list length
    // at 12, four characters each, then the list. This minimum also guarantees that the status and
    // both counts can be read below.
    if (!scrambledExchange(kMsgListReaders, {}, kMaxReply, reply) || reply.size() < 16) {
        return kClientFailure;
    }
    const std::int32_t s = *status(reply);
    // A monitor status other than 0x9000 is passed back as it is, with no output written.
    if (s != kPortStatusOk) {
        return s;
    }
    const long n = *field(reply, 8, kCountWidth);
    const long length = *field(reply, 12, kCountWidth);
    // The count may not exceed 4 and the length may not exceed 512, and the reply must hold all
    // the list bytes: a length of 20 needs a reply of at least 36.
    if (n < 0 || n > static_cast<long>(kMaxListEntries) || length < 0 ||
        length > static_cast<long>(kMaxListBytes) || reply.size() < 16 + static_cast<u32>(length)) {
        return kClientFailure;
    }
    if (length > 0) {
        std::memcpy(list, reply.data() + 16, static_cast<std::size_t>(length));
    }
    *listLength = static_cast<uint32_t>(length);
    *count = static_cast<uint32_t>(n);
    return kPortStatusOk;
}

int32_t VK_Pcsc_Connect(const char* entry, uint64_t* handle) {
    if (entry == nullptr || handle == nullptr) {
        return kClientFailure;
    }
    // strnlen stops after kMaxRequestBody + 1 characters, so an over-long entry is caught without
    // reading further into it; the entry is sent without its NUL.
    const std::size_t n = strnlen(entry, kMaxRequestBody + 1);
    if (n == 0 || n > kMaxRequestBody) {
        return kClientFailure;
    }
    WipedBytes reply;
    // The reply needs 16 bytes so that the status and the 8-character handle at offset 8 can both
    // be read.
    if (!scrambledExchange(kMsgConnect, Bytes(entry, entry + n), kMaxReply, reply) || reply.size() < 16) {
        return kClientFailure;
    }
    const std::int32_t s = *status(reply);
    if (s != kPortStatusOk) {
        return s;
    }
    // The handle travels as a signed 32-bit value; -1 widens to all ones.
    const auto h = static_cast<std::int32_t>(*field(reply, 8, kHandleWidth));
    *handle = static_cast<uint64_t>(static_cast<std::int64_t>(h));
    return kPortStatusOk;
}

int32_t VK_Pcsc_Disconnect(uint64_t handle) {
    if (handle > 99999999u) {
        return kClientFailure;  // does not fit the 8-character field: not sent
    }
    ByteArray text;
    AppendHandleRequest(text, static_cast<unsigned long>(handle));
    WipedBytes reply;
    // Only the status is read from this reply, so 8 bytes are enough; a shorter reply fails.
    if (!scrambledExchange(kMsgDisconnect, Bytes(text.data(), text.data() + text.length()), kMaxReply,
                           reply)) {
        return kClientFailure;
    }
    auto s = status(reply);
    if (!s) {
        return kClientFailure;
    }
    return *s;
}

int32_t VK_Pcsc_Transmit(uint64_t handle,
                         const uint8_t* apdu,
                         uint32_t apduLength,
                         uint8_t* response,
                         uint32_t* responseLength) {
    if (apdu == nullptr || response == nullptr || responseLength == nullptr || apduLength == 0 ||
        apduLength > kMaxClientApdu) {
        return kClientFailure;
    }
    // The body is the handle's low 32 bits as an 8-character signed field, then a 4-character
    // length, then the APDU. A 5-byte APDU on handle 3 gives "00000003", "0005" and the 5 bytes,
    // 17 in all; an all-ones handle becomes "-0000001". The 1012-byte limit keeps the body within
    // 1024.
    ByteArray header;
    AppendStatus(header, static_cast<std::int32_t>(static_cast<std::uint32_t>(handle)));
    AppendCount(header, static_cast<int>(apduLength));
    WipedBytes body(header.length() + apduLength);
    std::memcpy(body.data(), header.data(), header.length());
    std::memcpy(body.data() + header.length(), apdu, apduLength);
    WipedBytes reply;
    // This reply may be 12 header characters plus 1024 response bytes, more than other requests
    // allow.
    if (!scrambledExchange(kMsgTransmit, *body, kMaxTransmitReply, reply)) {
        return kClientFailure;
    }
    auto s = status(reply);
    if (!s) {
        return kClientFailure;
    }
    if (*s != kPortStatusOk) {
        return *s;
    }
    // m is the response length read at offset 8; the response bytes start at offset 12.
    auto m = field(reply, 8, kCountWidth);
    // The m bytes must all be there: a short reply is a failure, not zeros.
    if (!m || *m < 0 || *m > static_cast<long>(kMaxTransmitLength) ||
        reply.size() < 12 + static_cast<u32>(*m)) {
        return kClientFailure;
    }
    if (*m > 0) {
        std::memcpy(response, reply.data() + 12, static_cast<std::size_t>(*m));
    }
    *responseLength = static_cast<uint32_t>(*m);
    return kPortStatusOk;
}

int32_t VK_Pcsc_GetData(uint8_t* out, uint32_t* length) {
    if (out == nullptr || length == nullptr) {
        return kClientFailure;
    }
    WipedBytes reply;
    // The reply must hold the status and the full 16-byte key, which follows the status directly.
    if (!scrambledExchange(kMsgGetChannelKey, {}, kMaxReply, reply) ||
        reply.size() < kStatusWidth + kChannelKeyLength) {
        return kClientFailure;
    }
    const std::int32_t s = *status(reply);
    if (s != kPortStatusOk) {
        return s;
    }
    std::memcpy(out, reply.data() + kStatusWidth, kChannelKeyLength);
    *length = kChannelKeyLength;
    return kPortStatusOk;
}

}  // extern "C"

// Saves the thread's current bound and recheck before replacing them, so nested scopes stack and
// the outer values return when the inner scope ends.
BoundedMonitorWait::BoundedMonitorWait(std::chrono::milliseconds bound, std::chrono::milliseconds recheck)
    : outerBound_(tBound), outerRecheck_(tRecheck) {
    tBound = bound;
    tRecheck = recheck;
}

// Restores the values of the thread that runs the destructor; since they are thread_local, the
// object must end on the thread that created it.
BoundedMonitorWait::~BoundedMonitorWait() {
    tBound = outerBound_;
    tRecheck = outerRecheck_;
}
