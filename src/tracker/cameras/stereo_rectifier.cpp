/*
 * Builds a rectified stereo pair in one pass. The two cameras' pinhole intrinsics and their
 * relative pose go through OpenCV's stereoRectify. Its rotations and projection matrices are
 * rescaled to the configured output size and shifted, then become two new Camera objects and a
 * disparity-to-depth matrix Q. StereoRectifierImpl only stores those results for its getters.
 */
#include "tracker/cameras/stereo_rectifier.hpp"
#include "tracker/cameras/undistorter.hpp"

#include <cmath>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "util/error.hpp"

namespace tracker {
namespace {

// Pinhole intrinsics with scaled focal lengths; distortion is not used.
cv::Matx33d intrinsicMatrix(const Camera::Parameters& p, float focalScale) {
    return cv::Matx33d(
        focalScale * p.focalLengthX, 0, p.principalPointX, 0, focalScale * p.focalLengthY, p.principalPointY, 0, 0, 1);
}

class StereoRectifierImpl : public StereoRectifier {
public:
    StereoRectifierImpl(
        const Eigen::Matrix4d& Q, std::shared_ptr<const Camera> first, std::shared_ptr<const Camera> second)
        : Q_(Q), cameras_{std::move(first), std::move(second)} {}

    std::array<std::shared_ptr<const Camera>, 2> getRectifiedCameras() const override { return cameras_; }
    Eigen::Matrix4d getDisparityToDepth() const override { return Q_; }

private:
    Eigen::Matrix4d Q_;
    std::array<std::shared_ptr<const Camera>, 2> cameras_;
};

}  // namespace

std::unique_ptr<StereoRectifier> StereoRectifier::build(int width, int height,
    const std::array<Camera::Parameters, 2>& cameras, const std::vector<Eigen::Matrix4d>& camera_T_imu,
    const odometry::Parameters& parameters) {
    const odometry::ParametersTracker& pt = parameters.tracker;
    // Both intrinsic matrices are filled whatever useStereo says: rectifying a
    // pair needs both, and a zero matrix would make stereoRectify's output
    // meaningless.
    const cv::Matx33d K0 = intrinsicMatrix(cameras[0], pt.undistortFocalScale);
    const cv::Matx33d K1 = intrinsicMatrix(cameras[1], pt.undistortFocalScale);

    // camera1_T_camera0 = camera1_T_imu * imu_T_camera0.
    const Eigen::Matrix4d camera1_T_camera0 = camera_T_imu.at(1) * camera_T_imu.at(0).inverse();
    const Eigen::Vector3d t = camera1_T_camera0.topRightCorner<3, 1>();
    // Only an exactly zero translation is caught; any tiny baseline passes.
    if (t.norm() == 0) util::throwError("Stereo rectifier requires non-zero translation between cameras.");
    cv::Matx33d R;
    cv::eigen2cv(Eigen::Matrix3d(camera1_T_camera0.topLeftCorner<3, 3>()), R);
    const cv::Vec3d T(t.x(), t.y(), t.z());

    // Zero distortion for both cameras, so only focal lengths, principal points and the pose shape
    // the rectification.
    const cv::Mat zeroDistortion = cv::Mat::zeros(1, 5, CV_64F);
    cv::Mat R1, R2, P1, P2, Qcv;
    // CALIB_ZERO_DISPARITY gives both rectified images the same principal point. Alpha -1 keeps
    // OpenCV's default cropping, and the zero size keeps the input size for P1 and P2, which are
    // scaled below.
    cv::stereoRectify(K0, zeroDistortion, K1, zeroDistortion, cv::Size(width, height), R, T, R1, R2, P1, P2, Qcv,
        cv::CALIB_ZERO_DISPARITY, -1, cv::Size(0, 0));

    // For example, a 1280x720 input with undistortWidth 640 gives scale 0.5 and a 640x360 output,
    // so every focal length and principal point taken from P is halved.
    const UndistortedSize output = undistortedSize(width, height, pt);
    const float s = output.scale;
    const int outWidth = output.width;
    const int outHeight = output.height;

    std::array<Camera::Parameters, 2> rectified;
    std::array<Eigen::Matrix3d, 2> camera_R_rectified;
    for (int i = 0; i < 2; ++i) {
        const cv::Mat& P = i == 0 ? P1 : P2;
        Eigen::Matrix3d rectified_R_camera;
        cv::cv2eigen(i == 0 ? R1 : R2, rectified_R_camera);
        // R1 and R2 rotate input-camera coordinates into the rectified frame; the transpose maps
        // rectified rays back into input camera i.
        camera_R_rectified[i] = rectified_R_camera.transpose();
        Camera::Parameters& r = rectified[i];
        r.focalLengthX = s * P.at<double>(0, 0);
        r.focalLengthY = s * P.at<double>(1, 1);
        // The x shift moves the principal points apart symmetrically.
        const double sign = i == 0 ? 1.0 : -1.0;
        // With shift 0.05 and focal length 400, camera 0's principal point moves right by 20
        // pixels and camera 1's left by 20.
        r.principalPointX = sign * pt.rectifiedPrincipalPointShiftX * r.focalLengthX + s * P.at<double>(0, 2);
        r.principalPointY = pt.rectifiedPrincipalPointShiftY * r.focalLengthY + s * P.at<double>(1, 2);
        r.model = pt.cylindricalRectification ? 3 : 0;
        r.distortionCoefficients.clear();
        r.fieldOfViewDegrees = 180.0f;
    }

    // Q for the rectified (and scaled, shifted) pixels, in the rectified frame
    // of camera 0; Qcv(3, 2) = -1 / Tx with Tx the rectified baseline. Then
    // rotated into input camera 0's frame.
    const double q32 = Qcv.at<double>(3, 2);
    Eigen::Matrix4d Q;
    // This has OpenCV's layout but uses the shifted, scaled intrinsics. The OpenCV principal
    // points coincide, so cx0 - cx1 is twice the shift: in the 20-pixel example W = q32 * (d -
    // 40), and disparity 40 lies at infinity. q32 is kept because scaling pixels scales d and f
    // alike.
    Q << 1, 0, 0, -rectified[0].principalPointX,  //
        0, 1, 0, -rectified[0].principalPointY,   //
        0, 0, 0, rectified[0].focalLengthX,       //
        0, 0, q32, (rectified[0].principalPointX - rectified[1].principalPointX) * (-q32);
    Eigen::Matrix4d camera0_T_rectified0 = Eigen::Matrix4d::Identity();
    camera0_T_rectified0.topLeftCorner<3, 3>() = camera_R_rectified[0];
    // A pure rotation leaves the fourth (W) component untouched, so dividing by it still gives the
    // point, now in camera 0's frame.
    Q = camera0_T_rectified0 * Q;

    std::shared_ptr<const Camera> first = Camera::build(rectified[0], outWidth, outHeight, &camera_R_rectified[0]);
    std::shared_ptr<const Camera> second = Camera::build(rectified[1], outWidth, outHeight, &camera_R_rectified[1]);
    return std::make_unique<StereoRectifierImpl>(Q, std::move(first), std::move(second));
}

}  // namespace tracker
