// The "auxiliary" entry of a calibration.json, the colour camera of a
// recording with rgb_video.mp4. Its documented refusals are a
// std::runtime_error or, for a value no frame could be used with, a
// std::invalid_argument, both "Quorvane error: ..." (text that is not JSON
// and numbers beyond double's range included); any other exception escaping
// the reader is a finding, and so is a camera it accepts with a size or
// focal length that the cameras of calibration.json may not have.
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "api/camera_impl.hpp"
#include "fuzz_target.hpp"
#include "replay_driver/auxiliary_camera.hpp"

namespace {

void checkAccepted(const api::AuxiliaryCamera& auxiliary) {
    if (!auxiliary.camera) return;
    const auto* camera = dynamic_cast<const api::CameraImpl*>(auxiliary.camera.get());
    if (camera == nullptr) std::abort();
    int width = 0, height = 0;
    camera->model()->getSize(width, height);
    const tracker::Camera::Parameters parameters = camera->model()->getParameters();
    const bool sized = width >= 1 && width <= 65536 && height >= 1 && height <= 65536;
    const bool focused = parameters.focalLengthX > 0 && parameters.focalLengthX <= 4e7 && parameters.focalLengthY > 0 &&
        parameters.focalLengthY <= 4e7;
    if (!sized || !focused) std::abort();
}

bool documented(const char* text) { return std::strncmp(text, "Quorvane error: ", 16) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        checkAccepted(api::readCalibrationCameras(fuzz::text(data, size)));
    } catch (const std::runtime_error& e) {
        if (!documented(e.what())) throw;
    } catch (const std::invalid_argument& e) {
        if (!documented(e.what())) throw;
    }
    return 0;
}
