// A filter that forwards every operation to a real odometry::EKF and records
// the measurement operations the visual update calls, so that tests can see
// how tracks were gated, batched and applied.
#ifndef QUORVANE_TESTS_COMMON_RECORDING_EKF_HPP
#define QUORVANE_TESTS_COMMON_RECORDING_EKF_HPP

#include <memory>
#include <utility>
#include <vector>

#include "common/forwarding_filter.hpp"

namespace test {

// Each override below keeps its arguments in a public vector or bumps a counter, and calls the
// ForwardingFilter method of the same name with the same arguments. The vectors grow by one entry
// per call, in call order, and nothing in the class clears them.
class RecordingEkf : public ForwardingFilter {
public:
    // One gating test: the row count of H, the sigma and maxRms passed in, and the result that
    // came back.
    struct Gate {
        int rows;
        double sigma;
        double maxRms;
        odometry::GateResult result;
    };
    // One applied update, kept by the shape of H, so a test can see how many rows were batched
    // into it.
    struct Update {
        int rows;
        int cols;
        double sigma;
    };
    // relative is true for entries from relativePoseTrailUpdate and false for those from
    // poseTrailUpdate; poses holds a copy of the measurements.
    struct PoseTrail {
        bool relative;
        std::vector<TrailPoseMeasurement> poses;
        double variance;
        bool useOrientation;
    };

    explicit RecordingEkf(std::unique_ptr<odometry::EKF> inner) : ForwardingFilter(std::move(inner)) {}

    std::vector<Gate> gates;
    std::vector<Update> updates;
    std::vector<PoseTrail> poseTrails;
    int transforms = 0;
    int resets = 0;

    // Records after the call so that the entry carries the verdict, which is returned unchanged.
    odometry::GateResult isotropicChiSquaredTest(const MatrixRef& H, const VectorRef& predicted,
        const VectorRef& measured, double sigma, double maxRms) override {
        const odometry::GateResult result =
            ForwardingFilter::isotropicChiSquaredTest(H, predicted, measured, sigma, maxRms);
        gates.push_back({static_cast<int>(H.rows()), sigma, maxRms, result});
        return result;
    }
    void isotropicUpdate(
        const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma) override {
        updates.push_back({static_cast<int>(H.rows()), static_cast<int>(H.cols()), sigma});
        ForwardingFilter::isotropicUpdate(H, predicted, measured, sigma);
    }
    void poseTrailUpdate(
        const std::vector<TrailPoseMeasurement>& poses, double variance, bool useOrientation) override {
        poseTrails.push_back({false, poses, variance, useOrientation});
        ForwardingFilter::poseTrailUpdate(poses, variance, useOrientation);
    }
    void relativePoseTrailUpdate(
        const std::vector<TrailPoseMeasurement>& poses, double variance, bool useOrientation) override {
        poseTrails.push_back({true, poses, variance, useOrientation});
        ForwardingFilter::relativePoseTrailUpdate(poses, variance, useOrientation);
    }
    // Counts the calls and keeps none of the arguments; resetPoint below does the same.
    void transformToPose(const Eigen::Vector3d& p, const Eigen::Vector4d& q, int trailIndex) override {
        ++transforms;
        ForwardingFilter::transformToPose(p, q, trailIndex);
    }
    void resetPoint(int k, const Eigen::Vector3d& position) override {
        ++resets;
        ForwardingFilter::resetPoint(k, position);
    }
};

}  // namespace test

#endif
