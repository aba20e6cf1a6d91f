#include "keytool/app/router.h"

#include "keyaccess/keydevice.h"
#include "keytool/app/dialoghelper.h"
#include "keytool/app/keyoperations.h"

namespace {

constexpr int kFailed = static_cast<int>(RESULT_FAILED);
constexpr std::size_t kSerialLength = 16;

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
        return key->readPinRetries(handle, retries) == 0 && retries >= 1 ? 0 : kFailed;
    }
    std::string serial;
    if (key->readKeySN(handle, serial) != 0 || serial.size() != kSerialLength) {
        return kFailed;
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
        if (key->readCertList(handle, count) != 0) {
            return kFailed;
        }
        *out = std::to_string(count);
        return 0;
    }
    ByteArray der;
    bool isSM2 = false;
    if (key->readCert(handle, param, der, isSM2) != 0 || der.length() == 0) {
        return kFailed;
    }
    std::string name;
    if (key->certCommonName(der, name) != 0) {
        return kFailed;
    }
    *out = name;
    return 0;
}
