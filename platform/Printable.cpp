// Escaping text for one line of a message (Printable.h).
#include "platform/Printable.h"

namespace kestrel {

std::string printable(std::string_view text, Backslash backslash) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](unsigned code) {
        out.append(code > 0xff ? "\\u" : "\\x");
        for (int shift = code > 0xff ? 12 : 4; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xf]);
    };
    const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned c = byte(i);
        if (c == '\\') out.append(backslash == Backslash::Doubled ? "\\\\" : "\\");
        else if (c == '\n') out.append("\\n");
        else if (c == '\r') out.append("\\r");
        else if (c == '\t') out.append("\\t");
        else if (c < 0x20 || c == 0x7f) escape(c);
        // C1 controls, U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F.
        else if (c == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) < 0xa0) escape(byte(++i));
        // U+2028 and U+2029 end a line in some terminals and viewers;
        // U+202A to U+202E embed and override the direction of what follows.
        else if (c == 0xe2 && byte(i + 1) == 0x80 && byte(i + 2) >= 0xa8 && byte(i + 2) <= 0xae) {
            escape(0x2000u | (byte(i + 2) - 0x80u));
            i += 2;
        }
        // U+2066 to U+2069: the direction isolates.
        else if (c == 0xe2 && byte(i + 1) == 0x81 && byte(i + 2) >= 0xa6 && byte(i + 2) <= 0xa9) {
            escape(0x2040u | (byte(i + 2) - 0x80u));
            i += 2;
        } else out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace kestrel
