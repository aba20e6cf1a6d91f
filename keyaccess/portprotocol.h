// The monitor's message-port protocol, shared by the monitor and its clients: the port name, the
// message identifiers, the one-request scrambling key, the key-list packing and the fixed-width
// text fields of requests and replies.
#pragma once

#include <cstdint>
#include <optional>

#include "foundation/bytearray.h"

constexpr const char* kMonitorPortName = "VOKT_ZORV_ZADERUR_KEY";

constexpr u32 kMsgListReaders = 0x95574401;
constexpr u32 kMsgConnect = 0x95574402;
constexpr u32 kMsgDisconnect = 0x95574403;
constexpr u32 kMsgTransmit = 0x95574404;
constexpr u32 kMsgHandshake = 0x95574406;
constexpr u32 kMsgGetChannelKey = 0x95574407;

// Send and receive time-outs of every exchange, in seconds.
constexpr double kPortTimeoutSeconds = 30.0;

constexpr std::int32_t kPortStatusOk = 0x9000;  // "00036864"
constexpr u32 kChannelKeyLength = 16;           // handshake bytes, scrambling key, channel key

// Limits.
constexpr u32 kMaxRequestBody = 1024;
constexpr u32 kMaxClientApdu = 1012;      // 1024 minus the 12 header characters
constexpr u32 kMaxTransmitLength = 1024;  // the monitor's bound on n and on m
constexpr u32 kMaxTransmitReply = 12 + 1024;
constexpr u32 kMaxReply = 1024;
constexpr u32 kMaxListEntries = 4;
constexpr u32 kMaxListBytes = 512;

// Field widths.
constexpr u32 kStatusWidth = 8;
constexpr u32 kCountWidth = 4;
constexpr u32 kHandleWidth = 8;

// K[i] = client[i] XOR server[i] over 16 bytes, a 0 result byte becoming 0x01; *keyLength = 16.
// False (nothing written) when either input is shorter than 16 bytes or an argument is null.
bool DeriveChannelKey(const u8* server,
                      u32 serverLength,
                      const u8* client,
                      u32 clientLength,
                      u8* key,
                      u32* keyLength);

// out[i] = in[i] XOR key[i mod 16]; *outLength = length. in and out may be the same buffer.
// False (nothing written) when the key is shorter than 16 bytes or an argument is null.
bool ChannelEncrypt(const u8* in, u32 length, u8* out, u32* outLength, const u8* key, u32 keyLength);
// The same operation.
bool ChannelDecrypt(const u8* in, u32 length, u8* out, u32* outLength, const u8* key, u32 keyLength);

// Copies count NUL-terminated texts (stored one after another in strings) with their NULs into
// out; *outLength = their total. A count below 1 gives 0. When the texts do not fit in
// outCapacity nothing is copied and *outLength is 0.
void PackStringList(const char* strings, int count, u8* out, u32 outCapacity, int* outLength);

// 16 fresh random bytes (each 0 to 254) for a handshake.
void MakeHandshakeBytes(u8* out16);

// Fixed-width text fields, appended to a message.
void AppendStatus(ByteArray& message, std::int32_t status);          // "%08d"
void AppendCount(ByteArray& message, int count);                     // "%04d"
void AppendHandle(ByteArray& message, long handle);                  // "%08ld" (replies)
void AppendHandleRequest(ByteArray& message, unsigned long handle);  // "%08lu" (close request)

// Reads width characters at offset as the protocol does (copy, end with NUL, atol). Nothing when
// the field lies beyond length.
std::optional<long> ReadField(const u8* data, u32 length, u32 offset, u32 width);
