/*
 * Collects the rows of accepted tracks into one preallocated stack of Jacobian, prediction and
 * measurement, and applies the stack to the filter as a single isotropic update when it would
 * overflow or when flush is called. begin must run before add, and flush must run after the last
 * add, or the held rows are never applied.
 */
#include "odometry/visual_update/update_batch.hpp"

#include "odometry/filter/ekf.hpp"

namespace odometry {

void UpdateBatch::begin(Eigen::Index height, Eigen::Index stateSize, double deviation) {
    // The allocation is reused across frames and only reallocated when the shape changes.
    if (jacobian_.rows() != height || jacobian_.cols() != stateSize) jacobian_.resize(height, stateSize);
    jacobian_.setZero();
    predicted_.setZero(height);
    measured_.setZero(height);
    height_ = height;
    rows_ = 0;
    deviation_ = deviation;
}

void UpdateBatch::add(EKF& ekf, const Eigen::MatrixXd& H, Eigen::VectorXd& predicted, const Eigen::VectorXd& measured) {
    const Eigen::Index rows = H.rows();
    // An empty batch never flushes, so a track arriving first always goes to the size check below.
    if (rows_ + rows > height_ && rows_ > 0) {
        // The state before the flush is kept so the flush's correction can be carried into this
        // track's prediction.
        stateBeforeFlush_ = ekf.state();
        flush(ekf);
        predicted.noalias() += H * (ekf.state() - stateBeforeFlush_);
    }
    // With height 0, every track is applied on its own here.
    if (rows > height_) {
        ekf.isotropicUpdate(H, predicted, measured, deviation_);
        return;
    }
    jacobian_.middleRows(rows_, rows) = H;
    predicted_.segment(rows_, rows) = predicted;
    measured_.segment(rows_, rows) = measured;
    rows_ += rows;
}

void UpdateBatch::flush(EKF& ekf) {
    if (rows_ == 0) return;
    // Only the filled top rows are passed; the rows beyond them are still zero from begin.
    ekf.isotropicUpdate(jacobian_.topRows(rows_), predicted_.head(rows_), measured_.head(rows_), deviation_);
    rows_ = 0;
}

}  // namespace odometry
