// EGL context, GPU resources and passes of the simulated room's renderer
// (RoomRenderer.h). Works with: RoomScene.cpp (mesh, textures), HandModel.cpp
// (hand parts), RoomSource.cpp (frames).
//
// Passes of one frame:
//   1. scene: room (one draw, a texture array) and hand (two instanced
//      draws: spheres, tapered capsules) into RGBA8 (colour; alpha carries
//      the part id) and a 32-bit float depth texture. One colour target:
//      under a software rasteriser every extra target costs a fifth more;
//   2. depth: the depth buffer at the 256x192 sample pixels, turned back
//      into distance along the view axis (exact to a fraction of a
//      millimetre in a room: 32-bit float depth, near plane 5 cm);
//   3. samples (only with a hand): depth and id at the asked pixels.
// The colour is read back as it is and turned into NV12 on the CPU: under a
// software rasteriser a packing pass (four fetches a fragment) cost more
// than a third of the frame, the conversion on the CPU a tenth of that.
// Threads: see RoomRenderer.h.
#include "platform/room/RoomRenderer.h"

// GL and EGL straight from the system's dispatch libraries (libOpenGL,
// libEGL), not through a loader: the room draws on a thread of its own in a
// process whose window toolkit has its own GL context, and a loader that
// resolves entry points once for the whole process by asking which kind of
// context is current gets that wrong on this thread.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "platform/tracking/FrameSource.h"
#include "platform/captures/ImageConversion.h"

namespace kestrel::tracking::room {

namespace {

const char* kSceneVertex = R"(#version 330 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 uv;
layout(location = 3) in float layer;
uniform mat4 view;        // room to vision camera
uniform mat4 projection;  // vision camera to clip
out vec3 vNormal;
out vec3 vUV;
void main() {
    vec4 c = view * vec4(position, 1.0);
    vNormal = normal;
    vUV = vec3(uv, layer);
    gl_Position = projection * c;
}
)";

const char* kSceneFragment = R"(#version 330 core
in vec3 vNormal;
in vec3 vUV;
uniform sampler2DArray textures;
uniform vec3 light;
out vec4 colour;  // alpha: part id 0, the room
void main() {
    vec3 albedo = texture(textures, vUV).rgb;
    float shade = 0.5 + 0.55 * max(dot(vNormal, light), 0.0);
    colour = vec4(min(albedo * shade, vec3(1.0)), 0.0);
}
)";

// Spheres (capsule == false: a = centre, radius) and tapered capsules
// (a, b and their radii) from a unit mesh: a sphere's points, or a
// cylinder's (cos, sin, h) with h from 0 at a to 1 at b.
const char* kHandVertex = R"(#version 330 core
layout(location = 0) in vec3 unit;
layout(location = 4) in vec4 a;
layout(location = 5) in vec4 b;
layout(location = 6) in float id;
uniform mat4 view;
uniform mat4 projection;
uniform bool capsule;
out vec3 vNormal;
flat out float vId;
void main() {
    vec3 p;
    if (capsule) {
        vec3 axis = b.xyz - a.xyz;
        float len = max(length(axis), 1e-6);
        vec3 w = axis / len;
        vec3 u = normalize(cross(w, abs(w.x) < 0.9 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 1.0, 0.0)));
        vec3 v = cross(w, u);
        vNormal = unit.x * u + unit.y * v;
        p = a.xyz + w * len * unit.z + vNormal * mix(a.w, b.w, unit.z);
    } else {
        vNormal = unit;
        p = a.xyz + unit * a.w;
    }
    vec4 c = view * vec4(p, 1.0);
    vId = id;
    gl_Position = projection * c;
}
)";

const char* kHandFragment = R"(#version 330 core
in vec3 vNormal;
flat in float vId;
uniform vec3 light;
uniform vec3 skin;
out vec4 colour;  // alpha: the part's id
void main() {
    float shade = 0.45 + 0.6 * max(dot(normalize(vNormal), light), 0.0);
    colour = vec4(min(skin * shade, vec3(1.0)), vId / 255.0);
}
)";

// A triangle over the whole target.
const char* kFullScreenVertex = R"(#version 330 core
void main() {
    vec2 p = vec2(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1));
    gl_Position = vec4(p, 0.0, 1.0);
}
)";

// BT.601 video range, rounded to whole steps: luma rows pack four pixels a
// texel; chroma rows two CbCr pairs, each from the mean of a 2x2 block.

// Distance along the view axis from the depth buffer's value d in [0, 1]
// (1: nothing drawn, answered 0): d = (1/n - 1/z) / (1/n - 1/f).
#define KESTREL_LINEAR_DEPTH \
    "uniform vec2 planes;  // 1/n, 1/n - 1/f\n" \
    "float linear(float d) { return d >= 1.0 ? 0.0 : 1.0 / (planes.x - d * planes.y); }\n"

// Each target pixel takes the source pixel under its centre (integer
// arithmetic: the same rule as nearestSourcePixel).
const char* kDepthFragment = "#version 330 core\n" KESTREL_LINEAR_DEPTH R"(
uniform sampler2D zbuffer;
uniform ivec2 source;
uniform ivec2 target;
out float depth;
void main() {
    ivec2 t = ivec2(gl_FragCoord.xy);
    ivec2 s = min(source - 1, ((2 * t + 1) * source) / (2 * target));
    depth = linear(texelFetch(zbuffer, s, 0).r);
}
)";

const char* kSampleFragment = "#version 330 core\n" KESTREL_LINEAR_DEPTH R"(
uniform sampler2D zbuffer;
uniform sampler2D picture;
uniform isampler2D pixels;
out vec2 sampled;
void main() {
    ivec2 p = texelFetch(pixels, ivec2(int(gl_FragCoord.x), 0), 0).xy;
    sampled = vec2(linear(texelFetch(zbuffer, p, 0).r), texelFetch(picture, p, 0).a * 255.0);
}
)";

GLuint compile(GLenum type, const char* source, std::string& log) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &source, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char buffer[2048];
        glGetShaderInfoLog(s, sizeof buffer, nullptr, buffer);
        log += buffer;
    }
    return s;
}

GLuint program(const char* vertex, const char* fragment) {
    std::string log;
    GLuint vs = compile(GL_VERTEX_SHADER, vertex, log), fs = compile(GL_FRAGMENT_SHADER, fragment, log);
    GLuint p = glCreateProgram();
    glAttachShader(p, vs);
    glAttachShader(p, fs);
    glLinkProgram(p);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        char buffer[2048];
        glGetProgramInfoLog(p, sizeof buffer, nullptr, buffer);
        log += buffer;
        throw CaptureError("room renderer: shader does not build: " + log);
    }
    return p;
}

GLuint texture2D(GLenum internal, GLsizei w, GLsizei h, GLenum format, GLenum type) {
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), w, h, 0, format, type, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return t;
}

GLuint framebuffer(std::initializer_list<GLuint> colours, GLuint depth = 0) {
    GLuint f = 0;
    glGenFramebuffers(1, &f);
    glBindFramebuffer(GL_FRAMEBUFFER, f);
    std::vector<GLenum> buffers;
    for (GLuint c : colours) {
        GLenum attachment = GL_COLOR_ATTACHMENT0 + GLenum(buffers.size());
        glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_2D, c, 0);
        buffers.push_back(attachment);
    }
    if (depth) glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depth, 0);
    glDrawBuffers(GLsizei(buffers.size()), buffers.data());
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        throw CaptureError("room renderer: incomplete framebuffer");
    return f;
}

// Column-major 4x4 for GL.
std::array<float, 16> columnMajor(const cv::Matx44d& m) {
    std::array<float, 16> out{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) out[size_t(c) * 4 + size_t(r)] = float(m(r, c));
    return out;
}

// Unit meshes for the hand: a sphere (latitude-longitude) and an open
// cylinder (the joint spheres close the capsules).
std::vector<float> unitSphere(int slices, int stacks) {
    std::vector<float> v;
    auto point = [&](int i, int j) {
        double theta = M_PI * j / stacks, phi = 2 * M_PI * i / slices;
        v.insert(v.end(), {float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)), float(std::cos(theta))});
    };
    for (int j = 0; j < stacks; ++j)
        for (int i = 0; i < slices; ++i) {
            point(i, j), point(i + 1, j), point(i + 1, j + 1);
            point(i, j), point(i + 1, j + 1), point(i, j + 1);
        }
    return v;
}

std::vector<float> unitCylinder(int slices) {
    std::vector<float> v;
    auto point = [&](int i, float h) {
        double phi = 2 * M_PI * i / slices;
        v.insert(v.end(), {float(std::cos(phi)), float(std::sin(phi)), h});
    };
    for (int i = 0; i < slices; ++i) {
        point(i, 0), point(i + 1, 0), point(i + 1, 1);
        point(i, 0), point(i + 1, 1), point(i, 1);
    }
    return v;
}

constexpr double kNear = 0.05, kFar = 50.0;  // metres

struct Instance {
    float a[4], b[4], id;
};

}  // namespace

struct RoomRenderer::Impl {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    size_t width = 0, height = 0;
    cv::Vec3f light;

    GLuint sceneProgram = 0, handProgram = 0, depthProgram = 0, sampleProgram = 0;
    GLuint roomVao = 0, roomVbo = 0, textures = 0;
    GLsizei roomVertices = 0;
    GLuint sphereVao = 0, capsuleVao = 0, sphereMesh = 0, capsuleMesh = 0, instances = 0, emptyVao = 0;
    GLsizei sphereVertices = 0, capsuleVertices = 0;
    size_t sphereCount = 0, capsuleCount = 0;
    GLuint colour = 0, zbuffer = 0, sceneFbo = 0;
    std::vector<uint8_t> rgba;  // the colour read back, row 0 the image's top
    GLuint depthSmall = 0, depthFbo = 0, samples = 0, samplesFbo = 0, samplePixels = 0;

    // What was current on the calling thread before (a window's context, in
    // the program): put back on release, so the room never disturbs it.
    struct Previous {
        EGLenum api = EGL_OPENGL_ES_API;
        EGLDisplay display = EGL_NO_DISPLAY;
        EGLContext context = EGL_NO_CONTEXT;
        EGLSurface draw = EGL_NO_SURFACE, read = EGL_NO_SURFACE;
    } previous;

    // The bound API is per thread, and the GL dispatch asks the bound API
    // which context is current: bind desktop GL on every thread that draws.
    void makeCurrent() {
        previous = {eglQueryAPI(), eglGetCurrentDisplay(), eglGetCurrentContext(), eglGetCurrentSurface(EGL_DRAW),
                    eglGetCurrentSurface(EGL_READ)};
        if (!eglBindAPI(EGL_OPENGL_API) || !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
            EGLint error = eglGetError();
            restore();
            throw CaptureError("room renderer: the GL context cannot be made current on this thread (EGL error " +
                               std::to_string(error) + ")");
        }
    }
    void release() {
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        restore();
    }
    void restore() {
        if (previous.context != EGL_NO_CONTEXT)
            eglMakeCurrent(previous.display, previous.draw, previous.read, previous.context);
        eglBindAPI(previous.api);
    }

    void createContext() {
        // A display of the room's own, on Mesa's software EGL device: a
        // surfaceless display would be the process's one shared surfaceless
        // display, which the web engine also opens and terminates.
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
        auto queryDeviceString =
            reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
        display = EGL_NO_DISPLAY;
        if (getPlatformDisplay && queryDevices && queryDeviceString) {
            EGLDeviceEXT devices[16];
            EGLint count = 0;
            if (queryDevices(16, devices, &count))
                for (EGLint i = 0; i < count && display == EGL_NO_DISPLAY; ++i) {
                    const char* extensions = queryDeviceString(devices[i], EGL_EXTENSIONS);
                    if (extensions && std::strstr(extensions, "EGL_MESA_device_software"))
                        display = getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
                }
        }
        EGLint major = 0, minor = 0;
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor))
            throw CaptureError("room renderer: no surfaceless EGL display (Mesa's EGL is needed)");
        struct PutBack {  // the thread's bound API, as it was
            EGLenum api = eglQueryAPI();
            ~PutBack() { eglBindAPI(api); }
        } putBack;
        if (!eglBindAPI(EGL_OPENGL_API)) throw CaptureError("room renderer: no desktop OpenGL through EGL");
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
        context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (context == EGL_NO_CONTEXT) throw CaptureError("room renderer: no OpenGL 3.3 core context");
    }
};

std::string RoomRenderer::probeContext() {
    try {
        Impl probe;
        probe.createContext();
        eglDestroyContext(probe.display, probe.context);
        return {};
    } catch (const CaptureError& e) {
        return e.what();
    }
}

RoomRenderer::RoomRenderer(const RoomLayout& layout, size_t width, size_t height) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    if (width < 64 || height < 48 || width % 4 != 0 || height % 2 != 0)
        throw CaptureError("room renderer: the picture must be at least 64x48, its width a multiple of 4 and its "
                           "height even");
    m.width = width;
    m.height = height;
    m.light = cv::normalize(layout.light);
    auto textureImages = roomTextures(layout);  // made on the CPU before the context is taken
    m.createContext();
    m.makeCurrent();
    struct Release {
        Impl& m;
        ~Release() { m.release(); }
    } release{m};
    rendererName_ = reinterpret_cast<const char*>(glGetString(GL_RENDERER));

    m.sceneProgram = program(kSceneVertex, kSceneFragment);
    m.handProgram = program(kHandVertex, kHandFragment);
    m.depthProgram = program(kFullScreenVertex, kDepthFragment);
    m.sampleProgram = program(kFullScreenVertex, kSampleFragment);

    // The room: one vertex buffer, one texture array.
    std::vector<RoomVertex> mesh = roomMesh(layout);
    m.roomVertices = GLsizei(mesh.size());
    glGenVertexArrays(1, &m.roomVao);
    glBindVertexArray(m.roomVao);
    glGenBuffers(1, &m.roomVbo);
    glBindBuffer(GL_ARRAY_BUFFER, m.roomVbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(mesh.size() * sizeof(RoomVertex)), mesh.data(), GL_STATIC_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(RoomVertex), (void*)offsetof(RoomVertex, position));
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(RoomVertex), (void*)offsetof(RoomVertex, normal));
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, sizeof(RoomVertex), (void*)offsetof(RoomVertex, uv));
    glVertexAttribPointer(3, 1, GL_FLOAT, GL_FALSE, sizeof(RoomVertex), (void*)offsetof(RoomVertex, layer));
    for (GLuint i = 0; i < 4; ++i) glEnableVertexAttribArray(i);

    glGenTextures(1, &m.textures);
    glBindTexture(GL_TEXTURE_2D_ARRAY, m.textures);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, kTextureSize, kTextureSize, GLsizei(textureImages->size()), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (size_t i = 0; i < textureImages->size(); ++i)
        glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, GLint(i), kTextureSize, kTextureSize, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                        (*textureImages)[i].data);
    glGenerateMipmap(GL_TEXTURE_2D_ARRAY);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_REPEAT);

    // The hand: unit meshes and one instance buffer (spheres, then capsules).
    auto sphere = unitSphere(16, 10), cylinder = unitCylinder(14);
    m.sphereVertices = GLsizei(sphere.size() / 3);
    m.capsuleVertices = GLsizei(cylinder.size() / 3);
    m.sphereCount = kHandJoints;
    m.capsuleCount = handCapsules().size();
    glGenBuffers(1, &m.instances);
    glBindBuffer(GL_ARRAY_BUFFER, m.instances);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr((m.sphereCount + m.capsuleCount) * sizeof(Instance)), nullptr, GL_DYNAMIC_DRAW);
    auto handVao = [&](GLuint& vao, GLuint& vbo, const std::vector<float>& unit, size_t firstInstance) {
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(unit.size() * sizeof(float)), unit.data(), GL_STATIC_DRAW);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glBindBuffer(GL_ARRAY_BUFFER, m.instances);
        size_t base = firstInstance * sizeof(Instance);
        glVertexAttribPointer(4, 4, GL_FLOAT, GL_FALSE, sizeof(Instance), (void*)(base + offsetof(Instance, a)));
        glVertexAttribPointer(5, 4, GL_FLOAT, GL_FALSE, sizeof(Instance), (void*)(base + offsetof(Instance, b)));
        glVertexAttribPointer(6, 1, GL_FLOAT, GL_FALSE, sizeof(Instance), (void*)(base + offsetof(Instance, id)));
        for (GLuint i = 4; i <= 6; ++i) {
            glEnableVertexAttribArray(i);
            glVertexAttribDivisor(i, 1);
        }
    };
    handVao(m.sphereVao, m.sphereMesh, sphere, 0);
    handVao(m.capsuleVao, m.capsuleMesh, cylinder, m.sphereCount);
    glGenVertexArrays(1, &m.emptyVao);
    glBindVertexArray(0);

    // Targets.
    const auto W = GLsizei(width), H = GLsizei(height);
    m.colour = texture2D(GL_RGBA8, W, H, GL_RGBA, GL_UNSIGNED_BYTE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);  // chroma's 2x2 means
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    m.zbuffer = texture2D(GL_DEPTH_COMPONENT32F, W, H, GL_DEPTH_COMPONENT, GL_FLOAT);
    m.sceneFbo = framebuffer({m.colour}, m.zbuffer);
    m.depthSmall = texture2D(GL_R32F, GLsizei(kDepthWidth), GLsizei(kDepthHeight), GL_RED, GL_FLOAT);
    m.depthFbo = framebuffer({m.depthSmall});
    m.samples = texture2D(GL_RG32F, GLsizei(kMaxSamples), 1, GL_RG, GL_FLOAT);
    m.samplesFbo = framebuffer({m.samples});
    m.samplePixels = texture2D(GL_RG32I, GLsizei(kMaxSamples), 1, GL_RG_INTEGER, GL_INT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (glGetError() != GL_NO_ERROR) throw CaptureError("room renderer: OpenGL setup failed");
}

RoomRenderer::~RoomRenderer() {
    Impl& m = *impl_;
    if (m.context == EGL_NO_CONTEXT) return;
    bool current = true;
    try {
        m.makeCurrent();
    } catch (const CaptureError&) {
        current = false;
    }
    if (current) {
        GLuint programs[] = {m.sceneProgram, m.handProgram, m.depthProgram, m.sampleProgram};
        for (GLuint p : programs) glDeleteProgram(p);
        GLuint buffers[] = {m.roomVbo, m.sphereMesh, m.capsuleMesh, m.instances};
        glDeleteBuffers(GLsizei(std::size(buffers)), buffers);
        GLuint arrays[] = {m.roomVao, m.sphereVao, m.capsuleVao, m.emptyVao};
        glDeleteVertexArrays(GLsizei(std::size(arrays)), arrays);
        GLuint textures[] = {m.textures, m.colour, m.zbuffer, m.depthSmall, m.samples, m.samplePixels};
        glDeleteTextures(GLsizei(std::size(textures)), textures);
        GLuint fbos[] = {m.sceneFbo, m.depthFbo, m.samplesFbo};
        glDeleteFramebuffers(GLsizei(std::size(fbos)), fbos);
        m.release();
    }
    // The display stays initialised: other rooms in the process share it.
    eglDestroyContext(m.display, m.context);
}

RoomRenderer::Output RoomRenderer::render(const RigidTransform& cameraToRoom, const CameraIntrinsics& k,
                                          const HandPieces* hand, const std::vector<cv::Point>& samplePixels,
                                          const cv::Vec3f& skin) {
    Impl& m = *impl_;
    m.makeCurrent();
    struct Release {
        Impl& m;
        ~Release() { m.release(); }
    } release{m};
    const double W = double(m.width), H = double(m.height);

    // Room to vision camera (x right, y down, z forward), and the pinhole
    // projection of the intrinsics (see the header for the pixel centres).
    RigidTransform vision = phoneCameraPose(cameraToRoom);
    RigidTransform toCamera = vision.inverse();
    cv::Matx44d view = cv::Matx44d::eye();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) view(r, c) = toCamera.R(r, c);
        view(r, 3) = toCamera.t[r];
    }
    const double n = kNear, f = kFar;
    cv::Matx44d projection(2 * k.fx / W, 0, (2 * k.cx + 1) / W - 1, 0,  //
                           0, 2 * k.fy / H, (2 * k.cy + 1) / H - 1, 0,  //
                           0, 0, (f + n) / (f - n), -2 * f * n / (f - n),  //
                           0, 0, 1, 0);
    auto viewGL = columnMajor(view), projectionGL = columnMajor(projection);

    // 1. The scene.
    glBindFramebuffer(GL_FRAMEBUFFER, m.sceneFbo);
    glViewport(0, 0, GLsizei(m.width), GLsizei(m.height));
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glClearColor(0, 0, 0, 0);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // The hand first: it hides the room behind it early.
    if (hand) {
        std::vector<Instance> data;
        for (const auto& s : hand->spheres) data.push_back({{s.centre[0], s.centre[1], s.centre[2], s.radius}, {0, 0, 0, 0}, s.id});
        for (const auto& c : hand->capsules)
            data.push_back({{c.a[0], c.a[1], c.a[2], c.radiusA}, {c.b[0], c.b[1], c.b[2], c.radiusB}, c.id});
        if (data.size() == m.sphereCount + m.capsuleCount) {
            glBindBuffer(GL_ARRAY_BUFFER, m.instances);
            glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(data.size() * sizeof(Instance)), data.data());
            glUseProgram(m.handProgram);
            glUniformMatrix4fv(glGetUniformLocation(m.handProgram, "view"), 1, GL_FALSE, viewGL.data());
            glUniformMatrix4fv(glGetUniformLocation(m.handProgram, "projection"), 1, GL_FALSE, projectionGL.data());
            glUniform3f(glGetUniformLocation(m.handProgram, "light"), m.light[0], m.light[1], m.light[2]);
            glUniform3f(glGetUniformLocation(m.handProgram, "skin"), skin[0], skin[1], skin[2]);
            GLint capsule = glGetUniformLocation(m.handProgram, "capsule");
            glUniform1i(capsule, 0);
            glBindVertexArray(m.sphereVao);
            glDrawArraysInstanced(GL_TRIANGLES, 0, m.sphereVertices, GLsizei(m.sphereCount));
            glUniform1i(capsule, 1);
            glBindVertexArray(m.capsuleVao);
            glDrawArraysInstanced(GL_TRIANGLES, 0, m.capsuleVertices, GLsizei(m.capsuleCount));
        }
    }
    glUseProgram(m.sceneProgram);
    glUniformMatrix4fv(glGetUniformLocation(m.sceneProgram, "view"), 1, GL_FALSE, viewGL.data());
    glUniformMatrix4fv(glGetUniformLocation(m.sceneProgram, "projection"), 1, GL_FALSE, projectionGL.data());
    glUniform3f(glGetUniformLocation(m.sceneProgram, "light"), m.light[0], m.light[1], m.light[2]);
    glUniform1i(glGetUniformLocation(m.sceneProgram, "textures"), 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D_ARRAY, m.textures);
    glBindVertexArray(m.roomVao);
    glDrawArrays(GL_TRIANGLES, 0, m.roomVertices);
    glDisable(GL_DEPTH_TEST);
    glBindVertexArray(m.emptyVao);

    // 2. Depth at 256x192.
    glBindFramebuffer(GL_FRAMEBUFFER, m.depthFbo);
    glViewport(0, 0, GLsizei(kDepthWidth), GLsizei(kDepthHeight));
    glUseProgram(m.depthProgram);
    glBindTexture(GL_TEXTURE_2D, m.zbuffer);
    glUniform1i(glGetUniformLocation(m.depthProgram, "zbuffer"), 0);
    glUniform2f(glGetUniformLocation(m.depthProgram, "planes"), float(1 / kNear), float(1 / kNear - 1 / kFar));
    glUniform2i(glGetUniformLocation(m.depthProgram, "source"), GLint(m.width), GLint(m.height));
    glUniform2i(glGetUniformLocation(m.depthProgram, "target"), GLint(kDepthWidth), GLint(kDepthHeight));
    glDrawArrays(GL_TRIANGLES, 0, 3);

    // 3. Samples.
    size_t sampleCount = std::min(samplePixels.size(), kMaxSamples);
    if (sampleCount) {
        std::vector<GLint> pixels(kMaxSamples * 2, 0);
        for (size_t i = 0; i < sampleCount; ++i) {
            pixels[2 * i] = std::clamp(samplePixels[i].x, 0, int(m.width) - 1);
            pixels[2 * i + 1] = std::clamp(samplePixels[i].y, 0, int(m.height) - 1);
        }
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, m.samplePixels);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(kMaxSamples), 1, GL_RG_INTEGER, GL_INT, pixels.data());
        glActiveTexture(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_2D, m.colour);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, m.zbuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, m.samplesFbo);
        glViewport(0, 0, GLsizei(sampleCount), 1);
        glUseProgram(m.sampleProgram);
        glUniform1i(glGetUniformLocation(m.sampleProgram, "zbuffer"), 0);
        glUniform1i(glGetUniformLocation(m.sampleProgram, "pixels"), 1);
        glUniform1i(glGetUniformLocation(m.sampleProgram, "picture"), 2);
        glUniform2f(glGetUniformLocation(m.sampleProgram, "planes"), float(1 / kNear), float(1 / kNear - 1 / kFar));
        glDrawArrays(GL_TRIANGLES, 0, 3);
    }

    // Read back: picture planes, depth, samples.
    Output out;
    out.depth = HostPixelBuffer::makeDepth(kDepthWidth, kDepthHeight);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m.sceneFbo);
    m.rgba.resize(m.width * m.height * 4);
    glReadPixels(0, 0, GLsizei(m.width), GLsizei(m.height), GL_RGBA, GL_UNSIGNED_BYTE, m.rgba.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m.depthFbo);
    glPixelStorei(GL_PACK_ROW_LENGTH, GLint(out.depth->bytesPerRowOfPlane(0) / 4));
    float* depth = reinterpret_cast<float*>(out.depth->mutablePlane(0));
    glReadPixels(0, 0, GLsizei(kDepthWidth), GLsizei(kDepthHeight), GL_RED, GL_FLOAT, depth);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    const size_t stride = out.depth->bytesPerRowOfPlane(0) / 4;
    for (size_t y = 0; y < kDepthHeight; ++y)
        for (size_t x = 0; x < kDepthWidth; ++x)
            if (!(depth[y * stride + x] > 0)) depth[y * stride + x] = std::numeric_limits<float>::quiet_NaN();
    if (sampleCount) {
        std::vector<float> values(sampleCount * 2);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, m.samplesFbo);
        glReadPixels(0, 0, GLsizei(sampleCount), 1, GL_RG, GL_FLOAT, values.data());
        for (size_t i = 0; i < sampleCount; ++i) out.samples.push_back({values[2 * i], int(std::lround(values[2 * i + 1]))});
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (GLenum error = glGetError(); error != GL_NO_ERROR)
        throw CaptureError("room renderer: OpenGL error " + std::to_string(error) + " while drawing");
    out.image = rgbaToNV12(m.rgba.data(), m.width, m.height, m.width * 4);
    return out;
}

}  // namespace kestrel::tracking::room
