// Standard Base64 (RFC 4648 alphabet, '=' padding) over the system's byte buffers, so that secret
// bytes never pass through a buffer that is not wiped.
#pragma once

#include "foundation/bytearray.h"

namespace vokt {

// The encoding of `data` (length a multiple of 4) into `out`, which is cleared first.
void base64Encode(const ByteArray& data, ByteArray& out);

// Decodes `text` into `out` (cleared first). Padding is required: the text's length must be a
// multiple of 4, '=' may only end it, and unused bits must be zero. False (out empty) on any
// other input, and for an empty text, which decodes to nothing.
bool base64Decode(const ByteArray& text, ByteArray& out);

}  // namespace vokt
