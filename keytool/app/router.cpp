/*
 * Maps numbered operations onto the key-operations object from keyOperations() and onto
 * ZORVDialogHelper's dialogs. Each entry first checks the operation number and gives kResultNoKey
 * for one it does not handle, then gives RESULT_FAILED when keyOperations() is null. Codes from
 * key calls pass through failure(), so a busy key stays RESULT_KEY_BUSY and every other nonzero
 * code becomes RESULT_FAILED. selectKey alone returns openFirstKey's code unchanged.
 */
#include "keytool/app/router.h"

#include "keyaccess/keydevice.h"
#include "keytool/app/dialoghelper.h"
#include "keytool/app/keyoperations.h"
#include "keytool/common/keyaccess.h"

namespace {

constexpr int kFailed = static_cast<int>(RESULT_FAILED);
constexpr std::size_t kSerialLength = 16;

// A failed facade call: RESULT_FAILED, but a busy key stays busy.
int failure(int code) {
    // Any code other than RESULT_KEY_BUSY gives kFailed, including 0 when the call succeeded but
    // its answer was rejected, as with a serial of the wrong length.
    return code == RESULT_KEY_BUSY ? code : kFailed;
}

}  // namespace

int ZORVOperationRouter::selectKey(int operation, std::int64_t& handle) {
    if (operation != 1) {
        return kResultNoKey;
    }
    KeyOperations* key = keyOperations();
    if (key == nullptr) {
        return kFailed;
    }
    return key->openFirstKey(handle);
}

int ZORVOperationRouter::runDialog(int operation, std::int64_t handle, int param, const QRect& position) {
    switch (operation) {
        case 1:
            return ZORVDialogHelper::changePin(handle, position);
        case 2:
            return ZORVDialogHelper::showCert(handle, param, position);
        case 5:
            return ZORVDialogHelper::checkDefaultPin(handle);
        default:
            return kResultNoKey;
    }
}

int ZORVOperationRouter::query(int operation, std::int64_t handle, std::string* out) {
    if (operation != 2 && operation != 4 && operation != 5 && operation != 9) {
        return kResultNoKey;
    }
    KeyOperations* key = keyOperations();
    if (key == nullptr) {
        return kFailed;
    }
    if (operation == 9) {
        int retries = 0;
        const int r = key->readPinRetries(handle, retries);
        // Zero tries left counts as failure even when the read succeeded: r 0 with retries 0 goes
        // through failure(0) and gives RESULT_FAILED.
        return r == 0 && retries >= 1 ? 0 : failure(r);
    }
    std::string serial;
    // Operations 2, 4 and 5 all need a 16-character serial; a serial of any other length gives
    // RESULT_FAILED through failure(0).
    if (const int r = key->readKeySN(handle, serial); r != 0 || serial.size() != kSerialLength) {
        return failure(r);
    }
    if (operation == 5) {
        if (out == nullptr) {
            return kFailed;
        }
        *out = serial;
    }
    return 0;
}

int ZORVOperationRouter::queryCert(int operation, std::int64_t handle, int param, std::string* out) {
    if (operation != 4 && operation != 5) {
        return kResultNoKey;
    }
    KeyOperations* key = keyOperations();
    if (key == nullptr || out == nullptr) {
        return kFailed;
    }
    if (operation == 5) {
        int count = 0;
        // The count is handed out as decimal text, so 3 certificates give "3".
        if (const int r = key->readCertList(handle, count); r != 0) {
            return failure(r);
        }
        *out = std::to_string(count);
        return 0;
    }
    ByteArray der;
    bool isSM2 = false;
    // An empty DER with a zero code still counts as failure.
    if (const int r = key->readCert(handle, param, der, isSM2); r != 0 || der.length() == 0) {
        return failure(r);
    }
    std::string name;
    // out is written only once a name has been read; on any failure it keeps its earlier value.
    if (key->certCommonName(der, name) != 0) {
        return kFailed;
    }
    *out = name;
    return 0;
}
