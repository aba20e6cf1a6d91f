/*
 * The key's command side: bytes from the bulk-only endpoint, or passed straight to execute, are
 * parsed as APDUs, unwrapped when they arrive through the secure channel, dispatched by class and
 * instruction to per-family handlers, logged, and turned back into response bytes. All state lives
 * in one State object, and every public VirtualKey method locks its mutex first. PIN changes and
 * message signing do not finish at once: they leave a Pending operation that a button press, the
 * profile's auto-confirm or timeout settles, and that a poll command collects; any other command
 * drops it. A new channel or a power loss raises the epoch and forgets verified PINs and the
 * security environment.
 */
#include "keysim/virtual_key.h"

#include <openssl/crypto.h>

#include <mutex>

#include "keysim/apdu.h"
#include "keysim/bulk_only.h"
#include "keysim/key_channel.h"
#include "keysim/key_files.h"
#include "keysim/key_material.h"
#include "keysim/pin_state.h"

namespace keysim {
namespace {

using Clock = std::chrono::steady_clock;

// Algorithm ids accepted by manageEnvironment: the first three map to OpenSSL digests in digestOf,
// and kAlgSm2Sm3 is the only id an SM2 key accepts.
constexpr std::uint8_t kAlgMd5 = 0xE0;
constexpr std::uint8_t kAlgSha1 = 0xE1;
constexpr std::uint8_t kAlgSha256 = 0xE2;
constexpr std::uint8_t kAlgSm2Sm3 = 0xE7;

// New PINs must be 1 to 32 bytes inclusive; collected sign data may reach 1 << 20 = 1048576 bytes.
constexpr std::size_t kMinNewPin = 1;
constexpr std::size_t kMaxNewPin = 32;
constexpr std::size_t kMaxSignData = 1 << 20;

// Returns nullptr for every other id, kAlgSm2Sm3 included, and callers treat that as an
// unsupported algorithm.
const EVP_MD* digestOf(std::uint8_t alg) {
    switch (alg) {
        case kAlgMd5:
            return EVP_md5();
        case kAlgSha1:
            return EVP_sha1();
        case kAlgSha256:
            return EVP_sha256();
        default:
            return nullptr;
    }
}

// Pads with NUL bytes or truncates to exactly 16 bytes, so the device-information layout has fixed
// offsets: "AB12" becomes those four bytes plus twelve zeros.
std::string fixedSerial(std::string serial) {
    serial.resize(16, '\0');
    return serial;
}

}  // namespace

// The whole key; every member is touched only with the mutex held.
struct VirtualKey::State {
    // A waiting operation: its name, when it began, and the answer the poll gives once it is settled.
    struct Pending {
        std::string name;
        Clock::time_point since;
        // Runs once, in resolve, only if the operation is confirmed.
        std::function<Response()> onConfirm;
        // Set by resolve; poll hands it to the host and then drops the operation.
        std::optional<Response> outcome;
    };
    // Which perform-operation form is allowed next; set by manageEnvironment, cleared by a new
    // channel and by power loss.
    enum class Environment { None, HashAndSign, SignHash, PrivateKey };

    // The initialiser list reads profile and material for files, channel and pins, which relies on
    // those two being declared first; the bulk callbacks capture this, so State must not be moved.
    explicit State(KeyProfile p)
        : profile(std::move(p)),
          material(KeyMaterial::instance()),
          files(profile, material),
          channel(material),
          pins(profile.userPin, profile.adminPin, profile.pinTriesLeft, profile.pinMaxTries),
          mustChange(profile.mustChangePin),
          serial(fixedSerial(profile.serialNumber)),
          bulk([this](std::span<const std::uint8_t> apdu) { return executeLocked(apdu); },
               [this] { return bareReadsForNextCommand(); }) {}

    // Expects the mutex held; execute takes it before calling.
    std::vector<std::uint8_t> executeLocked(std::span<const std::uint8_t> bytes);
    Response handle(const Apdu& a);
    void log(std::span<const std::uint8_t> apdu, bool wrapped, std::uint16_t word);
    unsigned bareReadsForNextCommand();

    // Commands by family.
    Response channelData(const Apdu& a);
    Response deviceInfo(const Apdu& a) const;
    Response challenge(const Apdu& a);
    Response container(const Apdu& a) const;
    Response verify(const Apdu& a);
    Response changeOrReset(const Apdu& a);
    Response pinBlockVerify(const Apdu& a);
    Response manageEnvironment(const Apdu& a);
    Response performOperation(const Apdu& a);
    Response poll();

    // Waiting operations.
    void settle(Clock::time_point now);
    void begin(std::string name, std::function<Response()> onConfirm);
    // Returns false when nothing is waiting; a word ends the operation with that status instead of
    // running onConfirm.
    bool resolve(std::optional<std::uint16_t> word);  // empty: confirm
    // An operation with an outcome waiting to be polled no longer counts as waiting.
    bool waiting() const { return pending && !pending->outcome; }

    void powerLoss();

    // Mutable so the const getters can lock it.
    mutable std::mutex mutex;
    KeyProfile profile;
    const KeyMaterial& material;
    KeyFiles files;
    KeyChannel channel;
    PinState pins;
    // Starts from the profile and changes only when a PIN 1 change or reset is confirmed.
    bool mustChange;
    std::string serial;
    BulkOnlyEndpoint bulk;
    CommandLog logHook;
    // Counts every logged command, whether or not a hook is set.
    std::uint64_t sequence = 0;
    std::uint64_t epoch = 0;
    // Counts calls to bareReadsForNextCommand, one per command framed by the endpoint.
    std::uint64_t commands = 0;

    Environment environment = Environment::None;
    std::uint8_t envKey = 0;
    std::uint8_t envAlg = 0;
    std::vector<std::uint8_t> signData;
    // Two slots, indexed by the first data byte of the P1 00 P2 10 form of perform operation.
    std::uint8_t options[2] = {};

    std::optional<Pending> pending;
};

// ---- framing and dispatch -------------------------------------------------------------------------

unsigned VirtualKey::State::bareReadsForNextCommand() {
    // With bareCswEvery = 3 and bareCswRounds = 2, commands 3, 6, 9 and so on get 2 and the rest
    // 0; bareCswEvery = 0 turns this off.
    ++commands;
    if (profile.bareCswEvery == 0 || commands % profile.bareCswEvery != 0) {
        return 0;
    }
    return profile.bareCswRounds;
}

void VirtualKey::State::log(std::span<const std::uint8_t> apdu, bool wrapped, std::uint16_t word) {
    // Incremented before the hook check, so sequence numbers stay continuous when a hook is set
    // later.
    ++sequence;
    if (!logHook) {
        return;
    }
    CommandLogEntry e;
    e.sequence = sequence;
    e.channelEpoch = epoch;
    e.wrapped = wrapped;
    e.apdu.assign(apdu.begin(), apdu.end());
    e.statusWord = word;
    logHook(e);
}

std::vector<std::uint8_t> VirtualKey::State::executeLocked(std::span<const std::uint8_t> bytes) {
    // Settling first gives a timed-out or auto-confirmed operation its outcome before this command
    // polls for it or drops it.
    settle(Clock::now());
    const auto outer = Apdu::parse(bytes);
    if (!outer) {
        log(bytes, false, sw::kWrongLength);
        return Response::status(sw::kWrongLength).bytes();
    }
    // CLA 80 INS 74 carries a wrapped command; every other command is handled in the clear.
    const bool isWrap = outer->cla == 0x80 && outer->ins == 0x74;
    if (isWrap) {
        if (!profile.secureChannel) {
            log(bytes, false, sw::kUnknownInstruction);
            return Response::status(sw::kUnknownInstruction).bytes();
        }
        if (!channel.established()) {
            log(bytes, false, sw::kConditionsNotSatisfied);
            return Response::status(sw::kConditionsNotSatisfied).bytes();
        }
        auto inner = channel.unwrap(*outer);
        if (!inner) {
            log(bytes, false, sw::kBadSecureData);
            return Response::status(sw::kBadSecureData).bytes();
        }
        const auto apdu = Apdu::parse(*inner);
        // An inner command that does not parse is answered with wrong length, still wrapped.
        const Response r = apdu ? handle(*apdu) : Response::status(sw::kWrongLength);
        // The log records the clear inner APDU with wrapped set, then the inner bytes are wiped.
        log(*inner, true, r.sw);
        OPENSSL_cleanse(inner->data(), inner->size());
        // Every reply to a wrapped command goes back through the channel, errors from handle
        // included.
        return channel.wrap(r);
    }
    // Once the channel stands, only its own set-up and GET RESPONSE may come in the clear.
    const bool clearAllowed = (outer->cla == 0x80 && (outer->ins == 0x71 || outer->ins == 0x72)) ||
                              (outer->cla == 0x00 && outer->ins == 0xC0);
    // Allowed in the clear: CLA 80 INS 71 or 72 and CLA 00 INS C0; anything else is refused
    // without being handled.
    if (channel.established() && !clearAllowed) {
        log(bytes, false, sw::kSecurityNotSatisfied);
        return Response::status(sw::kSecurityNotSatisfied).bytes();
    }
    const Response r = handle(*outer);
    log(bytes, false, r.sw);
    return r.bytes();
}

Response VirtualKey::State::handle(const Apdu& a) {
    const bool isPoll = a.cla == 0x80 && a.ins == 0x32;
    // Any command but a poll, even one that fails, discards the operation, including an outcome
    // not yet polled.
    if (!isPoll && pending) {
        pending.reset();  // the host moved on: the screen drops the operation
    }
    if (a.cla == 0x00) {
        switch (a.ins) {
            case 0xA4:
                return files.select(a);
            case 0xB0:
                return files.readBinary(a);
            case 0xD6:
                // Writing a file needs PIN 1 verified in the current session.
                return pins.verified(1) ? files.updateBinary(a) : Response::status(sw::kSecurityNotSatisfied);
            case 0x84:
                return challenge(a);
            case 0xC0:
                return Response::status(sw::kConditionsNotSatisfied);  // the key never answers 61xx
            default:
                return Response::status(sw::kUnknownInstruction);
        }
    }
    // Only classes 00 and 80 are known.
    if (a.cla != 0x80) {
        return Response::status(sw::kUnknownClass);
    }
    switch (a.ins) {
        case 0x71:
        case 0x72:
            return channelData(a);
        case 0x30:
            return deviceInfo(a);
        case 0x32:
            return poll();
        case 0xB1:
            return container(a);
        case 0x20:
            return verify(a);
        case 0x24:
            return changeOrReset(a);
        case 0xF4:
            return pinBlockVerify(a);
        case 0x22:
            return manageEnvironment(a);
        case 0x2A:
            return performOperation(a);
        default:
            return Response::status(sw::kUnknownInstruction);
    }
}

// ---- secure channel, device information, random bytes, containers ---------------------------------

Response VirtualKey::State::channelData(const Apdu& a) {
    if (!profile.secureChannel) {
        return Response::status(sw::kUnknownInstruction);
    }
    // INS 71 reads the channel's key data; INS 72 sets the session key.
    if (a.ins == 0x71) {
        return channel.readKeyData(a);
    }
    Response r = channel.setSessionKey(a);
    if (r.sw == sw::kOk) {
        // A new channel is a new session: nothing verified under the old one carries over.
        ++epoch;
        pins.forgetVerified();
        environment = Environment::None;
        signData.clear();
    }
    return r;
}

Response VirtualKey::State::deviceInfo(const Apdu& a) const {
    // The answer is a fixed nine-byte header holding profile.keyModel, the 16-byte serial, the
    // first 16 bytes of SHA-256 over that serial, and one mustChange byte: 9 + 16 + 16 + 1 = 42
    // bytes.
    if (a.p1 != 0x00 || a.p2 != 0x00) {
        return Response::status(sw::kBadP1P2);
    }
    Response r;
    r.data = {0x03, 0x92, 0x01, profile.keyModel, 0x01, 0x00, 0x00, 0x00, 0x01};
    r.data.insert(r.data.end(), serial.begin(), serial.end());
    auto id =
        digest(EVP_sha256(), std::span(reinterpret_cast<const std::uint8_t*>(serial.data()), serial.size()));
    id->resize(16);
    r.data.insert(r.data.end(), id->begin(), id->end());
    r.data.push_back(mustChange ? 0x01 : 0x00);
    return r;
}

Response VirtualKey::State::challenge(const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) {
        return Response::status(sw::kBadP1P2);
    }
    // Le is required and data is not allowed.
    if (!a.le || !a.data.empty()) {
        return Response::status(sw::kWrongLength);
    }
    Response r;
    // Le 0 asks for 256 bytes; Le 8 returns 8 bytes and, being under 16, clears the challenge.
    r.data = randomBytes(*a.le == 0 ? 256 : *a.le);
    if (r.data.size() >= 16) {
        // The first 16 random bytes become the challenge the next PIN block is opened against.
        pins.setChallenge(std::vector<std::uint8_t>(r.data.begin(), r.data.begin() + 16));
    } else {
        pins.setChallenge({});  // too short to be a PIN challenge: no block can match it
    }
    return r;
}

Response VirtualKey::State::container(const Apdu& a) const {
    if (!a.data.empty()) {
        return Response::status(sw::kWrongLength);
    }
    // P1 01 asks for slot information, P1 02 for the public key; P2 is the key number and must be
    // non-zero.
    if ((a.p1 != 0x01 && a.p1 != 0x02) || a.p2 == 0x00) {
        return Response::status(sw::kBadP1P2);
    }
    const std::uint8_t number = a.p2;
    static constexpr std::uint8_t kExponentLsb[] = {0x01, 0x00, 0x01, 0x00};
    Response r;
    // The channel key is answered from the material whether or not the files list it.
    if (a.p1 == 0x02 && number == kChannelKeyNumber) {
        r.data = material.channelModulusLsb();
        r.data.insert(r.data.end(), std::begin(kExponentLsb), std::end(kExponentLsb));
        return r;
    }
    // A slot counts as filled only when the files list the key and the material has it.
    const ContainerKey* key = files.hasKey(number) ? material.key(number) : nullptr;
    if (a.p1 == 0x01) {
        if (key == nullptr) {
            r.data = {0x00};  // an empty key slot
            return r;
        }
        const std::uint16_t info = infoFileId(number);
        const std::uint16_t cert = certificateFileId(number);
        // State byte, then the info and certificate file ids high byte first: id 0x1234 gives 12
        // 34.
        r.data = {key->state, static_cast<std::uint8_t>(info >> 8), static_cast<std::uint8_t>(info),
                  static_cast<std::uint8_t>(cert >> 8), static_cast<std::uint8_t>(cert)};
        return r;
    }
    if (key == nullptr) {
        return Response::status(sw::kNotFound);
    }
    if (key->state == kStateSm2) {
        r.data = sm2PublicXY(key->key.get());
    } else {
        // RSA modulus least significant byte first, followed by the exponent bytes.
        r.data = reversed(rsaModulus(key->key.get()));
        r.data.insert(r.data.end(), std::begin(kExponentLsb), std::end(kExponentLsb));
    }
    return r;
}

// ---- PINs ------------------------------------------------------------------------------------------

Response VirtualKey::State::verify(const Apdu& a) {
    // P2 names the PIN: 1 or 2.
    if (a.p1 != 0x00 || (a.p2 != 0x01 && a.p2 != 0x02)) {
        return Response::status(sw::kBadP1P2);
    }
    const int reference = a.p2;
    // Empty data is a query of that PIN's state; no block is opened.
    if (a.data.empty()) {
        return Response::status(pins.status(reference));  // the PIN state query
    }
    // Opening comes before the blocked check, so even a refused attempt leaves no challenge for a
    // second block.
    PinState::Opened opened = pins.open(material.channelKey(), a.data);  // uses up the challenge
    if (pins.blocked(reference)) {
        return Response::status(sw::kPinBlocked);
    }
    if (opened.refusal != 0) {
        return Response::status(opened.refusal);
    }
    auto pin = PinState::parseOne(opened.body);
    // The opened block is wiped straight after parsing, before any return.
    OPENSSL_cleanse(opened.body.data(), opened.body.size());
    if (!pin) {
        return Response::status(sw::kWrongData);
    }
    const std::uint16_t word = pins.present(reference, *pin);
    OPENSSL_cleanse(pin->data(), pin->size());
    return Response::status(word);
}

Response VirtualKey::State::pinBlockVerify(const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) {
        return Response::status(sw::kBadP1P2);
    }
    // Same as verify with reference 1; empty data is refused so it cannot turn into a state query.
    Apdu asVerify = a;
    asVerify.p2 = 0x01;
    if (a.data.empty()) {
        return Response::status(sw::kWrongLength);
    }
    return verify(asVerify);
}

Response VirtualKey::State::changeOrReset(const Apdu& a) {
    // P1 00 changes PIN 1 or 2; P1 01 resets and is allowed only for PIN 1, so P1 01 P2 02 is
    // rejected.
    if ((a.p1 != 0x00 && a.p1 != 0x01) || (a.p2 != 0x01 && a.p2 != 0x02) || (a.p1 == 0x01 && a.p2 != 0x01)) {
        return Response::status(sw::kBadP1P2);
    }
    const int reference = a.p2;
    const bool reset = a.p1 == 0x01;
    if (a.data.empty()) {
        return Response::status(sw::kWrongLength);
    }
    PinState::Opened opened = pins.open(material.channelKey(), a.data);  // uses up the challenge
    if (!reset && pins.blocked(reference)) {
        return Response::status(sw::kPinBlocked);
    }
    // A reset needs PIN 2 verified.
    if (reset && !pins.verified(2)) {
        return Response::status(sw::kSecurityNotSatisfied);
    }
    if (opened.refusal != 0) {
        return Response::status(opened.refusal);
    }
    std::string newPin;
    if (reset) {
        // Eleven policy bytes, then the new PIN; the key keeps its own retry limit.
        auto pin = opened.body.size() > 11 ? PinState::parseOne(opened.body, 11) : std::nullopt;
        OPENSSL_cleanse(opened.body.data(), opened.body.size());
        if (!pin) {
            return Response::status(sw::kWrongData);
        }
        newPin = std::move(*pin);
    } else {
        auto pair = PinState::parseTwo(opened.body);
        OPENSSL_cleanse(opened.body.data(), opened.body.size());
        if (!pair) {
            return Response::status(sw::kWrongData);
        }
        // The old PIN is checked now, against the tries counter; only the new PIN waits for
        // confirmation.
        const std::uint16_t word = pins.present(reference, pair->first);
        OPENSSL_cleanse(pair->first.data(), pair->first.size());
        if (word != sw::kOk) {
            return Response::status(word);
        }
        newPin = std::move(pair->second);
    }
    // Applies to both paths, after the old PIN has already been checked.
    if (newPin.size() < kMinNewPin || newPin.size() > kMaxNewPin) {
        return Response::status(sw::kWrongData);
    }
    // The new PIN is set only when the operation is confirmed; the lambda holds its own copy and
    // wipes it after setting.
    begin(reset ? "reset-pin" : "change-pin", [this, reference, reset, newPin]() mutable {
        pins.setPin(reference, newPin);
        if (reference == 1) {
            mustChange = reset;  // a PIN set by the bank must be replaced by the user
        }
        OPENSSL_cleanse(newPin.data(), newPin.size());
        return Response::status(sw::kOk);
    });
    // The host polls for the final word.
    return Response::status(sw::kWaitConfirm);
}

// ---- security environment and operations -----------------------------------------------------------

Response VirtualKey::State::manageEnvironment(const Apdu& a) {
    Environment next = Environment::None;
    std::size_t length = 0;
    // Three forms: AA and B6 take a key number and an algorithm id, B8 a key number only.
    if (a.p1 == 0x41 && a.p2 == 0xAA) {
        next = Environment::HashAndSign;
        length = 2;
    } else if (a.p1 == 0x41 && a.p2 == 0xB6) {
        next = Environment::SignHash;
        length = 2;
    } else if (a.p1 == 0x41 && a.p2 == 0xB8) {
        next = Environment::PrivateKey;
        length = 1;
    } else {
        return Response::status(sw::kBadP1P2);
    }
    if (a.data.size() != length) {
        return Response::status(sw::kWrongLength);
    }
    // The first data byte is the key number.
    const std::uint8_t number = a.data[0];
    const ContainerKey* key = files.hasKey(number) ? material.key(number) : nullptr;
    if (key == nullptr) {
        return Response::status(sw::kNotFound);
    }
    std::uint8_t alg = 0;
    if (length == 2) {
        alg = a.data[1];
        const bool sm2 = key->state == kStateSm2;
        // An SM2 key needs kAlgSm2Sm3, any other key a digest id that digestOf knows.
        if (sm2 ? alg != kAlgSm2Sm3 : digestOf(alg) == nullptr) {
            return Response::status(sw::kConditionsNotSatisfied);
        }
    }
    // Success replaces the environment and discards any collected data.
    environment = next;
    envKey = number;
    envAlg = alg;
    signData.clear();
    return Response::status(sw::kOk);
}

Response VirtualKey::State::performOperation(const Apdu& a) {
    const ContainerKey* key = material.key(envKey);
    // P1 00 P2 10 stores an option byte; data[0] must be 0 or 1, the slot index.
    if (a.p1 == 0x00 && a.p2 == 0x10) {
        if (a.data.size() != 2 || a.data[0] > 0x01) {
            return Response::status(a.data.size() != 2 ? sw::kWrongLength : sw::kWrongData);
        }
        options[a.data[0]] = a.data[1];  // kept; they change nothing on this key
        return Response::status(sw::kOk);
    }
    // P2 9B appends a part, P2 9A appends the last part and signs the whole message.
    if (a.p1 == 0xFF && (a.p2 == 0x9B || a.p2 == 0x9A)) {
        if (environment != Environment::HashAndSign || key == nullptr) {
            return Response::status(sw::kConditionsNotSatisfied);
        }
        // Overflow discards everything collected: 1048570 bytes held plus 10 more gives no space
        // and starts empty.
        if (signData.size() + a.data.size() > kMaxSignData) {
            signData.clear();
            return Response::status(sw::kNoSpace);
        }
        signData.insert(signData.end(), a.data.begin(), a.data.end());
        if (a.p2 == 0x9B) {
            return Response::status(sw::kOk);
        }
        // The data is taken before the PIN check, so a missing PIN also loses the collected
        // message.
        std::vector<std::uint8_t> message = std::move(signData);
        signData.clear();
        if (!pins.verified(1)) {
            return Response::status(sw::kSecurityNotSatisfied);
        }
        std::optional<Bytes> signature;
        if (envAlg == kAlgSm2Sm3) {
            signature = sm2SignMessage(key->key.get(), message);
        } else if (auto hash = digest(digestOf(envAlg), message)) {
            if (auto s = rsaSignDigest(key->key.get(), digestOf(envAlg), *hash)) {
                // RSA signatures are given least significant byte first.
                signature = reversed(*s);
            }
        }
        if (!signature) {
            return Response::status(sw::kWrongData);
        }
        // The command answers 9000 at once; the signature comes only through a poll after
        // confirmation.
        begin("sign", [sig = std::move(*signature)] { return Response{sig, sw::kOk}; });
        return Response::status(sw::kOk);
    }
    if (a.p1 == 0x9E && a.p2 == 0x9A) {
        if (environment != Environment::SignHash || key == nullptr) {
            return Response::status(sw::kConditionsNotSatisfied);
        }
        if (!pins.verified(1)) {
            return Response::status(sw::kSecurityNotSatisfied);
        }
        const EVP_MD* md = digestOf(envAlg);
        // Data length must match the digest: 32 for SM2 and SHA-256, 20 for SHA-1, 16 for MD5.
        const std::size_t want = envAlg == kAlgSm2Sm3 ? 32 : static_cast<std::size_t>(EVP_MD_get_size(md));
        if (a.data.size() != want) {
            return Response::status(sw::kWrongLength);
        }
        std::optional<Bytes> signature;
        if (envAlg == kAlgSm2Sm3) {
            signature = sm2SignDigest(key->key.get(), a.data);
        } else if (auto s = rsaSignDigest(key->key.get(), md, a.data)) {
            signature = reversed(*s);
        }
        // Signing a given hash answers at once, without a waiting operation.
        return signature ? Response{*signature, sw::kOk} : Response::status(sw::kWrongData);
    }
    if (a.p1 == 0x80 && a.p2 == 0x86) {
        if (environment != Environment::PrivateKey || key == nullptr) {
            return Response::status(sw::kConditionsNotSatisfied);
        }
        if (!pins.verified(1)) {
            return Response::status(sw::kSecurityNotSatisfied);
        }
        if (key->state == kStateSm2) {
            return Response::status(sw::kConditionsNotSatisfied);
        }
        // The input must be exactly the modulus length.
        if (a.data.size() != rsaModulusBytes(key->key.get())) {
            return Response::status(sw::kWrongLength);
        }
        // Input and result least significant byte first, like every RSA string of the key.
        auto out = rsaPrivateRaw(key->key.get(), reversed(a.data));
        return out ? Response{reversed(*out), sw::kOk} : Response::status(sw::kWrongData);
    }
    return Response::status(sw::kBadP1P2);
}

// ---- waiting operations ----------------------------------------------------------------------------

void VirtualKey::State::begin(std::string name, std::function<Response()> onConfirm) {
    // Replaces any operation already waiting or settled.
    pending = Pending{std::move(name), Clock::now(), std::move(onConfirm), std::nullopt};
}

bool VirtualKey::State::resolve(std::optional<std::uint16_t> word) {
    if (!waiting()) {
        return false;
    }
    // onConfirm is cleared after use so it never runs twice.
    pending->outcome = word ? Response::status(*word) : pending->onConfirm();
    pending->onConfirm = nullptr;
    return true;
}

void VirtualKey::State::settle(Clock::time_point now) {
    if (!waiting()) {
        return;
    }
    const auto waited = now - pending->since;
    const auto timeout = profile.pendingTimeout;
    // A timeout of zero never times out.
    const bool timedOut = timeout.count() > 0 && waited >= timeout;
    // Confirmation wins if it is due and falls no later than the timeout: auto 2 s, timeout 5 s, 3
    // s waited confirms; auto 6 s, timeout 5 s, 7 s waited times out.
    if (profile.autoConfirmAfter && waited >= *profile.autoConfirmAfter &&
        (!timedOut || *profile.autoConfirmAfter <= timeout)) {
        resolve(std::nullopt);
    } else if (timedOut) {
        resolve(sw::kTimedOut);
    }
}

Response VirtualKey::State::poll() {
    // Nothing to poll: conditions not satisfied; still waiting: wait-confirm.
    if (!pending) {
        return Response::status(sw::kConditionsNotSatisfied);
    }
    if (!pending->outcome) {
        return Response::status(sw::kWaitConfirm);
    }
    Response r = std::move(*pending->outcome);
    // Dropped after hand-over, so a second poll gets conditions not satisfied.
    pending.reset();
    return r;
}

void VirtualKey::State::powerLoss() {
    // Everything held for the session goes; the profile, PIN values and tries stay.
    bulk.reset();
    channel.close();
    pins.forgetVerified();
    pins.setChallenge({});
    files.deselect();
    environment = Environment::None;
    signData.clear();
    pending.reset();
    ++epoch;
}

// ---- public face -----------------------------------------------------------------------------------

VirtualKey::VirtualKey(KeyProfile profile) : state_(std::make_unique<State>(std::move(profile))) {}

// Defined here, where State is complete, as std::unique_ptr needs to destroy it.
VirtualKey::~VirtualKey() = default;

void VirtualKey::hostOut(std::span<const std::uint8_t> data) {
    std::lock_guard lock(state_->mutex);
    state_->bulk.hostOut(data);
}

std::optional<std::vector<std::uint8_t>> VirtualKey::hostIn(std::size_t maxLength) {
    std::lock_guard lock(state_->mutex);
    return state_->bulk.hostIn(maxLength);
}

void VirtualKey::powerCycle() {
    std::lock_guard lock(state_->mutex);
    state_->powerLoss();
}

// Settling first means an operation that already timed out cannot be confirmed; returns false
// then.
bool VirtualKey::pressConfirm() {
    std::lock_guard lock(state_->mutex);
    state_->settle(Clock::now());
    return state_->resolve(std::nullopt);
}

bool VirtualKey::pressCancel() {
    std::lock_guard lock(state_->mutex);
    state_->settle(Clock::now());
    return state_->resolve(sw::kCancelled);
}

// Ends the waiting operation with the timed-out word, whatever the profile's timeout.
bool VirtualKey::timeOutPending() {
    std::lock_guard lock(state_->mutex);
    state_->settle(Clock::now());
    return state_->resolve(sw::kTimedOut);
}

std::string VirtualKey::pendingOperation() const {
    std::lock_guard lock(state_->mutex);
    state_->settle(Clock::now());
    // Empty when nothing waits, including when an outcome waits to be polled.
    return state_->waiting() ? state_->pending->name : std::string();
}

// Tries left for PIN 1 only.
int VirtualKey::pinTriesLeft() const {
    std::lock_guard lock(state_->mutex);
    return state_->pins.triesLeft(1);
}

bool VirtualKey::mustChangePin() const {
    std::lock_guard lock(state_->mutex);
    return state_->mustChange;
}

std::vector<std::uint8_t> VirtualKey::certificate(std::uint8_t keyNumber) const {
    std::lock_guard lock(state_->mutex);
    // Empty when the slot is not filled, as container reports it.
    const ContainerKey* key = state_->files.hasKey(keyNumber) ? state_->material.key(keyNumber) : nullptr;
    return key != nullptr ? key->certificate : std::vector<std::uint8_t>();
}

void VirtualKey::setCommandLog(CommandLog log) {
    std::lock_guard lock(state_->mutex);
    state_->logHook = std::move(log);
}

// Runs one APDU directly, without bulk-only framing, under the same lock.
std::vector<std::uint8_t> VirtualKey::execute(std::span<const std::uint8_t> apdu) {
    std::lock_guard lock(state_->mutex);
    return state_->executeLocked(apdu);
}

}  // namespace keysim
