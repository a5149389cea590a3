// One TFLite model run on the CPU by XNNPACK: the model's operators become
// one XNNPACK subgraph at load (16-bit float constants widened to 32-bit);
// run() reads the input buffers and fills the output buffers. Concatenations
// at the end of the graph (the palm model joins its two heads) are copies
// done after the run, since the XNNPACK of this system has no such node.
//
// Nothing reaches XNNPACK unchecked: every tensor's shape and every
// constant's size, and for each operator its inputs' shapes, kernel, stride,
// dilation, padding and axes, and its declared output against the shape the
// operator makes. The tensors, window tables and work of one run are held to
// fixed bounds far above what the hand models need (Network.cpp), so a
// damaged or hostile model is refused with a reason, not run out of bounds or
// into gigabytes.
//
// Threads: run() from one thread at a time; the pool's threads work inside it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/hands/TfliteModel.h"

struct pthreadpool;

namespace kestrel::hands {

class Network {
public:
    // Loads and builds; throws ModelError naming the file (and the operator,
    // for one that cannot be built). `pool` may be null (single thread) and
    // must outlive the network.
    Network(const std::string& path, pthreadpool* pool);
    // Builds a model already read.
    Network(TfModel model, pthreadpool* pool);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    size_t inputCount() const;
    size_t outputCount() const;
    float* input(size_t i);
    size_t inputSize(size_t i) const;  // elements
    const std::vector<int32_t>& inputShape(size_t i) const;
    const float* output(size_t i) const;
    size_t outputSize(size_t i) const;
    // The output whose tensor has this name, or -1.
    int outputIndex(const std::string& name) const;

    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel::hands
