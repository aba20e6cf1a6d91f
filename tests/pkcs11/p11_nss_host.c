/* An NSS application that signs with the token: it loads the module into a fresh NSS database, logs
 * in as NSS asks it to (the token takes its PIN on its own path, so the application's password
 * callback lets the token authenticate and says so), finds the RSA private key by its id and signs
 * with SHA256-RSA-PKCS.
 *
 * Usage: p11_nss_host MODULE DBDIR KEYID-HEX DATA SIGNATURE CERTIFICATE
 * Writes the signature and the DER certificate that goes with the key. Prints "password asked" for
 * each time NSS asks for the password, then "signed <length>" (exit 0) or "error <NSS error name>"
 * (exit 1); exit 2 when NSS or the module cannot be set up. */
#include <cert.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>
#include <secmod.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char* askPassword(PK11SlotInfo* slot, PRBool retry, void* arg) {
    (void)arg;
    printf("password asked%s\n", retry ? " again" : "");
    fflush(stdout);
    if (retry) {
        return NULL; /* a refused login is not tried again */
    }
    if (PK11_ProtectedAuthenticationPath(slot)) {
        /* The token asks for its PIN itself: no PIN goes with the login. */
        return PK11_CheckUserPassword(slot, NULL) == SECSuccess ? PORT_Strdup(PK11_PW_AUTHENTICATED) : NULL;
    }
    return NULL;
}

static const char* errorName(void) {
    const char* name = PR_ErrorToName(PORT_GetError());
    return name != NULL ? name : "?";
}

/* What NSS said when the signing (or a step before it) failed. */
static int fail(const char* what) {
    printf("error %s (%s)\n", errorName(), what);
    return 1;
}

static int setupFailed(const char* what) {
    fprintf(stderr, "%s: %s\n", what, errorName());
    return 2;
}

static SECItem* readItem(const char* path) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        return NULL;
    }
    SECItem* item = SECITEM_AllocItem(NULL, NULL, 4096);
    if (item != NULL) {
        item->len = (unsigned)fread(item->data, 1, 4096, f);
    }
    fclose(f);
    return item;
}

static int writeItem(const char* path, const SECItem* item) {
    FILE* f = fopen(path, "wb");
    if (f == NULL) {
        return 0;
    }
    const int ok = fwrite(item->data, 1, item->len, f) == item->len;
    return fclose(f) == 0 && ok;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

/* The token's slot among the module's slots: the one with a token present. */
static PK11SlotInfo* tokenSlot(SECMODModule* module) {
    for (int i = 0; i < module->slotCount; ++i) {
        if (PK11_IsPresent(module->slots[i])) {
            return PK11_ReferenceSlot(module->slots[i]);
        }
    }
    return NULL;
}

static SECItem* keyIdOf(const char* hex) {
    const size_t length = strlen(hex);
    SECItem* id = length % 2 == 0 ? SECITEM_AllocItem(NULL, NULL, (unsigned)(length / 2)) : NULL;
    for (size_t i = 0; id != NULL && i < id->len; ++i) {
        const int high = hexValue(hex[2 * i]);
        const int low = hexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            SECITEM_FreeItem(id, PR_TRUE);
            return NULL;
        }
        id->data[i] = (unsigned char)(high * 16 + low);
    }
    return id;
}

static int signWith(SECKEYPrivateKey* key, const char* dataPath, const char* sigPath, const char* certPath) {
    CERTCertificate* cert = PK11_GetCertFromPrivateKey(key);
    const int certWritten = cert != NULL && writeItem(certPath, &cert->derCert);
    if (cert != NULL) {
        CERT_DestroyCertificate(cert);
    }
    if (!certWritten) {
        return setupFailed("the key's certificate");
    }
    SECItem* data = readItem(dataPath);
    const int length = PK11_SignatureLen(key);
    SECItem* signature = length > 0 ? SECITEM_AllocItem(NULL, NULL, (unsigned)length) : NULL;
    int rv = 0;
    if (data == NULL || signature == NULL) {
        rv = setupFailed("the data");
    } else if (PK11_SignWithMechanism(key, CKM_SHA256_RSA_PKCS, NULL, signature, data) != SECSuccess) {
        rv = fail("sign");
    } else if (!writeItem(sigPath, signature)) {
        rv = setupFailed("the signature");
    } else {
        printf("signed %u\n", signature->len);
    }
    SECITEM_FreeItem(signature, PR_TRUE);
    SECITEM_FreeItem(data, PR_TRUE);
    return rv;
}

static int sign(SECMODModule* module,
                const char* keyIdHex,
                const char* dataPath,
                const char* sigPath,
                const char* certPath) {
    SECItem* keyId = keyIdOf(keyIdHex);
    if (keyId == NULL) {
        return setupFailed("the key id is not lower-case hex");
    }
    PK11SlotInfo* slot = tokenSlot(module);
    int rv = 0;
    if (slot == NULL) {
        rv = setupFailed("no token");
    } else if (PK11_Authenticate(slot, PR_TRUE, NULL) != SECSuccess) {
        /* As applications do before they look for a private key: log in when the token wants it. */
        rv = fail("login");
    } else {
        SECKEYPrivateKey* key = PK11_FindKeyByKeyID(slot, keyId, NULL);
        if (key == NULL) {
            rv = fail("no such key");
        } else {
            rv = signWith(key, dataPath, sigPath, certPath);
            SECKEY_DestroyPrivateKey(key);
        }
    }
    if (slot != NULL) {
        PK11_FreeSlot(slot);
    }
    SECITEM_FreeItem(keyId, PR_TRUE);
    return rv;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: p11_nss_host MODULE DBDIR KEYID-HEX DATA SIGNATURE CERTIFICATE\n");
        return 2;
    }
    char config[4096];
    snprintf(config, sizeof config, "sql:%s", argv[2]);
    if (NSS_Initialize(config, "", "", SECMOD_DB, NSS_INIT_NOROOTINIT) != SECSuccess) {
        return setupFailed("NSS_Initialize");
    }
    PK11_SetPasswordFunc(askPassword);
    char spec[4096];
    snprintf(spec, sizeof spec, "name=\"vokt\" library=\"%s\"", argv[1]);
    SECMODModule* module = SECMOD_LoadUserModule(spec, NULL, PR_FALSE);
    if (module == NULL || !module->loaded) {
        return setupFailed("SECMOD_LoadUserModule");
    }
    const int rv = sign(module, argv[3], argv[4], argv[5], argv[6]);
    fflush(stdout);
    SECMOD_UnloadUserModule(module);
    SECMOD_DestroyModule(module);
    NSS_Shutdown();
    return rv;
}
