// Text form of a hand's true state (HandAttachment.h).
#include "platform/room/HandAttachment.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace kestrel {

namespace {

// Without a precision, to_chars writes the shortest text that parses back to the same double, so
// nothing is lost on the way through decodeHandTruth. The space comes first: 0.5 is appended as "
// 0.5".
void appendNumber(std::string& out, double v) {
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.push_back(' ');
    out.append(buffer, error == std::errc() ? end : buffer);
}

// Splits on single spaces; numbers parsed with from_chars (no locale).
class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text) {}
    // The position moves past the separator, so after the last word it is one beyond the text's
    // size, hence the >= tests. In "v1 chirality" the words end at 2 and 12, leaving 3 and then
    // 13. Two spaces in a row give an empty word, which no keyword or number matches.
    std::optional<std::string_view> word() {
        if (pos_ >= text_.size()) return std::nullopt;
        size_t end = text_.find(' ', pos_);
        if (end == std::string_view::npos) end = text_.size();
        auto w = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return w;
    }
    std::optional<double> number() {
        auto w = word();
        if (!w) return std::nullopt;
        double v = 0;
        auto [end, error] = std::from_chars(w->data(), w->data() + w->size(), v);
        // The whole word must be used up, so "1x" is refused; from_chars accepts "inf" and "nan",
        // which isfinite turns away.
        if (error != std::errc() || end != w->data() + w->size() || !std::isfinite(v)) return std::nullopt;
        return v;
    }
    bool done() const { return pos_ >= text_.size(); }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

std::string encodeHandTruth(const HandTruth& hand) {
    // The keywords and the order of the numbers must match what decodeHandTruth reads; a hand of
    // chirality 1 starts "v1 chirality 1 intrinsics".
    std::string out = "v1 chirality";
    appendNumber(out, hand.chirality);
    out += " intrinsics";
    const auto& k = hand.intrinsics;
    for (double v :
         {double(k.fx), double(k.fy), double(k.cx), double(k.cy), k.imageResolution.width, k.imageResolution.height})
        appendNumber(out, v);
    out += " joints";
    for (size_t i = 0; i < kHandJointCount; ++i) {
        appendNumber(out, hand.joints[i].x);
        appendNumber(out, hand.joints[i].y);
        appendNumber(out, hand.joints[i].z);
        appendNumber(out, hand.visibility[i]);
    }
    return out;
}

std::optional<HandTruth> decodeHandTruth(std::string_view text) {
    Tokens t(text);
    HandTruth hand;
    // An empty optional compares unequal to a keyword, so text that ends early is refused here as
    // well.
    if (t.word() != "v1" || t.word() != "chirality") return std::nullopt;
    auto chirality = t.number();
    if (!chirality || (*chirality != 1 && *chirality != -1)) return std::nullopt;
    hand.chirality = int(*chirality);
    if (t.word() != "intrinsics") return std::nullopt;
    double k[6];
    for (double& v : k) {
        auto n = t.number();
        if (!n) return std::nullopt;
        v = *n;
    }
    // Both focal lengths and both image sides must be above zero; k[2] and k[3], the centre, may
    // be any finite number.
    if (k[0] <= 0 || k[1] <= 0 || k[4] <= 0 || k[5] <= 0) return std::nullopt;
    hand.intrinsics = {float(k[0]), float(k[1]), float(k[2]), float(k[3]), {k[4], k[5]}};
    if (t.word() != "joints") return std::nullopt;
    for (size_t i = 0; i < kHandJointCount; ++i) {
        double v[4];
        for (double& x : v) {
            auto n = t.number();
            if (!n) return std::nullopt;
            x = *n;
        }
        if (v[3] < 0 || v[3] > 1) return std::nullopt;
        hand.joints[i] = {float(v[0]), float(v[1]), float(v[2])};
        hand.visibility[i] = float(v[3]);
    }
    // Words left after the last joint refuse the whole text.
    if (!t.done()) return std::nullopt;
    return hand;
}

}  // namespace kestrel
