// Moduli shared by the RSA benchmarks, made once by OpenSSL in their own translation unit
// (OpenSSL's RSA type and the RSA class cannot meet in one).
#pragma once

#include <cstdint>
#include <vector>

// A fresh RSA modulus of the given size with public exponent 65537, big-endian.
const std::vector<std::uint8_t>& BenchModulus(int bits);

// A big-endian input below the modulus.
std::vector<std::uint8_t> BenchInput(const std::vector<std::uint8_t>& modulus);
