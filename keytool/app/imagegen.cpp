// Draws the app's images at build time: the logo "zorv.jpg", the outline icons "key.ico" and
// "cert.ico", and the animated key picture "displaykey.gif" (Qt writes no GIF: a small encoder
// below does).
//   vokt_keytool_imagegen <output directory>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

const QColor kBlue(0x1F, 0x5C, 0xA8);
const QColor kRed(0xC8, 0x1E, 0x2D);
const QColor kGold(0xE0, 0xA8, 0x20);

// Draws a key shape scaled to r: a rounded body 70% of the width and 40% of the height, a grey
// plug off its right end, a light whose colour follows lit, and a pale label. For r of 32 by 32
// the body starts at x 1.6, y 9.6 and is 22.4 by 12.8.
void drawKey(QPainter& p, const QRectF& r, const QColor& body, bool lit) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    QRectF shell(r.x() + r.width() * 0.05, r.y() + r.height() * 0.3, r.width() * 0.7, r.height() * 0.4);
    p.drawRoundedRect(shell, r.height() * 0.08, r.height() * 0.08);
    p.setBrush(QColor(0xB0, 0xB0, 0xB0));
    p.drawRect(QRectF(shell.right(), r.y() + r.height() * 0.38, r.width() * 0.2, r.height() * 0.24));
    p.setBrush(lit ? QColor(0x40, 0xE0, 0x60) : QColor(0x30, 0x50, 0x30));
    p.drawEllipse(QPointF(shell.x() + shell.width() * 0.2, shell.center().y()), r.height() * 0.06,
                  r.height() * 0.06);
    p.setBrush(QColor(0xE8, 0xF0, 0xF8));
    p.drawRect(QRectF(shell.x() + shell.width() * 0.35, shell.y() + shell.height() * 0.25,
                      shell.width() * 0.5, shell.height() * 0.5));
}

QImage keyIcon() {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    drawKey(p, QRectF(0, 0, 32, 32), kBlue, true);
    return image;
}

QImage certIcon() {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x70, 0x70, 0x70), 1.5));
    p.setBrush(QColor(0xFA, 0xF6, 0xE8));
    p.drawRect(QRectF(4, 3, 22, 26));
    p.setPen(QPen(QColor(0x90, 0x90, 0x90), 1.5));
    for (int y : {9, 13, 17}) {
        p.drawLine(QPointF(8, y), QPointF(22, y));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(kRed);
    p.drawEllipse(QPointF(22, 24), 5, 5);
    return image;
}

QImage logo() {
    QImage image(240, 64, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // A gold coin with its square hole and rim (a bar across a red disc read as a "no entry" sign).
    p.setPen(QPen(kRed, 3));
    p.setBrush(kGold);
    p.drawEllipse(QRectF(9, 9, 46, 46));
    p.setPen(QPen(kRed, 2));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(25, 25, 14, 14));
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawRoundedRect(QRectF(68, 18, 160, 10), 4, 4);
    p.setBrush(kRed);
    p.drawRoundedRect(QRectF(68, 36, 110, 10), 4, 4);
    return image;
}

// ---- GIF: 8-bit palette, LZW kept at 9-bit codes by clearing the table often ----

class BitWriter {
  public:
    // Packs codes least significant bit first, filling each byte from its low bit, as GIF LZW data
    // requires. Writing code 256 in 9 bits gives a zero byte and leaves bit 0 of the next byte
    // set.
    void put(unsigned code, int bits) {
        for (int i = 0; i < bits; ++i) {
            if ((code >> i) & 1) {
                current_ |= static_cast<unsigned char>(1u << filled_);
            }
            if (++filled_ == 8) {
                bytes_.push_back(current_);
                current_ = 0;
                filled_ = 0;
            }
        }
    }
    // Flushes a part-filled last byte with its high bits zero.
    std::vector<unsigned char> finish() {
        if (filled_ != 0) {
            bytes_.push_back(current_);
        }
        return bytes_;
    }

  private:
    std::vector<unsigned char> bytes_;
    unsigned char current_ = 0;
    int filled_ = 0;
};

// GIF stores 16-bit values little-endian: 300 becomes 0x2C then 0x01.
void putShort(std::vector<unsigned char>& out, int v) {
    out.push_back(static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}

// Builds a whole GIF89a file in memory: header, logical screen with one fixed 256-entry palette,
// the block in loop, then per frame a graphic control block, an image descriptor and LZW data,
// ending with the trailer byte 0x3B. Every frame is written at the size of the first one, which
// must exist.
std::vector<unsigned char> gif(const std::vector<QImage>& frames, int delayCs) {
    const int w = frames.front().width();
    const int h = frames.front().height();
    QList<QRgb> palette;
    for (int i = 0; i < 256; ++i) {
        // 6x7x6 colour cube, padded with greys.
        if (i < 252) {
            // Entry i gets red (i / 42) * 51, green ((i / 6) % 7) * 42 and blue (i % 6) * 51: 6 by
            // 7 by 6 gives 252 entries, and the last four are set to white. For i of 100 that is
            // (102, 84, 204).
            palette << qRgb((i / 42) * 51, ((i / 6) % 7) * 42, (i % 6) * 51);
        } else {
            palette << qRgb(255, 255, 255);
        }
    }
    std::vector<unsigned char> out = {'G', 'I', 'F', '8', '9', 'a'};
    putShort(out, w);
    putShort(out, h);
    out.insert(out.end(), {0xF7, 0x00, 0x00});  // global table of 256 colours
    for (QRgb c : palette) {
        out.insert(out.end(), {static_cast<unsigned char>(qRed(c)), static_cast<unsigned char>(qGreen(c)),
                               static_cast<unsigned char>(qBlue(c))});
    }
    const unsigned char loop[] = {0x21, 0xFF, 0x0B, 'N', 'E',  'T',  'S',  'C',  'A', 'P',
                                  'E',  '2',  '.',  '0', 0x03, 0x01, 0x00, 0x00, 0x00};
    out.insert(out.end(), std::begin(loop), std::end(loop));
    for (const QImage& frame : frames) {
        // Each frame is mapped onto the same palette without error diffusion, so every pixel
        // becomes an index below 256 that can be written as a literal code.
        QImage indexed = frame.convertToFormat(QImage::Format_Indexed8, palette, Qt::ThresholdDither);
        // Graphic control block with no transparency or disposal, then the delay in hundredths of
        // a second, then a transparent index of 0 and the block terminator.
        out.insert(out.end(), {0x21, 0xF9, 0x04, 0x00});
        putShort(out, delayCs);
        out.insert(out.end(), {0x00, 0x00});
        // Image descriptor covering the whole screen from the origin, with no local palette and no
        // interlacing.
        out.push_back(0x2C);
        putShort(out, 0);
        putShort(out, 0);
        putShort(out, w);
        putShort(out, h);
        out.push_back(0x00);
        out.push_back(0x08);  // minimum code size
        BitWriter bits;
        // With a minimum code size of 8, 256 is the clear code and 257 the end code, so the first
        // entry a decoder adds is 258.
        const unsigned clear = 256;
        const unsigned end = 257;
        int sinceClear = 0;
        bits.put(clear, 9);
        for (int y = 0; y < h; ++y) {
            const uchar* line = indexed.constScanLine(y);
            for (int x = 0; x < w; ++x) {
                // Only literal codes are written, but a decoder still adds one table entry per
                // code after the first following a clear. After 250 codes it has added 249,
                // reaching 507, below 512 where it would widen to 10 bits; clearing here keeps
                // every code 9 bits wide.
                if (sinceClear == 250) {
                    bits.put(clear, 9);
                    sinceClear = 0;
                }
                bits.put(line[x], 9);
                ++sinceClear;
            }
        }
        bits.put(end, 9);
        std::vector<unsigned char> data = bits.finish();
        // The data goes out in sub-blocks of at most 255 bytes, each led by its length: 600 bytes
        // become blocks of 255, 255 and 90, then a zero-length block ends the frame.
        for (std::size_t i = 0; i < data.size(); i += 255) {
            std::size_t n = std::min<std::size_t>(255, data.size() - i);
            out.push_back(static_cast<unsigned char>(n));
            out.insert(out.end(), data.begin() + static_cast<long>(i),
                       data.begin() + static_cast<long>(i + n));
        }
        out.push_back(0x00);
    }
    out.push_back(0x3B);
    return out;
}

std::vector<QImage> keyFrames() {
    std::vector<QImage> frames;
    // Two frames, the light on and then off, so at 50 hundredths each the light blinks once a
    // second.
    for (bool lit : {true, false}) {
        QImage image(120, 80, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        drawKey(p, QRectF(4, 4, 112, 72), kBlue, lit);
        frames.push_back(image);
    }
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vokt_keytool_imagegen <output directory>\n");
        return 2;
    }
    // Set before the application is made, so Qt picks the offscreen platform and needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QDir dir(QString::fromLocal8Bit(argv[1]));
    // mkpath of "." creates the output directory itself, with any missing parents.
    if (!dir.mkpath(QStringLiteral("."))) {
        return 1;
    }
    // The && chain stops at the first image that fails to save, leaving the later ones unwritten.
    bool ok = logo().save(dir.filePath(QStringLiteral("zorv.jpg")), "JPG", 90) &&
              keyIcon().save(dir.filePath(QStringLiteral("key.ico")), "ICO") &&
              certIcon().save(dir.filePath(QStringLiteral("cert.ico")), "ICO");
    // The GIF is written whatever happened above, and its stream state then joins the result.
    std::vector<unsigned char> animation = gif(keyFrames(), 50);
    std::ofstream out(dir.filePath(QStringLiteral("displaykey.gif")).toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(animation.data()),
              static_cast<std::streamsize>(animation.size()));
    ok = ok && out.good();
    if (!ok) {
        std::fprintf(stderr, "vokt_keytool_imagegen: cannot write the images\n");
    }
    return ok ? 0 : 1;
}
