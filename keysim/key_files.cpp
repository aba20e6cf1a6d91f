/*
 * Builds the key's transparent files in memory from the profile and the shared key material. These
 * are the P2 file, holding the label and one record per laid-out container, and an information and
 * a certificate file for each container key the material holds. select chooses a file by its
 * two-byte id, and readBinary and updateBinary then work on that file at the offset given in P1
 * and P2. A failed select keeps the previous selection, and no command changes a file's size.
 */
#include "keysim/key_files.h"

#include <algorithm>

namespace keysim {
namespace {

const ContainerLayout kRsa2048{"SIGN_RSA2048", 1, 0};
const ContainerLayout kRsa1024{"DUAL_RSA1024", 2, 3};
const ContainerLayout kSm2{"SIGN_SM2", 4, 0};

// Copies at most room bytes and writes no terminator; the zero after shorter text comes from the
// zero-filled file.
void put(std::vector<std::uint8_t>& file, std::size_t offset, const std::string& text, std::size_t room) {
    const std::size_t n = std::min(text.size(), room);
    std::copy_n(text.begin(), n, file.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

std::vector<ContainerLayout> containerLayout(ContainerSet set) {
    switch (set) {
        case ContainerSet::Standard:
            return {kRsa2048, kRsa1024, kSm2};
        case ContainerSet::Rsa2048Only:
            return {kRsa2048};
        case ContainerSet::Sm2Only:
            return {kSm2};
        case ContainerSet::Empty:
            break;
    }
    return {};
}

KeyFiles::KeyFiles(const KeyProfile& profile, const KeyMaterial& material) {
    // P2 is 256 + 132 × 8 = 1312 bytes, all zero, so unused records and the unused part of the
    // label read as zeros.
    std::vector<std::uint8_t> p2(kRecordOffset + kRecordLength * kRecordCount, 0);
    // The label leaves room for its terminating zero within the 32 bytes only when shorter.
    put(p2, kLabelOffset, profile.label, kLabelLength);

    const auto layout = containerLayout(profile.containers);
    for (std::size_t i = 0; i < layout.size() && i < kRecordCount; ++i) {
        const ContainerLayout& c = layout[i];
        // Record i starts at 256 + 132 × i, so the third record is at 520. Byte 0 is 1, then the
        // sign and exchange key numbers, then the name in up to 128 bytes, leaving the record's
        // last byte zero.
        const std::size_t at = kRecordOffset + kRecordLength * i;
        p2[at] = 1;
        p2[at + 1] = c.signKey;
        p2[at + 2] = c.exchangeKey;
        put(p2, at + 3, c.name, kRecordLength - 4);  // keeps a zero byte at the end

        // Number 0 means the container has no such key, and numbers the material does not know are
        // skipped too. So only keys that exist get files and count for hasKey.
        for (std::uint8_t number : {c.signKey, c.exchangeKey}) {
            const ContainerKey* key = number != 0 ? material.key(number) : nullptr;
            if (key == nullptr) {
                continue;
            }
            keyNumbers_.push_back(number);
            // Information file: key number, use and state in front of the name.
            std::vector<std::uint8_t> info(kNameOffset + kNameLength, 0);
            info[0] = number;
            info[1] = key->exchange ? 0x02 : 0x01;
            info[2] = key->state;
            put(info, kNameOffset, c.name, kNameLength - 1);
            files_[infoFileId(number)] = std::move(info);

            // At least 2048 bytes, zero after the DER; a longer certificate makes the file exactly
            // as long as the certificate.
            std::vector<std::uint8_t> cert(std::max(kCertificateFileSize, key->certificate.size()), 0);
            std::copy(key->certificate.begin(), key->certificate.end(), cert.begin());
            files_[certificateFileId(number)] = std::move(cert);
        }
    }
    files_[kFileP2] = std::move(p2);
}

bool KeyFiles::hasKey(std::uint8_t number) const {
    return std::find(keyNumbers_.begin(), keyNumbers_.end(), number) != keyNumbers_.end();
}

Response KeyFiles::select(const Apdu& apdu) {
    if (apdu.p1 != 0x00 || apdu.p2 != 0x00) {
        return Response::status(sw::kBadP1P2);
    }
    if (apdu.data.size() != 2) {
        return Response::status(sw::kWrongLength);
    }
    // The two data bytes form the id big-endian: 50 32 selects 0x5032.
    const auto fid = static_cast<std::uint16_t>(apdu.data[0] << 8 | apdu.data[1]);
    if (files_.find(fid) == files_.end()) {
        return Response::status(sw::kFileNotFound);
    }
    selected_ = fid;
    return Response::status(sw::kOk);
}

Response KeyFiles::readBinary(const Apdu& apdu) const {
    if (!selected_) {
        return Response::status(sw::kNoCurrentFile);
    }
    if (!apdu.data.empty()) {
        return Response::status(sw::kWrongLength);
    }
    const auto& file = files_.at(*selected_);
    // P1 is the high and P2 the low byte of the offset: P1 05, P2 00 is 1280.
    const std::size_t offset = static_cast<std::size_t>(apdu.p1) << 8 | apdu.p2;
    if (offset >= file.size()) {
        return Response::status(sw::kWrongOffset);
    }
    // An absent or zero Le asks for 256 bytes. In the 1312-byte P2 file, a read at 1280 then
    // returns the last 32.
    std::size_t want = apdu.le.value_or(0);
    if (want == 0) {
        want = 256;
    }
    // Near the end of the file the key returns what there is.
    const std::size_t n = std::min(want, file.size() - offset);
    Response r;
    r.data.assign(file.begin() + static_cast<std::ptrdiff_t>(offset),
                  file.begin() + static_cast<std::ptrdiff_t>(offset + n));
    return r;
}

Response KeyFiles::updateBinary(const Apdu& apdu) {
    if (!selected_) {
        return Response::status(sw::kNoCurrentFile);
    }
    if (apdu.data.empty() || apdu.le) {
        return Response::status(sw::kWrongLength);
    }
    auto& file = files_.at(*selected_);
    const std::size_t offset = static_cast<std::size_t>(apdu.p1) << 8 | apdu.p2;
    // The data must fit inside the existing file, which never grows: 4 bytes at offset 1310 of P2
    // are refused.
    if (offset + apdu.data.size() > file.size()) {
        return Response::status(sw::kWrongOffset);
    }
    std::copy(apdu.data.begin(), apdu.data.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    return Response::status(sw::kOk);
}

}  // namespace keysim
