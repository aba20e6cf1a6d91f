/* A host installed setuid root, as su and sudo are, that signs with the key through the module as
 * a PAM module of theirs would. Usage: p11_setuid_host MODULE; prints its ids, the slots it sees
 * and what the signature gave, one fact per line. */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static CK_RV sign(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &session);
    if (rv != CKR_OK) {
        return rv;
    }
    rv = p11->C_Login(session, CKU_USER, NULL, 0);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_OBJECT_CLASS type = CKO_PRIVATE_KEY;
    char id[] = "ZORV_VOKT_SIGN_RSA2048_0";
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &type, sizeof type}, {CKA_ID, id, strlen(id)}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    if (p11->C_FindObjectsInit(session, match, 2) != CKR_OK) {
        return CKR_GENERAL_ERROR;
    }
    p11->C_FindObjects(session, &key, 1, &found);
    p11->C_FindObjectsFinal(session);
    if (found != 1) {
        return CKR_KEY_HANDLE_INVALID;
    }
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, NULL, 0};
    rv = p11->C_SignInit(session, &mechanism, key);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_BYTE data[] = "log in";
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    return p11->C_Sign(session, data, sizeof data - 1, signature, &length);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: p11_setuid_host MODULE\n");
        return 2;
    }
    printf("ruid %d euid %d\n", (int)getuid(), (int)geteuid());
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    CK_C_GetFunctionList getFunctionList = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR p11 = NULL;
    if (getFunctionList == NULL || getFunctionList(&p11) != CKR_OK || p11->C_Initialize(NULL) != CKR_OK) {
        return 1;
    }
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    if (p11->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK) {
        return 1;
    }
    printf("slots %lu\n", (unsigned long)count);
    if (count == 1) {
        printf("sign %lu\n", (unsigned long)sign(p11, slot));
    }
    p11->C_Finalize(NULL);
    return 0;
}
