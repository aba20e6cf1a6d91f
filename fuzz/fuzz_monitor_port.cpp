// The monitor's port handling over arbitrary message sequences, with a key service stand-in whose
// answers the input chooses. Each step either sends raw bytes under an id, or plays a client: a real
// handshake, then the input's body scrambled under the derived key, so the request parsers see it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "keyaccess/portprotocol.h"
#include "monitor/monitor_port.h"

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;

    std::uint8_t byte() {
        if (size == 0) {
            return 0;
        }
        --size;
        return *data++;
    }
    std::vector<std::uint8_t> take(std::size_t n) {
        n = n < size ? n : size;
        std::vector<std::uint8_t> out(data, data + n);
        data += n;
        size -= n;
        return out;
    }
};

class FuzzKeyService : public KeyService {
  public:
    explicit FuzzKeyService(Input& input) : input_(input) {}

    int listKeys(ByteArray& list, int& count) override {
        list.clear();
        count = input_.byte() & 1;
        if (count == 1) {
            list.append("3VOKT ZORV UKEY 02");
            list.append(static_cast<u8>(0));
        }
        return kKeyStatusOk;
    }
    int openKey(const ByteArray&, std::int64_t& handle) override {
        handle = input_.byte() * 39;
        return status();
    }
    int closeKey(std::int64_t) override { return status(); }
    int transmitHandle(std::int64_t, const ByteArray& apdu, ByteArray& response) override {
        if (apdu.length() < 1 || apdu.length() > 1024) {
            std::abort();  // the server passes only 1 to 1024 command bytes
        }
        int s = status();
        if (s == kKeyStatusOk) {
            std::size_t n = static_cast<std::size_t>(input_.byte()) * 5;  // up to 1275: beyond the limit too
            response.clear();
            std::vector<std::uint8_t> bytes(n, 0x90);
            if (n > 0) {
                response.append(bytes.data(), static_cast<u32>(n));
            }
        }
        return s;
    }

  private:
    int status() {
        static const int kStatuses[] = {kKeyStatusOk, kKeyStatusNotOpen, kKeyStatusUsbFailed, 0x6A82};
        return kStatuses[input_.byte() % 4];
    }
    Input& input_;
};

const std::uint32_t kIds[] = {kMsgHandshake, kMsgListReaders,   kMsgConnect, kMsgDisconnect,
                              kMsgTransmit,  kMsgGetChannelKey, 0x95574405,  0};

void checkReply(std::uint32_t id, const std::optional<ByteArray>& reply) {
    if (!reply) {
        return;
    }
    std::size_t limit = id == kMsgTransmit ? kMaxTransmitReply : kMaxReply;
    if (reply->length() > limit || (id == kMsgHandshake && reply->length() != 24)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input{data, size};
    FuzzKeyService service(input);
    std::uint8_t channelKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    MonitorPortServer server(service, channelKey);

    while (input.size > 0) {
        std::uint8_t op = input.byte();
        std::uint32_t id = kIds[op % std::size(kIds)];
        std::size_t length = static_cast<std::size_t>(input.byte()) << (op & 0x20 ? 3 : 0);
        std::vector<std::uint8_t> body = input.take(length);

        // Two client programs of one user, whose handshakes are kept apart.
        const PortClient program{1000, (op & 0x40) ? 1001 : 1000};
        const PortClient other{1000, program.pid == 1000 ? 1001 : 1000};
        if (op & 0x80) {
            // A client: handshake, then the body scrambled under the key it derives.
            std::uint8_t client[16] = {};
            std::memcpy(client, channelKey, sizeof client);
            auto shake = server.handle(program, kMsgHandshake, client, sizeof client);
            if (!shake || shake->length() != 24 || !server.handshakeDone(program)) {
                std::abort();
            }
            std::uint8_t key[16];
            u32 keyLength = 0;
            DeriveChannelKey(shake->data() + 8, 16, client, 16, key, &keyLength);
            for (std::size_t i = 0; i < body.size(); ++i) {
                body[i] ^= key[i % 16];
            }
        }
        bool before = server.handshakeDone(program);
        bool otherBefore = server.handshakeDone(other);
        auto reply = server.handle(program, id, body.empty() ? nullptr : body.data(),
                                   static_cast<std::uint32_t>(body.size()));
        checkReply(id, reply);
        bool inTable = id != 0x95574405 && id != 0;
        if (inTable && id != kMsgHandshake && server.handshakeDone(program)) {
            std::abort();  // every request takes the handshake
        }
        if (!inTable && server.handshakeDone(program) != before) {
            std::abort();  // other ids change nothing
        }
        if (server.handshakeDone(other) != otherBefore) {
            std::abort();  // one program's messages never touch another's handshake
        }
    }
    return 0;
}
