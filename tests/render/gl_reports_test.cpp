// What the GL backend reports on real OpenGL (Mesa, surfaceless EGL): a
// shader that does not compile and a pair that does not link each give one
// error report naming the shaders and carrying the GL log, and no pipeline;
// a good pair gives a pipeline and no report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/desktop/Report.h"
#include "tests/render/OffscreenGL.h"

namespace kestrel::test {
namespace {

struct Reported {
    Severity severity;
    std::string what;
};

// Collects the reports made while it lives.
class ReportRecorder {
public:
    ReportRecorder()
        : previous_(setReportSink([this](Severity s, std::string_view what) {
              reports.push_back({s, std::string(what)});
          })) {}
    ~ReportRecorder() { setReportSink(std::move(previous_)); }
    std::vector<Reported> reports;

private:
    ReportSink previous_;
};

constexpr const char* kVertex = "out vec2 uv;\nvoid main() { uv = vec2(0.0); gl_Position = vec4(0.0); }\n";
constexpr const char* kFragment = "in vec2 uv;\nout vec4 colour;\nvoid main() { colour = vec4(uv, 0.0, 1.0); }\n";
constexpr const char* kBroken = "void main() { this is not GLSL }\n";
// Compiles, but a program needs a main.
constexpr const char* kNoMain = "out vec4 colour;\nvec4 shade() { return vec4(1.0); }\n";

TEST(GLReports, AShaderThatFailsIsReportedWithItsLog) {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    SurfacelessContext context;
    ASSERT_TRUE(context.ok()) << context.error();
    std::string directory = (std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/kgl-XXXXXX");
    ASSERT_TRUE(::mkdtemp(directory.data()));
    for (auto [name, text] : {std::pair{"plainVertex.vert", kVertex},
                              {"plainFragment.frag", kFragment},
                              {"broken.vert", kBroken},
                              {"noMain.frag", kNoMain}})
        std::ofstream(directory + "/" + name) << text;
    GLContextHooks hooks;
    hooks.makeCurrent = [&] { return context.makeCurrent(); };
    auto device = std::make_shared<GLDevice>(hooks, directory);
    auto library = device->newDefaultLibrary();
    ASSERT_TRUE(library);

    struct Case {
        const char *vertex, *fragment, *report;
        bool pipeline;
    };
    const Case cases[] = {
        {"plainVertex", "plainFragment", nullptr, true},
        {"broken", "plainFragment", "the shader broken did not compile: ", false},
        {"plainVertex", "noMain", "the shaders plainVertex and noMain did not link: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vertex) + " + " + c.fragment);
        ReportRecorder recorder;
        RenderPipelineDescriptor d;
        d.vertexFunction = library->newFunctionWithName(c.vertex);
        d.fragmentFunction = library->newFunctionWithName(c.fragment);
        d.colorAttachment0PixelFormat = GPUPixelFormat::BGRA8Unorm;
        EXPECT_EQ(device->newRenderPipelineState(d) != nullptr, c.pipeline);
        if (!c.report) {
            EXPECT_TRUE(recorder.reports.empty());
            continue;
        }
        ASSERT_EQ(recorder.reports.size(), 1u);
        EXPECT_EQ(recorder.reports[0].severity, Severity::Error);
        const std::string& what = recorder.reports[0].what;
        EXPECT_EQ(what.rfind(c.report, 0), 0u) << what;
        EXPECT_GT(what.size(), std::string(c.report).size() + 8) << "no GL log in: " << what;
    }
    device.reset();
    std::system(("rm -rf '" + directory + "'").c_str());
}

}  // namespace
}  // namespace kestrel::test
