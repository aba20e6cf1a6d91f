// The fuzzers' reading of their input, and their checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vokt::fuzz {

// A check that must hold whatever the input: a failure is a finding.
inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The fuzzer's bytes, taken from the front; reads past the end give zeros or fewer bytes.
struct Input {
    const std::uint8_t* data;
    std::size_t size;

    bool empty() const { return size == 0; }
    std::uint8_t byte() {
        if (size == 0) {
            return 0;
        }
        --size;
        return *data++;
    }
    std::vector<std::uint8_t> take(std::size_t n) {
        n = n < size ? n : size;
        std::vector<std::uint8_t> out(data, data + n);
        data += n;
        size -= n;
        return out;
    }
};

}  // namespace vokt::fuzz
