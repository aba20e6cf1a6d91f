// The secure PIN field shared by the app's PIN windows and the PKCS#11 module's PIN sheet.
//
// Typed characters never enter the line edit's own text (nor its undo history, the clipboard,
// drag and drop, input methods or accessibility): each accepted key press is enciphered at once
// under a random key of this field and kept only in that form; the widget itself holds one "*" per
// character and shows bullets. The PIN comes out only through getPin(). Edits follow
// VOKTTextFieldFormatter: one allowed character at the end, or Backspace.
//
// After every edit the field tells the class-wide delegate whether it holds at least 8 characters.
// Main thread only.
#pragma once

#include <QLineEdit>
#include <QString>
#include <cstdint>
#include <optional>

#include "foundation/bytearray.h"
#include "keytool/common/pinformatter.h"

// Tags the windows give their PIN fields.
inline constexpr std::int32_t PIN_FIELD_OLD = 4098;
inline constexpr std::int32_t PIN_FIELD_NEW = 4099;
inline constexpr std::int32_t PIN_FIELD_CONFIRM = 4100;
inline constexpr std::int32_t PIN_FIELD_SHEET = 4101;  // the module's PIN sheet

class VOKTSafeInputDelegate {
  public:
    virtual ~VOKTSafeInputDelegate() = default;
    // After each edit: the field's tag, and whether it now holds at least 8 characters.
    virtual void pinInputTag(std::int32_t tag, bool hasText) = 0;
};

class VOKTSafeInput : public QLineEdit {
    Q_OBJECT
    Q_PROPERTY(int inputTag READ inputTag WRITE setInputTag)
  public:
    static constexpr int kPartLength = 12;  // Base64 of one enciphered 8-byte block

    explicit VOKTSafeInput(QWidget* parent = nullptr);
    // Wipes the store and the key.
    ~VOKTSafeInput() override;

    std::int32_t inputTag() const { return inputTag_; }
    void setInputTag(std::int32_t tag) { inputTag_ = tag; }

    // A non-owning reference kept for the windows; the field's own reports go to pinDelegate().
    VOKTSafeInputDelegate* inputDelegate() const { return inputDelegate_; }
    void setInputDelegate(VOKTSafeInputDelegate* delegate) { inputDelegate_ = delegate; }

    // The one receiver of every field's reports (non-owning; the last call wins). A window sets
    // itself when its layout is loaded and must set nullptr when it closes or is destroyed.
    static void setPinDelegate(VOKTSafeInputDelegate* delegate);
    static VOKTSafeInputDelegate* pinDelegate();

    // Appends the clear PIN to `out`, which should be empty. False when the field is empty or its
    // store does not decipher to one character per mask; false and `out` emptied when `out` was
    // not empty on entry. `out` wipes its storage when cleared or destroyed.
    bool getPin(ByteArray& out) const;
    // Empties the field and wipes the store; no report.
    void clearPin();

    // The enciphered store: one Base64 part per character, joined by "||".
    const ByteArray& cipherStore() const { return cipherStore_; }
    // One "*" per stored character; always the widget's text().
    const QString& maskText() const { return maskText_; }

    // 16 random bytes.
    static ByteArray randomKey();
    // Two-key triple DES in CBC mode with a zero IV under a 16-byte key. Enciphering pads by
    // PKCS#5 (at most 248 bytes of data); deciphering takes a non-empty multiple of 8 bytes (at most
    // 256) and drops as many bytes as the last one says. Nothing on any failure.
    static std::optional<ByteArray> cryptData(const ByteArray& data, const ByteArray& key, bool encrypt);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void typed(char c);
    void erased();
    void report() const;
    void showMasks();

    std::int32_t inputTag_ = 0;
    ByteArray cipherStore_;
    QString maskText_;
    ByteArray fieldKey_;
    VOKTSafeInputDelegate* inputDelegate_ = nullptr;
    VOKTTextFieldFormatter formatter_;
};
