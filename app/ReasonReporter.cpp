// Reasons said once each, up to a bound. See ReasonReporter.h.
#include "app/ReasonReporter.h"

#include <algorithm>

namespace kestrel {

ReasonReporter::ReasonReporter(std::shared_ptr<Diagnostics> diagnostics, std::string prefix, std::string closing,
                               size_t limit)
    : diagnostics_(std::move(diagnostics)), prefix_(std::move(prefix)), closing_(std::move(closing)), limit_(limit) {}

void ReasonReporter::report(std::string_view reason) {
    if (!diagnostics_) return;
    std::string line;
    {
        // The lock covers the search and the update together, so two threads bringing the same new
        // reason cannot both find it absent from said_.
        std::lock_guard lock(mutex_);
        if (closed_ || std::find(said_.begin(), said_.end(), reason) != said_.end()) return;
        // Repeats have already returned above, so only a new reason can use up the bound: with
        // limit_ 2, the third distinct reason yields closing_ and is not stored itself. A limit_
        // of 0 gives closing_ on the first report.
        if (said_.size() == limit_) {
            closed_ = true;
            line = closing_;
        } else {
            said_.emplace_back(reason);
            line = prefix_ + std::string(reason);
        }
    }
    // Said after the mutex is released, so other reporters don't wait on the output; lines from
    // different threads may therefore come out in another order than said_ holds them.
    diagnostics_->say(line);
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    size_t n;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // A smaller second byte would be an overlong form, a longer spelling of a character that
        // fits in two bytes.
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length test must come first: it keeps byte(i + 1) and the loop below inside s when a
    // sequence is cut off at the end.
    if (i + n > s.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

void appendHex(std::string& out, const char* form, unsigned value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += form;
    out += kHex[(value >> 4) & 15];
    out += kHex[value & 15];
}

}  // namespace

std::string quotedForReport(std::string_view text, size_t maxBytes) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = utf8Length(text, i);
        // maxBytes counts bytes of text, not of the escaped output, which can be longer. With 40,
        // a three-byte character at i = 38 would end at 41, so it is left out whole.
        if (i + std::max<size_t>(n, 1) > maxBytes) break;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (n == 0) {
            // Just one byte is consumed, and the next is judged afresh: a lone E2 82 at the end
            // becomes \xe2\x82.
            appendHex(out, "\\x", c);
            i += 1;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            appendHex(out, "\\u00", c);
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            appendHex(out, "\\u00", static_cast<unsigned char>(text[i + 1]));  // C1 controls, U+0080 to U+009F
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
    if (i < text.size()) {
        // Inserted before the closing quotation mark just added; 50 ASCII letters give the first
        // 40 and the ellipsis in quotes, then (50 bytes).
        out.insert(out.size() - 1, "\xE2\x80\xA6");  // "…"
        out += " (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

}  // namespace kestrel
