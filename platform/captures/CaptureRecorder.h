// Writes the frames a run's source delivered as a capture in the phone
// recorder layout (PhoneRecorderSource.cpp reads it back), so that a walk
// through the room, or any replay, can be replayed again with --capture:
//   rgb.mp4                 H.264 (libx264) at qp 0: lossless, so the
//                           pictures read back are the ones delivered
//                           (4:2:0 in BT.601 video range, as NV12 holds
//                           them); FFmpeg's MPEG-4 Part 2 at its finest
//                           quantiser where libx264 is missing. A
//                           fragmented MP4, a fragment a keyframe (30
//                           frames)
//   odometry.csv            one row per frame: timestamp, frame, x y z,
//                           qx qy qz qw, fx fy cx cy, every number written
//                           as the shortest text that reads back the same;
//                           nan pose fields for a frame without a pose
//   camera_matrix.csv       the first frame's intrinsics
//   depth/NNNNNN.png        16-bit millimetres, 0 where nothing was
//                           measured (only when the source has depth);
//                           256x192 beside 4:3 pictures, and for another
//                           aspect each sample repeated over a block that
//                           gives the map the pictures' aspect (1024x576
//                           beside 16:9), so that it reads back exactly
//   gravity-direction.txt   the direction of gravity in the source's world
// Poses are turned from the phone's camera axes to the vision ones the
// layout holds. Timestamps must increase along a capture: a source that
// starts over (a looping walk) has its later pass shifted to follow the
// frame before by that source's usual frame gap.
//
// A recording survives the process being killed, or its disk filling up:
// each file is written straight to the system as it goes (no buffer of the
// process holds any of it), the video a fragment at a time, odometry.csv
// in step with the video (a fragment's rows once the fragment is out) and
// a depth map a frame; the phone reader plays such a capture as far as its
// files all go. So a kill loses the frames since the last keyframe, about
// a second. A write the system refuses stops the recording with the file's
// name and the system's reason ("No space left on device"). Files are made
// new, never through a link.
//
// Encoding runs on a thread of the recorder behind a short queue: write()
// returns at once unless the queue is full, then it waits for the encoder
// (no frame is dropped).
//
// Threads: open, write and finish from one thread at a time (write from the
// engine's tracking thread, finish from the main thread: they may overlap,
// and a frame written after finish is not recorded).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/tracking/FrameSource.h"

namespace kestrel::tracking {

class CaptureRecorder {
public:
    CaptureRecorder();
    // Finishes a recording still open; an error then is lost (call finish()
    // to see it).
    ~CaptureRecorder();
    CaptureRecorder(const CaptureRecorder&) = delete;
    CaptureRecorder& operator=(const CaptureRecorder&) = delete;

    // Starts a capture in folder (made when missing; one that holds anything
    // is refused), for a source whose up is `up`. Throws CaptureError naming
    // the folder.
    void open(const std::string& folder, const cv::Vec3d& up);
    // Queues a frame. Throws CaptureError when a frame before could not be
    // written (the recording then stops: no later frame is kept), or when
    // this frame's picture differs in size from the first one's.
    void write(const SourceFrame& frame);
    // Writes what is queued and closes the files, so the capture is whole.
    // Throws CaptureError when anything could not be written. Once finished,
    // further writes are ignored.
    void finish();

    // What was written, for the run's figures.
    struct Figures {
        size_t frames = 0;
        double encodeSeconds = 0;  // pictures and depth maps, on the encoder's thread
    };
    Figures figures() const;

private:
    class Writer;
    void encoderLoop();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SourceFrame> queue_;
    bool open_ = false, finishing_ = false;
    std::string error_;
    std::unique_ptr<Writer> writer_;
    Figures figures_;
    size_t width_ = 0, height_ = 0;
    std::thread encoder_;
};

}  // namespace kestrel::tracking
