/*
 * Holds the current key session handle for the process and turns each request into a router call
 * on it. The dialog requests that need a fresh selection call refreshKeyHandle first, which asks
 * the router to select a key and stores the handle only when it differs from the stored one; the
 * dialog then runs on the stored handle. Queries and ZORVRefresh use the stored handle as it is.
 * Every router call returns kResultNoKey while the handle is still -1.
 */
#include "keytool/app/factory.h"

#include <charconv>

#include "keyaccess/keydevice.h"
#include "keytool/app/dialoghelper.h"
#include "keytool/app/router.h"
#include "keytool/common/keyaccess.h"

namespace {

constexpr int kFailed = static_cast<int>(RESULT_FAILED);
constexpr int kMaxCertificates = 8;

// The user asked for a flow that could not select the key: a busy key is said to be busy; any
// other failure shows nothing.
int busyToldOrFailed(int result) {
    if (result == RESULT_KEY_BUSY) {
        ZORVDialogHelper::showKeyBusy(ZORVDialogHelper::mainWindowFrame());
    }
    return result;
}

}  // namespace

ZORVVOKTFactory& ZORVVOKTFactory::sharedZORVVOKTFactory() {
    static ZORVVOKTFactory factory;
    return factory;
}

// A failed selection returns its code and leaves the stored handle alone, so a later request still
// uses the earlier session.
int ZORVVOKTFactory::refreshKeyHandle() {
    std::int64_t handle = -1;
    int result = selectKey(1, handle);
    if (result != 0) {
        return result;
    }
    if (handle == keyHandle_.load()) {
        return kResultSameKey;
    }
    keyHandle_.store(handle);
    return 0;
}

int ZORVVOKTFactory::ZORVChangePwd() {
    int result = refreshKeyHandle();
    // Results up to kResultSameKey, that is a new or the same session, go on to the dialog; others
    // end here.
    if (result > kResultSameKey) {
        return busyToldOrFailed(result);
    }
    return runDialog(1, -1);
}

int ZORVVOKTFactory::ZORVChangeDefaultPwd() {
    int result = refreshKeyHandle();
    if (result > kResultSameKey) {
        // Unlike the other two dialogs, a busy key is not told to the user here.
        return result;
    }
    return runDialog(5, -1);
}

int ZORVVOKTFactory::ZORVShowCert(int index) {
    int result = refreshKeyHandle();
    if (result > kResultSameKey) {
        return busyToldOrFailed(result);
    }
    return runDialog(2, index);
}

int ZORVVOKTFactory::ZORVRefresh() {
    return runDialog(5, -1);
}

int ZORVVOKTFactory::ZORVGetCertCount(int& count) {
    std::string text;
    // Operation 5 returns the count as text; a busy key passes through, any other failure becomes
    // RESULT_FAILED.
    if (const int r = queryCert(5, 0, &text); r != 0) {
        return r == RESULT_KEY_BUSY ? r : kFailed;
    }
    int value = -1;
    // The whole text must be a decimal number from 0 to 8: "3" gives 3, while "3 ", an empty text
    // or "9" fail and leave count unchanged.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > kMaxCertificates) {
        return kFailed;
    }
    count = value;
    return 0;
}

int ZORVVOKTFactory::ZORVGetCertCN(int index, std::string& name) {
    return queryCert(4, index, &name);
}

int ZORVVOKTFactory::ZORVCheckDriver() {
    return query(2, nullptr);
}

int ZORVVOKTFactory::ZORVCheckKeyState() {
    return query(4, nullptr);
}

int ZORVVOKTFactory::ZORVCheckKeyLock() {
    return query(9, nullptr);
}

int ZORVVOKTFactory::ZORVGetKeySN(std::string& serial) {
    return query(5, &serial);
}

int ZORVVOKTFactory::runDialog(int operation, int param) {
    // The handle is loaded once into a local, so a concurrent refresh cannot change it between the
    // check and the call.
    std::int64_t handle = keyHandle_.load();
    if (handle == -1) {
        return kResultNoKey;
    }
    return ZORVOperationRouter::runDialog(operation, handle, param, ZORVDialogHelper::mainWindowFrame());
}

int ZORVVOKTFactory::query(int operation, std::string* out) {
    std::int64_t handle = keyHandle_.load();
    if (handle == -1) {
        return kResultNoKey;
    }
    return ZORVOperationRouter::query(operation, handle, out);
}

int ZORVVOKTFactory::queryCert(int operation, int param, std::string* out) {
    std::int64_t handle = keyHandle_.load();
    if (handle == -1) {
        return kResultNoKey;
    }
    return ZORVOperationRouter::queryCert(operation, handle, param, out);
}

int ZORVVOKTFactory::selectKey(int operation, std::int64_t& handle) {
    return ZORVOperationRouter::selectKey(operation, handle);
}
