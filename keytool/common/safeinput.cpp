/*
 * A password field that never keeps the typed PIN as text. Each accepted character is encrypted on
 * its own with the field's random key, base64-encoded and added to cipherStore_, with "||" between
 * parts. maskText_ holds one '*' per character and is all the QLineEdit shows. Key presses pass
 * through VOKTTextFieldFormatter, so every edit appends or removes one character at the end, which
 * keeps the two stores in step. getPin decrypts the parts in order.
 */
#include "keytool/common/safeinput.h"

#include <string.h>

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <array>

#include "foundation/crypto.h"
#include "foundation/des.h"
#include "keytool/common/base64.h"

namespace {

// Shared by every field in the process; setPinDelegate replaces it for all of them.
VOKTSafeInputDelegate* g_pinDelegate = nullptr;

constexpr u32 kKeyLength = 16;
constexpr u32 kKeyArea = 64;
constexpr u32 kDataArea = 256;
constexpr u32 kOutArea = 4096;
// 248 bytes at most, because 248 plus a full 8-byte block of padding fills the 256-byte data area
// exactly.
constexpr u32 kMaxPlain = kDataArea - 8;  // room for a whole block of padding

const ByteArray kSeparator("||");

// Scratch areas that are zeroed before use and wiped when they go out of scope: they hold the
// field's key and a typed character.
template <std::size_t N>
struct Scratch {
    std::array<u8, N> bytes{};
    ~Scratch() { explicit_bzero(bytes.data(), bytes.size()); }
};

}  // namespace

// fieldKey_ is made once per field. When it comes back empty, cryptData refuses it and getPin
// fails its length check.
VOKTSafeInput::VOKTSafeInput(QWidget* parent) : QLineEdit(parent), fieldKey_(randomKey()) {
    setEchoMode(QLineEdit::Password);
    setContextMenuPolicy(Qt::NoContextMenu);
    setDragEnabled(false);
    setAcceptDrops(false);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                        Qt::ImhNoAutoUppercase);
}

VOKTSafeInput::~VOKTSafeInput() {
    maskText_.clear();
    cipherStore_.clear();
    fieldKey_.clear();
}

void VOKTSafeInput::setPinDelegate(VOKTSafeInputDelegate* delegate) {
    g_pinDelegate = delegate;
}

VOKTSafeInputDelegate* VOKTSafeInput::pinDelegate() {
    return g_pinDelegate;
}

ByteArray VOKTSafeInput::randomKey() {
    FixedBuffer key(kKeyLength);
    if (Random_Generate(static_cast<int>(kKeyLength), key) != 0 || key.length() != kKeyLength) {
        return {};  // no key: typing and getPin fail rather than use a weak one
    }
    return key.toByteArray();
}

std::optional<ByteArray> VOKTSafeInput::cryptData(const ByteArray& data, const ByteArray& key, bool encrypt) {
    // The key must be 16 to 64 bytes. SYM_CRYPT2 is handed the key area at offset 0 and at offset
    // 8, with an all-zero IV.
    if (key.length() < kKeyLength || key.length() > kKeyArea) {
        return std::nullopt;
    }
    Scratch<kKeyArea> keyArea;
    Scratch<kDataArea> dataArea;
    Scratch<kOutArea> outArea;
    const std::array<u8, 8> iv{};
    std::memcpy(keyArea.bytes.data(), key.data(), key.length());

    u32 length = data.length();
    int mode = 0;
    // A one-byte character gets 7 pad bytes of value 7, giving one 8-byte block. Eight bytes of
    // input get a whole extra block of eights.
    if (encrypt) {
        if (length > kMaxPlain) {
            return std::nullopt;
        }
        std::memcpy(dataArea.bytes.data(), data.data(), length);
        const u32 pad = 8 - length % 8;  // PKCS#5: 1 to 8 bytes of value pad
        std::memset(dataArea.bytes.data() + length, static_cast<int>(pad), pad);
        length += pad;
        mode = SYM_CBC_ENCRYPT;
    } else {
        if (length == 0 || length % 8 != 0 || length > kDataArea) {
            return std::nullopt;
        }
        std::memcpy(dataArea.bytes.data(), data.data(), length);
        mode = SYM_CBC_DECRYPT;
    }
    if (SYM_CRYPT2(dataArea.bytes.data(), outArea.bytes.data(), mode, length, keyArea.bytes.data(),
                   keyArea.bytes.data() + 8, iv.data()) != 0) {
        return std::nullopt;
    }
    if (encrypt) {
        return ByteArray(outArea.bytes.data(), length);
    }
    // The last decrypted byte is read as the pad count. A block ending in 7 leaves 8 - 7 = 1 plain
    // byte; a count above the length is refused.
    const int plain = static_cast<int>(length) - outArea.bytes[length - 1];
    if (plain < 0) {
        return std::nullopt;
    }
    return ByteArray(outArea.bytes.data(), static_cast<u32>(plain));
}

void VOKTSafeInput::showMasks() {
    // The widget text is only asterisks. The cursor goes to the end so no insertion point is ever
    // offered elsewhere.
    QLineEdit::setText(maskText_);
    setCursorPosition(static_cast<int>(maskText_.size()));
}

void VOKTSafeInput::report() const {
    if (g_pinDelegate != nullptr) {
        // The delegate gets the field's tag and whether at least eight characters are typed, the
        // shortest length CPinStrength accepts.
        g_pinDelegate->pinInputTag(inputTag_, maskText_.size() >= 8);
    }
}

void VOKTSafeInput::typed(char c) {
    ByteArray one(reinterpret_cast<const u8*>(&c), 1);
    const std::optional<ByteArray> block = cryptData(one, fieldKey_, true);
    one.clear();
    ByteArray part;
    if (block) {
        vokt::base64Encode(*block, part);
    }
    // A failed encryption or a part of the wrong length leaves both stores unchanged. showMasks
    // then puts the widget text back to the masks.
    if (part.length() != kPartLength) {
        showMasks();  // the edit is dropped
        return;
    }
    if (!maskText_.isEmpty()) {
        cipherStore_.append(kSeparator);
    }
    cipherStore_.append(part);
    maskText_.append(QLatin1Char('*'));
    showMasks();
    report();
}

void VOKTSafeInput::erased() {
    if (maskText_.isEmpty()) {
        return;
    }
    maskText_.chop(1);
    // With no separator only one part is left, so clearing the store removes it; otherwise
    // everything from the last "||" on is removed.
    const u32 at = cipherStore_.lastIndexOf(kSeparator);
    if (at == ByteArray::npos) {
        cipherStore_.clear();
    } else {
        cipherStore_.remove(at, ByteArray::npos);  // the last part and its separator; wiped
    }
    showMasks();
    report();
}

void VOKTSafeInput::clearPin() {
    maskText_.clear();
    cipherStore_.clear();
    QLineEdit::setText(QString());
}

// Each part between separators must decode and decrypt to exactly one byte, and the count must
// match the masks. Otherwise the result is false and `out` is untouched.
bool VOKTSafeInput::getPin(ByteArray& out) const {
    if (fieldKey_.length() != kKeyLength) {
        return false;
    }
    ByteArray scratch;
    const u32 total = cipherStore_.length();
    u32 from = 0;
    while (true) {
        u32 end = cipherStore_.indexOf(kSeparator, from);
        if (end == ByteArray::npos || end > total) {
            end = total;
        }
        ByteArray decoded;
        if (!vokt::base64Decode(cipherStore_.sub(from, end - from), decoded)) {
            return false;
        }
        const std::optional<ByteArray> plain = cryptData(decoded, fieldKey_, false);
        if (!plain || plain->length() != 1) {
            return false;
        }
        scratch.append(plain->at(0));
        if (end == total) {
            break;
        }
        from = end + kSeparator.length();
    }
    if (scratch.length() != static_cast<u32>(maskText_.size())) {
        return false;
    }
    // The PIN is appended and then compared with the whole of `out`. Only an `out` that came in
    // empty passes; earlier content makes it clear `out` and fail.
    out.append(scratch);
    if (out == scratch) {
        return true;
    }
    out.clear();
    return false;
}

void VOKTSafeInput::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        QLineEdit::keyPressEvent(event);  // inserts nothing; the dialog's default button follows
        return;
    }
    if (key == Qt::Key_Escape || key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        event->ignore();
        return;
    }
    event->accept();
    // Only Control, Alt and Meta count as chords. Shift stays allowed so upper-case letters can be
    // typed.
    const Qt::KeyboardModifiers chords =
        event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (key == Qt::Key_Backspace && chords == Qt::NoModifier) {
        const QString proposed = maskText_.left(maskText_.size() - 1);
        // The formatter sees the masks, not the PIN. A proposal one character shorter, with the
        // cursor at its end, is the one deletion it allows.
        if (!maskText_.isEmpty() && formatter_.isPartialStringValid(proposed, proposed.size(), maskText_)) {
            erased();
        }
        return;
    }
    // Paste, undo, selection and cursor moves are dropped: the PIN is built only at its end.
    const QString text = event->text();
    if (chords != Qt::NoModifier || text.size() != 1 || !text.at(0).isPrint()) {
        return;
    }
    const QString proposed = maskText_ + text;
    // The formatter refuses the character unless it is in kPinCharacters and the field stays
    // within the formatter's length limit.
    if (formatter_.isPartialStringValid(proposed, proposed.size(), maskText_)) {
        typed(static_cast<char>(text.at(0).unicode()));
    }
}

void VOKTSafeInput::inputMethodEvent(QInputMethodEvent* event) {
    event->accept();  // composed text never enters the field
}

void VOKTSafeInput::mousePressEvent(QMouseEvent* event) {
    // No cursor moves, no selection, no X11 selection paste on the middle button.
    setFocus(Qt::MouseFocusReason);
    event->accept();
}

void VOKTSafeInput::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
}

void VOKTSafeInput::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
}

void VOKTSafeInput::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
}

void VOKTSafeInput::dragEnterEvent(QDragEnterEvent* event) {
    event->ignore();
}

void VOKTSafeInput::dropEvent(QDropEvent* event) {
    event->ignore();
}
