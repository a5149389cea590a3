// Number, string and frame-object texts for the page (see FrameText.h).
// Everything appends to the caller's buffer, floats, strings and anchors
// written in place after growing it by their longest text, so nothing here
// allocates once the caller's buffer has room. Float digits come from
// FloatDigits.cpp.
//
// Threads: pure functions; any thread.
#include "app/FrameText.h"

#include "app/FloatDigits.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kestrel {

namespace {

constexpr std::string_view kAnchorPrefix = "oryx-";

// The eight decimal digits of value < 10^8 as byte values 0..9, the most
// significant in the lowest byte (first in memory): four-digit halves in the
// 32-bit lanes, then pairs in 16-bit lanes, then single digits, each split by
// a multiply and shift that is exact for the lane's range.
uint64_t eightDigits(uint32_t value) {
    const uint64_t halves = value / 10000 | uint64_t(value % 10000) << 32;
    const uint64_t hundreds = (halves * 5243 >> 19) & 0x0000007f0000007fu;
    const uint64_t pairs = hundreds | (halves - hundreds * 100) << 16;
    const uint64_t tens = (pairs * 103 >> 10) & 0x000f000f000f000fu;
    return tens | (pairs - tens * 10) << 8;
}

constexpr uint64_t kAsciiZeros = 0x3030303030303030u;

void store8(char* p, uint64_t bytes) { std::memcpy(p, &bytes, 8); }

// The significant digits of a float (at most nine) at the start of text,
// the rest of its sixteen bytes '0'; returns how many digits there are.
int formDigits(char* text, uint32_t digits) {
    if (digits >= 100000000) {
        text[0] = static_cast<char>('0' + digits / 100000000);
        store8(text + 1, eightDigits(digits % 100000000) + kAsciiZeros);
        std::memset(text + 9, '0', 7);
        return 9;
    }
    const uint64_t raw = eightDigits(digits);
    const int leadingZeros = std::countr_zero(raw) / 8;  // digits != 0
    store8(text, (raw >> (8 * leadingZeros)) + kAsciiZeros);
    store8(text + 8, kAsciiZeros);
    return 8 - leadingZeros;
}

// e(+|-)XX; a float's decimal exponent has at most two digits.
char* writeExponent(char* p, int exponent) {
    const int magnitude = exponent < 0 ? -exponent : exponent;
    p[0] = 'e';
    p[1] = exponent < 0 ? '-' : '+';
    p[2] = static_cast<char>('0' + magnitude / 10);
    p[3] = static_cast<char>('0' + magnitude % 10);
    return p + 4;
}

struct Utf8Step {
    size_t length;  // bytes taken: a whole character, or one maximal ill-formed piece
    bool valid;
};

// The well-formed UTF-8 sequence at s (n bytes left), or the longest
// ill-formed start of one, which stands for a single U+FFFD.
Utf8Step utf8Step(const unsigned char* s, size_t n) {
    const unsigned b0 = s[0];
    size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    for (size_t i = 1; i <= need; ++i) {
        if (i >= n || s[i] < lo || s[i] > hi) return {i, false};
        lo = 0x80;
        hi = 0xBF;
    }
    return {need + 1, true};
}

bool plainASCII(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// plainASCII for eight bytes at once: a byte's high bit is set in a term when
// the byte is below 0x20, 0x80 or more, or equal to '"' or '\\'. Borrows may
// mark bytes after a marked one too, which does not change the answer.
bool eightPlainASCII(const unsigned char* s) {
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t highs = 0x8080808080808080u;
    uint64_t x;
    std::memcpy(&x, s, 8);
    const auto zeroByte = [](uint64_t v) { return (v - ones) & ~v; };
    const uint64_t marked = x | ((x - ones * 0x20) & ~x) | zeroByte(x ^ (ones * '"')) | zeroByte(x ^ (ones * '\\'));
    return (marked & highs) == 0;
}

// The end of the run of plain ASCII bytes from i.
size_t plainRunEnd(const unsigned char* bytes, size_t i, size_t n) {
    while (i + 8 <= n && eightPlainASCII(bytes + i)) i += 8;
    while (i < n && plainASCII(bytes[i])) ++i;
    return i;
}

// A string literal needs at most six bytes for each byte of its text (a
// control byte or a one-byte ill-formed piece becomes \u00XX or \ufffd), and
// its two quotes.
size_t stringRoom(size_t length) { return 6 * length + 2; }

// Longest float text: "-1.17549435e-38" and the like.
constexpr size_t kMaxFloatChars = 16;
// Room writeFloat needs at p: it stores whole 8- and 16-byte words past the
// end of its text.
constexpr size_t kFloatRoom = 24;

char* copy(char* p, std::string_view text) {
    for (char c : text) *p++ = c;
    return p;
}

// v = 0.d1d2...dn x 10^pointPos with -3 <= pointPos <= 8, written plain.
// Whole words are stored: the digits (with their '0' padding), and where the
// point falls inside them, the digits after it once more one place on.
char* writePlain(char* p, const char* text, int count, int pointPos) {
    if (pointPos <= 0) {
        std::memcpy(p, "0.000000", 8);  // "0." and up to three zeros
        p += 2 - pointPos;
        std::memcpy(p, text, 16);
        return p + count;
    }
    if (pointPos < count) {
        std::memcpy(p, text, 8);
        std::memcpy(p + pointPos + 1, text + pointPos, 8);
        p[pointPos] = '.';
        return p + count + 1;
    }
    std::memcpy(p, text, 8);  // the digits, then zeros up to the point
    std::memcpy(p + pointPos, ".0", 2);
    return p + pointPos + 2;
}

// Infinities and NaN have no number form in JSON or script; they are written
// as null so that the frame text stays valid JSON and a valid script
// expression, and the page sees a missing value instead of a syntax error.
// Needs kFloatRoom bytes at p.
char* writeFloat(char* p, float v) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    const uint32_t magnitude = bits & 0x7fffffff;
    if (magnitude >= 0x7f800000) return copy(p, "null");
    *p = '-';
    p += bits >> 31;
    if (magnitude == 0) return copy(p, "0.0");
    const DecimalFloat decimal = shortestDigits(v);
    char text[16];
    const int count = formDigits(text, decimal.digits);
    // Plain while pointPos >= -3 and |v| <= 2^24 (0x4b800000), else d.ddde+XX.
    const int pointPos = decimal.exponent + count;
    if (pointPos >= -3 && magnitude <= 0x4b800000) return writePlain(p, text, count, pointPos);
    p[0] = text[0];
    p[1] = '.';
    std::memcpy(p + 2, text + 1, 8);
    return writeExponent(p + count + (count > 1), pointPos - 1);
}

// Room for count floats and their commas.
constexpr size_t floatsRoom(size_t count) { return count * (kMaxFloatChars + 1) + kFloatRoom; }

// Values separated by commas at p; needs floatsRoom(count) bytes.
char* writeFloats(char* p, const float* values, int count) {
    for (int i = 0; i < count; ++i) {
        *p = ',';
        p += i != 0;
        p = writeFloat(p, values[i]);
    }
    return p;
}

// Values separated by commas, written in place at the end of out.
void appendFloats(std::string& out, const float* values, int count) {
    const size_t size = out.size();
    out.resize(size + floatsRoom(static_cast<size_t>(count)));
    char* const start = out.data();
    out.resize(static_cast<size_t>(writeFloats(start + size, values, count) - start));
}

void appendVector3(std::string& out, const Float4& v) {
    const float values[3] = {v.x, v.y, v.z};
    appendFloats(out, values, 3);
}

void appendQuaternion(std::string& out, const Quatf& q) {
    const float values[4] = {q.vector.x, q.vector.y, q.vector.z, q.vector.w};
    appendFloats(out, values, 4);
}

void appendMatrix(std::string& out, const Float4x4& m) {
    float values[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) values[4 * c + r] = m.columns[c][r];
    appendFloats(out, values, 16);
}

// Quotation mark and reverse solidus get a reverse solidus, every character
// below U+0020 the six-character \u00XX form. On top of what JSON needs, the
// text must also be a valid script literal and valid UTF-8 whatever bytes a
// restored world map carried in an anchor name: U+2028 and U+2029 (line
// terminators in older script engines) are escaped, and bytes that are not
// well-formed UTF-8 become U+FFFD, one for each maximal ill-formed piece.
// Runs of plain ASCII are copied whole. Needs stringRoom(s.size()) bytes at p.
char* writeJSONString(char* p, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    *p++ = '"';
    size_t i = 0;
    while (i < n) {
        const size_t run = plainRunEnd(bytes, i, n);
        std::memcpy(p, s.data() + i, run - i);
        p += run - i;
        i = run;
        if (i >= n) break;
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            p[0] = '\\';
            p[1] = static_cast<char>(c);
            p += 2;
            ++i;
        } else if (c < 0x20) {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            p = copy(p, std::string_view(esc, 6));
            ++i;
        } else {
            const Utf8Step step = utf8Step(bytes + i, n - i);
            if (!step.valid) {
                p = copy(p, "\\ufffd");
            } else if (step.length == 3 && c == 0xE2 && bytes[i + 1] == 0x80 &&
                       (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
                p = copy(p, bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
            } else {
                p = copy(p, s.substr(i, step.length));
            }
            i += step.length;
        }
    }
    *p++ = '"';
    return p;
}

// The longest text of one reported anchor.
size_t anchorRoom(std::string_view id) { return stringRoom(id.size()) + floatsRoom(7) + 3; }

// One reported anchor at p, [id,px,py,pz,qx,qy,qz,qw]; needs anchorRoom bytes.
char* writeAnchor(char* p, std::string_view id, const Float4x4& transform) {
    *p++ = '[';
    p = writeJSONString(p, id);
    *p++ = ',';
    const Float4& t = transform.columns[3];
    const Quatf q = simd_quaternion(transform);
    const float values[7] = {t.x, t.y, t.z, q.vector.x, q.vector.y, q.vector.z, q.vector.w};
    p = writeFloats(p, values, 7);
    *p++ = ']';
    return p;
}

// The text grows by each anchor's longest form in turn and is cut to what was
// written once, at the end.
void appendAnchors(std::string& out, std::span<const std::shared_ptr<const ARAnchor>> anchors) {
    size_t used = out.size();
    bool first = true;
    for (const auto& anchor : anchors) {
        if (!anchor) continue;
        const auto& name = anchor->name();
        if (!name || !name->starts_with(kAnchorPrefix)) continue;
        const std::string_view id = std::string_view(*name).substr(kAnchorPrefix.size());
        out.resize(used + 1 + anchorRoom(id));
        char* const start = out.data();
        char* p = start + used;
        *p = ',';
        p += !first;
        first = false;
        p = writeAnchor(p, id, anchor->transform());
        used = static_cast<size_t>(p - start);
    }
    if (used != out.size()) out.resize(used);
}

}  // namespace

void appendFloat(std::string& out, float v) {
    const size_t size = out.size();
    out.resize(size + kFloatRoom);
    char* const start = out.data();
    out.resize(static_cast<size_t>(writeFloat(start + size, v) - start));
}

// "[%.4f,%.4f]" without the C locale's say in the separator. A coordinate
// that is not finite is written null, as appendFloat does.
void appendJoint(std::string& out, double x, double y) {
    char buf[2 * 330 + 4];
    char* p = buf;
    *p++ = '[';
    for (double v : {x, y}) {
        if (p != buf + 1) *p++ = ',';
        if (std::isfinite(v)) {
            p = std::to_chars(p, buf + sizeof buf, v, std::chars_format::fixed, 4).ptr;
        } else {
            std::memcpy(p, "null", 4);
            p += 4;
        }
    }
    *p++ = ']';
    out.append(buf, p);
}

void appendJSONString(std::string& out, std::string_view s) {
    if (plainRunEnd(reinterpret_cast<const unsigned char*>(s.data()), 0, s.size()) == s.size()) {
        out.push_back('"');
        out.append(s);
        out.push_back('"');
        return;
    }
    const size_t size = out.size();
    out.resize(size + stringRoom(s.size()));
    char* const start = out.data();
    out.resize(static_cast<size_t>(writeJSONString(start + size, s) - start));
}

std::string_view trackingStateText(TrackingState state, TrackingStateReason reason) {
    switch (state) {
    case TrackingState::Normal: return "normal";
    case TrackingState::NotAvailable: return "na";
    case TrackingState::Limited: break;
    }
    return reason == TrackingStateReason::Relocalizing ? "relocalizing" : "limited";
}

void appendFrameText(std::string& out, const FrameTextInputs& in) {
    out.append(R"({"p":[)");
    appendVector3(out, in.cameraTransform.columns[3]);
    out.append(R"(],"q":[)");
    appendQuaternion(out, simd_quaternion(in.cameraTransform));
    out.append(R"(],"P":[)");
    appendMatrix(out, in.projection);
    out.append(R"(],"s":)");
    appendFloat(out, in.scaleY);
    out.append(R"(,"track":)");
    appendJSONString(out, in.track);
    out.append(R"(,"A":[)");
    appendAnchors(out, in.anchors);
    out.push_back(']');
    if (in.depthMap) {
        out.append(R"(,"D":)");
        appendDepthGrid(out, *in.depthMap);
    }
    if (in.hand) {
        out.append(R"(,"h":)");
        out.append(*in.hand);
    }
    out.push_back('}');
}

}  // namespace kestrel
