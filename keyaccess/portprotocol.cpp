/*
 * Implements the protocol helpers that the monitor and its clients share. These are a 16-byte key
 * made by XOR of both sides' handshake bytes, a repeating-key XOR that scrambles and unscrambles
 * alike, and packing of a list of NUL-terminated entries. They also cover the fixed-width decimal
 * text fields that requests and replies carry, written with snprintf and read back with atol.
 */
#include "keyaccess/portprotocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/crypto.h"

bool DeriveChannelKey(const u8* server,
                      u32 serverLength,
                      const u8* client,
                      u32 clientLength,
                      u8* key,
                      u32* keyLength) {
    if (!server || !client || !key || !keyLength || serverLength < kChannelKeyLength ||
        clientLength < kChannelKeyLength) {
        return false;
    }
    for (u32 i = 0; i < kChannelKeyLength; ++i) {
        u8 k = server[i] ^ client[i];
        // For example, server byte 0x5A and client byte 0x5A give 0x01, not 0x00.
        key[i] = k == 0 ? 0x01 : k;  // no key byte may leave a body byte in clear
    }
    *keyLength = kChannelKeyLength;
    return true;
}

bool ChannelEncrypt(const u8* in, u32 length, u8* out, u32* outLength, const u8* key, u32 keyLength) {
    if ((length > 0 && (!in || !out)) || !outLength || !key || keyLength < kChannelKeyLength) {
        return false;
    }
    for (u32 i = 0; i < length; ++i) {
        // The key repeats every 16 bytes: body byte 17 uses key[1].
        out[i] = in[i] ^ key[i % kChannelKeyLength];
    }
    *outLength = length;
    return true;
}

bool ChannelDecrypt(const u8* in, u32 length, u8* out, u32* outLength, const u8* key, u32 keyLength) {
    // XOR with the same key undoes itself, so one routine serves both directions.
    return ChannelEncrypt(in, length, out, outLength, key, keyLength);
}

void PackStringList(const char* strings, int count, u8* out, u32 outCapacity, int* outLength) {
    if (!outLength) {
        return;
    }
    *outLength = 0;
    if (count < 1 || !strings) {
        return;
    }
    std::size_t total = 0;
    // Walks the entries with strlen, so strings must hold count NUL-terminated entries; for
    // "ab\0c\0" and a count of 2 the total is 5.
    for (int i = 0; i < count; ++i) {
        total += std::strlen(strings + total) + 1;
    }
    if (!out || total > outCapacity) {
        return;
    }
    std::memcpy(out, strings, total);
    *outLength = static_cast<int>(total);
}

void MakeHandshakeBytes(u8* out16) {
    Random_Fill(out16, static_cast<int>(kChannelKeyLength));
}

namespace {

template <typename T>
void appendFormatted(ByteArray& message, const char* format, T value) {
    char text[32];
    // The formats set a minimum width, not a maximum: a count of 12345 writes five characters, so
    // callers must keep values within their field width. Nothing is appended when snprintf fails.
    int n = std::snprintf(text, sizeof text, format, value);
    if (n > 0) {
        message.append(reinterpret_cast<const u8*>(text), static_cast<u32>(n));
    }
}

}  // namespace

void AppendStatus(ByteArray& message, std::int32_t status) {
    appendFormatted(message, "%08d", static_cast<int>(status));
}

void AppendCount(ByteArray& message, int count) {
    appendFormatted(message, "%04d", count);
}

void AppendHandle(ByteArray& message, long handle) {
    appendFormatted(message, "%08ld", handle);
}

void AppendHandleRequest(ByteArray& message, unsigned long handle) {
    appendFormatted(message, "%08lu", handle);
}

std::optional<long> ReadField(const u8* data, u32 length, u32 offset, u32 width) {
    char text[32];
    // The field must fit the 32-byte scratch buffer with its NUL. width is compared with length -
    // offset only after offset is checked, so the subtraction cannot wrap.
    if (!data || width >= sizeof text || offset > length || width > length - offset) {
        return std::nullopt;
    }
    std::memcpy(text, data + offset, width);
    text[width] = '\0';
    // atol reads an optional sign and digits: "00036864" gives 36864, which is 0x9000, and
    // "-0000001" gives -1.
    return std::atol(text);
}
