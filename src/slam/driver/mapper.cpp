#include "slam/driver/mapper.hpp"

namespace slam {
namespace {

// Takes the driver's calls and delivers nothing.
class SilentMapper : public Mapper {
public:
    void addKeyFrame(const Map&, const KeyFrame&, const tracker::FrameSet&) override {}
    void updateKeyFrames(const Map&) override {}
    void setMesh(std::shared_ptr<reconstruction::StoredMesh>) override {}
    void triggerCallback(bool) override {}
    void waitForFinalOutput() override {}
};

}  // namespace

std::unique_ptr<Mapper> Mapper::build(api::OutputProcessor*, Hook, const tracker::FrameSet&) {
    return std::make_unique<SilentMapper>();
}

}  // namespace slam
