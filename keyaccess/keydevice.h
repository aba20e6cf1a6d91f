// The key-device facade: one object per key-access class (the app's and the PKCS#11 module's). It
// keeps the session of the open key, runs the key commands on it and turns every status word that
// the key or the transport gives into one of the system's 16-bit result codes. It also knows the
// key's file layout: container attribute records, the "P2" file with the label and the container
// records, and certificates read whole from their DER header.
//
// The facade takes no lock and starts no thread: callers hold the key lock (keyaccess/keylock.h)
// around every call. The PIN methods block while the key waits for the user's button.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/bytearray.h"

class VOKTDeviceSession;

using KeyErrorCode = std::int64_t;

// Result codes.
inline constexpr KeyErrorCode RESULT_OK = 0;
inline constexpr KeyErrorCode RESULT_NOT_OPEN = 0x1001;
inline constexpr KeyErrorCode RESULT_TRANSPORT_FAILED = 0x1100;
inline constexpr KeyErrorCode RESULT_TIMEOUT = 0x2002;
inline constexpr KeyErrorCode RESULT_CANCELLED = 0x2003;
inline constexpr KeyErrorCode RESULT_PIN_NOT_SET = 0x3001;
inline constexpr KeyErrorCode RESULT_PIN_LOCKED = 0x3002;
inline constexpr KeyErrorCode RESULT_WAIT_CONFIRM = 0x3003;
inline constexpr KeyErrorCode RESULT_PIN_WRONG = 0x30C0;  // plus the tries left (1 to 9)
inline constexpr KeyErrorCode RESULT_CERT_READ_FAILED = 0x4001;
inline constexpr KeyErrorCode RESULT_CERT_PARSE_FAILED = 0x4002;
inline constexpr KeyErrorCode RESULT_BAD_OPERATION = 0x5001;
inline constexpr KeyErrorCode RESULT_BAD_MECHANISM = 0x5002;
inline constexpr KeyErrorCode RESULT_NOT_ALLOWED = 0x5003;
inline constexpr KeyErrorCode RESULT_SM2_REFUSED = 0x7101;
inline constexpr KeyErrorCode RESULT_FAILED = 0xFFF0;

// Hash codes shared with the PKCS#11 module.
inline constexpr std::int64_t kHashRaw = 0x100;  // no digest: the raw private-key operation
inline constexpr std::int64_t kHashSha1 = 0x101;
inline constexpr std::int64_t kHashMd5 = 0x102;
inline constexpr std::int64_t kHashSm3 = 0x103;  // SM3, and SM2 signing with SM3
inline constexpr std::int64_t kHashSha256 = 0x105;

// Key kinds of host-hashed signing: the length the raw operation wants.
inline constexpr std::int64_t kKeyKindRsa1024 = 0;  // 128 bytes
inline constexpr std::int64_t kKeyKindRsa2048 = 1;  // 256 bytes
inline constexpr std::int64_t kKeyKindSm2 = 2;      // 64 bytes

// Container states of the attribute record.
inline constexpr std::int32_t kContainerStateRsa1 = 0xD1;
inline constexpr std::int32_t kContainerStateRsa2 = 0xD2;
inline constexpr std::int32_t kContainerStateSm2 = 0xD3;

// The key file "P2": the label and eight container records.
inline constexpr u32 kKeyLabelOffset = 127;
inline constexpr u32 kKeyLabelLength = 32;
inline constexpr u32 kKeyRecordOffset = 256;
inline constexpr u32 kKeyRecordLength = 132;
inline constexpr int kKeyRecordCount = 8;

// How long PIN change and verification wait for the user's button on the key: one poll a second,
// at most this many. The key gives up on its own well before (it answers 6987 after its own
// time-out); the bound only keeps a key that never stops answering 6F00 from holding the caller.
inline constexpr int kConfirmPollLimit = 300;

// A container's attribute record (80 B1 01 i 00).
struct ATTR_FILE {
    std::int32_t state = 0;
    ByteArray fid1;  // the container's information file
    ByteArray fid2;  // its certificate file
};

// One 132-byte record of "P2", decoded.
struct KeyContainerRecord {
    bool inUse = false;
    u8 signKey = 0;      // container index of the signing key, 0 = none
    u8 exchangeKey = 0;  // container index of the exchange key, 0 = none
    std::string name;    // up to its zero byte

    // Nothing for a record of another length than 132 bytes.
    static std::optional<KeyContainerRecord> parse(const ByteArray& record);
};

class VOKTKeyDevice {
  public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;
    // A pause that may end the wait: false stops the polling with RESULT_CANCELLED.
    using StoppableSleeper = std::function<bool(std::chrono::milliseconds)>;

    VOKTKeyDevice();
    ~VOKTKeyDevice();
    VOKTKeyDevice(const VOKTKeyDevice&) = delete;
    VOKTKeyDevice& operator=(const VOKTKeyDevice&) = delete;

    // ---- session ----

    // The open key's session: the process's shared one (VOKTDeviceChannel::sharedDeviceSession), not
    // owned. Null when no key is open; a closed session stays held until the next open or reset.
    VOKTDeviceSession* cell() const { return cell_; }
    void setCell(VOKTDeviceSession* session) { cell_ = session; }
    void resetSession() { cell_ = nullptr; }
    // 0 when a session is held, else RESULT_NOT_OPEN. The handle is not consulted.
    KeyErrorCode checkOpen(std::int64_t handle = 0) const;

    // The monitor's key list entries (NUL-terminated, packed) and their number; true on success.
    static bool enumerateKeys(ByteArray& names, int& count);
    // Opens the key of a list entry with its secure channel; handle = the monitor's device handle.
    KeyErrorCode openKeyPath(ByteArray entry, std::int64_t& handle);
    // Closes the key session; the closed session stays held. Always 0.
    KeyErrorCode closeKey();
    // True when the monitor answers its handshake; needs no open key.
    bool VOKT_JudgeExistService() const;

    // ---- device information ----

    // The key model, 1 or 2.
    KeyErrorCode getKeyType(int& type);
    // The 16-character serial number; RESULT_FAILED for any other length.
    KeyErrorCode getSerialNumber(std::string& serial);
    // RESULT_PIN_NOT_SET when the key asks for its PIN to be set; RESULT_FAILED without an open key.
    KeyErrorCode checkMustChangePin();
    KeyErrorCode getKeyFlag(u8& flag);
    // 16 random bytes of the key.
    KeyErrorCode getRandom(ByteArray& data);
    // The key receives option 0x20, then the value (not sent when 0).
    KeyErrorCode setKeyOption(u8 value);

    // ---- PIN ----

    // Tries left (1 to 10) with 0; RESULT_PIN_LOCKED when blocked; the count is written only then.
    KeyErrorCode getPinRetries(int& count);
    // The PIN state by the usability rule: RESULT_PIN_LOCKED when blocked, 0 with one to six tries
    // left; any other state is mapped (7 to 9 left give RESULT_PIN_WRONG + n, 10 RESULT_FAILED).
    KeyErrorCode checkPinUsable();
    // Verification and change of the user PIN. When the key asks for the user's button (6F00) the
    // confirmation state is polled once a second until it answers otherwise (bounded by
    // kConfirmPollLimit polls: RESULT_TIMEOUT).
    KeyErrorCode verifyPin(const std::string& pin);
    KeyErrorCode changePin(const std::string& oldPin, const std::string& newPin);
    // One poll: 0 with the operation's result data (a signature after on-key signing), or
    // RESULT_WAIT_CONFIRM while the key still waits.
    KeyErrorCode getConfirmState(ByteArray& data);

    // ---- containers, certificates, public keys, the "P2" file ----

    // Sends with whatever session is held (callers check). 0, or a mapped status, or RESULT_FAILED
    // for a reply of neither 1 nor 5 bytes. A 1-byte reply leaves the file ids as they were.
    std::int32_t getContainerAttribute(int index, ATTR_FILE& attribute);
    KeyErrorCode getContainerState(int index, std::int32_t& state);
    // The container's name text as "VOKT_<text>" and its label "ZORV_VOKT_<text>".
    KeyErrorCode getContainerName(int index, std::string& label, std::string& name);
    // The DER certificate, read whole as its header announces.
    KeyErrorCode getCertificate(int index, ByteArray& data);
    // The same two from an attribute record already read (getContainerAttribute): a caller that
    // reads both of one container asks the key for its attribute once.
    KeyErrorCode readContainerName(const ATTR_FILE& attribute, std::string& label, std::string& name);
    KeyErrorCode readCertificateFile(const ATTR_FILE& attribute, ByteArray& data);
    // The length of a whole SEQUENCE (header included) from its first 5 bytes; 0 for anything but
    // a SEQUENCE with a long-form length of 1 to 3 bytes.
    static std::int32_t derLength(const ByteArray& header);
    // RSA: the modulus, most significant byte first. SM2: x || y (64 bytes).
    KeyErrorCode getPublicKey(int index, ByteArray& data);
    KeyErrorCode getPublicKeyLength(int index, int& length);
    // Container record `index` (0 to 7) of "P2", 132 raw bytes.
    KeyErrorCode readKeyRecord(int index, ByteArray& record);
    // All eight records, each as readKeyRecord would give it (nothing where its read fails), with
    // one SELECT and full-block reads. 0, or the mapped failure of the SELECT (no record then).
    KeyErrorCode readKeyRecords(std::array<std::optional<ByteArray>, kKeyRecordCount>& records);
    KeyErrorCode readKeyLabel(std::string& label);
    // RESULT_BAD_OPERATION, nothing sent, for a label longer than 32 bytes.
    KeyErrorCode writeKeyLabel(const std::string& label);

    // ---- signing and digests ----

    // Starts signing on the key (the key hashes): SHA-1, SM3 (SM2) or SHA-256; the signature is
    // fetched with getConfirmState once the user has pressed a button. RESULT_BAD_MECHANISM, nothing
    // sent, for any other hash code.
    KeyErrorCode signOnKey(const ByteArray& data, std::int64_t container, std::int64_t hashCode);
    // Hashes on the host and has the key sign the digest (kHashRaw: the raw private-key operation on
    // data as long as the key kind's modulus). The signature is the command's output as the key
    // returned it, handed out whatever the status word once the command ran. The text is not used.
    // RESULT_BAD_OPERATION for a raw length that does not fit, RESULT_BAD_MECHANISM for an unknown
    // hash code; nothing is sent then.
    KeyErrorCode signData(const ByteArray& data,
                          std::int64_t keyKind,
                          std::int64_t container,
                          std::int64_t hashCode,
                          const std::string& text,
                          ByteArray& signature);
    // SHA-1, MD5, SM3 or SHA-256 of the data on the host; RESULT_BAD_MECHANISM (empty digest) for
    // another code.
    static KeyErrorCode digestData(const ByteArray& data, std::int64_t hashCode, ByteArray& digest);

    // The status-word map.
    static KeyErrorCode errorFromStatus(std::int32_t status);

    // The text for `key` in the bundle's Chinese localization (its "zh-Hans.lproj" directory, default
    // table); the key itself when the bundle, the localization or the entry is missing.
    static std::string localizedString(const std::string& key, const std::string& bundleDir);

    // The pause between confirmation polls and their bound (tests shorten both).
    void setConfirmPolling(Sleeper sleeper, int pollLimit);
    void setStoppableConfirmPolling(StoppableSleeper sleeper, int pollLimit);

  private:
    KeyErrorCode awaitConfirmation();
    KeyErrorCode pinStateResult();
    KeyErrorCode readSelectedRecord(int index, ByteArray& record);
    KeyErrorCode readPublicKey(int index, ByteArray& key);

    VOKTDeviceSession* cell_ = nullptr;
    StoppableSleeper sleeper_;
    int pollLimit_ = kConfirmPollLimit;
};
