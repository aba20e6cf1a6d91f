// The maker's RSA-1024 key pair, fixed test material: the host's default maker modulus setting is its
// public modulus, and the virtual key signs its channel modulus with it.
#include "keysim/virtual_key.h"

namespace keysim {

const char* makerPrivateKeyPem() {
    return "-----BEGIN PRIVATE KEY-----\n"
           "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAMFcYc/WmPRAMpWp\n"
           "yqF/mYi1cr7QH073O+8LjphorubvLrJuRzal3zBVO+FgWNanuyZvrq2o8R0rO8F3\n"
           "6zxBdZWZkqM6Un8S9cXFZu/mMO+JWoJnFsvxULcnFbH9iVRzikoKlUxsCeiqpboX\n"
           "ZRmMhVL4u6+uQCeXMU0MI5kYaWZnAgMBAAECgYA4FlYA9ZyUbPK/Wur+AYdFkmxg\n"
           "UPpj628lHdMU/niNYB/JfheGEIM2/+JIs6vRSAIPWiHvGawm691/dwtzBQHYC5Wn\n"
           "kxfmIdN54irBXgarE0Zqp++aSAM+FyST8qJGTqFm9lGHJ4QC5Q8Ul9VHR7R5MCja\n"
           "uO/kixmhr2BUNkn8QQJBAPIPAm8RA2zDAC6nI2SuHd7T2IR608K+7c5SnM/B51gq\n"
           "//aFU57wVAIogM4XbTqKvvFTw455Eow28AqCoHu54xcCQQDMf1tna+nIYb9KktOh\n"
           "9ww/H5B0nFERDp7XSQG+YV0Yrs04R+tSDauy1PMqvGhM+PomrMBw+RPDfrPTTbMC\n"
           "I+kxAkEAuoUeVv9BKFnKlihseXRByCZtvQf4jSQaktXNx7mezq2ztv5dxSdjVJZp\n"
           "SmV64ZVwNP1avzpENI9QwIiPqUc/2QJAV/5VLmNY7UhiL4yOVBshweerGQJKP7Sy\n"
           "1KAth+YNURmmZJlNwLjxMLpBCBqaJsTbntim1fXXcz+J0VqVtE4PgQJBALP4CLDg\n"
           "USyGoQMztOOVkTDBybc0p7Chy0jhhALUn6hxm58qVAaIvUISA7mb8t7a5KI2m6YS\n"
           "t4ZYeoRuD47Uh+A=\n"
           "-----END PRIVATE KEY-----\n";
}

}  // namespace keysim
