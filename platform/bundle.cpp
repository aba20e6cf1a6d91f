/*
 * Turns a strings file into a key-to-value map. decodeText strips a byte-order mark and turns
 * UTF-16 into UTF-8. Parser then walks the text once with a single cursor, reading a key, an
 * optional '=' value and a ';' until the end. Any malformed step makes the whole table nothing
 * rather than a partial one. readStringsTable puts a size-bounded file read in front of parsing,
 * and bundleString looks one key up in the bundle's Localizable.strings.
 */
#include "platform/bundle.h"

#include "platform/files.h"

namespace platform {

namespace {

// Larger tables are no strings file of ours.
constexpr std::size_t kMaxTableBytes = 4 * 1024 * 1024;

// Encodes one code point in one to four bytes, chosen by its range; for example, 0xE9 gives 0xC3
// 0xA9. Callers here pass at most 0x10FFFF, since they build code points from one 16-bit unit or
// from a surrogate pair.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isHighSurrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// UTF-16 units (after the byte-order mark) as UTF-8; nothing for an odd length or a broken pair.
std::optional<std::string> utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 2 != 0) {
        return std::nullopt;
    }
    // Reads the two bytes at i as one unit, in the byte order the mark chose; i is always even and
    // below the size, so i + 1 is in range.
    auto unit = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char32_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    };
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t u = unit(i);
        if (isHighSurrogate(u)) {
            // The low half must follow at once, so a high surrogate as the last unit fails the
            // whole text.
            if (i + 2 >= bytes.size() || !isLowSurrogate(unit(i + 2))) {
                return std::nullopt;
            }
            // A pair becomes one code point, for example 0xD83D then 0xDE00: 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600. The extra step of 2 past the low unit adds to the loop's own
            // step.
            u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (isLowSurrogate(u)) {
            return std::nullopt;
        }
        appendUtf8(out, u);
    }
    return out;
}

std::optional<std::string> decodeText(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xFE")) {
        return utf16ToUtf8(bytes.substr(2), false);
    }
    if (bytes.starts_with("\xFE\xFF")) {
        return utf16ToUtf8(bytes.substr(2), true);
    }
    // A UTF-8 mark is dropped; text without a mark is taken as it stands, with no check that it is
    // UTF-8.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    }
    return std::string(bytes);
}

// One pass over the decoded text: at_ only moves forward, and each helper leaves it just past what
// it read.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::optional<StringsTable> table() {
        StringsTable out;
        for (;;) {
            if (!skipSpace()) {
                return std::nullopt;
            }
            // Reaching the end of the text after spacing ends the table cleanly, so an empty or
            // comment-only file gives an empty table.
            if (at_ == text_.size()) {
                return out;
            }
            std::optional<std::string> key = word();
            if (!key || !skipSpace() || at_ == text_.size()) {
                return std::nullopt;
            }
            // A lone key with no '=' keeps itself as its value.
            std::string value = *key;
            if (text_[at_] == '=') {
                ++at_;
                std::optional<std::string> v;
                if (!skipSpace() || !(v = word()) || !skipSpace()) {
                    return std::nullopt;
                }
                value = std::move(*v);
            }
            if (at_ == text_.size() || text_[at_] != ';') {
                return std::nullopt;
            }
            ++at_;
            // This is an assignment, not an insert, so a repeated key takes its last value.
            out[std::move(*key)] = std::move(value);
        }
    }

  private:
    // Whitespace and comments; false for a comment that never ends.
    bool skipSpace() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
                ++at_;
            } else if (text_.substr(at_, 2) == "/*") {
                const auto end = text_.find("*/", at_ + 2);
                if (end == std::string_view::npos) {
                    return false;
                }
                at_ = end + 2;
            } else if (text_.substr(at_, 2) == "//") {
                // A line comment at the very end of the text, with no newline after it, runs to
                // the end.
                const auto end = text_.find('\n', at_);
                at_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else {
                return true;
            }
        }
        return true;
    }

    // '/' counts as a word character, so a comment written straight after a bare word, with no
    // space between, is read into the word.
    static bool bareChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '$' || c == '.' || c == ':' || c == '/' || c == '-';
    }

    std::optional<std::string> word() {
        if (at_ < text_.size() && text_[at_] == '"') {
            ++at_;
            return quoted();
        }
        const std::size_t start = at_;
        while (at_ < text_.size() && bareChar(text_[at_])) {
            ++at_;
        }
        if (at_ == start) {
            return std::nullopt;
        }
        return std::string(text_.substr(start, at_ - start));
    }

    // Reads exactly count hex digits, moving at_ past each one; four digits give at most 0xFFFF.
    std::optional<unsigned> hexDigits(int count) {
        unsigned value = 0;
        for (int i = 0; i < count; ++i, ++at_) {
            if (at_ == text_.size()) {
                return std::nullopt;
            }
            const char c = text_[at_];
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
            value = value * 16 + digit;
        }
        return value;
    }

    // \UXXXX, a UTF-16 unit; a surrogate pair takes two of them.
    bool unicodeEscape(std::string& out) {
        auto u = hexDigits(4);
        if (!u) {
            return false;
        }
        char32_t c = *u;
        if (isHighSurrogate(c)) {
            // The second escape must follow the first at once, with either letter case.
            if (text_.substr(at_, 2) != "\\U" && text_.substr(at_, 2) != "\\u") {
                return false;
            }
            at_ += 2;
            auto low = hexDigits(4);
            if (!low || !isLowSurrogate(*low)) {
                return false;
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
        } else if (isLowSurrogate(c)) {
            return false;
        }
        appendUtf8(out, c);
        return true;
    }

    // Called with at_ just past the opening quote; every character other than the backslash,
    // newlines included, is copied unchanged.
    std::optional<std::string> quoted() {
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ == text_.size()) {
                return std::nullopt;
            }
            const char e = text_[at_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'U':
                case 'u':
                    if (!unicodeEscape(out)) {
                        return std::nullopt;
                    }
                    break;
                default:
                    out += e;  // \" \\ \' and any other character stand for themselves
            }
        }
        return std::nullopt;  // no closing quote
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<StringsTable> parseStringsTable(std::string_view bytes) {
    const std::optional<std::string> text = decodeText(bytes);
    if (!text) {
        return std::nullopt;
    }
    return Parser(*text).table();
}

// Any read result other than Read gives nothing, the same as malformed text.
std::optional<StringsTable> readStringsTable(const std::string& path) {
    std::string bytes;
    if (readSmallFile(path, kMaxTableBytes, bytes, nullptr) != FileRead::Read) {
        return std::nullopt;
    }
    return parseStringsTable(bytes);
}

std::optional<std::string> bundleString(const std::string& bundleDir, const std::string& key) {
    if (!isDirectory(bundleDir)) {
        return std::nullopt;
    }
    // The table is read from the bundle folder itself, not from a <language>.lproj subfolder.
    const std::optional<StringsTable> table = readStringsTable(bundleDir + "/Localizable.strings");
    if (!table) {
        return std::nullopt;
    }
    const auto it = table->find(key);
    if (it == table->end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace platform
