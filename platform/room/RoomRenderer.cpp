// GPU resources and passes of the simulated room's renderer (RoomRenderer.h).
// Works with: EglContext.cpp (its context), RoomScene.h (mesh, textures),
// HandModel.cpp (hand parts), RoomSource.cpp (frames).
//
// Setup, the context current: programs, the room's mesh and texture array,
// the hand's unit meshes and instance buffer, the targets.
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

// GL straight from the system's dispatch library (libOpenGL), not through a
// loader: the room draws on a thread of its own in a process whose window
// toolkit has its own GL context, and a loader that resolves entry points
// once for the whole process by asking which kind of context is current gets
// that wrong on this thread.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "platform/tracking/FrameSource.h"
#include "platform/captures/ImageConversion.h"
#include "platform/room/EglContext.h"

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

// Distance along the view axis from the depth buffer's value d in [0, 1]
// (1: nothing drawn, answered 0): d = (1/n - 1/z) / (1/n - 1/f).
#define KESTREL_LINEAR_DEPTH                    \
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
        v.insert(v.end(), {float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                           float(std::cos(theta))});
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

// The camera of one frame as GL wants it: room to vision camera and the
// pinhole projection, column-major.
struct CameraMatrices {
    std::array<float, 16> view, projection;
};

}  // namespace

struct RoomRenderer::Impl {
    std::unique_ptr<EglContext> context;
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

    // ---- Setup (the context current) ----

    void buildPrograms() {
        sceneProgram = program(kSceneVertex, kSceneFragment);
        handProgram = program(kHandVertex, kHandFragment);
        depthProgram = program(kFullScreenVertex, kDepthFragment);
        sampleProgram = program(kFullScreenVertex, kSampleFragment);
    }

    // The room: one vertex buffer, one texture array.
    void uploadRoom(const std::vector<RoomVertex>& mesh, const std::vector<cv::Mat>& textureImages) {
        roomVertices = GLsizei(mesh.size());
        glGenVertexArrays(1, &roomVao);
        glBindVertexArray(roomVao);
        glGenBuffers(1, &roomVbo);
        glBindBuffer(GL_ARRAY_BUFFER, roomVbo);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(mesh.size() * sizeof(RoomVertex)), mesh.data(), GL_STATIC_DRAW);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(RoomVertex), (void*)offsetof(RoomVertex, position));
        glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(RoomVertex), (void*)offsetof(RoomVertex, normal));
        glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, sizeof(RoomVertex), (void*)offsetof(RoomVertex, uv));
        glVertexAttribPointer(3, 1, GL_FLOAT, GL_FALSE, sizeof(RoomVertex), (void*)offsetof(RoomVertex, layer));
        for (GLuint i = 0; i < 4; ++i) glEnableVertexAttribArray(i);

        glGenTextures(1, &textures);
        glBindTexture(GL_TEXTURE_2D_ARRAY, textures);
        glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, kTextureSize, kTextureSize, GLsizei(textureImages.size()), 0,
                     GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        for (size_t i = 0; i < textureImages.size(); ++i)
            glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, GLint(i), kTextureSize, kTextureSize, 1, GL_RGBA,
                            GL_UNSIGNED_BYTE, textureImages[i].data);
        glGenerateMipmap(GL_TEXTURE_2D_ARRAY);
        glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
        glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_REPEAT);
    }

    // One unit mesh of the hand, its instances read from `instances` from
    // firstInstance on.
    void handVao(GLuint& vao, GLuint& vbo, const std::vector<float>& unit, size_t firstInstance) {
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(unit.size() * sizeof(float)), unit.data(), GL_STATIC_DRAW);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glBindBuffer(GL_ARRAY_BUFFER, instances);
        size_t base = firstInstance * sizeof(Instance);
        glVertexAttribPointer(4, 4, GL_FLOAT, GL_FALSE, sizeof(Instance), (void*)(base + offsetof(Instance, a)));
        glVertexAttribPointer(5, 4, GL_FLOAT, GL_FALSE, sizeof(Instance), (void*)(base + offsetof(Instance, b)));
        glVertexAttribPointer(6, 1, GL_FLOAT, GL_FALSE, sizeof(Instance), (void*)(base + offsetof(Instance, id)));
        for (GLuint i = 4; i <= 6; ++i) {
            glEnableVertexAttribArray(i);
            glVertexAttribDivisor(i, 1);
        }
    }

    // The hand: unit meshes and one instance buffer (spheres, then capsules).
    void buildHandMeshes() {
        auto sphere = unitSphere(16, 10), cylinder = unitCylinder(14);
        sphereVertices = GLsizei(sphere.size() / 3);
        capsuleVertices = GLsizei(cylinder.size() / 3);
        sphereCount = kHandJoints;
        capsuleCount = handCapsules().size();
        glGenBuffers(1, &instances);
        glBindBuffer(GL_ARRAY_BUFFER, instances);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr((sphereCount + capsuleCount) * sizeof(Instance)), nullptr,
                     GL_DYNAMIC_DRAW);
        handVao(sphereVao, sphereMesh, sphere, 0);
        handVao(capsuleVao, capsuleMesh, cylinder, sphereCount);
        glGenVertexArrays(1, &emptyVao);
        glBindVertexArray(0);
    }

    // The scene's colour and depth, the 256x192 depth, and the samples with
    // the pixels they are taken at.
    void createTargets() {
        const auto W = GLsizei(width), H = GLsizei(height);
        colour = texture2D(GL_RGBA8, W, H, GL_RGBA, GL_UNSIGNED_BYTE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);  // chroma's 2x2 means
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        zbuffer = texture2D(GL_DEPTH_COMPONENT32F, W, H, GL_DEPTH_COMPONENT, GL_FLOAT);
        sceneFbo = framebuffer({colour}, zbuffer);
        depthSmall = texture2D(GL_R32F, GLsizei(kDepthWidth), GLsizei(kDepthHeight), GL_RED, GL_FLOAT);
        depthFbo = framebuffer({depthSmall});
        samples = texture2D(GL_RG32F, GLsizei(kMaxSamples), 1, GL_RG, GL_FLOAT);
        samplesFbo = framebuffer({samples});
        samplePixels = texture2D(GL_RG32I, GLsizei(kMaxSamples), 1, GL_RG_INTEGER, GL_INT);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }

    void deleteObjects() {
        GLuint programs[] = {sceneProgram, handProgram, depthProgram, sampleProgram};
        for (GLuint p : programs) glDeleteProgram(p);
        GLuint buffers[] = {roomVbo, sphereMesh, capsuleMesh, instances};
        glDeleteBuffers(GLsizei(std::size(buffers)), buffers);
        GLuint arrays[] = {roomVao, sphereVao, capsuleVao, emptyVao};
        glDeleteVertexArrays(GLsizei(std::size(arrays)), arrays);
        GLuint textureNames[] = {textures, colour, zbuffer, depthSmall, samples, samplePixels};
        glDeleteTextures(GLsizei(std::size(textureNames)), textureNames);
        GLuint fbos[] = {sceneFbo, depthFbo, samplesFbo};
        glDeleteFramebuffers(GLsizei(std::size(fbos)), fbos);
    }

    // ---- One frame (the context current) ----

    // Room to vision camera (x right, y down, z forward), and the pinhole
    // projection of the intrinsics (see the header for the pixel centres).
    CameraMatrices camera(const RigidTransform& cameraToRoom, const CameraIntrinsics& k) const {
        const double W = double(width), H = double(height);
        RigidTransform toCamera = phoneCameraPose(cameraToRoom).inverse();
        cv::Matx44d view = cv::Matx44d::eye();
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) view(r, c) = toCamera.R(r, c);
            view(r, 3) = toCamera.t[r];
        }
        const double n = kNear, f = kFar;
        cv::Matx44d projection(2 * k.fx / W, 0, (2 * k.cx + 1) / W - 1, 0,     //
                               0, 2 * k.fy / H, (2 * k.cy + 1) / H - 1, 0,     //
                               0, 0, (f + n) / (f - n), -2 * f * n / (f - n),  //
                               0, 0, 1, 0);
        return {columnMajor(view), columnMajor(projection)};
    }

    // 1. The scene: the hand first (it hides the room behind it early), then
    // the room.
    void drawScene(const CameraMatrices& camera, const HandPieces* hand, const cv::Vec3f& skin) {
        glBindFramebuffer(GL_FRAMEBUFFER, sceneFbo);
        glViewport(0, 0, GLsizei(width), GLsizei(height));
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LESS);
        glClearColor(0, 0, 0, 0);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        if (hand) drawHand(camera, *hand, skin);
        glUseProgram(sceneProgram);
        glUniformMatrix4fv(glGetUniformLocation(sceneProgram, "view"), 1, GL_FALSE, camera.view.data());
        glUniformMatrix4fv(glGetUniformLocation(sceneProgram, "projection"), 1, GL_FALSE, camera.projection.data());
        glUniform3f(glGetUniformLocation(sceneProgram, "light"), light[0], light[1], light[2]);
        glUniform1i(glGetUniformLocation(sceneProgram, "textures"), 0);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D_ARRAY, textures);
        glBindVertexArray(roomVao);
        glDrawArrays(GL_TRIANGLES, 0, roomVertices);
        glDisable(GL_DEPTH_TEST);
        glBindVertexArray(emptyVao);
    }

    // The hand's spheres and capsules, two instanced draws. A hand of other
    // counts than the model's is not drawn.
    void drawHand(const CameraMatrices& camera, const HandPieces& hand, const cv::Vec3f& skin) {
        std::vector<Instance> data;
        for (const auto& s : hand.spheres)
            data.push_back({{s.centre[0], s.centre[1], s.centre[2], s.radius}, {0, 0, 0, 0}, s.id});
        for (const auto& c : hand.capsules)
            data.push_back({{c.a[0], c.a[1], c.a[2], c.radiusA}, {c.b[0], c.b[1], c.b[2], c.radiusB}, c.id});
        if (data.size() != sphereCount + capsuleCount) return;
        glBindBuffer(GL_ARRAY_BUFFER, instances);
        glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(data.size() * sizeof(Instance)), data.data());
        glUseProgram(handProgram);
        glUniformMatrix4fv(glGetUniformLocation(handProgram, "view"), 1, GL_FALSE, camera.view.data());
        glUniformMatrix4fv(glGetUniformLocation(handProgram, "projection"), 1, GL_FALSE, camera.projection.data());
        glUniform3f(glGetUniformLocation(handProgram, "light"), light[0], light[1], light[2]);
        glUniform3f(glGetUniformLocation(handProgram, "skin"), skin[0], skin[1], skin[2]);
        GLint capsule = glGetUniformLocation(handProgram, "capsule");
        glUniform1i(capsule, 0);
        glBindVertexArray(sphereVao);
        glDrawArraysInstanced(GL_TRIANGLES, 0, sphereVertices, GLsizei(sphereCount));
        glUniform1i(capsule, 1);
        glBindVertexArray(capsuleVao);
        glDrawArraysInstanced(GL_TRIANGLES, 0, capsuleVertices, GLsizei(capsuleCount));
    }

    // 2. Depth at 256x192.
    void drawDepth() {
        glBindFramebuffer(GL_FRAMEBUFFER, depthFbo);
        glViewport(0, 0, GLsizei(kDepthWidth), GLsizei(kDepthHeight));
        glUseProgram(depthProgram);
        glBindTexture(GL_TEXTURE_2D, zbuffer);
        glUniform1i(glGetUniformLocation(depthProgram, "zbuffer"), 0);
        glUniform2f(glGetUniformLocation(depthProgram, "planes"), float(1 / kNear), float(1 / kNear - 1 / kFar));
        glUniform2i(glGetUniformLocation(depthProgram, "source"), GLint(width), GLint(height));
        glUniform2i(glGetUniformLocation(depthProgram, "target"), GLint(kDepthWidth), GLint(kDepthHeight));
        glDrawArrays(GL_TRIANGLES, 0, 3);
    }

    // 3. Depth and part id at the asked pixels (clamped into the picture);
    // answers how many were drawn (at most kMaxSamples).
    size_t drawSamples(const std::vector<cv::Point>& pixelsAsked) {
        size_t count = std::min(pixelsAsked.size(), kMaxSamples);
        if (!count) return 0;
        std::vector<GLint> pixels(kMaxSamples * 2, 0);
        for (size_t i = 0; i < count; ++i) {
            pixels[2 * i] = std::clamp(pixelsAsked[i].x, 0, int(width) - 1);
            pixels[2 * i + 1] = std::clamp(pixelsAsked[i].y, 0, int(height) - 1);
        }
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, samplePixels);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(kMaxSamples), 1, GL_RG_INTEGER, GL_INT, pixels.data());
        glActiveTexture(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_2D, colour);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, zbuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, samplesFbo);
        glViewport(0, 0, GLsizei(count), 1);
        glUseProgram(sampleProgram);
        glUniform1i(glGetUniformLocation(sampleProgram, "zbuffer"), 0);
        glUniform1i(glGetUniformLocation(sampleProgram, "pixels"), 1);
        glUniform1i(glGetUniformLocation(sampleProgram, "picture"), 2);
        glUniform2f(glGetUniformLocation(sampleProgram, "planes"), float(1 / kNear), float(1 / kNear - 1 / kFar));
        glDrawArrays(GL_TRIANGLES, 0, 3);
        return count;
    }

    // The colour as it is (into rgba), for NV12 on the CPU.
    void readPicture() {
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, sceneFbo);
        rgba.resize(width * height * 4);
        glReadPixels(0, 0, GLsizei(width), GLsizei(height), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    }

    // The 256x192 depth in metres, NaN where nothing was drawn.
    std::shared_ptr<HostPixelBuffer> readDepth() {
        auto out = HostPixelBuffer::makeDepth(kDepthWidth, kDepthHeight);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, depthFbo);
        glPixelStorei(GL_PACK_ROW_LENGTH, GLint(out->bytesPerRowOfPlane(0) / 4));
        float* depth = reinterpret_cast<float*>(out->mutablePlane(0));
        glReadPixels(0, 0, GLsizei(kDepthWidth), GLsizei(kDepthHeight), GL_RED, GL_FLOAT, depth);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        const size_t stride = out->bytesPerRowOfPlane(0) / 4;
        for (size_t y = 0; y < kDepthHeight; ++y)
            for (size_t x = 0; x < kDepthWidth; ++x)
                if (!(depth[y * stride + x] > 0)) depth[y * stride + x] = std::numeric_limits<float>::quiet_NaN();
        return out;
    }

    std::vector<PixelSample> readSamples(size_t count) {
        std::vector<PixelSample> out;
        if (!count) return out;
        std::vector<float> values(count * 2);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, samplesFbo);
        glReadPixels(0, 0, GLsizei(count), 1, GL_RG, GL_FLOAT, values.data());
        for (size_t i = 0; i < count; ++i) out.push_back({values[2 * i], int(std::lround(values[2 * i + 1]))});
        return out;
    }
};

std::string RoomRenderer::probeContext() { return EglContext::probe(); }

RoomRenderer::RoomRenderer(const RoomLayout& layout, size_t width, size_t height) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    if (width < 64 || height < 48 || width % 4 != 0 || height % 2 != 0)
        throw CaptureError("room renderer: the picture must be at least 64x48, its width a multiple of 4 and its "
                           "height even");
    m.width = width;
    m.height = height;
    m.light = cv::normalize(layout.light);
    auto textureImages = roomTextures(layout);  // made on the CPU before the context is taken
    m.context = std::make_unique<EglContext>();
    EglContext::Current current(*m.context);
    rendererName_ = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    m.buildPrograms();
    m.uploadRoom(roomMesh(layout), *textureImages);
    m.buildHandMeshes();
    m.createTargets();
    if (glGetError() != GL_NO_ERROR) throw CaptureError("room renderer: OpenGL setup failed");
}

RoomRenderer::~RoomRenderer() {
    Impl& m = *impl_;
    try {
        EglContext::Current current(*m.context);
        m.deleteObjects();
    } catch (const CaptureError&) {
        // Not current here: destroying the context frees what it holds.
    }
}

RoomRenderer::Output RoomRenderer::render(const RigidTransform& cameraToRoom, const CameraIntrinsics& k,
                                          const HandPieces* hand, const std::vector<cv::Point>& samplePixels,
                                          const cv::Vec3f& skin) {
    Impl& m = *impl_;
    EglContext::Current current(*m.context);
    m.drawScene(m.camera(cameraToRoom, k), hand, skin);
    m.drawDepth();
    size_t sampleCount = m.drawSamples(samplePixels);

    Output out;
    m.readPicture();
    out.depth = m.readDepth();
    out.samples = m.readSamples(sampleCount);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (GLenum error = glGetError(); error != GL_NO_ERROR)
        throw CaptureError("room renderer: OpenGL error " + std::to_string(error) + " while drawing");
    out.image = rgbaToNV12(m.rgba.data(), m.width, m.height, m.width * 4);
    return out;
}

}  // namespace kestrel::tracking::room
