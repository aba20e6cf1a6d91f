// Test helpers: hex conversion, random inputs and OpenSSL as the independent implementation.
#pragma once

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cryptotest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes fromHex(std::string_view hex) {
    Bytes out;
    int pending = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            continue;  // spaces group the digits for reading
        }
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(std::uint8_t(pending * 16 + v));
            pending = -1;
        }
    }
    return out;
}

inline std::string toHex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string toHex(const Bytes& b) {
    return toHex(b.data(), b.size());
}

inline Bytes ascii(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Reproducible random inputs: a failure names its seed through the test's parameters.
class RandomBytes {
  public:
    explicit RandomBytes(std::uint32_t seed) : engine_(seed) {}
    Bytes operator()(std::size_t n) {
        Bytes b(n);
        for (auto& x : b) {
            x = std::uint8_t(engine_());
        }
        return b;
    }
    std::size_t below(std::size_t n) { return engine_() % n; }

  private:
    std::mt19937 engine_;
};

// Runs fn in a child made by `forkChild` (fork by default) and returns what it gave; empty when the
// child failed. A child stuck (on a lock inherited taken from its parent, say) dies of its alarm
// rather than hanging the test.
inline Bytes fromChild(const std::function<Bytes()>& fn, pid_t (*forkChild)() = ::fork) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    std::fflush(nullptr);  // or the child would write the parent's pending output again
    const pid_t child = forkChild();
    if (child == 0) {
        close(fds[0]);
        alarm(30);
        const Bytes b = fn();
        const bool ok = !b.empty() && write(fds[1], b.data(), b.size()) == ssize_t(b.size());
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    Bytes out;
    std::uint8_t buffer[256];
    ssize_t n;
    while (child > 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) {
        out.insert(out.end(), buffer, buffer + n);
    }
    close(fds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {};
    }
    return out;
}

// Single DES lives in OpenSSL's legacy provider. The handles are given back at exit, so the
// leak checker of the sanitizer build stays quiet.
class Providers {
  public:
    Providers()
        : legacy_(OSSL_PROVIDER_load(nullptr, "legacy"), OSSL_PROVIDER_unload),
          default_(OSSL_PROVIDER_load(nullptr, "default"), OSSL_PROVIDER_unload) {}
    bool loaded() const { return legacy_ && default_; }

  private:
    std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> legacy_;
    std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> default_;
};

inline void loadProviders() {
    static const Providers providers;
    if (!providers.loaded()) {
        throw std::runtime_error("OpenSSL providers not available");
    }
}

inline Bytes opensslDigest(const char* name, const Bytes& data) {
    loadProviders();
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr), EVP_MD_free);
    if (!md) {
        throw std::runtime_error(std::string("no digest ") + name);
    }
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, md.get(), nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
    out.resize(n);
    return out;
}

// A block cipher without padding: data must be whole blocks.
inline Bytes opensslCipher(const char* name,
                           const Bytes& key,
                           const Bytes& iv,
                           bool encrypt,
                           const Bytes& data) {
    loadProviders();
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr),
                                                                   EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!cipher || !ctx) {
        throw std::runtime_error(std::string("no cipher ") + name);
    }
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), iv.empty() ? nullptr : iv.data(),
                           encrypt ? 1 : 0, nullptr) != 1) {
        throw std::runtime_error("cipher init failed");
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(data.size() + 32);
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), int(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
        throw std::runtime_error("cipher failed");
    }
    out.resize(std::size_t(n + tail));
    return out;
}

}  // namespace cryptotest
