// The simulated room as a FrameSource (RoomSource.h): the device's pose from
// the scripted walk or a DeviceRig, the picture and depth from RoomRenderer,
// and the hand's true state on each picture (kHandAttachmentKey).
// Works with: RoomScene (rooms), RoomWalk (script), HandModel (hand),
// RoomRenderer (GL), HandAttachment (the attachment's form).
//
// What is measured for the attachment: each joint's visibility is the share
// of nine sample rays (through the joint's centre and eight points at 0.6 of
// its sphere's radius around it, in the image plane) that land inside the
// picture on a pixel where the drawn surface is that joint's own sphere or a
// capsule ending at it. Furniture in front, another finger in front, or the
// picture's edge each take samples away. The attachment is left off a
// picture with no hand in the scene; a hand entirely hidden still has one
// (with visibility 0).
//
// Threads: openRoom anywhere; read() on one thread at a time (the GL context
// is made on the first read and made current for each); DeviceRig anywhere.
#include "platform/room/RoomSource.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "platform/room/HandAttachment.h"
#include "platform/room/HandModel.h"
#include "platform/room/RoomRenderer.h"
#include "platform/room/RoomScene.h"
#include "platform/room/RoomWalk.h"

namespace kestrel::tracking {

namespace {

constexpr double kHorizontalFov = 63.0 * M_PI / 180.0;
constexpr double kMaxPitch = 80.0 * M_PI / 180.0;
constexpr double kClearance = 0.3;  // metres the device keeps from walls and furniture
// A manual device is walked for as long as the program runs: an hour.
constexpr size_t kManualSeconds = 3600;

// Joint ray samples for visibility: the centre and eight around it.
constexpr int kSamplesPerJoint = 9;

class RoomSource final : public FrameSource {
public:
    RoomSource(const RoomOptions& options, const room::RoomLayout& layout, std::shared_ptr<DeviceRig> rig,
               std::shared_ptr<const std::vector<cv::Mat>> textures)
        : options_(options),
          layout_(layout),
          walk_(layout, options.seed),
          rig_(std::move(rig)),
          textures_(std::move(textures)) {
        info_.description = "room " + layout.name + " (seed " + std::to_string(options.seed) + ")" +
                            (options.manual ? ", walked by hand" : "");
        const auto fps = size_t(options.framesPerSecond);
        info_.frameCount = options.manual ? kManualSeconds * fps : size_t(room::kLoopSeconds) * fps;
        info_.width = options.width;
        info_.height = options.height;
        info_.hasDepth = true;
        info_.up = {0, 1, 0};
        info_.concurrentReads = false;
        const double f = (double(options.width) / 2) / std::tan(kHorizontalFov / 2);
        // A centred pinhole. The renderer and the joint sampling count pixel
        // centres at whole numbers; frames and the hand's truth carry the
        // system's continuous convention (platform/AR.h), half a pixel on.
        drawIntrinsics_ = {float(f),
                           float(f),
                           float(double(options.width) / 2 - 0.5),
                           float(double(options.height) / 2 - 0.5),
                           {double(options.width), double(options.height)}};
        intrinsics_ = drawIntrinsics_;
        intrinsics_.cx += 0.5f;
        intrinsics_.cy += 0.5f;
        // A skin tone of the seed's: a little lighter or darker.
        double shade = 0.9 + 0.2 * double((options.seed * 2654435761u) % 1000) / 1000.0;
        skin_ = cv::Vec3f(float(0.88 * shade), float(0.66 * shade), float(0.54 * shade));
    }

    const SourceInfo& info() const override { return info_; }

    std::optional<SourceFrame> read(size_t position) override {
        if (position >= info_.frameCount) return std::nullopt;
        if (!renderer_) {
            renderer_ = std::make_unique<room::RoomRenderer>(layout_, options_.width, options_.height);
            textures_.reset();
        }
        SourceFrame frame;
        frame.index = position;
        frame.timestamp = double(position) / double(options_.framesPerSecond);
        frame.intrinsics = intrinsics_;

        RigidTransform pose;
        room::HandPlacement hand;
        if (options_.manual) {
            DeviceRig::State s = rig_->state();
            pose = room::devicePose({s.x, s.y, s.z}, s.yaw, s.pitch);
            hand.shown = s.handShown;
            hand.wrist[1] += s.handHeight;
            hand.shape.flex = s.handFlex;
            hand.lean = 0.12;
        } else {
            room::WalkSample sample = walk_.at(frame.timestamp);
            pose = sample.cameraToRoom;
            hand = sample.hand;
        }
        hand.shown = hand.shown && options_.hand;

        const int chirality = options_.leftHand ? -1 : 1;
        std::array<cv::Vec3d, room::kHandJoints> inCamera{};
        room::HandPieces parts;
        std::vector<cv::Point> samples;
        std::vector<bool> inside;
        if (hand.shown) {
            cv::Matx33d R = room::handOrientation(hand);
            auto local = room::handJoints(hand.shape, chirality);
            std::array<cv::Vec3d, room::kHandJoints> inRoom{};
            for (size_t j = 0; j < local.size(); ++j) {
                inCamera[j] = hand.wrist + R * local[j];
                inRoom[j] = pose * inCamera[j];
            }
            parts = room::handPieces(inRoom, pose.R * (R * cv::Vec3d(0, -1, 0)));
            sampleRays(inCamera, samples, inside);
        }
        auto drawn = renderer_->render(pose, drawIntrinsics_, hand.shown ? &parts : nullptr, samples, skin_);
        frame.image = drawn.image;
        frame.depth = drawn.depth;
        frame.pose = pose;

        if (hand.shown) {
            HandTruth truth;
            truth.chirality = chirality;
            truth.intrinsics = intrinsics_;
            for (int j = 0; j < room::kHandJoints; ++j) {
                const cv::Vec3d& p = inCamera[size_t(j)];
                truth.joints[size_t(j)] = {float(p[0]), float(p[1]), float(p[2])};
                int seen = 0;
                for (int s = 0; s < kSamplesPerJoint; ++s) {
                    size_t i = size_t(j) * size_t(kSamplesPerJoint) + size_t(s);
                    if (inside[i] && i < drawn.samples.size() && room::pieceBelongsToJoint(drawn.samples[i].id, j))
                        ++seen;
                }
                truth.visibility[size_t(j)] = float(seen) / float(kSamplesPerJoint);
            }
            frame.image->setAttachment(kHandAttachmentKey, encodeHandTruth(truth));
        }
        return frame;
    }

private:
    // The sample pixels of each joint (kSamplesPerJoint a joint, in order)
    // and whether each lies inside the picture.
    void sampleRays(const std::array<cv::Vec3d, room::kHandJoints>& joints, std::vector<cv::Point>& pixels,
                    std::vector<bool>& inside) const {
        const auto& k = drawIntrinsics_;
        for (int j = 0; j < room::kHandJoints; ++j) {
            // Vision camera coordinates (y down, z forward).
            const cv::Vec3d& p = joints[size_t(j)];
            double X = p[0], Y = -p[1], Z = -p[2], r = 0.6 * room::handJointRadius(j);
            for (int s = 0; s < kSamplesPerJoint; ++s) {
                double a = 2 * M_PI * (s - 1) / 8.0;
                double x = X + (s ? r * std::cos(a) : 0), y = Y + (s ? r * std::sin(a) : 0);
                bool ok = Z > 0.02;
                double u = ok ? k.fx * x / Z + k.cx : -1e9, v = ok ? k.fy * y / Z + k.cy : -1e9;
                ok = ok && u >= -0.5 && v >= -0.5 && u < double(options_.width) - 0.5 &&
                     v < double(options_.height) - 0.5;
                pixels.push_back(ok ? cv::Point(int(std::floor(u + 0.5)), int(std::floor(v + 0.5))) : cv::Point(0, 0));
                inside.push_back(ok);
            }
        }
    }

    RoomOptions options_;
    const room::RoomLayout& layout_;
    room::RoomWalk walk_;
    std::shared_ptr<DeviceRig> rig_;
    SourceInfo info_;
    CameraIntrinsics intrinsics_, drawIntrinsics_;
    cv::Vec3f skin_;
    std::shared_ptr<const std::vector<cv::Mat>> textures_;  // until the renderer has them
    std::unique_ptr<room::RoomRenderer> renderer_;
};

}  // namespace

std::vector<std::string> roomNames() { return room::roomLayoutNames(); }

void DeviceRig::apply(const State& wanted) {
    State next = limit_ ? limit_(state_, wanted) : wanted;
    next.pitch = std::clamp(next.pitch, -kMaxPitch, kMaxPitch);
    next.handHeight = std::clamp(next.handHeight, -0.4, 0.25);
    next.handFlex = std::clamp(next.handFlex, 0.0, 1.0);
    state_ = next;
}

void DeviceRig::move(double forward, double right, double up) {
    std::lock_guard lock(mutex_);
    State s = state_;
    const double c = std::cos(s.yaw), n = std::sin(s.yaw);
    // Forward is the view's heading on the floor (-z at yaw 0); right is +x.
    s.x += -n * forward + c * right;
    s.z += -c * forward - n * right;
    s.y += up;
    apply(s);
}

void DeviceRig::turn(double yaw, double pitch) {
    std::lock_guard lock(mutex_);
    State s = state_;
    s.yaw = std::remainder(s.yaw + yaw, 2 * M_PI);
    s.pitch += pitch;
    apply(s);
}

void DeviceRig::raiseHand(double metres) {
    std::lock_guard lock(mutex_);
    State s = state_;
    s.handHeight += metres;
    apply(s);
}

void DeviceRig::flexHand(double amount) {
    std::lock_guard lock(mutex_);
    State s = state_;
    s.handFlex += amount;
    apply(s);
}

void DeviceRig::toggleHand() {
    std::lock_guard lock(mutex_);
    state_.handShown = !state_.handShown;
}

DeviceRig::State DeviceRig::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void DeviceRig::set(const State& state) {
    std::lock_guard lock(mutex_);
    apply(state);
}

void DeviceRig::setLimit(Limit limit) {
    std::lock_guard lock(mutex_);
    limit_ = std::move(limit);
    apply(state_);
}

std::unique_ptr<FrameSource> openRoom(const RoomOptions& options, std::shared_ptr<DeviceRig> rig) {
    const room::RoomLayout* layout = room::roomLayout(options.room);
    if (!layout) {
        std::ostringstream message;
        message << "unknown room " << options.room << "; rooms:";
        auto names = roomNames();
        for (size_t i = 0; i < names.size(); ++i) message << (i ? ", " : " ") << names[i];
        throw CaptureError(message.str());
    }
    if (options.manual && !rig) throw CaptureError("room " + options.room + ": a manual room needs a DeviceRig");
    if (options.width < 64 || options.height < 48 || options.width % 4 != 0 || options.height % 2 != 0)
        throw CaptureError("room " + options.room +
                           ": the picture must be at least 64x48, its width a multiple of 4 "
                           "and its height even (asked " +
                           std::to_string(options.width) + "x" + std::to_string(options.height) + ")");
    if (options.framesPerSecond < kRoomMinFramesPerSecond || options.framesPerSecond > kRoomMaxFramesPerSecond)
        throw CaptureError("room " + options.room + ": " + std::to_string(options.framesPerSecond) +
                           " frames a second is outside " + std::to_string(kRoomMinFramesPerSecond) + " to " +
                           std::to_string(kRoomMaxFramesPerSecond));
    if (std::string why = room::RoomRenderer::probeContext(); !why.empty())
        throw CaptureError("room " + options.room + ": cannot draw: " + why);
    if (rig)
        rig->setLimit([layout](const DeviceRig::State& from, const DeviceRig::State& wanted) {
            DeviceRig::State out = wanted;
            cv::Vec3d p =
                room::keepClear(*layout, {from.x, from.y, from.z}, {wanted.x, wanted.y, wanted.z}, kClearance);
            out.x = p[0], out.y = p[1], out.z = p[2];
            return out;
        });
    // Textures are made now (not at the first frame), held until the first
    // frame has put them on the GPU.
    return std::make_unique<RoomSource>(options, *layout, std::move(rig), room::roomTextures(*layout));
}

}  // namespace kestrel::tracking
