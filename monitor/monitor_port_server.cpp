/*
 * Runs the port's request protocol. A client program first sends a handshake: its bytes and fresh
 * server bytes derive a key, which is queued oldest first. The program's next request consumes
 * that key, is unscrambled with it and passed to the key service, and its reply is scrambled with
 * the same key. Each key serves exactly one request, so a program handshakes again before every
 * request. Keys are zeroed when taken, when a request ends, and when the server is destroyed.
 * Evicting old handshakes keeps the queue within the per-user and total bounds.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "keyaccess/portprotocol.h"
#include "monitor/monitor_port.h"

namespace {

// Zeroes a scrambling key however a request ends.
class KeyWipe {
  public:
    explicit KeyWipe(std::uint8_t* key) : key_(key) {}
    // Always 16 bytes, the size of every key this file wipes.
    ~KeyWipe() { std::memset(key_, 0, 16); }
    KeyWipe(const KeyWipe&) = delete;
    KeyWipe& operator=(const KeyWipe&) = delete;

  private:
    std::uint8_t* key_;
};

bool isRequest(std::uint32_t msgid) {
    return msgid == kMsgListReaders || msgid == kMsgConnect || msgid == kMsgDisconnect ||
           msgid == kMsgTransmit || msgid == kMsgGetChannelKey;
}

// A client is the pair of user and process, so two processes of one user hold separate handshakes.
bool same(const PortClient& a, const PortClient& b) {
    return a.uid == b.uid && a.pid == b.pid;
}

}  // namespace

MonitorPortServer::MonitorPortServer(KeyService& service, const std::uint8_t* channelKey)
    : service_(service), channelKey_(channelKey) {}

MonitorPortServer::~MonitorPortServer() {
    for (Handshake& shake : handshakes_) {
        std::memset(shake.key, 0, sizeof shake.key);
    }
}

bool MonitorPortServer::handshakeDone(const PortClient& client) const {
    return std::any_of(handshakes_.begin(), handshakes_.end(),
                       [&](const Handshake& shake) { return same(shake.client, client); });
}

// Only the first match is taken. There is at most one per client, because handshake() takes any
// earlier one before it queues a new one. The key is zeroed in its slot before the slot is erased.
bool MonitorPortServer::take(const PortClient& client, std::uint8_t* key) {
    auto it = std::find_if(handshakes_.begin(), handshakes_.end(),
                           [&](const Handshake& shake) { return same(shake.client, client); });
    if (it == handshakes_.end()) {
        return false;
    }
    if (key) {
        std::memcpy(key, it->key, sizeof it->key);
    }
    std::memset(it->key, 0, sizeof it->key);
    handshakes_.erase(it);
    return true;
}

void MonitorPortServer::endOldest(uid_t uid) {
    // Handshakes are pushed at the back, so the first match is that user's oldest.
    auto it = std::find_if(handshakes_.begin(), handshakes_.end(),
                           [&](const Handshake& shake) { return shake.client.uid == uid; });
    if (it != handshakes_.end()) {
        take(it->client, nullptr);
    }
}

void MonitorPortServer::makeRoom(uid_t uid) {
    // Counted where needed, with nothing to allocate: every request starts with a handshake.
    auto held = [this](uid_t user) {
        return static_cast<std::size_t>(
            std::count_if(handshakes_.begin(), handshakes_.end(),
                          [user](const Handshake& shake) { return shake.client.uid == user; }));
    };
    // Called just before a push, ending one handshake satisfies both limits. For example, a user
    // holding 64 of 256 loses one, leaving 63 for that user and 255 in all.
    if (held(uid) >= kMaxHandshakesPerUser) {
        endOldest(uid);
        return;
    }
    if (handshakes_.size() < kMaxHandshakes) {
        return;
    }
    // The user holding the most gives way; among equals, the one whose handshake is oldest.
    uid_t most = uid;
    std::size_t count = 0;
    for (const Handshake& shake : handshakes_) {
        if (const std::size_t n = held(shake.client.uid); n > count) {
            most = shake.client.uid;
            count = n;
        }
    }
    endOldest(most);
}

std::optional<ByteArray> MonitorPortServer::handle(const PortClient& client,
                                                   std::uint32_t msgid,
                                                   const std::uint8_t* body,
                                                   std::uint32_t length) {
    if (msgid == kMsgHandshake) {
        return handshake(client, body, length);
    }
    // Unknown ids and programs without a handshake get no reply. An unknown id leaves the
    // program's handshake in force.
    if (!isRequest(msgid) || !handshakeDone(client)) {
        return std::nullopt;
    }
    std::uint8_t sessionKey[16];
    KeyWipe wipe(sessionKey);
    // The key is taken before the body checks, so even a refused request uses up the handshake.
    // KeyWipe clears this copy on every return.
    take(client, sessionKey);
    if (length > kMaxRequestBody || (length > 0 && body == nullptr)) {
        return std::nullopt;
    }
    ByteArray plain;
    if (length > 0) {
        plain = ByteArray(body, length);
        u32 outLength = 0;
        // Unscrambled in place over the copy. The output length is not used.
        ChannelDecrypt(plain.data(), length, plain.data(), &outLength, sessionKey, sizeof sessionKey);
    }
    return request(msgid, plain, sessionKey);
}

std::optional<ByteArray> MonitorPortServer::handshake(const PortClient& client,
                                                      const std::uint8_t* body,
                                                      std::uint32_t length) {
    // A new handshake replaces the old one even if it then fails, leaving the program with none in
    // force.
    take(client, nullptr);
    if (body == nullptr || length != kChannelKeyLength) {
        return std::nullopt;
    }
    Handshake shake{client, {}};
    // This wipes only the local struct. The queue receives its own copy of the bytes through
    // push_back.
    KeyWipe wipe(shake.key);
    std::uint8_t server[16];
    MakeHandshakeBytes(server);
    u32 keyLength = 0;
    if (!DeriveChannelKey(server, sizeof server, body, length, shake.key, &keyLength)) {
        return std::nullopt;
    }
    ByteArray reply;
    // The handshake reply is not scrambled: it is the status followed by the server bytes the
    // client needs to derive the same key.
    AppendStatus(reply, kPortStatusOk);
    reply.append(server, sizeof server);
    // Room is made before the push, so both limits still hold afterwards.
    makeRoom(client.uid);
    handshakes_.push_back(shake);
    return reply;
}

std::optional<ByteArray> MonitorPortServer::request(std::uint32_t msgid,
                                                    const ByteArray& plain,
                                                    const std::uint8_t* key) {
    ByteArray reply;
    switch (msgid) {
        case kMsgListReaders: {
            ByteArray list;
            int count = 0;
            // The service's status is passed on as is, followed by the key count, the list's byte
            // length and the list.
            int status = service_.listKeys(list, count);
            AppendStatus(reply, status);
            AppendCount(reply, count);
            AppendCount(reply, static_cast<int>(list.length()));
            reply.append(list);
            break;
        }
        case kMsgConnect: {
            if (plain.length() == 0) {
                return std::nullopt;
            }
            std::int64_t handle = -1;
            // An open failure gives no reply, unlike a transmit, which returns its status.
            if (service_.openKey(plain, handle) != kKeyStatusOk) {
                return std::nullopt;
            }
            AppendStatus(reply, kPortStatusOk);
            AppendHandle(reply, static_cast<long>(handle));
            break;
        }
        case kMsgDisconnect: {
            auto handle = ReadField(plain.data(), plain.length(), 0, kHandleWidth);
            if (!handle || service_.closeKey(*handle) != kKeyStatusOk) {
                return std::nullopt;
            }
            AppendStatus(reply, kPortStatusOk);
            break;
        }
        case kMsgTransmit: {
            auto handle = ReadField(plain.data(), plain.length(), 0, kHandleWidth);
            auto n = ReadField(plain.data(), plain.length(), kHandleWidth, kCountWidth);
            // The handle is at offset 0 and the count follows it. The APDU starts at byte 12, must
            // be 1 to kMaxTransmitLength bytes long, and must fit in the body.
            if (!handle || !n || *n < 1 || *n > static_cast<long>(kMaxTransmitLength) ||
                plain.length() - 12 < static_cast<u32>(*n)) {
                return std::nullopt;
            }
            ByteArray apdu(plain.data() + 12, static_cast<u32>(*n));
            ByteArray response;
            int status = service_.transmitHandle(*handle, apdu, response);
            // An oversized response turns into the USB-failure status, so the client gets a status
            // without data.
            if (status == kKeyStatusOk && response.length() > kMaxTransmitLength) {
                status = kKeyStatusUsbFailed;
            }
            AppendStatus(reply, status);
            if (status == kKeyStatusOk) {
                AppendCount(reply, static_cast<int>(response.length()));
                reply.append(response);
            }
            break;
        }
        case kMsgGetChannelKey:
            AppendStatus(reply, kPortStatusOk);
            // The channel key leaves only under this request's scrambling key.
            reply.append(channelKey_, kChannelKeyLength);
            break;
        default:
            return std::nullopt;
    }
    return scrambled(reply, key);
}

ByteArray MonitorPortServer::scrambled(const ByteArray& plain, const std::uint8_t* key) const {
    ByteArray out(plain);
    u32 outLength = 0;
    // Scrambled in place, so the length stays the same.
    if (out.length() > 0) {
        ChannelEncrypt(out.data(), out.length(), out.data(), &outLength, key, kChannelKeyLength);
    }
    return out;
}
