// The figures of a run read from the frame texts a page was given: states in
// the order first seen, anchors counted whole even when an id holds what
// looks like JSON, depth grids and hands only when not null. And the status
// line at the foot of a terminal, which reports go above.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "platform/desktop/Report.h"
#include "program/RunFigures.h"

namespace kestrel::test {
namespace {

constexpr const char* kHead = R"({"p":[0.0,0.0,0.0],"q":[0.0,0.0,0.0,1.0],"P":[1.0],"s":0.75,)";

TEST(RunFigures, FrameTextsAreReadMemberByMember) {
    RunFigures figures;
    const std::string texts[] = {
        std::string(kHead) + R"("track":"limited","A":[])",
        std::string(kHead) + R"("track":"normal","A":[["a\"],[\"b",1.0,2.0,3.0,0.0,0.0,0.0,1.0]],"D":null)",
        std::string(kHead) + R"("track":"limited","A":[["x",1.0,2.0,3.0,0.0,0.0,0.0,1.0],)" +
            R"(["\"track\":\"na\"",1.0,2.0,3.0,0.0,0.0,0.0,1.0]],"D":{"w":2,"h":1,"d":[1,2]},"h":{"j":[[1,2]]}})",
        std::string(kHead) + R"("track":"relocalizing","A":[["y",1e-05,2.0,3.0,0.0,0.0,0.0,1.0]],"h":null})",
    };
    for (const auto& text : texts) figures.frameHanded(text.back() == '}' ? text : text + "}");
    auto f = figures.figures();
    EXPECT_EQ(f.frames, 4u);
    EXPECT_EQ(f.states, (std::vector<std::string>{"limited", "normal", "relocalizing"}));
    EXPECT_EQ(f.lastState, "relocalizing");
    EXPECT_EQ(f.anchorsAtEnd, 1u);
    EXPECT_EQ(f.mostAnchors, 2u);
    EXPECT_EQ(f.depthGrids, 1u);
    EXPECT_EQ(f.hands, 1u);
}

TEST(RunFigures, WhatIsNotAnObjectHasNoMembers) {
    for (const char* text : {"", "{", "[]", R"({"a":1)", R"({"a"})", R"({"a":"x})", R"({a:1})"})
        EXPECT_TRUE(RunFigures::members(text).empty()) << text;
    EXPECT_EQ(RunFigures::members(R"({"a":1,"b":[2,{"c":"}"}],"d":"]"})").size(), 3u);
    EXPECT_EQ(RunFigures::elementCount("[]"), 0u);
    EXPECT_EQ(RunFigures::elementCount(R"([1,"a,b",[2,3],{"x":[4]}])"), 4u);
}

TEST(StatusLine, ReportsGoAboveItAndItIsRewrittenInPlace) {
    std::FILE* captured = std::tmpfile();
    ASSERT_TRUE(captured);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(captured), STDERR_FILENO);
    setStatusLine("3 frames");
    report(Severity::Warning, "something");
    setStatusLine("4 frames");
    setStatusLine("");
    report(Severity::Info, "after");
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text(4096, '\0');
    std::rewind(captured);
    text.resize(std::fread(text.data(), 1, text.size(), captured));
    std::fclose(captured);
    EXPECT_EQ(text, "\r\033[K3 frames"
                    "\r\033[Kkestrel: something\n3 frames"
                    "\r\033[K4 frames"
                    "\r\033[K"
                    "kestrel: after\n");
}

}  // namespace
}  // namespace kestrel::test
