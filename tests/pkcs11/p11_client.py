#!/usr/bin/python3
# A PKCS#11 host for the end-to-end tests: loads the module with PyKCS11 and prints one line per
# fact ("name value"), so the test can compare them. Usage: p11_client.py MODULE COMMAND [ARGS]
#   info               slot, token and session facts, object classes before and after login
#   sign MECH ID FILE  signs FILE's bytes with the private key of hex CKA_ID; prints the signature,
#                      the certificate of that ID and, for an EC key, its curve and point as hex
import sys

import PyKCS11
from PyKCS11 import LowLevel


def text(value):
    return bytes(value).decode("utf-8", "replace") if not isinstance(value, str) else value


def main():
    lib = PyKCS11.PyKCS11Lib()
    lib.load(sys.argv[1])
    command = sys.argv[2]
    slots = lib.getSlotList()
    print("slots", " ".join(str(s) for s in slots))
    slot = slots[0]
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
    if command == "info":
        si = lib.getSlotInfo(slot)
        print("slotDescription", si.slotDescription.strip())
        print("slotFlags", hex(si.flags))
        ti = lib.getTokenInfo(slot)
        print("label", ti.label.strip())
        print("serial", ti.serialNumber)
        print("tokenFlags", hex(ti.flags))
        print("mechanisms", len(lib.getMechanismList(slot)))
        for phase in ("before", "after"):
            if phase == "after":
                session.login("any-pin-the-key-asks-itself")
            classes = [session.getAttributeValue(o, [PyKCS11.CKA_CLASS])[0] for o in session.findObjects()]
            print(phase, ",".join(str(c) for c in classes))
        return 0
    if command == "sign":
        mech = PyKCS11.Mechanism(int(sys.argv[3], 0), None)
        key_id = bytes.fromhex(sys.argv[4])
        data = open(sys.argv[5], "rb").read()
        session.login("unused")
        key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, key_id)])[0]
        cert = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE), (PyKCS11.CKA_ID, key_id)])[0]
        der = bytes(session.getAttributeValue(cert, [PyKCS11.CKA_VALUE], True)[0])
        print("certificate", der.hex())
        pub = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_ID, key_id)])[0]
        ec = session.getAttributeValue(pub, [PyKCS11.CKA_EC_PARAMS, PyKCS11.CKA_EC_POINT], True)
        if ec[0] is not None:
            print("ecParams", bytes(ec[0]).hex())
            print("ecPoint", bytes(ec[1]).hex())
        try:
            signature = bytes(session.sign(key, data, mech))
            print("signature", signature.hex())
        except PyKCS11.PyKCS11Error as e:
            print("error", hex(e.value))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
