/*
 * Turns the loaded camera calibrations into a read-only lookup from frame index to camera.
 * buildCalibration constructs CalibrationImpl, whose constructor builds the frame-to-camera map
 * first, then calls addCamera once per camera in order, then sets the mean time shift. Each
 * addCamera call appends to every per-camera list, so entry i of each list belongs to camera i.
 * The frame-index accessors translate through frameToCamera_ to reach those lists.
 */
#include "api/calibration.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace api {

namespace {

// The principal point's "not given" value of calibration.json.
constexpr double kMissingPrincipalPoint = -1.0;

// The single-entry list {0} stands for the identity over all cameras: with 3 cameras it gives {0,
// 1, 2}. Any other list is copied entry by entry, so {1, 0} with 2 cameras gives {1, 0}, while {0,
// 2} with 2 cameras throws at 2. An empty list gives an empty map, and every frame lookup then
// throws.
std::vector<std::size_t> buildFrameMap(const std::vector<int>& configured, std::size_t cameraCount) {
    std::vector<std::size_t> frameToCamera;
    if (configured == std::vector<int>{0}) {
        for (std::size_t i = 0; i < cameraCount; ++i) frameToCamera.push_back(i);
        return frameToCamera;
    }
    for (int entry : configured) {
        // The sign test comes first, so a negative entry such as -1 is refused before the cast
        // could turn it into a huge index.
        if (entry < 0 || static_cast<std::size_t>(entry) >= cameraCount) {
            util::throwError(
                "Invalid index %d in `frameToCameraInd`. Calibration has %zu cameras.", entry, cameraCount);
        }
        frameToCamera.push_back(static_cast<std::size_t>(entry));
    }
    return frameToCamera;
}

// Quarter turn about the optical axis of an image rotation code (1, 2, 3);
// the identity for any other code.
Eigen::Matrix4d imageRotationMatrix(int code) {
    // Only the top-left 2x2 block changes, so z and the translation row are kept: code 1 maps (x,
    // y) to (-y, x), code 2 to (-x, -y) and code 3 to (y, -x).
    Eigen::Matrix4d Rz = Eigen::Matrix4d::Identity();
    switch (code) {
        case 1: Rz.topLeftCorner<2, 2>() << 0, -1, 1, 0; break;
        case 2: Rz.topLeftCorner<2, 2>() << -1, 0, 0, -1; break;
        case 3: Rz.topLeftCorner<2, 2>() << 0, 1, -1, 0; break;
        default: break;
    }
    return Rz;
}

// Codes without a rotation would still select the height as the expected
// width (odd codes), refusing every frame later: refused here.
void checkImageRotationCode(int code) {
    if (code < -1 || code > 3) {
        throw std::invalid_argument(util::format("imageRotation = %d, must be one of -1, 0, 1, 2, 3", code));
    }
}

[[noreturn]] void throwInvalidIntrinsic(std::size_t camera, const char* key, double value) {
    util::throwError("Camera %ld has invalid %s (%f)", static_cast<long>(camera), key, value);
}

void validateFocalLength(std::size_t camera, const char* key, double value) {
    // The negated form also refuses NaN, because NaN > 0 is false; 0, negatives and infinities
    // throw as well.
    if (!(std::isfinite(value) && value > 0)) throwInvalidIntrinsic(camera, key, value);
}

void validatePrincipalPoint(std::size_t camera, const char* key, double value) {
    // The -1 marker is matched exactly before the range test, which would otherwise refuse it; any
    // other negative, such as -0.5, throws.
    if (value == kMissingPrincipalPoint) return;
    if (!(std::isfinite(value) && value >= 0)) throwInvalidIntrinsic(camera, key, value);
}

// A side of the calibrated image at the scale of the frames; -1 when unknown.
int scaledSide(int side, double scale) { return side < 0 ? -1 : static_cast<int>(std::lround(side * scale)); }

void scalePrincipalPoint(double& value, double scale) {
    if (value != kMissingPrincipalPoint) value *= scale;
}

class CalibrationImpl : public Calibration {
public:
    // The map is built in the initialiser list, so a bad map entry throws before any camera is
    // processed or parameters are written.
    CalibrationImpl(const std::vector<CameraCalibration>& cameras, const std::vector<double>& imageScales,
        odometry::Parameters& parameters)
        : frameToCamera_(buildFrameMap(parameters.odometry.frameToCameraInd, cameras.size())) {
        for (std::size_t i = 0; i < cameras.size(); ++i) addCamera(i, cameras[i], imageScales, parameters);
        setMeanTimeShift(cameras, parameters);
    }

    Eigen::Matrix4d extrinsics(std::size_t frameIndex) const override {
        if (frameIndex >= frameToCamera_.size()) {
            util::throwError("Cannot get extrinsics for frame %zu / %zu.", frameIndex, frameToCamera_.size());
        }
        return extrinsicsList_[frameToCamera_[frameIndex]];
    }

    CameraCalibration camera(std::size_t frameIndex) const override {
        if (frameIndex >= frameToCamera_.size()) {
            util::throwError("Cannot get camera for frame %zu / %zu.", frameIndex, frameToCamera_.size());
        }
        return cameraList_[frameToCamera_[frameIndex]];
    }

    // Example: a 1280-wide calibration at scale 0.5 expects 640, so a frame 641 wide throws, while
    // an expected width of -1 accepts any width.
    void checkResolution(std::size_t frameIndex, int width, int height) const override {
        if (frameIndex >= frameToCamera_.size()) return;
        const std::size_t camera = frameToCamera_[frameIndex];
        if (camera >= expectedWidthList_.size()) return;
        const int expected = expectedWidthList_[camera];
        if (expected >= 0 && width != expected) {
            util::throwError(
                "Camera #%d frame resolution %dx%d does not match scaled calibration.json inputWidth: %d "
                "(calibration %dx%d).",
                static_cast<int>(camera), width, height, expected, expected, expectedHeightList_[camera]);
        }
    }

    const std::vector<Eigen::Matrix4d>& allExtrinsics() const override { return extrinsicsList_; }
    const std::vector<tracker::RollingShutter>& rollingShutters() const override { return rollingShutterList_; }
    const std::vector<std::size_t>& frameToCameraInd() const override { return frameToCamera_; }

private:
    void addCamera(std::size_t i, const CameraCalibration& calibration, const std::vector<double>& imageScales,
        odometry::Parameters& parameters) {
        CameraCalibration camera = calibration;
        // This reads the calibration as loaded, so imuToOutput gets camera 0's imuToCamera before
        // the rotation below is applied.
        if (parameters.odometry.firstCameraAsOutput && i == 0) parameters.imuToOutput = calibration.imuToCamera;
        if (i >= imageScales.size()) throw std::out_of_range("invalid vector subscript");
        const double scale = imageScales[i];

        const std::vector<int>& codes = parameters.tracker.imageRotation;
        int widthBasis = camera.imageWidth;
        int heightBasis = camera.imageHeight;
        // A list starting with -1 turns rotation off for every camera, and cameras past the list's
        // end are left unrotated: codes {1} rotate camera 0 but not camera 1.
        if (codes.size() > i && codes[0] != -1) {
            const int code = codes[i];
            checkImageRotationCode(code);
            camera.imuToCamera = imageRotationMatrix(code) * camera.imuToCamera;
            // Codes 1 and 3 exchange the sides: a 640x480 calibration then expects frames 480
            // wide.
            if (code > 0 && code % 2 == 1) std::swap(widthBasis, heightBasis);
        }
        // A size that was not given stays unknown whatever the scale (a small
        // scale must not round −1 to a width of 0 that every frame fails).
        expectedWidthList_.push_back(scaledSide(widthBasis, scale));
        expectedHeightList_.push_back(scaledSide(heightBasis, scale));

        validateFocalLength(i, "focalLengthX", camera.focalLengthX);
        validateFocalLength(i, "focalLengthY", camera.focalLengthY);
        validatePrincipalPoint(i, "principalPointX", camera.principalPointX);
        validatePrincipalPoint(i, "principalPointY", camera.principalPointY);
        // Validation ran on the unscaled values, so error messages show the file's numbers.
        // Example: focal length 500 and principal point 320 at scale 0.5 become 250 and 160. The
        // rotation code is not applied to these values here; resolveFrameIntrinsics does that per
        // frame.
        camera.focalLengthX *= scale;
        camera.focalLengthY *= scale;
        scalePrincipalPoint(camera.principalPointX, scale);
        scalePrincipalPoint(camera.principalPointY, scale);

        extrinsicsList_.push_back(camera.imuToCamera);
        rollingShutterList_.push_back({camera.shutterRollTimeSeconds, camera.rollingShutterLeftToRight});
        cameraList_.push_back(std::move(camera));
    }

    // Only a shift left at exactly 0 is filled: camera shifts 0.01 and 0.03 give 0.02. A nonzero
    // parameter is kept, and with no cameras nothing is written.
    static void setMeanTimeShift(const std::vector<CameraCalibration>& cameras, odometry::Parameters& parameters) {
        if (cameras.empty()) return;
        double sum = 0;
        for (const CameraCalibration& camera : cameras) sum += camera.imuToCameraShiftSeconds;
        const double mean = sum / static_cast<double>(cameras.size());
        double& shift = parameters.odometry.imuToCameraShiftSeconds;
        if (mean != 0 && shift == 0) shift = mean;
    }

    std::vector<Eigen::Matrix4d> extrinsicsList_;
    std::vector<tracker::RollingShutter> rollingShutterList_;
    std::vector<CameraCalibration> cameraList_;
    std::vector<std::size_t> frameToCamera_;
    // Indexed by camera; -1 means unknown, and checkResolution then accepts any width.
    std::vector<int> expectedWidthList_;
    std::vector<int> expectedHeightList_;  // for the messages only
};

}  // namespace

Calibration::~Calibration() = default;

std::unique_ptr<Calibration> buildCalibration(const std::vector<CameraCalibration>& cameras,
    const std::vector<double>& imageScales, odometry::Parameters& parameters) {
    return std::make_unique<CalibrationImpl>(cameras, imageScales, parameters);
}

}  // namespace api
