// Number, joint and string texts of the frame text, and the frame object
// built from plain inputs.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include <unistd.h>

#include "app/FrameText.h"

#ifdef KESTREL_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

namespace kestrel {
namespace {

using namespace std::string_literals;

// Starts from an empty string, so the result is exactly what one appendFloat call adds.
std::string floatText(float v) {
    std::string s;
    appendFloat(s, v);
    return s;
}

TEST(FloatText, WritesShortestRoundTripInPageLayout) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {1.0f, "1.0"},
        {100.0f, "100.0"},
        {0.25f, "0.25"},
        {-0.1f, "-0.1"},
        {0.0001f, "0.0001"},
        {0.00001f, "1e-05"},
        {0.00000015f, "1.5e-07"},
        {16777216.0f, "16777216.0"},
        {16777218.0f, "1.6777218e+07"},
        {1e8f, "1e+08"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.001234f, "0.001234"},
        {123.456f, "123.456"},
        {-2.5e-4f, "-0.00025"},
        {1234567.0f, "1234567.0"},
        {0.6161137f, "0.6161137"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {-1e20f, "-1e+20"},
    };
    for (const auto& c : cases) EXPECT_EQ(floatText(c.value), c.text) << c.text;
}

// JSON has no spelling for infinity or NaN, so null keeps the surrounding text parseable.
TEST(FloatText, NonFiniteIsNull) {
    EXPECT_EQ(floatText(std::numeric_limits<float>::infinity()), "null");
    EXPECT_EQ(floatText(-std::numeric_limits<float>::infinity()), "null");
    EXPECT_EQ(floatText(std::numeric_limits<float>::quiet_NaN()), "null");
}

// The bracket and the comma come from the caller; appendFloat adds only the number and no
// separator of its own.
TEST(FloatText, AppendsWithoutDisturbingWhatIsThere) {
    std::string s = "[";
    appendFloat(s, 0.5f);
    s += ',';
    appendFloat(s, -3.0f);
    EXPECT_EQ(s, "[0.5,-3.0");
}

// Sets a locale whose decimal separator is a comma, generating one into a
// private directory when none is installed. Restores "C" when done.
class CommaLocale {
public:
    // Stops at the first installed name that really uses a comma. In that case dir_ stays empty,
    // and the destructor has no directory to remove.
    CommaLocale() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE"})
            if (trySet(name)) return;
        generate();
    }
    // A non-empty dir_ means generate() ran, even if localedef then failed, so the directory is
    // removed in both cases. The error_code overload keeps a failed removal from throwing out of
    // the destructor.
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        if (!dir_.empty()) {
            unsetenv("LOCPATH");
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    bool active() const { return active_; }

private:
    // localeconv() describes the current locale, so it is asked only after setlocale succeeded.
    // The separator is checked too, because a locale can be set and still use a full stop.
    bool trySet(const char* name) {
        active_ = std::setlocale(LC_ALL, name) && std::localeconv()->decimal_point[0] == ',';
        return active_;
    }
    void generate() {
        // The process id keeps test processes that run at the same time out of each other's
        // directories.
        dir_ = std::filesystem::temp_directory_path() / ("kestrel-locale-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        // An output name with a slash makes localedef write to that path rather than into the
        // system's locale archive. The quotes allow for spaces in the temporary path.
        const std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        // A missing tool or locale source shows up as a non-zero status; active_ is then still
        // false and the test skips.
        if (std::system(cmd.c_str()) != 0) return;
        // LOCPATH must be set before trySet, since setlocale looks there for a directory that
        // matches the locale name.
        setenv("LOCPATH", dir_.c_str(), 1);
        trySet("de_DE.UTF-8");
    }
    std::filesystem::path dir_;
    bool active_ = false;
};

// Ties in decimal are not ties in binary: 0.00005 is stored slightly above its written value and
// rounds up to 0.0001, while 0.00015 is stored slightly below and rounds down to 0.0001. A tiny
// negative value keeps its sign as -0.0000.
TEST(JointText, FourDecimalsWithFullStopUnderCommaLocale) {
    const struct {
        double x, y;
        const char* text;
    } cases[] = {
        {0.25, 0.5, "[0.2500,0.5000]"},
        {0.5, 0.800000011920929, "[0.5000,0.8000]"},
        {-0.30000001192092896, 1.0, "[-0.3000,1.0000]"},
        {0.00005, 0.99995, "[0.0001,1.0000]"},  // rounded from the exact binary values
        {0.12345, 0.00015, "[0.1235,0.0001]"},
        {-0.00001, 12.0, "[-0.0000,12.0000]"},
    };
    // Checks the table itself against printf. This has to come before the comma locale is set,
    // because the same format would then print commas.
    for (const auto& c : cases) {
        char printed[64];
        std::snprintf(printed, sizeof printed, "[%.4f,%.4f]", c.x, c.y);
        ASSERT_STREQ(printed, c.text) << "case disagrees with formatted output in the C locale";
    }

    // Lives to the end of the test, so "C" comes back even when a skip or a failed assertion
    // returns early.
    CommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma could be set or generated";
    char printed[32];
    // Shows that printf now writes a comma; without this the loop below could pass without testing
    // anything.
    std::snprintf(printed, sizeof printed, "%.4f", 0.25);
    ASSERT_STREQ(printed, "0,2500") << "the comma locale is not in effect";
    for (const auto& c : cases) {
        std::string s;
        appendJoint(s, c.x, c.y);
        EXPECT_EQ(s, c.text);
    }
}

// Each coordinate is judged on its own: a NaN x becomes null while y keeps its four decimals.
TEST(JointText, NonFiniteCoordinateIsNull) {
    std::string s;
    appendJoint(s, std::numeric_limits<double>::quiet_NaN(), 0.5);
    EXPECT_EQ(s, "[null,0.5000]");
}

// The returned text includes the surrounding quotes, which appendJSONString writes itself.
std::string jsonString(std::string_view s) {
    std::string out;
    appendJSONString(out, s);
    return out;
}

TEST(JSONStringText, EscapesWhatJSONAndScriptNeed) {
    const struct {
        // A std::string rather than a char pointer, so that the row with a NUL byte keeps its full
        // length.
        std::string in;
        const char* out;
    } cases[] = {
        {"cube-1", R"("cube-1")"},
        {"", R"("")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\x00\x01\n\x1f"s, R"("\u0000\u0001\u000a\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa6", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa6\""},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         R"("a\u2028b\u2029")"},
        {"x\xff", R"("x\ufffd")"},
        {"\xc3", R"("\ufffd")"},                                // cut short
        {"\xe2\x82z", R"("\ufffdz")"},                          // one piece, then the letter
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\x80", R"("\ufffd")"},
        // Long runs of plain text around the byte to escape, at several places in an 8-byte word.
        {"        ~~~~~~~~\x7f !#[]", "\"        ~~~~~~~~\x7f !#[]\""},
        {"0123456\"89abcdefgh", R"("0123456\"89abcdefgh")"},
        {"0123456789ab\\cde\x1fghijklmnop", R"("0123456789ab\\cde\u001fghijklmnop")"},
        {"0123456789abcde\xc3\xa9\xe2\x80\xa8x\xff", "\"0123456789abcde\xc3\xa9\\u2028x\\ufffd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.out;
}

// A default matrix stands for "not given" and is replaced by identity, so a test can't use this
// helper to build an anchor that holds Float4x4{}.
std::shared_ptr<const ARAnchor> anchorNamed(std::optional<std::string> name, Float4x4 transform = {}) {
    if (transform == Float4x4{}) transform = Float4x4::identity();
    return std::make_shared<const ARAnchor>(std::move(name), transform);
}

TEST(FrameTextObject, MembersInOrderWithoutOptionalOnes) {
    Float4x4 camera = Float4x4::identity();
    camera.columns[3] = {1.5f, -2.0f, 0.25f, 1.0f};
    Float4x4 anchorPose = Float4x4::identity();
    anchorPose.columns[3] = {0.5f, 0.0f, -1.0f, 1.0f};
    // Only two of the six are reported: "oryx-a" as "a" and "oryx-" as an empty id. The prefix is
    // case-sensitive and needs its hyphen, and an anchor without a name is left out.
    const std::vector<std::shared_ptr<const ARAnchor>> anchors{anchorNamed("oryx-a", anchorPose),
                                                               anchorNamed(std::nullopt),
                                                               anchorNamed("other"),
                                                               anchorNamed("ORYX-b"),
                                                               anchorNamed("oryx-"),
                                                               anchorNamed("oryx")};

    FrameTextInputs in;
    in.cameraTransform = camera;
    in.scaleY = 0.6161137f;
    in.track = "relocalizing";
    in.anchors = anchors;
    std::string text;
    // The position is column 3 of the transform and the quaternion is written x, y, z, w, so an
    // unrotated pose ends in 1.0. With no depth map and no hand set, "D" and "h" are absent rather
    // than null.
    appendFrameText(text, in);
    EXPECT_EQ(text, R"({"p":[1.5,-2.0,0.25],"q":[0.0,0.0,0.0,1.0],)"
                    R"("P":[1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0],)"
                    R"("s":0.6161137,"track":"relocalizing",)"
                    R"("A":[["a",0.5,0.0,-1.0,0.0,0.0,0.0,1.0],["",0.0,0.0,0.0,0.0,0.0,0.0,1.0]]})");
}

TEST(FrameTextObject, DepthAndHandComeLastInThatOrder) {
    auto depth = HostPixelBuffer::makeDepth(1, 1);
    FrameTextInputs in;
    in.depthMap = depth.get();
    // A map that is present but can't be read gives "D":null, unlike a missing map, which gives no
    // member.
    depth->setReachable(false);
    // The hand text is inserted as it stands after "h":, which is how it can bring its own "hd"
    // member along.
    in.hand = R"([[0.5000,0.5000]],"hd":"Left")";
    std::string text;
    appendFrameText(text, in);
    EXPECT_TRUE(text.ends_with(R"("track":"na","A":[],"D":null,"h":[[0.5000,0.5000]],"hd":"Left"})")) << text;
    // No lock may be left held on the buffer when reading it fails.
    EXPECT_EQ(depth->lockCount(), 0);
}

TEST(FrameTextObject, TrackingStateTexts) {
    using S = TrackingState;
    using R = TrackingStateReason;
    EXPECT_EQ(trackingStateText(S::Normal, R::None), "normal");
    EXPECT_EQ(trackingStateText(S::NotAvailable, R::None), "na");
    EXPECT_EQ(trackingStateText(S::Limited, R::Relocalizing), "relocalizing");
    // Of the reasons for limited tracking, relocalizing alone has its own text; these share
    // "limited".
    for (R reason : {R::Initializing, R::ExcessiveMotion, R::InsufficientFeatures, R::None})
        EXPECT_EQ(trackingStateText(S::Limited, reason), "limited");
}

#ifdef KESTREL_HAVE_NLOHMANN_JSON
// Ids a page or a damaged map file may carry: each frame text must parse as
// JSON and give the id back (ill-formed bytes as U+FFFD).
TEST(FrameTextObject, HostileAnchorIdsKeepTheFrameValidJSON) {
    // Well-formed ids must come back unchanged. Just two rows differ: ff fe becomes two U+FFFD,
    // one per byte, and the cut-off e2 82 becomes one.
    const struct {
        std::string id;
        std::string expected;
    } cases[] = {
        {R"(quote"inside)", R"(quote"inside)"},
        {R"(back\slash\)", R"(back\slash\)"},
        {"nul\0tab\tnl\nesc\x1b"s, "nul\0tab\tnl\nesc\x1b"s},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\xe2\x80\xa8ps\xe2\x80\xa9"},
        {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x91\x8b", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x91\x8b"},
        {"bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd"},
        {"cut\xe2\x82", "cut\xef\xbf\xbd"},
        {"</script><!--", "</script><!--"},
        {"\"]}),alert(1)//", "\"]}),alert(1)//"},
    };
    std::vector<std::shared_ptr<const ARAnchor>> anchors;
    // The prefix gets the id past the anchor filter and is stripped again in the frame text, so
    // the expected ids don't have it.
    for (const auto& c : cases) anchors.push_back(anchorNamed("oryx-" + c.id));
    FrameTextInputs in;
    in.anchors = anchors;
    std::string text;
    appendFrameText(text, in);

    // parse throws on malformed text, which fails the test.
    const auto frame = nlohmann::json::parse(text);
    ASSERT_EQ(frame["A"].size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(frame["A"][i][0].get<std::string>(), cases[i].expected) << i;
        // One id, three position values and four quaternion values: no id may break out of its
        // string and add elements.
        EXPECT_EQ(frame["A"][i].size(), 8u);
    }
    // Parsing turns an escape back into the character, so only the raw text can show that the
    // separators were escaped.
    EXPECT_EQ(text.find("\xe2\x80\xa8"), std::string::npos);
    EXPECT_EQ(text.find("\xe2\x80\xa9"), std::string::npos);
}
#endif

}  // namespace
}  // namespace kestrel
