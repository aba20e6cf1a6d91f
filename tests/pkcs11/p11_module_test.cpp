// The module's entry points against the virtual key: the function table, lifecycle, slot and token
// information, mechanisms, the session with its objects and search, and digests checked with OpenSSL.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "tests/pkcs11/p11_fixture.h"

namespace {

using namespace p11_test;

// Copies a fixed-width PKCS#11 text field of exactly n bytes into a string without stopping at
// blanks or zero bytes, so a comparison also sees the padding.
std::string field(const CK_UTF8CHAR* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}
// Blank-pads s to n characters, the form PKCS#11 text fields take; s must be no longer than n, or
// the size_t count n - s.size() wraps around to a huge value.
std::string padded(const std::string& s, std::size_t n) {
    return s + std::string(n - s.size(), ' ');
}

// ---- function table and library information (no module needed) ------------------------------------

TEST(P11FunctionTable, EveryCallHandsOutAFreshCopyOfTheSameTable) {
    // Each call must hand out a distinct table pointer whose bytes equal the other's, and its
    // entries must point at the module's own exported functions, so a host calling through the
    // table reaches the same code as one calling the symbols directly.
    CK_FUNCTION_LIST_PTR a = nullptr;
    CK_FUNCTION_LIST_PTR b = nullptr;
    ASSERT_EQ(C_GetFunctionList(&a), CKR_OK);
    ASSERT_EQ(C_GetFunctionList(&b), CKR_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(std::memcmp(a, b, sizeof *a), 0);
    EXPECT_EQ(a->version.major, 2);
    EXPECT_EQ(a->version.minor, 20);
    EXPECT_EQ(a->C_Sign, &C_Sign);
    EXPECT_EQ(a->C_Initialize, &C_Initialize);
    EXPECT_EQ(a->C_WaitForSlotEvent, &C_WaitForSlotEvent);
    // A null out-pointer is refused with an error instead of being written through.
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

TEST(P11FunctionTable, UnsupportedFunctionsAnswerAtOnceWithNullArgumentsBeforeInitialize) {
    // Resets the module to uninitialized whatever an earlier test left; the result is ignored
    // because the module may already be finalized.
    C_Finalize(nullptr);
    const std::vector<CK_RV> results = {
        C_InitToken(0, nullptr, 0, nullptr),
        C_InitPIN(0, nullptr, 0),
        C_SetPIN(0, nullptr, 0, nullptr, 0),
        C_GetOperationState(0, nullptr, nullptr),
        C_SetOperationState(0, nullptr, 0, 0, 0),
        C_CreateObject(0, nullptr, 0, nullptr),
        C_CopyObject(0, 0, nullptr, 0, nullptr),
        C_DestroyObject(0, 0),
        C_GetObjectSize(0, 0, nullptr),
        C_SetAttributeValue(0, 0, nullptr, 0),
        C_EncryptInit(0, nullptr, 0),
        C_Encrypt(0, nullptr, 0, nullptr, nullptr),
        C_EncryptUpdate(0, nullptr, 0, nullptr, nullptr),
        C_EncryptFinal(0, nullptr, nullptr),
        C_DecryptInit(0, nullptr, 0),
        C_Decrypt(0, nullptr, 0, nullptr, nullptr),
        C_DecryptUpdate(0, nullptr, 0, nullptr, nullptr),
        C_DecryptFinal(0, nullptr, nullptr),
        C_DigestKey(0, 0),
        C_SignRecoverInit(0, nullptr, 0),
        C_SignRecover(0, nullptr, 0, nullptr, nullptr),
        C_VerifyInit(0, nullptr, 0),
        C_Verify(0, nullptr, 0, nullptr, 0),
        C_VerifyUpdate(0, nullptr, 0),
        C_VerifyFinal(0, nullptr, 0),
        C_VerifyRecoverInit(0, nullptr, 0),
        C_VerifyRecover(0, nullptr, 0, nullptr, nullptr),
        C_DigestEncryptUpdate(0, nullptr, 0, nullptr, nullptr),
        C_DecryptDigestUpdate(0, nullptr, 0, nullptr, nullptr),
        C_SignEncryptUpdate(0, nullptr, 0, nullptr, nullptr),
        C_DecryptVerifyUpdate(0, nullptr, 0, nullptr, nullptr),
        C_GenerateKey(0, nullptr, nullptr, 0, nullptr),
        C_GenerateKeyPair(0, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
        C_WrapKey(0, nullptr, 0, 0, nullptr, nullptr),
        C_UnwrapKey(0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr),
        C_DeriveKey(0, nullptr, 0, nullptr, 0, nullptr),
        C_GetFunctionStatus(0),
        C_CancelFunction(0),
        C_WaitForSlotEvent(0, nullptr, nullptr),
    };
    // The count pins the list at 39 calls, so a call dropped from or added to the table is
    // noticed; the index printed on a failure follows the order of the initializer above.
    ASSERT_EQ(results.size(), 39u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], CKR_FUNCTION_NOT_SUPPORTED) << "call " << i;
    }
    // No random numbers either, and the token says so (pkcs11-tool takes these as "no RNG").
    EXPECT_EQ(C_SeedRandom(0, nullptr, 0), CKR_RANDOM_NO_RNG);
    EXPECT_EQ(C_GenerateRandom(0, nullptr, 0), CKR_RANDOM_NO_RNG);
}

TEST(P11LibraryInfo, FilledOnceInitializedWithBlankPaddedTexts) {
    // Starts uninitialized so that C_GetInfo's refusal before C_Initialize can be checked first.
    C_Finalize(nullptr);
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // Filling the structure with 0xAA first means any byte the call leaves unwritten breaks the
    // blank-padding comparisons below.
    std::memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    EXPECT_EQ(field(info.manufacturerID, 32), padded("VOKT", 32));
    EXPECT_EQ(field(info.libraryDescription, 32), padded("PKCS#11 DLL V2", 32));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 0);
    EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    C_Finalize(nullptr);
}

// ---- lifecycle -------------------------------------------------------------------------------------

TEST(P11Lifecycle, InitializeOnceFinalizeOnceAndEveryCallWithoutAModule) {
    // Resets the module; the next line then checks that finalizing an already finalized module is
    // refused.
    C_Finalize(nullptr);
    EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    CK_ULONG count = 0;
    CK_SLOT_INFO slot;
    CK_TOKEN_INFO token;
    CK_SESSION_HANDLE h = 0;
    CK_MECHANISM mech{CKM_SHA_1, nullptr, 0};
    CK_BYTE data[4] = {};
    CK_ULONG len = 0;
    // Every call is made while the array is being built, and all of them run before the
    // C_Initialize below, so each entry records its answer from an uninitialized module.
    const struct {
        const char* call;
        CK_RV rv;
    } cases[] = {
        {"C_GetSlotList", C_GetSlotList(CK_TRUE, nullptr, &count)},
        {"C_GetSlotInfo", C_GetSlotInfo(1, &slot)},
        {"C_GetTokenInfo", C_GetTokenInfo(1, &token)},
        {"C_GetMechanismList", C_GetMechanismList(1, nullptr, &count)},
        {"C_OpenSession", C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h)},
        {"C_CloseSession", C_CloseSession(p11::SESSION_HANDLE)},
        {"C_Login", C_Login(p11::SESSION_HANDLE, CKU_USER, nullptr, 0)},
        {"C_FindObjectsInit", C_FindObjectsInit(p11::SESSION_HANDLE, nullptr, 0)},
        {"C_SignInit", C_SignInit(p11::SESSION_HANDLE, &mech, 0x8000001)},
        {"C_DigestInit", C_DigestInit(p11::SESSION_HANDLE, &mech)},
        {"C_Digest", C_Digest(p11::SESSION_HANDLE, data, 4, nullptr, &len)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rv, CKR_CRYPTOKI_NOT_INITIALIZED) << c.call;
    }
    // The slot description is written even without a module.
    EXPECT_EQ(field(slot.slotDescription, 64), padded("VOKT USBKey SLOT 2G", 64));

    // Initialize and finalize pair strictly: a second call of either is refused, and after a
    // finalize the module can be initialized again.
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    int reserved = 0;
    // A non-null reserved argument is refused, and the module stays initialized, as the CKR_OK of
    // the following finalize shows.
    EXPECT_EQ(C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

// A host locking callback that does nothing and reports success; only whether such pointers are
// present matters to C_Initialize in the cases below.
CK_RV createMutex(CK_VOID_PTR_PTR) {
    return CKR_OK;
}
// Serves as the destroy, lock and unlock callbacks alike, since all three take one pointer and
// only their presence is checked.
CK_RV mutexStep(CK_VOID_PTR) {
    return CKR_OK;
}

TEST(P11Lifecycle, InitializeChecksItsArguments) {
    TestDir noMonitor;  // the slot lists ask a runtime folder of the test's, never the machine's
    int reserved = 0;
    const struct {
        const char* name;
        CK_C_INITIALIZE_ARGS args;
        CK_RV rv;
    } cases[] = {
        {"no locking", {nullptr, nullptr, nullptr, nullptr, 0, nullptr}, CKR_OK},
        {"system locking", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
        // The module locks with the system's primitives whatever the host offers.
        {"host locking", {createMutex, mutexStep, mutexStep, mutexStep, 0, nullptr}, CKR_OK},
        {"some locking functions",
         {createMutex, nullptr, mutexStep, mutexStep, 0, nullptr},
         CKR_ARGUMENTS_BAD},
        {"reserved pointer", {nullptr, nullptr, nullptr, nullptr, 0, &reserved}, CKR_ARGUMENTS_BAD},
        {"no threads of its own (as NSS and p11-kit ask)",
         {nullptr, nullptr, nullptr, nullptr, CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK,
          nullptr},
         CKR_OK},
    };
    // Each case starts from a finalized module, so a refusal is not hidden by a success left over
    // from an earlier case; c is a copy because C_Initialize takes a non-const pointer to its
    // arguments.
    for (auto c : cases) {
        C_Finalize(nullptr);
        EXPECT_EQ(C_Initialize(&c.args), c.rv) << c.name;
        CK_ULONG count = 0;
        // A refused initialization leaves no module behind.
        EXPECT_NE(C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_CRYPTOKI_NOT_INITIALIZED, c.rv == CKR_OK)
            << c.name;
    }
    C_Finalize(nullptr);
}

// ---- slot --------------------------------------------------------------------------------------------

TEST_F(P11Module, SlotListCountsAndBuffers) {
    CK_ULONG count = 0;
    // With no place to write the count, the call is refused rather than skipped.
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // Asking for all slots (CK_FALSE) gives the same single slot as asking for slots with a token.
    ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_SLOT_ID slots[5] = {};
    count = 0;
    // A buffer with a count of 0 is too small for the one slot; the call still writes the count it
    // needs, 1.
    EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    // A buffer of 5 is big enough: the count is cut to the one slot written, and that slot's id is
    // 1.
    count = 5;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(slots[0], 1u);
}

TEST_F(P11Module, ListingTheSameKeyAgainKeepsTheSessionAndAnotherKeyDropsIt) {
    const CK_SESSION_HANDLE h = openSession(false);
    // Records how many connect messages the monitor has seen; an unchanged count after the
    // relisting shows the module did not connect again to a key it already holds.
    const int connects = monitor_->count(kMsgConnect);
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(monitor_->count(kMsgConnect), connects);  // not reopened
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);

    // Another key listed first: the slot is rebound and the old session is gone.
    setListed({"3VOKT ZORV UKEY 03", kEntry});
    // After setListed reports another key first, the relisting binds slot 1 to that key: the
    // session of the old binding becomes invalid and the token label becomes the new entry's.
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
    CK_TOKEN_INFO token;
    ASSERT_EQ(C_GetTokenInfo(1, &token), CKR_OK);
    EXPECT_EQ(field(token.label, 32), padded("3VOKT ZORV UKEY 03", 32));
}

TEST_F(P11Module, NoKeyListedMeansNoSlotUntilTheKeyComesBack) {
    const CK_SESSION_HANDLE h = openSession(true);
    setListed({});
    // The count starts at 9 so that the 0 read afterwards is known to have been written by the
    // call.
    CK_ULONG count = 9;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    // The buffer is prefilled with 7 so that an untouched buffer can be seen after a listing of no
    // slots.
    CK_SLOT_ID slots[2] = {7, 7};
    count = 0;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);  // an empty buffer is big enough
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(slots[0], 7u);
    // The bound slot is gone, with its session.
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
    CK_SLOT_INFO slot;
    // Slot 1 stays known but its key is gone, so the answer is CKR_DEVICE_REMOVED rather than
    // CKR_SLOT_ID_INVALID, and the flags are cleared.
    EXPECT_EQ(C_GetSlotInfo(1, &slot), CKR_DEVICE_REMOVED);
    EXPECT_EQ(slot.flags, 0u);
    CK_SESSION_HANDLE again = 0;
    EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &again), CKR_DEVICE_REMOVED);
    // The key comes back: a new listing binds it again.
    setListed({kEntry});
    count = 2;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(slots[0], 1u);
    EXPECT_EQ(C_GetSlotInfo(1, &slot), CKR_OK);
}

TEST_F(P11Module, SlotInfoForTheBoundSlotAndAnother) {
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    CK_SLOT_INFO info;
    // Zeroing first keeps the fields the call does not write at 0, which the checks for slot 2
    // below rely on.
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
    EXPECT_EQ(field(info.slotDescription, 64), padded("VOKT USBKey SLOT 2G", 64));
    EXPECT_EQ(field(info.manufacturerID, 32), padded("VOKT", 32));
    EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(info.hardwareVersion.major, 3);
    EXPECT_EQ(info.firmwareVersion.major, 2);

    std::memset(&info, 0, sizeof info);
    // An unknown slot fails, yet the call still writes the slot description and zero flags; the
    // hardware version is filled for the bound slot only, so it stays at the zeroed value.
    EXPECT_EQ(C_GetSlotInfo(2, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(field(info.slotDescription, 64), padded("VOKT USBKey SLOT 2G", 64));
    EXPECT_EQ(info.hardwareVersion.major, 0);  // written for the bound slot only
    EXPECT_EQ(C_GetSlotInfo(1, nullptr), CKR_ARGUMENTS_BAD);
}

// ---- token -------------------------------------------------------------------------------------------

// Login required (without a PIN: the protected path), PIN and token initialized; no random numbers.
TEST_F(P11Module, TokenFlagsFollowTheTriesLeft) {
    // The flags hold the base value from 10 tries down to 6, gain one bit from 5 through 2, a
    // second, distinct bit at 1 and a third at 0; the base is the set named in the comment above.
    const struct {
        int tries;
        CK_FLAGS flags;
    } cases[] = {{10, 0x50C}, {6, 0x50C}, {5, 0x1050C}, {2, 0x1050C}, {1, 0x3050C}, {0, 0x5050C}};
    // Each case calls start with its own profile and then lists the slots, so slot 1 is bound
    // before the token information is asked.
    for (const auto& c : cases) {
        keysim::KeyProfile profile;
        profile.pinTriesLeft = c.tries;
        start(profile);
        CK_ULONG count = 0;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        CK_TOKEN_INFO info;
        ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK) << c.tries;
        EXPECT_EQ(info.flags, c.flags) << c.tries;
    }
}

TEST_F(P11Module, TokenInfoFields) {
    // The session is opened only so that the session counts read below are 1; its handle is not
    // used otherwise.
    const CK_SESSION_HANDLE h = openSession(false);
    (void)h;
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(field(info.label, 32), padded(kEntry, 32));
    EXPECT_EQ(field(info.manufacturerID, 32), padded("VOKT", 32));
    EXPECT_EQ(field(info.model, 16), padded("USB Key", 16));
    // The serial fills all 16 bytes exactly, with no padding; the next test shows that a serial of
    // another length makes the whole call fail.
    EXPECT_EQ(field(info.serialNumber, 16), "VOKT000000000001");
    EXPECT_EQ(info.ulSessionCount, 1u);
    EXPECT_EQ(info.ulRwSessionCount, 1u);
    EXPECT_EQ(info.ulMaxSessionCount, 1u);  // what C_OpenSession allows
    EXPECT_EQ(info.ulMaxRwSessionCount, 1u);
    EXPECT_EQ(info.ulMaxPinLen, 8u);
    EXPECT_EQ(info.ulMinPinLen, 6u);
    EXPECT_EQ(info.ulTotalPublicMemory, 10240u);
    EXPECT_EQ(info.ulFreePrivateMemory, 0u);
    EXPECT_EQ(info.hardwareVersion.major, 3);
    EXPECT_EQ(info.firmwareVersion.major, 2);
    // Only the shape of the clock is checked, never a fixed time: 16 digits, starting with "20"
    // and ending in "00".
    const std::string time = field(info.utcTime, 16);
    EXPECT_EQ(time.substr(14), "00");
    EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << time;
    EXPECT_EQ(time.substr(0, 2), "20");

    EXPECT_EQ(C_GetTokenInfo(2, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetTokenInfo(1, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(P11Module, ASerialOfAnotherLengthFailsTheTokenInfo) {
    keysim::KeyProfile profile;
    profile.serialNumber = std::string("VOKT00000000001\0", 16);  // 15 characters, then a zero byte
    start(profile);
    CK_ULONG count = 0;
    // The listing still succeeds with the odd serial; only the token information call fails with
    // CKR_GENERAL_ERROR.
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    CK_TOKEN_INFO info;
    EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_GENERAL_ERROR);
}

// ---- mechanisms --------------------------------------------------------------------------------------

TEST_F(P11Module, MechanismListAndInfo) {
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    // Slot 2 is refused, and the count is not asked for.
    EXPECT_EQ(C_GetMechanismList(2, nullptr, &count), CKR_SLOT_ID_INVALID);
    CK_MECHANISM_TYPE list[19] = {};
    // A count of 10 is less than the 19 mechanisms: the call reports too small and writes 19, and
    // the next call reuses that count as the buffer's size.
    count = 10;
    EXPECT_EQ(C_GetMechanismList(1, list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 19u);
    ASSERT_EQ(C_GetMechanismList(1, list, &count), CKR_OK);
    const CK_MECHANISM_TYPE expected[] = {0x0,        0x1,   0x5,   0x6,   0x40,      0x41,  0x42,
                                          0x80000002, 0x120, 0x121, 0x122, 0x125,     0x131, 0x132,
                                          0x133,      0x136, 0x210, 0x220, 0x80000003};
    // Compares the order of the list as well as its members.
    EXPECT_TRUE(std::equal(std::begin(list), std::end(list), std::begin(expected)));

    const struct {
        CK_MECHANISM_TYPE type;
        CK_RV rv;
        CK_ULONG min, max;
        CK_FLAGS flags;
    } cases[] = {
        {CKM_RSA_PKCS, CKR_OK, 1024, 2048, 0},
        {CKM_SHA256_RSA_PKCS, CKR_OK, 128, 0xFFFFFFFF, CKF_SIGN},
        {p11::CKM_VENDOR_SM2_SM3, CKR_OK, 32, 32, CKF_SIGN},
        {CKM_DES3_KEY_GEN, CKR_OK, 24, 24, 0},
        {p11::CKM_VENDOR_SM3, CKR_OK, 0, 0, 0x400},
        {CKM_SHA256, CKR_MECHANISM_INVALID, 0, 0, 0},  // digestible, yet not in the table
    };
    // Sizes and flags are checked only for the cases that succeed; a refused mechanism's
    // zero-initialized info is left unchecked.
    for (const auto& c : cases) {
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(C_GetMechanismInfo(1, c.type, &info), c.rv) << std::hex << c.type;
        if (c.rv == CKR_OK) {
            EXPECT_EQ(info.ulMinKeySize, c.min);
            EXPECT_EQ(info.ulMaxKeySize, c.max);
            EXPECT_EQ(info.flags, c.flags);
        }
    }
    CK_MECHANISM_INFO info;
    EXPECT_EQ(C_GetMechanismInfo(2, CKM_RSA_PKCS, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetMechanismInfo(1, CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
}

// ---- sessions and login ------------------------------------------------------------------------------

TEST_F(P11Module, OneSerialSessionWithTheFixedHandle) {
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    // Flags without CKF_SERIAL_SESSION are refused, as PKCS#11 requires of every session.
    EXPECT_EQ(C_OpenSession(1, 0, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    // The handle is always 0x1000001; a second session is refused while the first is open.
    EXPECT_EQ(h, 0x1000001u);
    CK_SESSION_HANDLE second = 0;
    EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &second), CKR_SESSION_COUNT);
    // h + 1 is a neighbouring wrong handle: only the exact fixed handle closes the session.
    EXPECT_EQ(C_CloseSession(h + 1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_CloseSession(h), CKR_OK);
    EXPECT_EQ(C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_CloseAllSessions(1), CKR_OK);  // none open
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(h, 0x1000001u);
    // Closing all sessions on slot 1 closes the reopened session, so its handle is invalid
    // afterwards.
    EXPECT_EQ(C_CloseAllSessions(2), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_CloseAllSessions(1), CKR_OK);
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(P11Module, SessionStateFollowsLoginAndFlags) {
    const struct {
        CK_FLAGS flags;
        CK_STATE before, after;
    } cases[] = {
        {CKF_SERIAL_SESSION, CKS_RO_PUBLIC_SESSION, CKS_RO_USER_FUNCTIONS},
        {CKF_SERIAL_SESSION | CKF_RW_SESSION, CKS_RW_PUBLIC_SESSION, CKS_RW_USER_FUNCTIONS},
    };
    for (const auto& c : cases) {
        // Both a read-only and a read-write session are tried; the state follows the RW flag and
        // the login, and the flags are returned as they were given.
        const CK_SESSION_HANDLE h = openSession(false, c.flags);
        CK_SESSION_INFO info;
        ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.state, c.before);
        EXPECT_EQ(info.flags, c.flags);
        EXPECT_EQ(info.slotID, 1u);
        EXPECT_EQ(info.ulDeviceError, 0u);
        // Only the user can log in; the security officer is refused.
        EXPECT_EQ(C_Login(h, CKU_SO, nullptr, 0), CKR_USER_TYPE_INVALID);
        ASSERT_EQ(C_Login(h, CKU_USER, nullptr, 0), CKR_OK);  // no PIN: the module asks for it at signing
        EXPECT_EQ(C_Login(h, CKU_USER, nullptr, 0), CKR_USER_ALREADY_LOGGED_IN);
        ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.state, c.after);
        EXPECT_EQ(C_Logout(h), CKR_OK);
        // A second logout of a session that is no longer logged in still answers CKR_OK.
        EXPECT_EQ(C_Logout(h), CKR_OK);
        ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.state, c.before);
        EXPECT_EQ(C_GetSessionInfo(h, nullptr), CKR_ARGUMENTS_BAD);
        // The same neighbouring wrong handle is refused by every session call.
        EXPECT_EQ(C_GetSessionInfo(h + 1, &info), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(C_Login(h + 1, CKU_USER, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(C_Logout(h + 1), CKR_SESSION_HANDLE_INVALID);
        ASSERT_EQ(C_CloseSession(h), CKR_OK);
    }
}

// ---- objects -----------------------------------------------------------------------------------------

// The standard key: entries 1|sign|rsa (2048), 3|excn|rsa and 2|sign|rsa (1024), 4|sign|sm2; three
// objects each (public key, private key, certificate), handles 0x8000001 to 0x800000C.
TEST_F(P11Module, ObjectsFromTheContainers) {
    // A logged-in session: an empty template finds all 12 objects, which the search test below
    // shows happens only after login.
    const CK_SESSION_HANDLE h = openSession(true);
    // An empty template finds every object, handed out in handle order from 0x8000001.
    const auto all = find(h, {});
    ASSERT_EQ(all.size(), 12u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], 0x8000001u + i);
    }
    // The entries come in container order, not key order (key numbers 1, 3, 2, 4); entries 1 and 2
    // share a name and are told apart by the index suffix.
    const struct {
        int keyNo;
        bool sign, sm2;
        const char* name;
        std::uint32_t bits;
    } entries[] = {
        {1, true, false, "SIGN_RSA2048", 2048},
        {3, false, false, "DUAL_RSA1024", 1024},
        {2, true, false, "DUAL_RSA1024", 1024},
        {4, true, true, "SIGN_SM2", 256},
    };
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        const auto& e = entries[i];
        // Each entry owns three consecutive handles in the order public key, private key,
        // certificate; for entry 2 that is 0x8000007, 0x8000008 and 0x8000009.
        const CK_OBJECT_HANDLE pub = 0x8000001 + 3 * i;
        const std::string suffix = "_" + std::to_string(i);
        // For entry 0 this gives "ZORV_VOKT_SIGN_RSA2048_0", the id p11_life_host's signingKey
        // searches for.
        const Bytes id = text("ZORV_VOKT_" + std::string(e.name) + suffix);
        const Bytes label = text("VOKT_" + std::string(e.name) + suffix);
        const CK_OBJECT_CLASS classes[] = {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE};
        for (CK_OBJECT_HANDLE o = pub; o < pub + 3; ++o) {
            EXPECT_EQ(attribute(h, o, CKA_CLASS), ulongBytes(classes[o - pub])) << o;
            EXPECT_EQ(attribute(h, o, CKA_ID), id) << o;
            EXPECT_EQ(attribute(h, o, CKA_LABEL), label) << o;
            // All three objects of an entry, the certificate included, carry the entry's sign flag
            // and key type: 3 for SM2 entries, 0 for RSA.
            EXPECT_EQ(attribute(h, o, CKA_SIGN), Bytes{e.sign ? std::uint8_t{1} : std::uint8_t{0}}) << o;
            EXPECT_EQ(attribute(h, o, CKA_KEY_TYPE), ulongBytes(e.sm2 ? 3 : 0)) << o;
            EXPECT_EQ(attribute(h, o, CKA_TOKEN), Bytes{1});
            EXPECT_EQ(attribute(h, o, CKA_PRIVATE), Bytes{0});
        }
        EXPECT_EQ(attribute(h, pub, CKA_MODULUS_BITS), ulongBytes(e.bits));
        // The key number is one byte on the public key and four bytes of the same value on the
        // certificate; key 3 gives 03 there and 03 03 03 03 here.
        EXPECT_EQ(attribute(h, pub, p11::ATTR_KEY_NUMBER), Bytes{static_cast<std::uint8_t>(e.keyNo)});
        EXPECT_EQ(attribute(h, pub + 2, p11::ATTR_KEY_NUMBER), Bytes(4, static_cast<std::uint8_t>(e.keyNo)));

        // The certificate is the key's, and both key objects carry its public key.
        const Bytes cert = attribute(h, pub + 2, CKA_VALUE);
        // The certificate is the one the virtual key holds for that key number.
        EXPECT_EQ(cert, key_->certificate(static_cast<std::uint8_t>(e.keyNo)));
        EXPECT_EQ(attribute(h, pub + 2, CKA_VALUE_LEN), ulongBytes(cert.size()));
        Pkey pk = publicKeyOf(cert);
        ASSERT_TRUE(pk);
        // The expected key value comes from OpenSSL's reading of the certificate: the SM2 point or
        // the RSA modulus.
        const Bytes expectedKey = e.sm2 ? sm2Point(pk.get()) : rsaModulus(pk.get());
        EXPECT_EQ(attribute(h, pub, CKA_VALUE), expectedKey);
        EXPECT_EQ(attribute(h, pub + 1, CKA_VALUE), expectedKey);
    }
}

// What hosts read beside the listed attributes, checked against OpenSSL's reading of each
// certificate: certificates carry their type, subject, issuer and serial; RSA keys their modulus
// and exponent; SM2 keys their curve, and the public key its point.
TEST_F(P11Module, CertificatesAndKeysCarryWhatHostsMatchThemBy) {
    const CK_SESSION_HANDLE h = openSession(true);
    const Bytes sm2Curve = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
    // Steps over the public key handles 0x8000001, 0x8000004, 0x8000007 and 0x800000A, one for
    // each of the four entries.
    for (CK_OBJECT_HANDLE pub = 0x8000001; pub <= 0x800000A; pub += 3) {
        const CK_OBJECT_HANDLE priv = pub + 1;
        const CK_OBJECT_HANDLE cert = pub + 2;
        SCOPED_TRACE(pub);
        const Bytes der = attribute(h, cert, CKA_VALUE);
        const CertificateIds ids = certificateIds(der);
        ASSERT_FALSE(ids.subject.empty());
        EXPECT_EQ(attribute(h, cert, CKA_CERTIFICATE_TYPE), ulongBytes(CKC_X_509));
        EXPECT_EQ(attribute(h, cert, CKA_SUBJECT), ids.subject);
        EXPECT_EQ(attribute(h, cert, CKA_ISSUER), ids.issuer);
        EXPECT_EQ(attribute(h, cert, CKA_SERIAL_NUMBER), ids.serialNumber);
        EXPECT_EQ(attribute(h, cert, CKA_TRUSTED), Bytes{0});
        EXPECT_EQ(attribute(h, cert, CKA_CERTIFICATE_CATEGORY), ulongBytes(1));  // the token user's

        Pkey pk = publicKeyOf(der);
        ASSERT_TRUE(pk);
        // The branch follows the key type as OpenSSL reads it from the certificate, not the
        // module's own attributes.
        if (EVP_PKEY_is_a(pk.get(), "SM2")) {
            EXPECT_EQ(attribute(h, pub, CKA_EC_PARAMS), sm2Curve);
            EXPECT_EQ(attribute(h, priv, CKA_EC_PARAMS), sm2Curve);
            // The public key's point is the SM2 point after a three-byte prefix; the private key's
            // point is empty, and an SM2 key has no modulus.
            EXPECT_EQ(attribute(h, pub, CKA_EC_POINT), cat({0x04, 0x41, 0x04}, sm2Point(pk.get())));
            EXPECT_TRUE(attribute(h, priv, CKA_EC_POINT).empty());
            EXPECT_TRUE(attribute(h, pub, CKA_MODULUS).empty());
        } else {
            // Both RSA key objects carry the modulus and exponent read from the certificate, and
            // neither has curve parameters.
            for (const CK_OBJECT_HANDLE key : {pub, priv}) {
                EXPECT_EQ(attribute(h, key, CKA_MODULUS), rsaModulus(pk.get()));
                EXPECT_EQ(attribute(h, key, CKA_PUBLIC_EXPONENT), rsaExponent(pk.get()));
                EXPECT_TRUE(attribute(h, key, CKA_EC_PARAMS).empty());
            }
        }
    }
}

TEST_F(P11Module, TemplatesFindObjectsByWhatHostsMatchThemBy) {
    const CK_SESSION_HANDLE h = openSession(true);
    // The certificate of entry 3, the SM2 entry.
    const CK_OBJECT_HANDLE sm2Cert = 0x800000C;
    const Bytes der = attribute(h, sm2Cert, CKA_VALUE);
    const CertificateIds ids = certificateIds(der);
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    // Wraps a byte string as a template entry; the bytes must outlive the find call, which the
    // locals used below do.
    auto entry = [](CK_ATTRIBUTE_TYPE type, const Bytes& value) {
        return CK_ATTRIBUTE{type, const_cast<std::uint8_t*>(value.data()), value.size()};
    };
    // NSS finds a certificate by issuer and serial, GnuTLS by type; keys are found by their public parts.
    EXPECT_EQ(find(h, {{CKA_CLASS, &certClass, sizeof certClass},
                       entry(CKA_ISSUER, ids.issuer),
                       entry(CKA_SERIAL_NUMBER, ids.serialNumber)}),
              std::vector<CK_OBJECT_HANDLE>{sm2Cert});
    // The key pair carries its certificate's subject, as a host that pairs them by subject expects.
    EXPECT_EQ(find(h, {entry(CKA_SUBJECT, ids.subject)}),
              (std::vector<CK_OBJECT_HANDLE>{sm2Cert - 2, sm2Cert - 1, sm2Cert}));
    // Each of the four certificates is an X.509 certificate.
    EXPECT_EQ(find(h, {{CKA_CERTIFICATE_TYPE, &x509, sizeof x509}}).size(), 4u);
    const Bytes point = attribute(h, 0x800000A, CKA_EC_POINT);
    // The point matches only the public key, since the private key's point is empty.
    EXPECT_EQ(find(h, {entry(CKA_EC_POINT, point)}), std::vector<CK_OBJECT_HANDLE>{0x800000A});
    const Bytes modulus = attribute(h, 0x8000001, CKA_MODULUS);
    // The modulus matches both key objects of entry 0, but not its certificate, which carries no
    // modulus.
    EXPECT_EQ(find(h, {entry(CKA_MODULUS, modulus)}), (std::vector<CK_OBJECT_HANDLE>{0x8000001, 0x8000002}));

    // A value longer than any object can hold matches nothing and is not read: one byte past the
    // most, and a length whose low 32 bits are the subject's own.
    for (const CK_ULONG tooLong : {CK_ULONG{0xFFFFFFFF}, (CK_ULONG{1} << 32) + ids.subject.size()}) {
        EXPECT_TRUE(find(h, {{CKA_SUBJECT, const_cast<std::uint8_t*>(ids.subject.data()), tooLong}}).empty())
            << tooLong;
    }
}

TEST_F(P11Module, SearchTemplatesBeforeAndAfterLogin) {
    // Not logged in: searches show certificates only until the login below.
    const CK_SESSION_HANDLE h = openSession(false);
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
    CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY;
    CK_BBOOL yes = CK_TRUE;
    const std::vector<CK_OBJECT_HANDLE> certs = {0x8000003, 0x8000006, 0x8000009, 0x800000C};

    // Before login neither key class matches anything.
    EXPECT_EQ(find(h, {{CKA_CLASS, &priv, sizeof priv}}).size(), 0u);
    EXPECT_EQ(find(h, {{CKA_CLASS, &pub, sizeof pub}}).size(), 0u);
    EXPECT_EQ(find(h, {{CKA_CLASS, &cert, sizeof cert}}), certs);
    EXPECT_EQ(find(h, {}), certs);                           // an empty template shows no keys before login
    EXPECT_EQ(find(h, {{CKA_CLASS, &cert, 4}}).size(), 0u);  // a value of another length never matches

    ASSERT_EQ(C_Login(h, CKU_USER, nullptr, 0), CKR_OK);
    EXPECT_EQ(find(h, {}).size(), 12u);
    EXPECT_EQ(find(h, {{CKA_CLASS, &priv, sizeof priv}}),
              (std::vector<CK_OBJECT_HANDLE>{0x8000002, 0x8000005, 0x8000008, 0x800000B}));
    // Signing private keys: entries 0, 2 and 3.
    EXPECT_EQ(find(h, {{CKA_CLASS, &priv, sizeof priv}, {CKA_SIGN, &yes, 1}}),
              (std::vector<CK_OBJECT_HANDLE>{0x8000002, 0x8000008, 0x800000B}));
    // The id of entry 1's public key matches all three objects of that entry, since they share it.
    const Bytes id = attribute(h, 0x8000004, CKA_ID);
    EXPECT_EQ(find(h, {{CKA_ID, const_cast<std::uint8_t*>(id.data()), id.size()}}),
              (std::vector<CK_OBJECT_HANDLE>{0x8000004, 0x8000005, 0x8000006}));
    CK_KEY_TYPE sm2 = p11::kKeyTypeSm2;
    // Only the three objects of the SM2 entry carry its key type.
    EXPECT_EQ(find(h, {{CKA_KEY_TYPE, &sm2, sizeof sm2}}).size(), 3u);
}

TEST_F(P11Module, FindObjectsHandsOutResultsInTurnAndGuardsItsState) {
    const CK_SESSION_HANDLE h = openSession(false);
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl{CKA_CLASS, &cert, sizeof cert};
    CK_OBJECT_HANDLE o = 0;
    // n starts at 9 so that the counts written by later calls can be told apart.
    CK_ULONG n = 9;
    EXPECT_EQ(C_FindObjects(h, &o, 1, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_FindObjectsInit(h, nullptr, 1), CKR_ARGUMENTS_BAD);
    // A null value with a nonzero length is refused as an invalid value, not as bad arguments.
    CK_ATTRIBUTE noValue{CKA_CLASS, nullptr, 8};
    EXPECT_EQ(C_FindObjectsInit(h, &noValue, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(C_FindObjectsInit(h + 1, &tmpl, 1), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(C_FindObjectsInit(h, &tmpl, 1), CKR_OK);
    // A second init while a search is active is refused.
    EXPECT_EQ(C_FindObjectsInit(h, &tmpl, 1), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(C_FindObjects(h, &o, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_FindObjects(h, nullptr, 1, &n), CKR_ARGUMENTS_BAD);
    std::vector<CK_OBJECT_HANDLE> seen;
    // One handle per call: the four certificates come in handle order, one in each turn.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(C_FindObjects(h, &o, 1, &n), CKR_OK);
        ASSERT_EQ(n, 1u);
        seen.push_back(o);
    }
    EXPECT_EQ(seen, (std::vector<CK_OBJECT_HANDLE>{0x8000003, 0x8000006, 0x8000009, 0x800000C}));
    // Past the last result, the count is 0, and a null buffer is then accepted since nothing is
    // written.
    n = 9;
    EXPECT_EQ(C_FindObjects(h, &o, 1, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(C_FindObjects(h, nullptr, 1, &n), CKR_OK);  // nothing left: no buffer needed
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
    // A new search starts from the beginning.
    ASSERT_EQ(C_FindObjectsInit(h, &tmpl, 1), CKR_OK);
    ASSERT_EQ(C_FindObjects(h, &o, 1, &n), CKR_OK);
    EXPECT_EQ(o, 0x8000003u);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
}

TEST_F(P11Module, GetAttributeValueAnswersEveryEntry) {
    const CK_SESSION_HANDLE h = openSession(false);
    const CK_OBJECT_HANDLE rsa1024Pub = 0x8000007;  // entry 2: key 2, RSA-1024
    const CK_OBJECT_HANDLE cert = 0x8000009;

    // CK_ULONG values are as wide as a CK_ULONG.
    CK_ATTRIBUTE len{CKA_VALUE_LEN, nullptr, 0};
    // A null value pointer asks only for the length, which for a CK_ULONG attribute is
    // sizeof(CK_ULONG).
    ASSERT_EQ(C_GetAttributeValue(h, rsa1024Pub, &len, 1), CKR_OK);
    EXPECT_EQ(len.ulValueLen, sizeof(CK_ULONG));
    CK_ULONG bits = 0;
    CK_ATTRIBUTE mod{CKA_MODULUS_BITS, &bits, sizeof bits};
    ASSERT_EQ(C_GetAttributeValue(h, rsa1024Pub, &mod, 1), CKR_OK);
    EXPECT_EQ(bits, 1024u);

    // An absent attribute: all ones and 0x12, while the other entries are still answered.
    CK_OBJECT_CLASS cls = 0;
    std::uint8_t small[2] = {};
    CK_ATTRIBUTE three[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                            {CKA_CLASS, &cls, sizeof cls},
                            {CKA_VALUE, small, sizeof small}};
    // An absent attribute and a too-small buffer in the same call give the type error; the class
    // in between is still filled with its true length.
    EXPECT_EQ(C_GetAttributeValue(h, cert, three, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(three[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(cls, CKO_CERTIFICATE);
    EXPECT_EQ(three[1].ulValueLen, sizeof cls);
    EXPECT_EQ(three[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);  // too small
    CK_ATTRIBUTE tooSmall{CKA_VALUE, small, sizeof small};
    // Alone, the too-small buffer yields CKR_BUFFER_TOO_SMALL and an unavailable length.
    EXPECT_EQ(C_GetAttributeValue(h, cert, &tooSmall, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // Session handles 0 and h + 1 are invalid; a count of 0 is refused; objects 0, 0x7FFFFFF (just
    // below the first), 0x800000D (just past the last) and 0x8000063 are unknown.
    const struct {
        CK_SESSION_HANDLE session;
        CK_OBJECT_HANDLE object;
        CK_ULONG count;
        CK_RV rv;
    } cases[] = {
        {0, cert, 1, CKR_SESSION_HANDLE_INVALID},
        {h, 0, 1, CKR_OBJECT_HANDLE_INVALID},
        {h, cert, 0, CKR_ARGUMENTS_BAD},
        {h + 1, cert, 1, CKR_SESSION_HANDLE_INVALID},
        {h, 0x8000063, 1, CKR_OBJECT_HANDLE_INVALID},
        {h, 0x800000D, 1, CKR_OBJECT_HANDLE_INVALID},
        {h, 0x7FFFFFF, 1, CKR_OBJECT_HANDLE_INVALID},
    };
    for (const auto& c : cases) {
        CK_ATTRIBUTE a{CKA_CLASS, nullptr, 0};
        EXPECT_EQ(C_GetAttributeValue(c.session, c.object, &a, c.count), c.rv) << std::hex << c.object;
    }
}

// What one load asked the key more than once: a SELECT of the file already selected, file bytes read
// before, an attribute or public key asked again, or a read that stops short of a full block where
// the next one carries on. Empty when the load asked for every piece once, in the fewest commands.
std::vector<std::string> askedTwice(const std::vector<Bytes>& apdus) {
    // A read of fewer than 240 bytes is short; a read that starts where a short read ended shows
    // that the load split what one read could fetch.
    constexpr std::size_t kBlock = 240;
    // All ones: no read offset plus length can equal it, so it marks "no short read to continue".
    constexpr std::size_t kNone = ~std::size_t{0};
    std::vector<std::string> found;
    // Formats up to the first seven bytes of a command in hex for the messages; each "XX " plus
    // its terminator fits the four-byte buffer.
    auto hexOf = [](const Bytes& apdu) {
        std::string out;
        char b[4];
        for (std::size_t i = 0; i < apdu.size() && i < 7; ++i) {
            std::snprintf(b, sizeof b, "%02X ", apdu[i]);
            out += b;
        }
        return out;
    };
    Bytes selected;
    // One flag per byte, kept for each file id selected when the read ran, so overlapping reads of
    // the same file are found.
    std::map<Bytes, std::vector<bool>> bytesRead;  // per file
    std::set<Bytes> queries;
    std::size_t shortReadEnd = kNone;  // where the last read ended when it asked for less than a block
    for (const Bytes& apdu : apdus) {
        // A command shorter than a header is reported and skipped; it neither changes the
        // selection nor ends a run of short reads.
        if (apdu.size() < 5) {
            found.push_back("a command without its header: " + hexOf(apdu));
            continue;
        }
        const bool isRead = apdu[0] == 0x00 && apdu[1] == 0xB0;
        // For a select, the file id is everything after the five header bytes; selecting the bytes
        // already selected is reported, then they become the current file.
        if (apdu[0] == 0x00 && apdu[1] == 0xA4) {
            const Bytes fid(apdu.begin() + 5, apdu.end());
            if (fid == selected) {
                found.push_back("selected again: " + hexOf(apdu));
            }
            selected = fid;
        } else if (isRead) {
            // The offset is bytes 2 and 3, high then low, and a length byte of 0 means 256: header
            // 00 B0 00 F0 10 reads 16 bytes at offset 240.
            const std::size_t offset = static_cast<std::size_t>(apdu[2]) << 8 | apdu[3];
            const std::size_t length = apdu[4] == 0 ? 256 : apdu[4];
            // This read continues exactly where the previous short read ended.
            if (shortReadEnd == offset) {
                found.push_back("read in more pieces than blocks: " + hexOf(apdu));
            }
            std::vector<bool>& seen = bytesRead[selected];
            // Grows the file's flags to cover this read; any flag already set in the range means
            // those bytes were read before.
            seen.resize(std::max(seen.size(), offset + length));
            if (std::find(seen.begin() + static_cast<std::ptrdiff_t>(offset),
                          seen.begin() + static_cast<std::ptrdiff_t>(offset + length),
                          true) != seen.begin() + static_cast<std::ptrdiff_t>(offset + length)) {
                found.push_back("bytes read again: " + hexOf(apdu));
            }
            std::fill_n(seen.begin() + static_cast<std::ptrdiff_t>(offset), length, true);
            // Records the end only when this read was short; a full 240-byte read clears it.
            shortReadEnd = length < kBlock ? offset + length : kNone;
        } else if (!queries.insert(apdu).second) {
            found.push_back("asked again: " + hexOf(apdu));
        }
        // Any command other than a read ends a run, so a short read, a select and a read at the
        // same offset are not flagged.
        if (!isRead) {
            shortReadEnd = kNone;
        }
    }
    return found;
}

TEST_F(P11Module, OpeningASessionAsksTheKeyForEachPieceOnce) {
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    std::vector<Bytes> loads[2];
    for (auto& load : loads) {
        // Called before opening, so the load gathered after the session opens covers that opening.
        takeExecuted();
        const CK_SESSION_HANDLE h = openSession(true);
        load = takeExecuted();
        EXPECT_EQ(find(h, {}).size(), 12u);
        EXPECT_EQ(C_CloseSession(h), CKR_OK);
    }
    // Only the first load is checked for repeats; the second must then equal it command for
    // command.
    EXPECT_EQ(askedTwice(loads[0]), std::vector<std::string>{});
    // Every session reads the key afresh: nothing of the last load is taken for granted.
    EXPECT_EQ(loads[1], loads[0]);
}

// The Part's failure handling of one entry, with the key's answer to one command forged: the other
// entries load whole, and the session opens.
TEST_F(P11Module, AnEntryThatCannotBeReadWholeLoadsWhatCanBeRead) {
    keysim::KeyProfile profile;
    // The hook can only match and answer commands when they are not wrapped by a secure channel.
    profile.secureChannel = false;  // plain APDUs, so the hook can read and answer them
    start(profile);
    const struct {
        const char* what;
        // The forged answer is given to every command that begins with these bytes.
        Bytes refused;                        // the command's first bytes
        std::vector<CK_OBJECT_CLASS> entry1;  // what entry 1 (key 3, RSA-1024 exchange) yields
    } cases[] = {
        {"its attribute", Bytes{0x80, 0xB1, 0x01, 0x03}, {}},
        {"its name file", Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x03}, {}},
        {"its public key", Bytes{0x80, 0xB1, 0x02, 0x03}, {CKO_CERTIFICATE}},
        {"its certificate file",
         Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x20, 0x03},
         {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}},
        {"a block of the container records",
         Bytes{0x00, 0xB0, 0x01, 0xF0},
         {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE}},
    };
    // Refusing entry 1's attribute or name file loses the whole entry, its public key leaves only
    // the certificate, its certificate file leaves only the keys, and a refused block of records
    // still loads all three.
    for (const auto& c : cases) {
        // Commands matching the prefix get the two-byte answer below in place of the key's; for
        // the rest the hook returns nothing, so they run as usual.
        setHook([refused = c.refused](const Bytes& apdu) -> std::optional<Bytes> {
            if (apdu.size() >= refused.size() && std::equal(refused.begin(), refused.end(), apdu.begin())) {
                return Bytes{0x6A, 0x82};
            }
            return std::nullopt;
        });
        const CK_SESSION_HANDLE h = openSession(true);
        std::vector<CK_OBJECT_CLASS> entry1;
        std::size_t others = 0;
        for (const CK_OBJECT_HANDLE o : find(h, {})) {
            const Bytes id = attribute(h, o, CKA_ID);
            const std::string text(id.begin(), id.end());
            // Entry 1's objects are told apart by an id that ends in "_1".
            if (text.size() > 2 && text.compare(text.size() - 2, 2, "_1") == 0) {
                const Bytes cls = attribute(h, o, CKA_CLASS);
                entry1.push_back(cls == ulongBytes(CKO_CERTIFICATE)  ? CKO_CERTIFICATE
                                 : cls == ulongBytes(CKO_PUBLIC_KEY) ? CKO_PUBLIC_KEY
                                                                     : CKO_PRIVATE_KEY);
                // When only the certificate survives, its sign flag and key type are checked,
                // since they are otherwise taken from the public key.
                if (cls == ulongBytes(CKO_CERTIFICATE) && c.entry1.size() == 1) {
                    // Without its public key the certificate carries neither flag.
                    EXPECT_EQ(attribute(h, o, CKA_SIGN), Bytes{0}) << c.what;
                    EXPECT_EQ(attribute(h, o, CKA_KEY_TYPE), ulongBytes(CKK_RSA)) << c.what;
                }
            } else {
                ++others;
            }
        }
        EXPECT_EQ(entry1, c.entry1) << c.what;
        // The other three entries always yield their nine objects, whatever command of entry 1 is
        // refused.
        EXPECT_EQ(others, 9u) << c.what;
        EXPECT_EQ(C_CloseSession(h), CKR_OK);
    }
}

TEST_F(P11Module, AnEmptyKeyOpensASessionWithoutObjects) {
    keysim::KeyProfile profile;
    // A key with no containers still gives a session, with nothing to find.
    profile.containers = keysim::ContainerSet::Empty;
    start(profile);
    const CK_SESSION_HANDLE h = openSession(true);
    EXPECT_EQ(find(h, {}).size(), 0u);
}

// ---- digests -----------------------------------------------------------------------------------------

TEST_F(P11Module, DigestsMatchOpenSsl) {
    const CK_SESSION_HANDLE h = openSession(true);
    const Bytes data = text("the quick brown fox jumps over the lazy dog");
    const struct {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* md;
    } cases[] = {
        {CKM_SHA_1, EVP_sha1()},
        {CKM_MD5, EVP_md5()},
        {CKM_SHA256, EVP_sha256()},
        {p11::CKM_VENDOR_SM3, EVP_sm3()},
    };
    for (const auto& c : cases) {
        // OpenSSL's digest of the same data is the reference for each mechanism.
        const Bytes expected = digestOf(c.md, data);
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        // One shot, with the length query and a short buffer first.
        ASSERT_EQ(C_DigestInit(h, &m), CKR_OK);
        CK_ULONG len = 0;
        // A null buffer asks only for the length, and the operation stays active for the next
        // call.
        ASSERT_EQ(C_Digest(h, const_cast<std::uint8_t*>(data.data()), data.size(), nullptr, &len), CKR_OK);
        EXPECT_EQ(len, expected.size());
        Bytes out(64);
        // One byte short: the call reports too small, writes the needed length and leaves the
        // operation running.
        len = expected.size() - 1;
        EXPECT_EQ(C_Digest(h, const_cast<std::uint8_t*>(data.data()), data.size(), out.data(), &len),
                  CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, expected.size());
        len = out.size();
        ASSERT_EQ(C_Digest(h, const_cast<std::uint8_t*>(data.data()), data.size(), out.data(), &len), CKR_OK);
        out.resize(len);
        EXPECT_EQ(out, expected) << std::hex << c.mechanism;
        // A successful one-shot digest ends the operation, so a further call is refused.
        len = 64;
        EXPECT_EQ(C_Digest(h, const_cast<std::uint8_t*>(data.data()), data.size(), out.data(), &len),
                  CKR_OPERATION_NOT_INITIALIZED);

        // In parts, with an empty part.
        ASSERT_EQ(C_DigestInit(h, &m), CKR_OK);
        ASSERT_EQ(C_DigestUpdate(h, const_cast<std::uint8_t*>(data.data()), 10), CKR_OK);
        // An empty part is accepted and changes nothing.
        ASSERT_EQ(C_DigestUpdate(h, const_cast<std::uint8_t*>(data.data()), 0), CKR_OK);
        ASSERT_EQ(C_DigestUpdate(h, const_cast<std::uint8_t*>(data.data()) + 10, data.size() - 10), CKR_OK);
        len = 1;
        EXPECT_EQ(C_DigestFinal(h, out.data(), &len), CKR_BUFFER_TOO_SMALL);  // the parts stay
        Bytes final(64);
        len = final.size();
        ASSERT_EQ(C_DigestFinal(h, final.data(), &len), CKR_OK);
        final.resize(len);
        EXPECT_EQ(final, expected);
    }
}

TEST_F(P11Module, DigestOfNothingAndOfMoreThanTheModuleCarries) {
    const CK_SESSION_HANDLE h = openSession(true);
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    Bytes out(32);
    CK_ULONG len = out.size();
    ASSERT_EQ(C_DigestInit(h, &sha256), CKR_OK);
    // A null data pointer with length 0 digests the empty input.
    ASSERT_EQ(C_Digest(h, nullptr, 0, out.data(), &len), CKR_OK);
    EXPECT_EQ(out, digestOf(EVP_sha256(), {}));

    // Refused whole, never cut: the call ends the digest without reading the data. One byte past the
    // most (0xFFFFFFFE), and lengths whose low 32 bits are short (0 and 3).
    std::uint8_t data[3] = {'a', 'b', 'c'};
    for (const CK_ULONG tooLong : {CK_ULONG{0xFFFFFFFF}, CK_ULONG{1} << 32, (CK_ULONG{1} << 32) + 3}) {
        SCOPED_TRACE(tooLong);
        ASSERT_EQ(C_DigestInit(h, &sha256), CKR_OK);
        EXPECT_EQ(C_Digest(h, data, tooLong, out.data(), &len), CKR_DATA_LEN_RANGE);
        // The refused call ended the operation, so the final is refused too.
        EXPECT_EQ(C_DigestFinal(h, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    }
    // In parts the total counts: after three bytes, a part that takes it one past the most, to 2^32
    // (where 32 bits wrap to 0), or beyond.
    for (const CK_ULONG part : {CK_ULONG{0xFFFFFFFC}, CK_ULONG{0xFFFFFFFD}, (CK_ULONG{1} << 32) + 3}) {
        SCOPED_TRACE(part);
        ASSERT_EQ(C_DigestInit(h, &sha256), CKR_OK);
        // After 3 bytes, 0xFFFFFFFC brings the total to 0xFFFFFFFF and 0xFFFFFFFD to 2^32; both
        // are refused.
        ASSERT_EQ(C_DigestUpdate(h, data, 3), CKR_OK);
        EXPECT_EQ(C_DigestUpdate(h, data, part), CKR_DATA_LEN_RANGE);
        EXPECT_EQ(C_DigestFinal(h, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    }
}

TEST_F(P11Module, DigestGuards) {
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    CK_MECHANISM bad{CKM_SHA512, nullptr, 0};
    std::uint8_t data[4] = {1, 2, 3, 4};
    CK_ULONG len = 0;
    const CK_SESSION_HANDLE h = openSession(false);
    // Digesting requires a logged-in session.
    EXPECT_EQ(C_DigestInit(h, &sha1), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(C_Login(h, CKU_USER, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_DigestInit(h, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_DigestInit(h + 1, &sha1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_DigestInit(h, &bad), CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_DigestUpdate(h, data, 4), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_DigestFinal(h, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
    // A null template with count 0 starts a search that matches anything, and an active search
    // blocks a digest init.
    ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_DigestInit(h, &sha1), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);
    ASSERT_EQ(C_DigestInit(h, &sha1), CKR_OK);
    EXPECT_EQ(C_DigestInit(h, &sha1), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(C_DigestUpdate(h, nullptr, 4), CKR_ARGUMENTS_BAD);
    // Null data is accepted only with a length of 0.
    EXPECT_EQ(C_DigestUpdate(h, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_Digest(h, nullptr, 4, nullptr, &len), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_Digest(0, data, 4, nullptr, &len), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_Digest(h + 1, data, 4, nullptr, &len), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_DigestFinal(h, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // A null buffer at the final asks for the length: 20 bytes for SHA-1, and the digest stays
    // active for the logout below.
    ASSERT_EQ(C_DigestFinal(h, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 20u);
    // Logging out stops the running digest's steps.
    ASSERT_EQ(C_Logout(h), CKR_OK);
    EXPECT_EQ(C_DigestFinal(h, nullptr, &len), CKR_USER_NOT_LOGGED_IN);
}

}  // namespace
