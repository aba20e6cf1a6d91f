/* A host that finalizes the module from an exit handler it registered before loading the module,
 * as some hosts do. By the time the handler runs, exit() has already destroyed the statics that the
 * module made meanwhile. Usage: p11_exit_host MODULE; prints what it did, one fact per line. */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>

static CK_FUNCTION_LIST_PTR functions;

static void finalizeAtExit(void) {
    if (functions != NULL) {
        printf("finalize %lu\n", (unsigned long)functions->C_Finalize(NULL));
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: p11_exit_host MODULE\n");
        return 2;
    }
    atexit(finalizeAtExit);
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    CK_C_GetFunctionList getFunctionList = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR list = NULL;
    if (getFunctionList == NULL || getFunctionList(&list) != CKR_OK || list->C_Initialize(NULL) != CKR_OK) {
        return 1;
    }
    functions = list;

    /* The key opened and its objects read, so that finalizing has a key to close. */
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE objects[32];
    CK_ULONG found = 0;
    if (list->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
        list->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &session) != CKR_OK ||
        list->C_Login(session, CKU_USER, NULL, 0) != CKR_OK ||
        list->C_FindObjectsInit(session, NULL, 0) != CKR_OK ||
        list->C_FindObjects(session, objects, 32, &found) != CKR_OK ||
        list->C_FindObjectsFinal(session) != CKR_OK) {
        return 1;
    }
    printf("objects %lu\n", (unsigned long)found);
    return 0; /* the module stays loaded and initialized */
}
