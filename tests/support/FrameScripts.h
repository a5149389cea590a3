// Reading back the frame texts the controller handed to the page: each
// evaluated script is the page call around one frame text.
// Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/FakeViews.h"

namespace kestrel::test {

inline constexpr std::string_view kFrameCallPrefix = "window.oryxNative&&window.oryxNative.frame(";

// The frame text inside one page call; fails the test if it is not one.
inline std::string frameTextOf(const std::string& script) {
    EXPECT_TRUE(script.starts_with(kFrameCallPrefix) && script.ends_with(")")) << script.substr(0, 60);
    if (script.size() < kFrameCallPrefix.size() + 1) return {};
    return script.substr(kFrameCallPrefix.size(), script.size() - kFrameCallPrefix.size() - 1);
}

inline std::vector<std::string> frameTexts(const RecordingWebView& webView) {
    std::vector<std::string> texts;
    for (const auto& s : webView.scripts) texts.push_back(frameTextOf(s));
    return texts;
}

inline bool hasDepth(const std::string& frameText) { return frameText.find(R"(,"D":)") != std::string::npos; }

// The value of the hand member, which stands last when present (the depth
// grid's own "h" is followed by its row count, a digit).
inline std::optional<std::string> handOf(const std::string& frameText) {
    const size_t at = frameText.rfind(R"(,"h":)");
    if (at == std::string::npos || std::isdigit(static_cast<unsigned char>(frameText[at + 5]))) return std::nullopt;
    return frameText.substr(at + 5, frameText.size() - at - 6);
}

}  // namespace kestrel::test
