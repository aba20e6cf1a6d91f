#include "keysim/usb_descriptors.h"

#include <algorithm>

namespace keysim {

namespace {

constexpr std::uint8_t lo(std::uint16_t v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}
constexpr std::uint8_t hi(std::uint16_t v) {
    return static_cast<std::uint8_t>(v >> 8);
}

constexpr std::uint8_t kStringManufacturer = 1;
constexpr std::uint8_t kStringProduct = 2;
constexpr std::uint8_t kStringSerial = 3;

}  // namespace

std::vector<std::uint8_t> deviceDescriptor(const UsbIdentity& identity) {
    return {
        18,
        1,  // bLength, DEVICE
        0x00,
        0x02,  // USB 2.0
        0x00,
        0x00,
        0x00,  // class given per interface
        64,    // bMaxPacketSize0
        lo(identity.vendorId),
        hi(identity.vendorId),  //
        lo(identity.productId),
        hi(identity.productId),  //
        0x00,
        0x01,  // bcdDevice 1.00
        kStringManufacturer,
        kStringProduct,
        kStringSerial,  //
        1,              // one configuration
    };
}

std::vector<std::uint8_t> configurationDescriptor(const UsbIdentity& identity) {
    constexpr std::uint16_t total = 9 + 9 + 7 + 7;
    const std::uint8_t interfaceClass = identity.massStorage ? 0x08 : 0xFF;
    const std::uint8_t subclass = identity.massStorage ? 0x06 : 0x00;
    const std::uint8_t protocol = identity.massStorage ? 0x50 : 0x00;
    return {
        9,
        2,
        lo(total),
        hi(total),
        1,
        kConfigurationValue,
        0,
        0x80,
        50,  // bus powered, 100 mA
        9,
        4,
        kInterfaceNumber,
        0,
        2,  // 2 endpoints
        interfaceClass,
        subclass,
        protocol,
        0,
        7,
        5,
        kBulkInEndpoint,
        0x02,
        lo(kBulkMaxPacket),
        hi(kBulkMaxPacket),
        0,
        7,
        5,
        kBulkOutEndpoint,
        0x02,
        lo(kBulkMaxPacket),
        hi(kBulkMaxPacket),
        0,
    };
}

std::optional<std::vector<std::uint8_t>> stringDescriptor(std::uint8_t index, const UsbIdentity& identity) {
    if (index == 0) {
        return std::vector<std::uint8_t>{4, 3, 0x09, 0x04};  // US English
    }
    const std::string* text = nullptr;
    switch (index) {
        case kStringManufacturer:
            text = &identity.manufacturer;
            break;
        case kStringProduct:
            text = &identity.product;
            break;
        case kStringSerial:
            text = &identity.serial;
            break;
        default:
            return std::nullopt;
    }
    // UTF-16LE of an ASCII text; a descriptor's length is one byte, so at most 126 characters fit.
    const std::size_t chars = std::min<std::size_t>(text->size(), 126);
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + 2 * chars), 3};
    for (std::size_t i = 0; i < chars; ++i) {
        out.push_back(static_cast<std::uint8_t>((*text)[i]) & 0x7F);
        out.push_back(0);
    }
    return out;
}

}  // namespace keysim
