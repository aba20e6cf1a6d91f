/*
 * Keeps one process-wide session over the single USB key and turns each client request into driver
 * calls. listKeys packs the driver's one registered entry. openKey accepts only that entry: if the
 * same entry is already open it hands out the session's handle again, otherwise it opens the
 * device and records path and handle, counting every open in the session. closeKey counts down and
 * releases the device only when the count reaches zero; a count that includes the monitor's own
 * open (set by openFirstKey) stops one short. transmitHandle passes a command on only for the
 * session's current handle, and UsbKeyService exposes these static methods as a KeyService.
 */
#include "monitor/monitor_service.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "keyaccess/portprotocol.h"
#include "monitor/usb_key_driver.h"

// secureMessaging_ is left as it is; the open count and the own-open mark both start over, so a
// following open counts from 0.
void MonitorSession::reset() {
    openPath_.clear();
    iCount_ = 0;
    deviceHandle_ = -1;
    ownOpen_ = false;
}

namespace {

// The entry the key is listed under ("3VOKT ZORV UKEY 02"); empty when no key is registered.
std::string listedEntry() {
    // The buffer is zeroed and strnlen below is bounded by its size, so the text ends inside the
    // array whatever the driver writes; the text begins with the mode digit keyEntry puts first.
    std::uint8_t entry[kKeyEntrySize] = {};
    int length = 0;
    int count = 0;
    UsbKeyDriver::keyEntry(entry, &length, &count);
    if (count < 1) {
        return {};
    }
    const char* text = reinterpret_cast<const char*>(entry);
    return std::string(text, strnlen(text, sizeof entry));
}

}  // namespace

// The static session is built once; the guard is released on return, so reads and writes through
// the returned pointer happen outside it.
MonitorSession* MonitorService::sharedSession() {
    static std::mutex classLock;
    static MonitorSession shared;
    std::lock_guard guard(classLock);
    return &shared;
}

// Returns kKeyStatusOk even with no key registered; count is then 0 and the list is empty.
int MonitorService::listKeys(ByteArray& list, int& count) {
    std::uint8_t entry[kKeyEntrySize] = {};
    int entryLength = 0;
    int entries = 0;
    UsbKeyDriver::keyEntry(entry, &entryLength, &entries);
    std::uint8_t packed[sizeof entry] = {};
    int packedLength = 0;
    PackStringList(reinterpret_cast<const char*>(entry), entries, packed, sizeof packed, &packedLength);
    list.clear();
    if (packedLength > 0) {
        list.append(packed, static_cast<u32>(packedLength));
    }
    // The count is reported only when packing produced bytes, so an empty or failed pack gives
    // count 0 with an empty list.
    count = packedLength > 0 ? entries : 0;
    return kKeyStatusOk;
}

int MonitorService::openKey(const ByteArray& entry, std::int64_t& handle) {
    MonitorSession* session = sharedSession();
    if (session == nullptr) {
        return kKeyStatusNotOpen;
    }
    // The entry is the text up to the first NUL; whatever follows it is not part of the name.
    const char* bytes = reinterpret_cast<const char*>(entry.data());
    // strnlen is bounded by the array's length, so an entry with no NUL ends at its last byte.
    std::string text = bytes != nullptr ? std::string(bytes, strnlen(bytes, entry.length())) : std::string();
    // Only the listed entry opens the key: under a made-up one the key would be held where no
    // client that lists it finds it.
    if (text.empty() || text != listedEntry()) {
        return kKeyStatusUsbFailed;
    }
    // Reopening the entry that is already open shares its handle: the count goes up by one and the
    // driver is not called.
    if (session->openPath() == text && session->deviceHandle() != -1) {
        handle = session->deviceHandle();
        session->setICount(session->iCount() + 1);
        return kKeyStatusOk;
    }
    std::int64_t opened = -1;
    if (!UsbKeyDriver::openDevice(text.c_str(), &opened)) {
        return kKeyStatusUsbFailed;
    }
    // Reset also clears the own-open mark and the count, so a fresh open leaves iCount at 1.
    session->reset();
    session->setDeviceHandle(opened);
    session->setOpenPath(text);
    session->setICount(session->iCount() + 1);
    handle = opened;
    return kKeyStatusOk;
}

int MonitorService::closeKey(std::int64_t handle) {
    MonitorSession* session = sharedSession();
    // With no key open there is nothing to close, whatever handle comes in (even -1).
    if (session == nullptr || session->deviceHandle() == -1 || handle != session->deviceHandle()) {
        return kKeyStatusNotOpen;
    }
    // A close beyond the clients' opens would take the monitor's own: nothing of the client's is
    // left to close.
    if (session->ownOpen() && session->iCount() <= 1) {
        return kKeyStatusNotOpen;
    }
    session->setICount(session->iCount() - 1);
    if (session->iCount() > 0) {
        return kKeyStatusOk;
    }
    if (!UsbKeyDriver::closeHandle(handle)) {
        return kKeyStatusNotOpen;
    }
    session->reset();
    return kKeyStatusOk;
}

int MonitorService::transmitHandle(std::int64_t handle, const ByteArray& apdu, ByteArray& response) {
    MonitorSession* session = sharedSession();
    if (session == nullptr || session->deviceHandle() == -1 || handle != session->deviceHandle()) {
        return kKeyStatusNotOpen;
    }
    std::uint8_t buffer[kKeyResponseCapacity];
    // Goes in as the buffer's capacity; the driver writes back how many bytes it actually
    // returned.
    int length = sizeof buffer;
    if (!UsbKeyDriver::transmit(handle, apdu.data(), static_cast<int>(apdu.length()), buffer, &length)) {
        return kKeyStatusUsbFailed;
    }
    response.clear();
    response.append(buffer, static_cast<u32>(length));
    // The response bytes are wiped from the stack buffer once copied out.
    std::memset(buffer, 0, sizeof buffer);
    return kKeyStatusOk;
}

int MonitorService::transmitChecked(MonitorSession* session, const ByteArray& apdu, ByteArray& response) {
    if (session == nullptr) {
        return kKeyStatusNotOpen;
    }
    ByteArray answer;
    // Uses whatever handle the session holds, so a closed session (-1) gets kKeyStatusNotOpen;
    // response is replaced only on success.
    int status = transmitHandle(session->deviceHandle(), apdu, answer);
    if (status == kKeyStatusOk) {
        response = answer;
    }
    return status;
}

// out must hold 2 * count + 1 chars, with upper-case digits: byte 0x3C gives "3C"; a count of 0 or
// less writes only the terminator at out[0].
void MonitorService::hexString(const std::uint8_t* bytes, int count, char* out) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[count > 0 ? 2 * count : 0] = '\0';
}

namespace {

// Forwards each KeyService call to MonitorService's static methods; keyService hands out the one
// static instance.
class UsbKeyService : public KeyService {
  public:
    int listKeys(ByteArray& list, int& count) override { return MonitorService::listKeys(list, count); }
    int openKey(const ByteArray& entry, std::int64_t& handle) override {
        return MonitorService::openKey(entry, handle);
    }
    int closeKey(std::int64_t handle) override { return MonitorService::closeKey(handle); }
    int transmitHandle(std::int64_t handle, const ByteArray& apdu, ByteArray& response) override {
        return MonitorService::transmitHandle(handle, apdu, response);
    }
};

}  // namespace

KeyService& MonitorService::keyService() {
    static UsbKeyService service;
    return service;
}

bool openFirstKey(std::int64_t* handle) {
    ByteArray list;
    int count = 0;
    if (MonitorService::listKeys(list, count) != kKeyStatusOk || count < 1) {
        return false;
    }
    std::int64_t opened = -1;
    // The packed list goes in as the entry; openKey reads it up to its first NUL, so it opens only
    // if that first text equals the listed entry.
    if (MonitorService::openKey(list, opened) != kKeyStatusOk || opened == -1) {
        return false;
    }
    // Set after openKey, because a fresh open resets the session and would clear it; if the key
    // was already open, this open just adds to the count.
    MonitorService::sharedSession()->setOwnOpen(true);
    if (handle != nullptr) {
        *handle = opened;
    }
    return true;
}
