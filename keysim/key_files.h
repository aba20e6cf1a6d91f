// The key's transparent files: "P2" (label and the eight container records), and per container key an
// information file (the container name from offset 7) and a certificate file (DER from offset 0).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keysim/apdu.h"
#include "keysim/key_material.h"
#include "keysim/virtual_key.h"

namespace keysim {

inline constexpr std::uint16_t kFileP2 = 0x5032;  // "P2"
inline constexpr std::size_t kLabelOffset = 127;
inline constexpr std::size_t kLabelLength = 32;
inline constexpr std::size_t kRecordOffset = 256;
inline constexpr std::size_t kRecordLength = 132;
inline constexpr std::size_t kRecordCount = 8;
inline constexpr std::size_t kNameOffset = 7;  // in a container information file
inline constexpr std::size_t kNameLength = 128;
inline constexpr std::size_t kCertificateFileSize = 2048;

inline constexpr std::uint16_t infoFileId(std::uint8_t keyNumber) {
    return static_cast<std::uint16_t>(0x1000 | keyNumber);
}
inline constexpr std::uint16_t certificateFileId(std::uint8_t keyNumber) {
    return static_cast<std::uint16_t>(0x2000 | keyNumber);
}

// One container as the profile lays it out.
struct ContainerLayout {
    std::string name;  // without the host's "VOKT_" prefix
    std::uint8_t signKey = 0;
    std::uint8_t exchangeKey = 0;
};

std::vector<ContainerLayout> containerLayout(ContainerSet set);

class KeyFiles {
  public:
    KeyFiles(const KeyProfile& profile, const KeyMaterial& material);

    // Key numbers that hold a key in this profile.
    bool hasKey(std::uint8_t number) const;

    Response select(const Apdu& apdu);
    Response readBinary(const Apdu& apdu) const;
    // Writing needs the user PIN; the caller checks it.
    Response updateBinary(const Apdu& apdu);
    void deselect() { selected_.reset(); }

  private:
    std::map<std::uint16_t, std::vector<std::uint8_t>> files_;
    std::optional<std::uint16_t> selected_;
    std::vector<std::uint8_t> keyNumbers_;
};

}  // namespace keysim
