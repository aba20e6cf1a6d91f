/*
 * VOKTKeyDevice drives a hardware key through VOKTKeyCommand. A successful openKeyPath stores the
 * session in cell_, and nearly every later call first checks cell_ and returns RESULT_NOT_OPEN
 * when no session is open. Each command answers with a status word, and errorFromStatus maps that
 * word to a KeyErrorCode. Two words get their own handling: the wait-for-confirmation word is
 * polled by awaitConfirmation using sleeper_ and pollLimit_, and the bad-PIN-block word is
 * answered with the PIN state. Files are read by selecting a file id and then reading binary at
 * offsets, so each read must follow its select. Signing either hands data straight to the key or
 * hashes it locally first and sends only the hash.
 */
#include "keyaccess/keydevice.h"

#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "foundation/crypto.h"
#include "foundation/sm3.h"
#include "keyaccess/apduhelper.h"
#include "keyaccess/devicesession.h"
#include "keyaccess/keycommand.h"
#include "platform/bundle.h"

namespace {

// Status words the key answers with. 0x63C0 plus n means n PIN tries are left, so 0x63C3 means
// three tries remain.
constexpr int kSwOk = 0x9000;
constexpr int kSwWaitConfirm = 0x6F00;
constexpr int kSwBadPinBlock = 0x6988;
constexpr int kSwPinTries0 = 0x63C0;
constexpr int kSwPinBlocked = 0x6983;

// Codes of the key's error words that no caller tells apart.
constexpr KeyErrorCode kKeyErrorWords = 0x1003;
// The code errorFromStatus returns for status word 0x7002.
constexpr KeyErrorCode kKeyErrorWord7002 = 0x6001;

// The identity of SM2 signatures by default (GM/T 0009).
constexpr u8 kSm2DefaultId[] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                '1', '2', '3', '4', '5', '6', '7', '8'};

// READ BINARY addresses a file with a 16-bit offset: a longer certificate cannot be read whole.
constexpr std::int32_t kMaxCertificateLength = 0x10000;

// The function-local static builds the two-byte id once, on first use. Every select of the label
// and record file then shares it.
const ByteArray& keyFileId() {
    static const ByteArray fid(reinterpret_cast<const u8*>("P2"), 2);
    return fid;
}

// The text of a zero-padded field, up to its first zero byte.
std::string textOf(const ByteArray& field) {
    // A field with no zero byte is taken whole, and an empty field gives "". For example, the
    // bytes 'A','B',0,'C' give "AB".
    const u32 n = field.length();
    const u8* p = field.data();
    u32 end = 0;
    while (end < n && p[end] != 0) {
        ++end;
    }
    return std::string(reinterpret_cast<const char*>(p), end);
}

// Copies only the string's characters; no terminating zero is added.
ByteArray bytesOf(const std::string& text) {
    return ByteArray(reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()));
}

// Wraps the PIN text as a type-0 UKeyPin for the verify and change commands.
UKeyPin userPin(const std::string& pin) {
    UKeyPin p;
    p.type = 0;
    p.value = bytesOf(pin);
    return p;
}

// The test is inclusive at both ends. With low 1 and high 9, 0x63C3 matches and 0x63CA does not.
bool isPinTries(int sw, int low, int high) {
    return sw >= kSwPinTries0 + low && sw <= kSwPinTries0 + high;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------------

std::optional<KeyContainerRecord> KeyContainerRecord::parse(const ByteArray& record) {
    // Only a record of exactly kKeyRecordLength bytes is parsed. Byte 0 is the in-use flag, bytes
    // 1 and 2 are the two key bytes, and the rest is a zero-padded name.
    if (record.length() != kKeyRecordLength) {
        return std::nullopt;
    }
    KeyContainerRecord r;
    r.inUse = record[0] != 0;
    r.signKey = record[1];
    r.exchangeKey = record[2];
    r.name = textOf(record.sub(3, kKeyRecordLength - 3));
    return r;
}

// ---- status words ----------------------------------------------------------------------------------

std::string VOKTKeyDevice::localizedString(const std::string& key, const std::string& bundleDir) {
    // Looks the key up in the zh-Hans strings under bundleDir. When no entry exists, the key
    // itself is returned.
    return platform::bundleString(bundleDir + "/zh-Hans.lproj", key).value_or(key);
}

// Status 0 is treated as no answer from the key (readCertificateFile relies on the same reading
// for values of 0 or less). Note that 0x63C0, zero tries left, maps to a locked PIN rather than a
// wrong one.
KeyErrorCode VOKTKeyDevice::errorFromStatus(std::int32_t status) {
    switch (status) {
        case kSwOk:
            return RESULT_OK;
        case 0:
        case static_cast<std::int32_t>(0x80100017u):
            return RESULT_TRANSPORT_FAILED;
        case 0x70FE:
        case 0x9401:
            return kKeyErrorWords;
        case 0x6987:
            return RESULT_TIMEOUT;
        case 0x6A87:
            return RESULT_CANCELLED;
        case kSwPinTries0:
        case kSwPinBlocked:
            return RESULT_PIN_LOCKED;
        case kSwWaitConfirm:
            return RESULT_WAIT_CONFIRM;
        case 0x6A88:
            return RESULT_BAD_OPERATION;
        case 0x6985:
            return RESULT_NOT_ALLOWED;
        case 0x7002:
            return kKeyErrorWord7002;
        case kKeySm2Refused:
            return RESULT_SM2_REFUSED;
        default:
            break;
    }
    // Ten tries left (63CA) is no wrong-PIN answer: it falls through to the general failure.
    if (isPinTries(status, 1, 9)) {
        // The tries left are added to the code. For example, 0x63C3 gives RESULT_PIN_WRONG + 3.
        return RESULT_PIN_WRONG + (status - kSwPinTries0);
    }
    return RESULT_FAILED;
}

// ---- session ---------------------------------------------------------------------------------------

VOKTKeyDevice::VOKTKeyDevice()
    : sleeper_([](std::chrono::milliseconds d) {
          std::this_thread::sleep_for(d);
          return true;
      }) {}

VOKTKeyDevice::~VOKTKeyDevice() {
    resetSession();
}

// Wraps a plain sleeper as one that always continues, so only the key's answer or the poll limit
// ends a wait.
void VOKTKeyDevice::setConfirmPolling(Sleeper sleeper, int pollLimit) {
    setStoppableConfirmPolling(
        [sleeper = std::move(sleeper)](std::chrono::milliseconds d) {
            sleeper(d);
            return true;
        },
        pollLimit);
}

void VOKTKeyDevice::setStoppableConfirmPolling(StoppableSleeper sleeper, int pollLimit) {
    sleeper_ = std::move(sleeper);
    // A limit of zero or less becomes 1. With 1, awaitConfirmation asks once and returns
    // RESULT_TIMEOUT without sleeping if the key still waits.
    pollLimit_ = pollLimit > 0 ? pollLimit : 1;
}

// The handle is ignored; only whether a session is open decides the result.
KeyErrorCode VOKTKeyDevice::checkOpen(std::int64_t /*handle*/) const {
    return cell_ != nullptr ? RESULT_OK : RESULT_NOT_OPEN;
}

// Needs no open session: the names come straight from VOKTKeyCommand.
bool VOKTKeyDevice::enumerateKeys(ByteArray& names, int& count) {
    return VOKTKeyCommand::listKeyNames(&names, &count);
}

// On a failing status or a null session, resetSession runs before the error is returned. On
// success the new session becomes cell_, and its device handle is reported as the handle.
KeyErrorCode VOKTKeyDevice::openKeyPath(ByteArray entry, std::int64_t& handle) {
    VOKTDeviceSession* session = nullptr;
    const int sw = VOKTKeyCommand::openSession(entry, session);
    if (sw != kSwOk) {
        resetSession();
        return errorFromStatus(sw);
    }
    if (session == nullptr) {
        resetSession();
        return RESULT_FAILED;
    }
    cell_ = session;
    handle = static_cast<std::int64_t>(session->deviceHandle());
    return RESULT_OK;
}

// Reports success whether or not a session was open. This call leaves cell_ itself unchanged.
KeyErrorCode VOKTKeyDevice::closeKey() {
    if (cell_ != nullptr) {
        VOKTKeyCommand::closeKeySession(cell_);
    }
    return RESULT_OK;
}

// Only an exact answer of 1 counts as the service being present.
bool VOKTKeyDevice::VOKT_JudgeExistService() const {
    return VOKTKeyCommand::c_judgeExistService() == 1;
}

// ---- device information ----------------------------------------------------------------------------

KeyErrorCode VOKTKeyDevice::getKeyType(int& type) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    int t = 0;
    // type is written only when the key answers 9000.
    const int sw = VOKTKeyCommand::getKeyType(cell_, &t);
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    type = t;
    return RESULT_OK;
}

KeyErrorCode VOKTKeyDevice::getSerialNumber(std::string& serial) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    KeyInfo info;
    const int sw = VOKTKeyCommand::getKeyInfo(cell_, &info);
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    // The serial must be exactly 16 bytes. It is copied as raw characters, so any zero bytes
    // inside it are kept.
    if (info.serialNumber.length() != 16) {
        return RESULT_FAILED;
    }
    serial.assign(reinterpret_cast<const char*>(info.serialNumber.data()), 16);
    return RESULT_OK;
}

// Unlike its neighbours, a missing session gives RESULT_FAILED here.
KeyErrorCode VOKTKeyDevice::checkMustChangePin() {
    if (cell_ == nullptr) {
        return RESULT_FAILED;
    }
    char flag = 0;
    const int sw = VOKTKeyCommand::getMustChangePinFlag(cell_, &flag);
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    // A nonzero flag means the PIN must be changed, which is reported as RESULT_PIN_NOT_SET.
    return flag != 0 ? RESULT_PIN_NOT_SET : RESULT_OK;
}

KeyErrorCode VOKTKeyDevice::getKeyFlag(u8& flag) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    KeyInfo info;
    const int sw = VOKTKeyCommand::getKeyInfo(cell_, &info);
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    if (info.header.isEmpty()) {
        return RESULT_FAILED;
    }
    // When the header's third byte is above 1, the flag comes from the first filled byte: 1 gives
    // 1, anything else gives 0. For example, header {x, y, 2} with filled {1} gives 1. A shorter
    // header, or a third byte of 0 or 1, gives 1.
    if (info.header.length() > 2 && info.header[2] > 1) {
        if (info.filled.isEmpty()) {
            return RESULT_FAILED;
        }
        flag = info.filled[0] == 1 ? 1 : 0;
    } else {
        flag = 1;
    }
    return RESULT_OK;
}

KeyErrorCode VOKTKeyDevice::getRandom(ByteArray& data) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    ByteArray bytes;
    // Asks the key for 16 challenge bytes. data is replaced only on success.
    const int sw = VOKTKeyCommand::getChallenge(cell_, 16, &bytes);
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    data = bytes;
    return RESULT_OK;
}

KeyErrorCode VOKTKeyDevice::setKeyOption(u8 value) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    // The value goes to the key with a fixed second argument of 0x20. Status 9000 comes back as
    // RESULT_OK.
    return errorFromStatus(VOKTKeyCommand::setKeyOptions(cell_, value, 0x20));
}

// ---- PIN -------------------------------------------------------------------------------------------

KeyErrorCode VOKTKeyDevice::getPinRetries(int& count) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    const int sw = VOKTKeyCommand::getPinStatus(cell_, kUserPin);
    // 0x63C0 and 0x6983 both mean the PIN is blocked.
    if (sw == kSwPinTries0 || sw == kSwPinBlocked) {
        return RESULT_PIN_LOCKED;
    }
    // 0x63C1 to 0x63CA give 1 to 10 tries, so 0x63C5 sets count to 5. Any other word goes through
    // errorFromStatus and leaves count untouched.
    if (isPinTries(sw, 1, 10)) {
        count = sw - kSwPinTries0;
        return RESULT_OK;
    }
    return errorFromStatus(sw);
}

KeyErrorCode VOKTKeyDevice::checkPinUsable() {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    const int sw = VOKTKeyCommand::getPinStatus(cell_, kUserPin);
    if (sw == kSwPinTries0 || sw == kSwPinBlocked) {
        return RESULT_PIN_LOCKED;
    }
    // Only 1 to 6 tries left count as usable. 0x63C7 to 0x63C9 fall through to RESULT_PIN_WRONG
    // plus the tries, and 0x63CA falls through to RESULT_FAILED.
    if (isPinTries(sw, 1, 6)) {
        return RESULT_OK;
    }
    return errorFromStatus(sw);
}

KeyErrorCode VOKTKeyDevice::verifyPin(const std::string& pin) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    // Three answers need more than a mapping. 9000 is done at once, 6F00 waits for the key's
    // button, and 6988 reports the PIN state instead.
    const int sw = VOKTKeyCommand::verifyPin(cell_, kUserPin, userPin(pin));
    if (sw == kSwOk) {
        return RESULT_OK;
    }
    if (sw == kSwWaitConfirm) {
        return awaitConfirmation();
    }
    if (sw == kSwBadPinBlock) {
        return pinStateResult();
    }
    return errorFromStatus(sw);
}

KeyErrorCode VOKTKeyDevice::changePin(const std::string& oldPin, const std::string& newPin) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    // Follows the same three paths as verifyPin.
    const int sw = VOKTKeyCommand::changePin(cell_, kUserPin, userPin(oldPin), userPin(newPin));
    if (sw == kSwOk) {
        return RESULT_OK;
    }
    if (sw == kSwWaitConfirm) {
        return awaitConfirmation();
    }
    if (sw == kSwBadPinBlock) {
        return pinStateResult();
    }
    return errorFromStatus(sw);
}

// The key shows the request and waits for its button: poll at once, then once a second while it
// still waits. The key ends the wait itself (6987) after its own time-out; the poll limit is only a
// backstop against a key that never stops answering 6F00.
KeyErrorCode VOKTKeyDevice::awaitConfirmation() {
    // poll counts from 1, so a limit of N asks the key N times and sleeps N-1 seconds. With a
    // limit of 3 the order is: ask, sleep, ask, sleep, ask, then time out. Any word other than
    // 6F00, 9000 included, ends the loop through errorFromStatus.
    for (int poll = 1;; ++poll) {
        ByteArray reply;
        const int sw = VOKTKeyCommand::getConfirmState(cell_, &reply);
        if (sw != kSwWaitConfirm) {
            return errorFromStatus(sw);
        }
        if (poll >= pollLimit_) {
            return RESULT_TIMEOUT;
        }
        // A stoppable sleeper that returns false ends the wait as cancelled, without asking the
        // key again.
        if (!sleeper_(std::chrono::milliseconds(1000))) {
            return RESULT_CANCELLED;
        }
    }
}

// After a PIN block the key could not use, the PIN state tells the caller the tries left or the block.
// The PIN was refused all the same: a state that maps to success is a failure here.
KeyErrorCode VOKTKeyDevice::pinStateResult() {
    // There is no session check here, since both callers have already checked cell_. For example,
    // a state of 0x63C2 returns RESULT_PIN_WRONG + 2, while 9000 becomes RESULT_FAILED.
    const KeyErrorCode state = errorFromStatus(VOKTKeyCommand::getPinStatus(cell_, kUserPin));
    return state == RESULT_OK ? RESULT_FAILED : state;
}

// A single poll that does not block. data is set only when the key answers 9000; a still-waiting
// key gives RESULT_WAIT_CONFIRM.
KeyErrorCode VOKTKeyDevice::getConfirmState(ByteArray& data) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    ByteArray reply;
    const int sw = VOKTKeyCommand::getConfirmState(cell_, &reply);
    if (sw == kSwOk) {
        data = reply;
        return RESULT_OK;
    }
    return sw == kSwWaitConfirm ? RESULT_WAIT_CONFIRM : errorFromStatus(sw);
}

// ---- containers, certificates, public keys ---------------------------------------------------------

std::int32_t VOKTKeyDevice::getContainerAttribute(int index, ATTR_FILE& attribute) {
    // Its callers look at the session first; a null one is still never handed to the channel.
    if (cell_ == nullptr) {
        return static_cast<std::int32_t>(RESULT_NOT_OPEN);
    }
    ByteArray reply;
    // The index is cut to one byte for the command.
    const int sw = VOKTKeyCommand::getContainerAttribute(cell_, static_cast<unsigned char>(index), &reply);
    if (sw != kSwOk) {
        return static_cast<std::int32_t>(errorFromStatus(sw));
    }
    // A 1-byte reply holds only the state. A 5-byte reply adds two 2-byte file ids: fid1 is the
    // name file and fid2 the certificate file, as the readers below use them. With a 1-byte reply
    // both ids keep their initial values.
    if (reply.length() != 1 && reply.length() != 5) {
        return static_cast<std::int32_t>(RESULT_FAILED);
    }
    attribute.state = reply[0];
    if (reply.length() == 5) {
        attribute.fid1 = reply.sub(1, 2);
        attribute.fid2 = reply.sub(3, 2);
    }
    return static_cast<std::int32_t>(RESULT_OK);
}

KeyErrorCode VOKTKeyDevice::getContainerState(int index, std::int32_t& state) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    ATTR_FILE attribute;
    // Any failure of the attribute read collapses to RESULT_FAILED, so the key's own error is
    // lost.
    if (getContainerAttribute(index, attribute) != RESULT_OK) {
        return RESULT_FAILED;
    }
    state = attribute.state;
    return RESULT_OK;
}

KeyErrorCode VOKTKeyDevice::getContainerName(int index, std::string& label, std::string& name) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    ATTR_FILE attribute;
    if (getContainerAttribute(index, attribute) != RESULT_OK) {
        return RESULT_FAILED;
    }
    return readContainerName(attribute, label, name);
}

KeyErrorCode VOKTKeyDevice::readContainerName(const ATTR_FILE& attribute,
                                              std::string& label,
                                              std::string& name) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    // Selecting fid1 is required: readBinary reads whichever file is currently selected.
    int sw = VOKTKeyCommand::selectFile(cell_, attribute.fid1);
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    ByteArray text;
    // Reads up to 128 bytes from offset 7. The text stops at its first zero byte.
    sw = VOKTKeyCommand::readBinary(cell_, 7, 128, &text);
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    name = "VOKT_" + textOf(text);
    // The label wraps the name once more. Text "abc" gives the name "VOKT_abc" and the label
    // "ZORV_VOKT_abc".
    label = "ZORV_" + name;
    return RESULT_OK;
}

// Gives the whole encoded length of a DER SEQUENCE: tag, length bytes and content. Only long-form
// lengths of one to three bytes are accepted; a short-form length, another tag or fewer than 5
// bytes give 0. For example, 30 82 01 2C gives 0x012C + 4 = 304.
std::int32_t VOKTKeyDevice::derLength(const ByteArray& header) {
    if (header.length() < 5 || header[0] != 0x30) {
        return 0;
    }
    switch (header[1]) {
        case 0x81:
            return header[2] + 3;
        case 0x82:
            return (header[2] << 8 | header[3]) + 4;
        case 0x83:
            return (header[2] << 16 | header[3] << 8 | header[4]) + 5;
        default:
            return 0;
    }
}

KeyErrorCode VOKTKeyDevice::getCertificate(int index, ByteArray& data) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    ATTR_FILE attribute;
    if (getContainerAttribute(index, attribute) != RESULT_OK) {
        return RESULT_FAILED;
    }
    return readCertificateFile(attribute, data);
}

KeyErrorCode VOKTKeyDevice::readCertificateFile(const ATTR_FILE& attribute, ByteArray& data) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    int sw = VOKTKeyCommand::selectFile(cell_, attribute.fid2);
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    // The first full block carries the DER header, and the rest follows from where it ends: no byte
    // of the file is read twice. A key that refuses a block-sized read of a shorter file is asked for
    // the header alone, and then for the certificate whole.
    constexpr int kBlock = VOKTApduHelper::kBlockSize;
    ByteArray certificate;
    sw = VOKTKeyCommand::readBinary(cell_, 0, kBlock, &certificate);
    // A status above 0 that is not 9000 means the key answered but refused; 0 or less means no
    // answer at all.
    const bool firstBlock = sw == kSwOk;
    if (!firstBlock && sw <= 0) {
        return errorFromStatus(sw);  // no answer of the key: nothing to ask it differently
    }
    if (!firstBlock) {
        sw = VOKTKeyCommand::readBinary(cell_, 0, 5, &certificate);
        if (sw != kSwOk) {
            return errorFromStatus(sw);
        }
    }
    const std::int32_t total = derLength(certificate);
    // Zero means the header could not be read as a certificate. Anything above 64 KiB cannot be
    // addressed by the reads.
    if (total == 0 || total > kMaxCertificateLength) {
        return RESULT_CERT_READ_FAILED;
    }
    if (!firstBlock) {
        // On the fallback path the key is asked again from offset 0 for the whole length,
        // replacing the 5 header bytes.
        sw = VOKTKeyCommand::readBinary(cell_, 0, total, &certificate);
    } else if (total > kBlock) {
        ByteArray rest;
        sw = VOKTKeyCommand::readBinary(cell_, kBlock, total - kBlock, &rest);
        certificate.append(rest);
    } else if (certificate.length() > static_cast<u32>(total)) {
        certificate = certificate.left(static_cast<u32>(total));
    }
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    // A key that sent fewer or more bytes than the header declared gives a parse failure, not a
    // partial certificate.
    if (certificate.length() != static_cast<u32>(total)) {
        return RESULT_CERT_PARSE_FAILED;
    }
    data = certificate;
    return RESULT_OK;
}

// The key's public key as the key sends it.
KeyErrorCode VOKTKeyDevice::readPublicKey(int index, ByteArray& key) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    // The index is cut to one byte. key holds the raw reply only on success.
    const int sw = VOKTKeyCommand::getPublicKey(cell_, static_cast<unsigned char>(index), &key);
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    return RESULT_OK;
}

KeyErrorCode VOKTKeyDevice::getPublicKey(int index, ByteArray& data) {
    ByteArray key;
    if (const KeyErrorCode rc = readPublicKey(index, key); rc != RESULT_OK) {
        return rc;
    }
    // RSA: the modulus least significant byte first and 4 more bytes; handed out most significant first.
    if (key.length() == 132 || key.length() == 260) {
        key = key.left(key.length() - 4);
    }
    if (key.length() == 128 || key.length() == 256) {
        key.reverse();
    }
    data = key;
    return RESULT_OK;
}

KeyErrorCode VOKTKeyDevice::getPublicKeyLength(int index, int& length) {
    ByteArray key;
    if (const KeyErrorCode rc = readPublicKey(index, key); rc != RESULT_OK) {
        return rc;
    }
    // Lengths match getPublicKey's output: 132 and 260 give 128 and 256, and 64 stays 64. A bare
    // 128- or 256-byte reply is not among the accepted forms.
    switch (key.length()) {
        case 132:
        case 260:
            length = static_cast<int>(key.length()) - 4;
            return RESULT_OK;
        case 64:
            length = 64;
            return RESULT_OK;
        default:
            return RESULT_CERT_PARSE_FAILED;
    }
}

// ---- the "P2" file ---------------------------------------------------------------------------------

KeyErrorCode VOKTKeyDevice::readKeyRecord(int index, ByteArray& record) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    // Another index would read the label or past the file's end as if it were a record.
    if (index < 0 || index >= kKeyRecordCount) {
        return RESULT_BAD_OPERATION;
    }
    const int sw = VOKTKeyCommand::selectFile(cell_, keyFileId());
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    // The select above must come first, because readSelectedRecord reads whichever file is
    // selected.
    return readSelectedRecord(index, record);
}

// Has no range or session check of its own; its callers do both. Record i starts at
// kKeyRecordOffset + kKeyRecordLength * i.
KeyErrorCode VOKTKeyDevice::readSelectedRecord(int index, ByteArray& record) {
    ByteArray bytes;
    const int sw =
        VOKTKeyCommand::readBinary(cell_, static_cast<int>(kKeyRecordOffset + kKeyRecordLength * index),
                                   static_cast<int>(kKeyRecordLength), &bytes);
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    record = bytes;
    return RESULT_OK;
}

KeyErrorCode VOKTKeyDevice::readKeyRecords(std::array<std::optional<ByteArray>, kKeyRecordCount>& records) {
    // Every slot is cleared first, so slots stay empty even on an early return.
    records.fill(std::nullopt);
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    const int sw = VOKTKeyCommand::selectFile(cell_, keyFileId());
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    // The eight records lie end to end: read in full blocks, they take 5 commands, where a read per
    // record would take 8. Each block is taken only at its place: the reading ends at a failing
    // block, at a short one (the end of the file) and before a block longer than asked for.
    constexpr int kBlock = VOKTApduHelper::kBlockSize;
    constexpr int kAll = static_cast<int>(kKeyRecordLength) * kKeyRecordCount;
    ByteArray all;
    for (int offset = 0; offset < kAll; offset += kBlock) {
        // The last block may be shorter than kBlock, so nothing is asked past the last record.
        const int want = std::min(kBlock, kAll - offset);
        ByteArray block;
        if (VOKTKeyCommand::readBinary(cell_, static_cast<int>(kKeyRecordOffset) + offset, want, &block) !=
                kSwOk ||
            block.length() > static_cast<u32>(want)) {
            break;
        }
        all.append(block);
        // A block shorter than asked for marks the file's end, so no further block is asked for.
        if (block.length() < static_cast<u32>(want)) {
            break;
        }
    }
    for (int i = 0; i < kKeyRecordCount; ++i) {
        const u32 at = kKeyRecordLength * static_cast<u32>(i);
        if (all.length() >= at + kKeyRecordLength) {
            records[static_cast<std::size_t>(i)] = all.sub(at, kKeyRecordLength);
            continue;
        }
        // Not delivered whole (the file ends early, or a block failed): on its own, as readKeyRecord
        // reads it.
        ByteArray record;
        // A record that also fails on its own leaves its slot empty. The method still returns
        // RESULT_OK, so callers must check each slot.
        if (readSelectedRecord(i, record) == RESULT_OK) {
            records[static_cast<std::size_t>(i)] = std::move(record);
        }
    }
    return RESULT_OK;
}

KeyErrorCode VOKTKeyDevice::readKeyLabel(std::string& label) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    int sw = VOKTKeyCommand::selectFile(cell_, keyFileId());
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    ByteArray field;
    sw = VOKTKeyCommand::readBinary(cell_, kKeyLabelOffset, kKeyLabelLength, &field);
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    // A short read (the file ends inside the field) is no label.
    if (field.length() < kKeyLabelLength) {
        return RESULT_FAILED;
    }
    // left() trims a reply longer than the field. The text then stops at its first zero.
    label = textOf(field.left(kKeyLabelLength));
    return RESULT_OK;
}

KeyErrorCode VOKTKeyDevice::writeKeyLabel(const std::string& label) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    // The label's size is counted in bytes, not characters.
    if (label.size() > kKeyLabelLength) {
        return RESULT_BAD_OPERATION;
    }
    int sw = VOKTKeyCommand::selectFile(cell_, keyFileId());
    if (sw != kSwOk) {
        return errorFromStatus(sw);
    }
    ByteArray field = bytesOf(label);
    // Zero padding to the full field length means a shorter label overwrites the whole old one.
    // For example, "ab" is followed by kKeyLabelLength - 2 zero bytes. A label of exactly the
    // field length has no zero, so textOf reads the whole field back.
    field.append(ByteArray(u8{0}, kKeyLabelLength - field.length()));
    sw = VOKTKeyCommand::updateBinary(cell_, kKeyLabelOffset, kKeyLabelLength, field);
    // errorFromStatus turns 9000 into RESULT_OK, so the status can be mapped directly.
    return errorFromStatus(sw);
}

// ---- signing and digests ---------------------------------------------------------------------------

KeyErrorCode VOKTKeyDevice::signOnKey(const ByteArray& data, std::int64_t container, std::int64_t hashCode) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    unsigned char algorithm = 0;
    // Only SHA-1, SM3 and SHA-256 are mapped here. MD5, raw data and any other code give
    // RESULT_BAD_MECHANISM before anything is sent.
    switch (hashCode) {
        case kHashSha1:
            algorithm = kAlgSha1;
            break;
        case kHashSm3:
            algorithm = kAlgSm2Sm3;
            break;
        case kHashSha256:
            algorithm = kAlgSha256;
            break;
        default:
            return RESULT_BAD_MECHANISM;
    }
    return errorFromStatus(
        VOKTKeyCommand::signDataOnKey(cell_, static_cast<unsigned char>(container), algorithm, data));
}

KeyErrorCode VOKTKeyDevice::signData(const ByteArray& data,
                                     std::int64_t keyKind,
                                     std::int64_t container,
                                     std::int64_t hashCode,
                                     const std::string& /*text*/,
                                     ByteArray& signature) {
    if (cell_ == nullptr) {
        return RESULT_NOT_OPEN;
    }
    const auto keyId = static_cast<unsigned char>(container);
    ByteArray output;
    int sw = 0;
    switch (hashCode) {
        case kHashRaw: {
            // Raw data must be exactly one key block: 128 bytes for RSA-1024, 256 for RSA-2048 or
            // 64 for SM2. Any other key kind or length is refused before the key is asked.
            const u32 want = keyKind == kKeyKindRsa1024   ? 128
                             : keyKind == kKeyKindRsa2048 ? 256
                             : keyKind == kKeyKindSm2     ? 64
                                                          : 0;
            if (want == 0 || data.length() != want) {
                return RESULT_BAD_OPERATION;
            }
            sw = VOKTKeyCommand::privateKeyOperation(cell_, keyId, data, &output);
            break;
        }
        case kHashSha1:
        case kHashMd5:
        case kHashSha256: {
            ByteArray digest;
            // The data is hashed locally and only the digest goes to the key. A digest failure is
            // reported as RESULT_FAILED.
            if (digestData(data, hashCode, digest) != RESULT_OK) {
                return RESULT_FAILED;
            }
            const unsigned char algorithm = hashCode == kHashSha1  ? kAlgSha1
                                            : hashCode == kHashMd5 ? kAlgMd5
                                                                   : kAlgSha256;
            sw = VOKTKeyCommand::signHash(cell_, keyId, algorithm, digest, &output);
            break;
        }
        case kHashSm3: {
            ByteArray publicKey;
            sw = VOKTKeyCommand::getPublicKey(cell_, keyId, &publicKey);
            if (sw != kSwOk) {
                return errorFromStatus(sw);
            }
            // x then y; a shorter reply is no SM2 key.
            if (publicKey.length() < 64) {
                return RESULT_FAILED;
            }
            u8 z[32];
            u8 e[32];
            static const u8 kNoData = 0;  // the digest wants a pointer even for an empty message
            const u8* message = data.isEmpty() ? &kNoData : data.data();
            // The first 32 bytes of the key are passed as x and the next 32 as y. The resulting
            // 32-byte value e is what the key signs with kAlgSm2Sm3.
            if (SM2_ComputeZ(kSm2DefaultId, sizeof kSm2DefaultId, publicKey.data(), publicKey.data() + 32,
                             z) != 0 ||
                SM2_HashMessage(z, message, data.length(), e) != 0) {
                return RESULT_FAILED;
            }
            sw = VOKTKeyCommand::signHash(cell_, keyId, kAlgSm2Sm3, ByteArray(e, sizeof e), &output);
            break;
        }
        default:
            return RESULT_BAD_MECHANISM;
    }
    // signature is assigned even when sw is a failure, so only the returned code tells whether it
    // holds a signature.
    signature = output;
    return errorFromStatus(sw);
}

KeyErrorCode VOKTKeyDevice::digestData(const ByteArray& data, std::int64_t hashCode, ByteArray& digest) {
    // 32 bytes is enough for the largest digest here, SHA-256's.
    u8 out[32];
    u32 size = 0;
    int rc = 0;
    switch (hashCode) {
        case kHashSha1:
            rc = mbedtls_sha1_ret(data.data(), data.length(), out);
            size = kSha1Size;
            break;
        case kHashMd5:
            rc = mbedtls_md5_ret(data.data(), data.length(), out);
            size = kMd5Size;
            break;
        case kHashSm3: {
            SM3_CTX ctx;
            // The SM3 calls return no status, so rc stays 0 on this path.
            SM3_Init(&ctx);
            SM3_Update(&ctx, data.data(), data.length());
            SM3_Final(out, &ctx);
            size = kSm3Size;
            break;
        }
        case kHashSha256:
            // The final 0 selects SHA-256 rather than SHA-224.
            rc = mbedtls_sha256_ret(data.data(), data.length(), out, 0);
            size = kSha256Size;
            break;
        default:
            // digest is cleared only for an unknown hash code. After a failing hash it keeps its
            // earlier content.
            digest.clear();
            return RESULT_BAD_MECHANISM;
    }
    if (rc != 0) {
        return RESULT_FAILED;
    }
    digest = ByteArray(out, size);
    return RESULT_OK;
}
