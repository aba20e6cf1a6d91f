// The USB face of the virtual key: its device, configuration and string descriptors. One configuration
// (value 1) with one interface (number 0) holding one bulk IN and one bulk OUT endpoint; the interface
// is vendor-specific, or mass storage (SCSI, bulk-only) as a real key may present it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keysim {

inline constexpr std::uint8_t kBulkInEndpoint = 0x81;
inline constexpr std::uint8_t kBulkOutEndpoint = 0x02;
inline constexpr std::uint16_t kBulkMaxPacket = 64;
inline constexpr std::uint8_t kConfigurationValue = 1;
inline constexpr std::uint8_t kInterfaceNumber = 0;
// The kernel driver that takes a mass-storage interface.
inline constexpr const char* kMassStorageDriver = "usb-storage";

struct UsbIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string manufacturer = "VOKT";
    std::string product = "VOKT ZORV UKEY";
    std::string serial;
    // Interface class 08, subclass 06 (SCSI), protocol 50 (bulk-only) instead of FF 00 00.
    bool massStorage = false;
};

std::vector<std::uint8_t> deviceDescriptor(const UsbIdentity& identity);
// The configuration descriptor followed by its interface and endpoint descriptors.
std::vector<std::uint8_t> configurationDescriptor(const UsbIdentity& identity);
// String descriptor `index` (0: the language list, 1 manufacturer, 2 product, 3 serial); empty
// optional for an index the device does not have.
std::optional<std::vector<std::uint8_t>> stringDescriptor(std::uint8_t index, const UsbIdentity& identity);

}  // namespace keysim
