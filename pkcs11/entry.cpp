// The exported Cryptoki functions: argument checks in the documented order, then a call into the
// module's objects. No exception leaves this file.
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "keyaccess/keydevice.h"
#include "pkcs11/cryptoki.h"
#include "pkcs11/dialogs.h"
#include "pkcs11/forkguard.h"
#include "pkcs11/keyaccess.h"
#include "pkcs11/mechanisms.h"
#include "pkcs11/module.h"

// Implements the exported Cryptoki entry points for a module with one slot that holds one session
// at a time. Each function checks its arguments, takes the module lock through ModuleLock, finds
// the module, slot or session, and maps the module's Code results to CK_RV values. Every body runs
// inside guarded, which turns an escaping exception into a return code. Signing and digesting keep
// their state on the session (opState bits, key number, hash code, buffered data) from the Init
// call through Update to the one-shot or Final call, which clears it. Only signing releases the
// lock while the user is asked, and it looks the session up again afterwards. VOKT_EXPORT gives
// each function C linkage and default visibility, so the host can find it by name.
#define VOKT_EXPORT extern "C" __attribute__((visibility("default")))

using namespace p11;

namespace {

// Runs a call body and turns any exception into a code: allocation failure becomes CKR_HOST_MEMORY
// and anything else becomes CKR_GENERAL_ERROR. Because it is noexcept, it is the boundary that
// keeps C++ exceptions from unwinding into the C host. The handlers only return constants, so they
// cannot throw themselves.
template <class F>
CK_RV guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// The code for a slot identifier that names no bound slot: the slot of a key that has gone, or one
// that never existed.
CK_RV slotCode(const VOKTP11Module& module, CK_SLOT_ID slotID) {
    // A passing identifier yields CKR_OK whatever its value. A failing identifier equal to
    // kBoundSlotId yields CKR_DEVICE_REMOVED, and any other failing identifier yields
    // CKR_SLOT_ID_INVALID.
    if (module.checkSlotID(slotID) == RESULT_OK) {
        return CKR_OK;
    }
    return slotID == kBoundSlotId ? CKR_DEVICE_REMOVED : CKR_SLOT_ID_INVALID;
}

// The session that a session-bound call works on, or the code that ends the call.
struct SessionLookup {
    // Null exactly when rv carries an error. Callers test this pointer, not rv, to decide whether
    // to stop.
    VOKTP11Session* session = nullptr;
    CK_RV rv = CKR_OK;
};

// Resolves a handle against the one session the module's slot holds: the handle must equal that
// session's handle. The check for an uninitialised module comes first, so a call made before
// C_Initialize reports that instead of a bad handle. runSigning shows that the returned pointer
// must be checked again after the lock has been dropped.
SessionLookup findSession(ModuleLock& lock, CK_SESSION_HANDLE hSession) {
    VOKTP11Module* module = lock.module();
    if (module == nullptr) {
        return {nullptr, CKR_CRYPTOKI_NOT_INITIALIZED};
    }
    VOKTP11Slot* slot = module->slot();
    // Having no slot and having no open session both read as an invalid handle, just like a handle
    // that does not match.
    if (slot == nullptr || slot->session() == nullptr || slot->session()->sessionHandle() != hSession) {
        return {nullptr, CKR_SESSION_HANDLE_INVALID};
    }
    return {slot->session(), CKR_OK};
}

// The checks shared by the steps of signing and digesting: session, login, operation bit.
SessionLookup operationSession(ModuleLock& lock, CK_SESSION_HANDLE hSession, std::int32_t op) {
    SessionLookup found = findSession(lock, hSession);
    if (found.session == nullptr) {
        return found;
    }
    // The order of these checks decides which code wins: a bad handle comes before a missing
    // login, which comes before an operation not started, which comes before a running flow.
    if (!found.session->isLogin()) {
        return {nullptr, CKR_USER_NOT_LOGGED_IN};
    }
    // Callers pass OP_SIGN or OP_DIGEST. Only that bit is tested, so another operation's bit does
    // not count here.
    if ((found.session->opState & op) == 0) {
        return {nullptr, CKR_OPERATION_NOT_INITIALIZED};
    }
    // A signing flow running on another thread owns the operation until it ends.
    if (found.session->flowRunning) {
        return {nullptr, CKR_OPERATION_ACTIVE};
    }
    return found;
}

// Clears what C_SignInit set that a later call checks: the OP_SIGN bit, the key number and the
// hash code (-1 stands for none), and the buffered data, which takeData removes. isSM2 and
// signatureLength are left as they are; C_SignInit rewrites them before anything can read them
// again, because reading them first needs OP_SIGN.
void endSigning(VOKTP11Session& session) {
    session.opState &= ~OP_SIGN;
    session.keyNo = -1;
    session.hashAlg = -1;
    session.takeData();  // wiped
}

// Ends a digest the same way: the OP_DIGEST bit is cleared, the hash code is reset to -1, and the
// buffered data is taken and dropped. It is called on success and failure alike, so a digest never
// outlives one Final or one-shot call.
void endDigest(VOKTP11Session& session) {
    session.opState &= ~OP_DIGEST;
    session.hashAlg = -1;
    session.takeData();
}

// What a signing flow that did not sign tells the host: the codes on which hosts stop and tell the
// user, instead of trying again.
CK_RV signingFailure(Code result) {
    switch (result) {
        case RESULT_CANCELLED:  // on the PIN sheet or the key
        case RESULT_TIMEOUT:    // the key gave up waiting for its button
            return CKR_FUNCTION_CANCELED;
        case RESULT_PIN_LOCKED:
            return CKR_PIN_LOCKED;
        case RESULT_PIN_NOT_SET:
            return CKR_PIN_EXPIRED;  // it must be set first
        // Any other code ends up here as a general error. RESULT_NOT_OPEN never reaches this
        // function because runSigning handles it first.
        default:
            return CKR_GENERAL_ERROR;
    }
}

// The signing flow on `data`, run with the module lock released: it waits for the user. The
// session is looked up again afterwards; a session closed meanwhile gets nothing. Whatever the flow
// does, a throw included, the session is free again afterwards.
CK_RV runSigning(ModuleLock& lock,
                 VOKTP11Session* session,
                 const ByteArray& data,
                 CK_BYTE_PTR pSignature,
                 CK_ULONG_PTR pulSignatureLen) {
    // The generation, the session's serial and the operation parameters are copied while the lock
    // is still held. After unlocking, the session may be closed or reused, or the module may be
    // finalised and created again. Comparing generation and serial afterwards tells the old
    // session apart from a new module or a new session at the same address.
    const std::uint64_t generation = lock.generation();
    const std::uint64_t serial = session->serial();
    const int keyNo = session->keyNo;
    const std::int32_t hashAlg = session->hashAlg;
    // Taken before unlocking. The shared_ptr keeps the key access object alive through the flow
    // even if C_Finalize drops the module meanwhile.
    auto access = VOKTKeyAccess::sharedKeyAccess(false);
    ByteArray signature;
    Code result = RESULT_FAILED;
    // Set before unlocking, so that operationSession, C_SignInit and C_DigestInit on other threads
    // answer CKR_OPERATION_ACTIVE instead of touching the operation during the flow.
    session->flowRunning = true;
    lock.unlock();
    try {
        // The flow runs unlocked. Any throw becomes RESULT_FAILED here, so the relock and the
        // state reset below always run.
        result = access->ZORVSign(&data, keyNo, hashAlg, signature);
    } catch (...) {
        result = RESULT_FAILED;
    }
    lock.relock();

    VOKTP11Module* module = lock.module();
    // A mismatch in any of these means the session this call started with is gone: there is no
    // module, the module comes from another C_Initialize, there is no slot, the slot holds another
    // session object, or the same object was reused for a new session (its serial changed).
    // session is dereferenced only after it is known to be the slot's current session, and it is
    // not touched otherwise.
    if (module == nullptr || lock.generation() != generation || module->slot() == nullptr ||
        module->slot()->session() != session || session->serial() != serial) {
        return CKR_SESSION_CLOSED;
    }
    // The flag is cleared and the operation ended before the result is examined. Every outcome,
    // failure included, therefore leaves the session ready for a new C_SignInit.
    session->flowRunning = false;
    endSigning(*session);
    // RESULT_NOT_OPEN means the key could not be reached. The module forgets it before the host is
    // told CKR_DEVICE_REMOVED.
    if (result == RESULT_NOT_OPEN) {
        forgetLostKey(*module);  // the session belonged to the key that is gone
        return CKR_DEVICE_REMOVED;
    }
    if (result != RESULT_OK) {
        return signingFailure(result);
    }
    // Never past what the caller offered.
    if (signature.length() > *pulSignatureLen) {
        *pulSignatureLen = signature.length();
        // This branch is reached only when the signature is longer than the signatureLength that
        // lengthStep checked earlier. The operation has already ended, so the host must start
        // again with C_SignInit, this time knowing the real length.
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pSignature, signature.data(), signature.length());
    *pulSignatureLen = signature.length();
    return CKR_OK;
}

// Hashes all of data in one makeHash call while the lock is held; nothing here waits for the user.
// The digest is ended before the result is examined, so a failed hash or a buffer that is too
// small also ends it.
CK_RV runDigest(VOKTP11Session& session,
                const ByteArray& data,
                CK_BYTE_PTR pDigest,
                CK_ULONG_PTR pulDigestLen) {
    ByteArray digest;
    const Code result = VOKTKeyAccess::makeHash(session.hashAlg, data, digest);
    endDigest(session);
    if (result != RESULT_OK) {
        return CKR_FUNCTION_FAILED;
    }
    // When lengthStep was given a nonnegative required length, it has already checked this. This
    // check catches a hash longer than that length, or any hash when the required length was
    // negative.
    if (digest.length() > *pulDigestLen) {
        *pulDigestLen = digest.length();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pDigest, digest.data(), digest.length());
    *pulDigestLen = digest.length();
    return CKR_OK;
}

// The length step shared by C_Sign/C_SignFinal and C_Digest/C_DigestFinal: true when the call ends here.
bool lengthStep(CK_BYTE_PTR out,
                CK_ULONG_PTR outLen,
                std::int32_t nullLength,
                std::int32_t needed,
                CK_RV& rv) {
    // A null output buffer is the size query: nullLength is reported and the operation stays
    // active for the real call.
    if (out == nullptr) {
        *outLen = static_cast<CK_ULONG>(static_cast<std::int64_t>(nullLength));
        rv = CKR_OK;
        return true;
    }
    // A negative needed value skips the size check and leaves it to runSigning or runDigest once
    // the result is known. Example: needed 256 with *outLen 128 reports 256 and
    // CKR_BUFFER_TOO_SMALL without ending the operation.
    if (needed >= 0 && *outLen < static_cast<CK_ULONG>(needed)) {
        *outLen = static_cast<CK_ULONG>(needed);
        rv = CKR_BUFFER_TOO_SMALL;
        return true;
    }
    // false tells the caller to go on and produce the output.
    return false;
}

// Input data as the operations take it; nothing for data longer than the key path carries.
std::optional<ByteArray> dataOf(CK_BYTE_PTR pData, CK_ULONG ulDataLen) {
    if (ulDataLen > kMaxDataLength) {
        return std::nullopt;
    }
    // A zero length yields an empty array without reading pData, which may then be null, as every
    // caller allows.
    return ulDataLen == 0 ? ByteArray() : ByteArray(pData, static_cast<u32>(ulDataLen));
}

// C_Initialize's argument: null, or CK_C_INITIALIZE_ARGS with no reserved pointer and either all
// four locking functions or none. The module locks with the system's own primitives in every case.
// It is also fine for hosts that ask it to start no threads (NSS and p11-kit do): it starts none.
CK_RV checkInitArgs(CK_VOID_PTR pInitArgs) {
    if (pInitArgs == nullptr) {
        return CKR_OK;
    }
    const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
    if (args->pReserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Counts the locking callbacks supplied. For example, CreateMutex and LockMutex alone give 2,
    // and such a mix is refused with CKR_ARGUMENTS_BAD.
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    return given == 0 || given == 4 ? CKR_OK : CKR_ARGUMENTS_BAD;
}

// Declared here so that C_GetFunctionList can copy it. The table itself is defined at the end of
// the file, after every function it points to.
extern const CK_FUNCTION_LIST sftk_funcList;

// Holds every list handed out by C_GetFunctionList for the life of the process. It is guarded by
// its own mutex rather than the module lock, so the call works before C_Initialize.
struct FunctionListCopies {
    std::mutex mutex;
    std::deque<CK_FUNCTION_LIST> lists;  // a deque never moves what it holds
};
ForkLocal<FunctionListCopies> gFunctionListCopies;

}  // namespace

// ---- general ---------------------------------------------------------------------------------------

VOKT_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    // Arguments are checked before the lock is taken, so bad arguments fail with CKR_ARGUMENTS_BAD
    // even when the module is already initialised.
    return guarded([&]() -> CK_RV {
        const CK_RV args = checkInitArgs(pInitArgs);
        if (args != CKR_OK) {
            return args;
        }
        ModuleLock lock;
        // A null result from kCreate is read as an existing module; this is how a second
        // C_Initialize without C_Finalize is refused.
        if (lock.instanceWithMode(ModuleLock::kCreate) == nullptr) {
            return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        }
        // Undoes the cancelModuleDialogs of an earlier C_Finalize, so that a module initialised
        // again can show its windows.
        resumeModuleDialogs();
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    // Checked outside guarded and before any lock, because the standard reserves this argument.
    if (pReserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        // Wake every wait of the process first (a signing flow at its windows or the key's buttons,
        // an operation waiting for the key), so that the module lock is free soon whatever other
        // threads are doing.
        VOKTKeyAccess::cancelShared();
        cancelModuleDialogs();
        // Declared outside the locked block, so the module outlives the lock and can be closed
        // after the lock is released.
        std::unique_ptr<VOKTP11Module> dropped;
        std::shared_ptr<VOKTKeyAccess> access;
        {
            ModuleLock lock;
            if (lock.module() == nullptr) {
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            }
            access = VOKTKeyAccess::sharedKeyAccess(false);
            // After releaseModule the lock holds no module. Any thread that takes the lock from
            // now on gets CKR_CRYPTOKI_NOT_INITIALIZED, and a signing flow that returns fails
            // runSigning's check after relocking.
            dropped = lock.releaseModule();
        }
        // The key is closed without the module lock: closing waits for a cancelled signature to
        // end.
        closeModuleKey(*dropped, *access);
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    if (pInfo == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        if (lock.module() == nullptr) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        // Fixed answers: Cryptoki 2.20, matching the version in sftk_funcList, and flags 0. The
        // text fields are fixed-width without a terminator in the standard, and padField writes
        // them.
        pInfo->cryptokiVersion = {2, 20};
        padField(pInfo->manufacturerID, "VOKT");
        pInfo->flags = 0;
        padField(pInfo->libraryDescription, "PKCS#11 DLL V2");
        pInfo->libraryVersion = {1, 0};
        return CKR_OK;
    });
}

// Needs no C_Initialize, since hosts call it first to reach every other function.
VOKT_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    if (ppFunctionList == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        // A fresh copy per call, never taken back: the host may keep it (and even write to it) as
        // long as it likes. The copies stay owned by the process, so none is ever lost.
        FunctionListCopies& copies = gFunctionListCopies.get();
        std::lock_guard<std::mutex> hold(copies.mutex);
        copies.lists.push_back(sftk_funcList);
        *ppFunctionList = &copies.lists.back();
        return CKR_OK;
    });
}

// ---- slot and token --------------------------------------------------------------------------------

VOKT_EXPORT CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    // The tokenPresent flag is unnamed and unused; a slot is listed only when listSlot finds one,
    // so both forms give the same list.
    if (pulCount == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        VOKTP11Module* module = lock.module();
        if (module == nullptr) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        // No key plugged in (or no monitor to list it): no slot, until a later listing finds one.
        std::optional<CK_SLOT_ID> slotID;
        // listSlot receives the lock itself rather than the module, and it fills slotID only when
        // it finds a slot.
        const CK_RV listed = listSlot(lock, slotID);
        if (listed != CKR_OK) {
            return listed;
        }
        // The usual two-call pattern. With a null pSlotList only the count (0 or 1) is returned.
        // With a buffer, *pulCount 0 while a slot exists gives CKR_BUFFER_TOO_SMALL and a count of
        // 1.
        const CK_ULONG count = slotID ? 1 : 0;
        if (pSlotList == nullptr) {
            *pulCount = count;
            return CKR_OK;
        }
        if (*pulCount < count) {
            *pulCount = count;
            return CKR_BUFFER_TOO_SMALL;
        }
        if (slotID) {
            pSlotList[0] = *slotID;
        }
        *pulCount = count;
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    if (pInfo == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        // The descriptive fields are written before the lock and module checks, so even a failing
        // call leaves them filled. hardwareVersion is set only on success.
        padField(pInfo->slotDescription, "VOKT USBKey SLOT 2G");
        padField(pInfo->manufacturerID, "VOKT");
        pInfo->firmwareVersion = {2, 0};
        ModuleLock lock;
        VOKTP11Module* module = lock.module();
        if (module == nullptr) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        const CK_RV slot = slotCode(*module, slotID);
        if (slot != CKR_OK) {
            // flags 0 means no token is present, which is how hosts read a removed key.
            pInfo->flags = 0;
            return slot;
        }
        pInfo->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        pInfo->hardwareVersion = {3, 0};
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    if (pInfo == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        VOKTP11Module* module = lock.module();
        if (module == nullptr) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        // slotCode runs first, so a key that has gone reads as CKR_DEVICE_REMOVED before
        // readTokenInfo is called.
        const CK_RV slot = slotCode(*module, slotID);
        if (slot != CKR_OK) {
            return slot;
        }
        return readTokenInfo(lock, *pInfo);
    });
}

VOKT_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID,
                                     CK_MECHANISM_TYPE_PTR pMechanismList,
                                     CK_ULONG_PTR pulCount) {
    if (pulCount == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        VOKTP11Module* module = lock.module();
        if (module == nullptr) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        // Unlike slotCode, every failing identifier here, kBoundSlotId included, reports
        // CKR_SLOT_ID_INVALID.
        if (module->checkSlotID(slotID) != RESULT_OK) {
            return CKR_SLOT_ID_INVALID;
        }
        // The list does not depend on which slot passed: the same supportedMechanisms table is
        // returned for it.
        const auto table = supportedMechanisms();
        if (pMechanismList == nullptr) {
            *pulCount = table.size();
            return CKR_OK;
        }
        // For example, a table of 6 rows and *pulCount 4 reports 6 with CKR_BUFFER_TOO_SMALL, and
        // nothing is written to the list.
        if (*pulCount < table.size()) {
            *pulCount = table.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        for (std::size_t i = 0; i < table.size(); ++i) {
            pMechanismList[i] = table[i].type;
        }
        *pulCount = table.size();
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    if (pInfo == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        VOKTP11Module* module = lock.module();
        if (module == nullptr) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        if (module->checkSlotID(slotID) != RESULT_OK) {
            return CKR_SLOT_ID_INVALID;
        }
        // A type that findMechanism does not know gives CKR_MECHANISM_INVALID. Otherwise the row's
        // CK_MECHANISM_INFO is copied whole.
        const MechanismRow* row = findMechanism(type);
        if (row == nullptr) {
            return CKR_MECHANISM_INVALID;
        }
        *pInfo = row->info;
        return CKR_OK;
    });
}

// ---- sessions --------------------------------------------------------------------------------------

VOKT_EXPORT CK_RV
C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession) {
    // Flags are checked first: without CKF_SERIAL_SESSION the call gets this code even ahead of a
    // null phSession. The application pointer and the notify callback are unnamed and not used.
    if ((flags & CKF_SERIAL_SESSION) == 0) {
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    if (phSession == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        VOKTP11Module* module = lock.module();
        if (module == nullptr) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        const CK_RV slot = slotCode(*module, slotID);
        if (slot != CKR_OK) {
            return slot;
        }
        CK_SESSION_HANDLE handle = 0;
        const CK_RV opened = openSessionOnSlot(lock, slotID, flags, handle);
        // phSession is written only on success; on failure the caller's value is left as it was.
        if (opened == CKR_OK) {
            *phSession = handle;
        }
        return opened;
    });
}

VOKT_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        VOKTP11Module* module = lock.module();
        if (module == nullptr) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        // closeSessionHandle decides whether the handle belongs to the slot. With no slot, every
        // handle is invalid.
        if (module->slot() == nullptr || module->slot()->closeSessionHandle(hSession) != RESULT_OK) {
            return CKR_SESSION_HANDLE_INVALID;
        }
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        VOKTP11Module* module = lock.module();
        if (module == nullptr) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        const CK_RV slot = slotCode(*module, slotID);
        if (slot != CKR_OK) {
            return slot;
        }
        module->slot()->closeAllSessions();  // none open is fine
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    if (pInfo == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        VOKTP11Module* module = lock.module();
        if (module == nullptr) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        // getSessionInfo both matches the handle and fills pInfo. With no slot, every handle is
        // invalid.
        if (module->slot() == nullptr || module->slot()->getSessionInfo(hSession, *pInfo) != RESULT_OK) {
            return CKR_SESSION_HANDLE_INVALID;
        }
        return CKR_OK;
    });
}

// The PIN is not looked at: the module asks for it in its own sheet at every signature and the key
// checks it there (the token says so with CKF_PROTECTED_AUTHENTICATION_PATH).
VOKT_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR, CK_ULONG) {
    // The user type is checked before the lock, so any type other than CKU_USER fails even on an
    // uninitialised module.
    if (userType != CKU_USER) {
        return CKR_USER_TYPE_INVALID;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        SessionLookup found = findSession(lock, hSession);
        if (found.session == nullptr) {
            return found.rv;
        }
        VOKTP11Session* session = found.session;
        if ((session->sessionFlag() & CKF_SERIAL_SESSION) == 0) {
            return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        }
        if (session->isLogin()) {
            return CKR_USER_ALREADY_LOGGED_IN;
        }
        // The login state set here is what isLogin later reads in C_SignInit, C_DigestInit and
        // operationSession.
        session->setLoginAndUpdate(true);
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        SessionLookup found = findSession(lock, hSession);
        if (found.session == nullptr) {
            return found.rv;
        }
        // Logging out a session that is not logged in still returns CKR_OK. A signing or digest
        // that is still set up then fails its next step with CKR_USER_NOT_LOGGED_IN through
        // operationSession.
        found.session->setLoginAndUpdate(false);
        return CKR_OK;
    });
}

// ---- objects ---------------------------------------------------------------------------------------

VOKT_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession,
                                    CK_ATTRIBUTE_PTR pTemplate,
                                    CK_ULONG ulCount) {
    // An empty template (null with count 0) is allowed.
    if (pTemplate == nullptr && ulCount > 0) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        SessionLookup found = findSession(lock, hSession);
        if (found.session == nullptr) {
            return found.rv;
        }
        // Any active operation, a signing or digest included, blocks a search, because a session
        // holds one operation at a time.
        if (found.session->opState != 0) {
            return CKR_OPERATION_ACTIVE;
        }
        std::vector<VOKTP11Attribute> tmpl;
        bool matchable = true;
        for (CK_ULONG i = 0; i < ulCount; ++i) {
            const CK_ATTRIBUTE& a = pTemplate[i];
            if (a.pValue == nullptr && a.ulValueLen > 0) {
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
            // Longer than any value an object holds: nothing can match it.
            const std::optional<ByteArray> value = dataOf(static_cast<CK_BYTE_PTR>(a.pValue), a.ulValueLen);
            // The loop goes on after a value that is too long, so later entries with a null
            // pointer and a nonzero length are still reported as CKR_ATTRIBUTE_VALUE_INVALID.
            if (!value) {
                matchable = false;
                continue;
            }
            tmpl.push_back({a.type, *value});
        }
        // Either way the search counts as started: OP_FIND is set below, and C_FindObjects and
        // C_FindObjectsFinal then accept the session.
        if (matchable) {
            found.session->findInit(tmpl);
        } else {
            found.session->findNone();
        }
        found.session->opState |= OP_FIND;
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession,
                                CK_OBJECT_HANDLE_PTR phObject,
                                CK_ULONG ulMaxObjectCount,
                                CK_ULONG_PTR pulObjectCount) {
    if (pulObjectCount == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        SessionLookup found = findSession(lock, hSession);
        if (found.session == nullptr) {
            return found.rv;
        }
        if ((found.session->opState & OP_FIND) == 0) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        *pulObjectCount = 0;
        // An exhausted search returns 0 objects with CKR_OK even when phObject is null; this is
        // how the host sees the end.
        if (found.session->findRemaining() == 0) {
            return CKR_OK;
        }
        if (phObject == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // The copy relies on phObject holding every handle that findNext returns for
        // ulMaxObjectCount. The count written is exactly the number copied.
        const auto handles = found.session->findNext(ulMaxObjectCount);
        for (std::size_t i = 0; i < handles.size(); ++i) {
            phObject[i] = handles[i];
        }
        *pulObjectCount = handles.size();
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        SessionLookup found = findSession(lock, hSession);
        if (found.session == nullptr) {
            return found.rv;
        }
        if ((found.session->opState & OP_FIND) == 0) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // The search state is dropped before the bit is cleared, so a new C_FindObjectsInit starts
        // from nothing.
        found.session->findFinal();
        found.session->opState &= ~OP_FIND;
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession,
                                      CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate,
                                      CK_ULONG ulCount) {
    // These checks run before the lock: zero is refused outright for either handle.
    if (hSession == 0) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (hObject == 0) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    if (pTemplate == nullptr || ulCount == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        SessionLookup found = findSession(lock, hSession);
        if (found.session == nullptr) {
            return found.rv;
        }
        const P11Object* object = found.session->objectForHandle(hObject);
        if (object == nullptr) {
            return CKR_OBJECT_HANDLE_INVALID;
        }
        // rv holds one code for the whole template while every entry is still filled in. Sensitive
        // and unknown types overwrite it, but a short buffer sets it only when nothing else has.
        // Example: a too-small buffer followed by an unknown type returns
        // CKR_ATTRIBUTE_TYPE_INVALID.
        CK_RV rv = CKR_OK;
        for (CK_ULONG i = 0; i < ulCount; ++i) {
            CK_ATTRIBUTE& a = pTemplate[i];
            const ByteArray* value = findAttribute(*object, a.type);
            // Sensitivity is tested before presence, so a sensitive attribute does not reveal even
            // its length.
            if (isSensitiveAttribute(*object, a.type)) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_SENSITIVE;
            } else if (value == nullptr) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
            } else if (value->length() == 0) {
                a.ulValueLen = 0;  // present without a value (a date not set, say)
            } else if (a.pValue == nullptr) {
                a.ulValueLen = value->length();
            } else if (a.ulValueLen >= value->length()) {
                std::memcpy(a.pValue, value->data(), value->length());
                a.ulValueLen = value->length();
            } else {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                if (rv == CKR_OK) {
                    rv = CKR_BUFFER_TOO_SMALL;
                }
            }
        }
        return rv;
    });
}

// ---- signing ---------------------------------------------------------------------------------------

namespace {

// The CK_ULONG value of an attribute, or nothing when it is absent or of another size.
std::optional<CK_ULONG> ulongAttribute(const P11Object& object, CK_ATTRIBUTE_TYPE type) {
    const ByteArray* value = findAttribute(object, type);
    // The size check keeps the memcpy below within the value. For example, a 4-byte value on a
    // platform with an 8-byte CK_ULONG reads as absent.
    if (value == nullptr || value->length() != sizeof(CK_ULONG)) {
        return std::nullopt;
    }
    CK_ULONG out = 0;
    // memcpy avoids an unaligned read from the byte array.
    std::memcpy(&out, value->data(), sizeof out);
    return out;
}

// The length of the signature the flow makes with a key; nothing for a key it cannot sign with.
std::optional<std::int32_t> signatureLengthOf(CK_KEY_TYPE keyType, CK_ULONG modulusBits) {
    // Every type other than RSA gets 64 bytes, two 32-byte halves, whatever modulusBits says.
    if (keyType != CKK_RSA) {
        return 64;  // SM2: r || s
    }
    // For example, 2048 bits gives 256 bytes and 1024 bits gives 128 bytes. Any other size, such
    // as 3072, gives nothing, and C_SignInit refuses the key.
    if (modulusBits == 1024 || modulusBits == 2048) {
        return static_cast<std::int32_t>(modulusBits / 8);
    }
    return std::nullopt;
}

}  // namespace

// Everything that can refuse a signing is checked here, before any window is shown.
VOKT_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    if (pMechanism == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        SessionLookup found = findSession(lock, hSession);
        if (found.session == nullptr) {
            return found.rv;
        }
        VOKTP11Session& session = *found.session;
        // Refused while anything is running, a search included, or while a flow from an earlier
        // C_Sign still waits unlocked.
        if (session.opState != 0 || session.flowRunning) {
            return CKR_OPERATION_ACTIVE;
        }
        // Login is checked after the busy test, so a busy session reports CKR_OPERATION_ACTIVE
        // even when logged out. C_DigestInit checks the two in the opposite order.
        if (!session.isLogin()) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        const P11Object* key = session.objectForHandle(hKey);
        if (key == nullptr) {
            return CKR_KEY_HANDLE_INVALID;
        }
        const std::optional<CK_ULONG> keyType = ulongAttribute(*key, CKA_KEY_TYPE);
        const std::optional<CK_ULONG> bits = ulongAttribute(*key, CKA_MODULUS_BITS);
        if (!keyType || !bits) {
            return CKR_KEY_TYPE_INCONSISTENT;  // a certificate has no modulus size
        }
        const std::optional<std::int32_t> signatureLength = signatureLengthOf(*keyType, *bits);
        if (!signatureLength) {
            return CKR_KEY_SIZE_RANGE;
        }
        const ByteArray* keyNumber = findAttribute(*key, ATTR_KEY_NUMBER);
        // A key object without ATTR_KEY_NUMBER gets CKR_GENERAL_ERROR rather than a key error. A
        // value of any length other than one byte is refused below, because keyNo is taken from
        // its single byte.
        if (keyNumber == nullptr) {
            return CKR_GENERAL_ERROR;
        }
        if (keyNumber->length() != 1) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        const ByteArray* canSign = findAttribute(*key, CKA_SIGN);
        // CKA_SIGN must be a single byte equal to CK_TRUE; an absent or malformed value counts as
        // not permitted.
        if (canSign == nullptr || canSign->length() != 1 || canSign->at(0) != CK_TRUE) {
            return CKR_KEY_FUNCTION_NOT_PERMITTED;  // the exchange key does not sign
        }
        // The mechanism decides both the hash code and the key type it needs. A mechanism whose
        // signingKeyType differs from the key's type fails the check below.
        const auto hashCode = signingHashCode(pMechanism->mechanism);
        if (!hashCode) {
            return CKR_MECHANISM_INVALID;
        }
        if (signingKeyType(pMechanism->mechanism) != *keyType) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        // No session field changes until all checks have passed, so a refused init leaves no
        // half-set operation. keyNo and hashAlg leave the -1 that endSigning uses for none.
        session.isSM2 = *keyType != CKK_RSA;
        session.signatureLength = *signatureLength;
        session.keyNo = keyNumber->at(0);
        session.hashAlg = *hashCode;
        session.opState |= OP_SIGN;
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    // Handle zero is refused before the lock, as in C_Sign and C_SignFinal.
    if (hSession == 0) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (pPart == nullptr && ulPartLen > 0) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        SessionLookup found = operationSession(lock, hSession, OP_SIGN);
        if (found.session == nullptr) {
            return found.rv;
        }
        // A failing appendData is reported as CKR_DATA_LEN_RANGE and ends the signing, so the host
        // must call C_SignInit again.
        if (!found.session->appendData(pPart, ulPartLen)) {
            endSigning(*found.session);
            return CKR_DATA_LEN_RANGE;
        }
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession,
                         CK_BYTE_PTR pData,
                         CK_ULONG ulDataLen,
                         CK_BYTE_PTR pSignature,
                         CK_ULONG_PTR pulSignatureLen) {
    if (hSession == 0) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if ((pData == nullptr && ulDataLen > 0) || pulSignatureLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        SessionLookup found = operationSession(lock, hSession, OP_SIGN);
        if (found.session == nullptr) {
            return found.rv;
        }
        // Data that is too long ends the operation, because only a buffer that is too small or a
        // size query leaves a signing active.
        const std::optional<ByteArray> data = dataOf(pData, ulDataLen);
        if (!data) {
            endSigning(*found.session);
            return CKR_DATA_LEN_RANGE;
        }
        CK_RV rv = CKR_OK;
        // For signing, the reported size and the required size are the same known length, for
        // example 256 for an RSA-2048 key. A short buffer is therefore refused before any window
        // appears.
        const std::int32_t length = found.session->signatureLength;
        if (lengthStep(pSignature, pulSignatureLen, length, length, rv)) {
            return rv;
        }
        // Data given to C_Sign is signed on its own. Anything buffered by earlier C_SignUpdate
        // calls is not added, and endSigning drops it.
        return runSigning(lock, found.session, *data, pSignature, pulSignatureLen);
    });
}

VOKT_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession,
                              CK_BYTE_PTR pSignature,
                              CK_ULONG_PTR pulSignatureLen) {
    if (hSession == 0) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (pulSignatureLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        SessionLookup found = operationSession(lock, hSession, OP_SIGN);
        if (found.session == nullptr) {
            return found.rv;
        }
        CK_RV rv = CKR_OK;
        const std::int32_t length = found.session->signatureLength;
        if (lengthStep(pSignature, pulSignatureLen, length, length, rv)) {
            return rv;
        }
        // The buffer is taken only after the length step, so a size query keeps the buffered data
        // for the real call.
        const ByteArray data = found.session->takeData();
        return runSigning(lock, found.session, data, pSignature, pulSignatureLen);
    });
}

// ---- digesting -------------------------------------------------------------------------------------

VOKT_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    if (pMechanism == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        SessionLookup found = findSession(lock, hSession);
        if (found.session == nullptr) {
            return found.rv;
        }
        VOKTP11Session& session = *found.session;
        if (!session.isLogin()) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        // An active operation of any kind, or a signing flow still waiting unlocked, blocks a new
        // digest.
        if (session.opState != 0 || session.flowRunning) {
            return CKR_OPERATION_ACTIVE;
        }
        const auto hashCode = digestHashCode(pMechanism->mechanism);
        if (!hashCode) {
            return CKR_MECHANISM_INVALID;
        }
        // setDigestAlg takes the hash code; the lengths later passed to lengthStep are read from
        // the session.
        session.setDigestAlg(*hashCode);
        session.opState |= OP_DIGEST;
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    if (pPart == nullptr && ulPartLen > 0) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        SessionLookup found = operationSession(lock, hSession, OP_DIGEST);
        if (found.session == nullptr) {
            return found.rv;
        }
        // A failing appendData ends the digest, so the host must call C_DigestInit again.
        if (!found.session->appendData(pPart, ulPartLen)) {
            endDigest(*found.session);
            return CKR_DATA_LEN_RANGE;
        }
        return CKR_OK;
    });
}

VOKT_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession,
                           CK_BYTE_PTR pData,
                           CK_ULONG ulDataLen,
                           CK_BYTE_PTR pDigest,
                           CK_ULONG_PTR pulDigestLen) {
    if (hSession == 0) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if ((pData == nullptr && ulDataLen > 0) || pulDigestLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        SessionLookup found = operationSession(lock, hSession, OP_DIGEST);
        if (found.session == nullptr) {
            return found.rv;
        }
        const std::optional<ByteArray> data = dataOf(pData, ulDataLen);
        // Data that is too long ends the digest, just as a failure in runDigest does.
        if (!data) {
            endDigest(*found.session);
            return CKR_DATA_LEN_RANGE;
        }
        CK_RV rv = CKR_OK;
        // The size reported for a query (currentDigestLength) and the size enforced (digestLength)
        // are separate session values. A negative digestLength leaves the check to runDigest.
        if (lengthStep(pDigest, pulDigestLen, found.session->currentDigestLength(),
                       found.session->digestLength, rv)) {
            return rv;
        }
        // Data given to C_Digest is hashed on its own; anything buffered by C_DigestUpdate is
        // dropped by endDigest.
        return runDigest(*found.session, *data, pDigest, pulDigestLen);
    });
}

VOKT_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    if (pulDigestLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return guarded([&]() -> CK_RV {
        ModuleLock lock;
        SessionLookup found = operationSession(lock, hSession, OP_DIGEST);
        if (found.session == nullptr) {
            return found.rv;
        }
        CK_RV rv = CKR_OK;
        // The data is taken only after this step, so a size query keeps the buffered parts for the
        // real call.
        if (lengthStep(pDigest, pulDigestLen, found.session->currentDigestLength(),
                       found.session->digestLength, rv)) {
            return rv;
        }
        return runDigest(*found.session, found.session->takeData(), pDigest, pulDigestLen);
    });
}

// ---- not supported ---------------------------------------------------------------------------------

#define VOKT_NOT_SUPPORTED(name, params)   \
    VOKT_EXPORT CK_RV name params {        \
        return CKR_FUNCTION_NOT_SUPPORTED; \
    }

// These entry points exist so that the function table has an entry in every position. Each returns
// CKR_FUNCTION_NOT_SUPPORTED without checking initialisation or arguments.
VOKT_NOT_SUPPORTED(C_InitToken, (CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR))
VOKT_NOT_SUPPORTED(C_InitPIN, (CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG))
VOKT_NOT_SUPPORTED(C_SetPIN, (CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG))
VOKT_NOT_SUPPORTED(C_GetOperationState, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_SetOperationState,
                   (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE))
VOKT_NOT_SUPPORTED(C_CreateObject, (CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
VOKT_NOT_SUPPORTED(C_CopyObject,
                   (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
VOKT_NOT_SUPPORTED(C_DestroyObject, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))
VOKT_NOT_SUPPORTED(C_GetObjectSize, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_SetAttributeValue, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG))
VOKT_NOT_SUPPORTED(C_EncryptInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
VOKT_NOT_SUPPORTED(C_Encrypt, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_EncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_EncryptFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_DecryptInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
VOKT_NOT_SUPPORTED(C_Decrypt, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_DecryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_DecryptFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_DigestKey, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))
VOKT_NOT_SUPPORTED(C_SignRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
VOKT_NOT_SUPPORTED(C_SignRecover, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_VerifyInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
VOKT_NOT_SUPPORTED(C_Verify, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG))
VOKT_NOT_SUPPORTED(C_VerifyUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
VOKT_NOT_SUPPORTED(C_VerifyFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
VOKT_NOT_SUPPORTED(C_VerifyRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
VOKT_NOT_SUPPORTED(C_VerifyRecover, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_DigestEncryptUpdate,
                   (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_DecryptDigestUpdate,
                   (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_SignEncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_DecryptVerifyUpdate,
                   (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_GenerateKey,
                   (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
VOKT_NOT_SUPPORTED(C_GenerateKeyPair,
                   (CK_SESSION_HANDLE,
                    CK_MECHANISM_PTR,
                    CK_ATTRIBUTE_PTR,
                    CK_ULONG,
                    CK_ATTRIBUTE_PTR,
                    CK_ULONG,
                    CK_OBJECT_HANDLE_PTR,
                    CK_OBJECT_HANDLE_PTR))
VOKT_NOT_SUPPORTED(
    C_WrapKey,
    (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VOKT_NOT_SUPPORTED(C_UnwrapKey,
                   (CK_SESSION_HANDLE,
                    CK_MECHANISM_PTR,
                    CK_OBJECT_HANDLE,
                    CK_BYTE_PTR,
                    CK_ULONG,
                    CK_ATTRIBUTE_PTR,
                    CK_ULONG,
                    CK_OBJECT_HANDLE_PTR))
VOKT_NOT_SUPPORTED(
    C_DeriveKey,
    (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
VOKT_NOT_SUPPORTED(C_GetFunctionStatus, (CK_SESSION_HANDLE))
VOKT_NOT_SUPPORTED(C_CancelFunction, (CK_SESSION_HANDLE))
VOKT_NOT_SUPPORTED(C_WaitForSlotEvent, (CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR))

// The token offers hosts no random numbers (it has no CKF_RNG): the answer that tells them so.
VOKT_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return CKR_RANDOM_NO_RNG;
}

// Gives the same answer for generating random data; the output buffer is not written.
VOKT_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return CKR_RANDOM_NO_RNG;
}

namespace {

const CK_FUNCTION_LIST sftk_funcList = {
    {2, 20},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

}  // namespace
