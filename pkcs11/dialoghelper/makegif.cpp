// Build-time tool: draws the small animated key image "displaykey33.gif" shown by the module's
// confirm-on-key window: a key whose screen scrolls and whose confirm button blinks.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 64;
constexpr int kFrames = 6;
constexpr int kCodeSize = 7;  // 128 colours; codes stay 8 bits wide, see encode()

enum Colour : std::uint8_t { White, Body, Edge, Screen, Text, Confirm, ConfirmLit, Cancel, Cable };

const std::uint8_t kPalette[][3] = {
    {255, 255, 255}, {58, 64, 76},    {30, 33, 40},  {196, 226, 200}, {40, 70, 48},
    {40, 140, 60},   {110, 230, 120}, {190, 50, 50}, {150, 150, 160},
};

using Frame = std::vector<std::uint8_t>;

void fill(Frame& f, int x0, int y0, int x1, int y1, std::uint8_t c) {
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            f[static_cast<std::size_t>(y * kWidth + x)] = c;
        }
    }
}

Frame draw(int step) {
    Frame f(kWidth * kHeight, White);
    fill(f, 2, 28, 14, 36, Cable);  // plug
    fill(f, 14, 8, 90, 56, Edge);   // body with its edge
    fill(f, 15, 9, 89, 55, Body);
    fill(f, 22, 14, 82, 34, Screen);        // screen
    for (int line = 0; line < 3; ++line) {  // scrolling text lines
        const int y = 17 + ((line * 6 + step * 2) % 15);
        const int length = 20 + ((line * 13 + step * 7) % 30);
        fill(f, 26, y, 26 + length, y + 2, Text);
    }
    fill(f, 30, 40, 46, 50, step % 2 == 0 ? ConfirmLit : Confirm);  // confirm blinks
    fill(f, 58, 40, 74, 50, Cancel);
    return f;
}

class Bits {
  public:
    void put(unsigned code, int width) {
        for (int i = 0; i < width; ++i) {
            if (used_ == 0) {
                bytes_.push_back(0);
            }
            if ((code >> i) & 1U) {
                bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (1U << used_));
            }
            used_ = (used_ + 1) % 8;
        }
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    int used_ = 0;
};

// LZW data that never grows its code width: every pixel is a literal, and a clear code comes
// before the decoder's table could reach 256 entries.
std::vector<std::uint8_t> encode(const Frame& f) {
    const unsigned clear = 1U << kCodeSize;
    const unsigned end = clear + 1;
    const int width = kCodeSize + 1;
    Bits bits;
    int run = 0;
    bits.put(clear, width);
    for (std::uint8_t pixel : f) {
        if (run == 100) {
            bits.put(clear, width);
            run = 0;
        }
        bits.put(pixel, width);
        ++run;
    }
    bits.put(end, width);
    return bits.bytes();
}

void put16(std::ofstream& out, int value) {
    out.put(static_cast<char>(value & 0xFF));
    out.put(static_cast<char>((value >> 8) & 0xFF));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s out.gif\n", argv[0]);
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary);
    out.write("GIF89a", 6);
    put16(out, kWidth);
    put16(out, kHeight);
    out.put(static_cast<char>(0x80 | 0x70 | (kCodeSize - 1)));  // global colour table of 128
    out.put(0);
    out.put(0);
    for (int i = 0; i < (1 << kCodeSize); ++i) {
        const std::size_t n = sizeof kPalette / sizeof kPalette[0];
        const auto* rgb = kPalette[static_cast<std::size_t>(i) < n ? i : 0];
        out.write(reinterpret_cast<const char*>(rgb), 3);
    }
    // Loop for ever.
    out.write("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (int step = 0; step < kFrames; ++step) {
        out.write("\x21\xF9\x04\x04", 4);  // no disposal
        put16(out, 40);                    // 0.4 s
        out.put(0);
        out.put(0);
        out.put(0x2C);
        put16(out, 0);
        put16(out, 0);
        put16(out, kWidth);
        put16(out, kHeight);
        out.put(0);
        out.put(kCodeSize);
        const auto data = encode(draw(step));
        for (std::size_t at = 0; at < data.size(); at += 255) {
            const std::size_t n = std::min<std::size_t>(255, data.size() - at);
            out.put(static_cast<char>(n));
            out.write(reinterpret_cast<const char*>(data.data() + at), static_cast<std::streamsize>(n));
        }
        out.put(0);
    }
    out.put(0x3B);
    return out ? 0 : 1;
}
