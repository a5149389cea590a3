// Number, string and frame-object texts for the page (see FrameText.h).
// Everything appends to the caller's buffer through small stack buffers, so
// nothing here allocates once the caller's buffer has room. Float digits
// come from FloatDigits.cpp.
//
// Threads: pure functions; any thread.
#include "app/FrameText.h"

#include "app/FloatDigits.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kestrel {

namespace {

constexpr std::string_view kAnchorPrefix = "oryx-";

int digitCount(uint32_t value) {
    int count = 1;
    for (uint32_t bound = 10; count < 9 && value >= bound; bound *= 10) ++count;
    return count;
}

// The count decimal digits of value (a float has at most nine significant
// digits) at p; returns their end.
char* writeDigits(char* p, uint32_t value, int count) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char* const end = p + count;
    char* q = end;
    while (value >= 100) {
        const uint32_t pair = (value % 100) * 2;
        value /= 100;
        *--q = kPairs[pair + 1];
        *--q = kPairs[pair];
    }
    if (value >= 10) {
        *--q = kPairs[value * 2 + 1];
        *--q = kPairs[value * 2];
    } else {
        *--q = static_cast<char>('0' + value);
    }
    return end;
}

// Slides [at, end) one place right and puts the decimal point at at.
void insertPoint(char* at, char* end) {
    for (char* q = end; q > at; --q) *q = q[-1];
    *at = '.';
}

// e(+|-)XX, the exponent with at least two digits.
char* writeExponent(char* p, int exponent) {
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude >= 100) *p++ = static_cast<char>('0' + magnitude / 100);
    *p++ = static_cast<char>('0' + magnitude / 10 % 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
    return p;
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

bool plainASCII(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Longest float text: "-1.17549435e-38" and the like.
constexpr size_t kMaxFloatChars = 16;

char* copy(char* p, std::string_view text) {
    for (char c : text) *p++ = c;
    return p;
}

// Infinities and NaN have no number form in JSON or script; they are written
// as null so that the frame text stays valid JSON and a valid script
// expression, and the page sees a missing value instead of a syntax error.
char* writeFloat(char* p, float v) {
    if (!std::isfinite(v)) return copy(p, "null");
    if (v == 0.0f) return copy(p, std::signbit(v) ? "-0.0" : "0.0");
    const DecimalFloat decimal = shortestDigits(v);
    const int count = digitCount(decimal.digits);
    // v = 0.d1d2...dn x 10^e with e = pointPos; plain while e >= -3 and
    // |v| <= 2^24, exponential otherwise. Digits are written in place and the
    // point slid in after them.
    const int pointPos = decimal.exponent + count;
    if (v < 0) *p++ = '-';
    if (pointPos >= -3 && std::fabs(v) <= 16777216.0f) {
        if (pointPos <= 0) {
            *p++ = '0';
            *p++ = '.';
            for (int i = 0; i < -pointPos; ++i) *p++ = '0';
            p = writeDigits(p, decimal.digits, count);
        } else if (pointPos < count) {
            p = writeDigits(p, decimal.digits, count);
            insertPoint(p - (count - pointPos), p);
            ++p;
        } else {
            p = writeDigits(p, decimal.digits, count);
            for (int i = count; i < pointPos; ++i) *p++ = '0';
            *p++ = '.';
            *p++ = '0';
        }
    } else {
        p = writeDigits(p, decimal.digits, count);
        if (count > 1) {
            insertPoint(p - (count - 1), p);
            ++p;
        }
        p = writeExponent(p, pointPos - 1);
    }
    return p;
}

// Values separated by commas, formed in one stack buffer and appended once.
void appendFloats(std::string& out, const float* values, int count) {
    char buf[16 * (kMaxFloatChars + 1)];
    char* p = buf;
    for (int i = 0; i < count; ++i) {
        if (i) *p++ = ',';
        p = writeFloat(p, values[i]);
    }
    out.append(buf, p);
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

// One reported anchor: [id,px,py,pz,qx,qy,qz,qw].
void appendAnchor(std::string& out, std::string_view id, const Float4x4& transform) {
    out.push_back('[');
    appendJSONString(out, id);
    out.push_back(',');
    const Float4& p = transform.columns[3];
    const Quatf q = simd_quaternion(transform);
    const float values[7] = {p.x, p.y, p.z, q.vector.x, q.vector.y, q.vector.z, q.vector.w};
    appendFloats(out, values, 7);
    out.push_back(']');
}

void appendAnchors(std::string& out, std::span<const std::shared_ptr<const ARAnchor>> anchors) {
    bool first = true;
    for (const auto& anchor : anchors) {
        if (!anchor) continue;
        const auto& name = anchor->name();
        if (!name || !name->starts_with(kAnchorPrefix)) continue;
        if (!first) out.push_back(',');
        first = false;
        appendAnchor(out, std::string_view(*name).substr(kAnchorPrefix.size()), anchor->transform());
    }
}

}  // namespace

void appendFloat(std::string& out, float v) {
    char buf[kMaxFloatChars];
    out.append(buf, writeFloat(buf, v));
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

// Quotation mark and reverse solidus get a reverse solidus, every character
// below U+0020 the six-character \u00XX form. On top of what JSON needs, the
// text must also be a valid script literal and valid UTF-8 whatever bytes a
// restored world map carried in an anchor name: U+2028 and U+2029 (line
// terminators in older script engines) are escaped, and bytes that are not
// well-formed UTF-8 become U+FFFD, one for each maximal ill-formed piece.
void appendJSONString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    out.push_back('"');
    size_t i = 0;
    while (i < n) {
        size_t run = i;
        while (run < n && plainASCII(bytes[run])) ++run;
        out.append(s.data() + i, run - i);
        i = run;
        if (i >= n) break;
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            const char esc[2] = {'\\', static_cast<char>(c)};
            out.append(esc, 2);
            ++i;
        } else if (c < 0x20) {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(esc, 6);
            ++i;
        } else {
            const Utf8Step step = utf8Step(bytes + i, n - i);
            if (!step.valid) {
                out.append("\\ufffd");
            } else if (step.length == 3 && c == 0xE2 && bytes[i + 1] == 0x80 &&
                       (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
                out.append(bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
            } else {
                out.append(s.data() + i, step.length);
            }
            i += step.length;
        }
    }
    out.push_back('"');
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
