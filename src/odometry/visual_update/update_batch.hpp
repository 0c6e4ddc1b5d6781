// Accepted tracks of the visual update stacked into few isotropic updates of
// the filter instead of one per track.
//
// Each track's rows were linearised at the state before any of the batch
// was applied. A track whose rows do not fit flushes the batch first, and
// its prediction is then carried to the updated state (predicted += H·(x
// after − x before)): without that carry the flushed correction would be
// applied a second time through the track's residual. For a linear
// measurement model the batched result is exactly that of applying the
// tracks one by one, each predicted at the state the previous ones left.
#ifndef QUORVANE_ODOMETRY_VISUAL_UPDATE_UPDATE_BATCH_HPP
#define QUORVANE_ODOMETRY_VISUAL_UPDATE_UPDATE_BATCH_HPP

#include <Eigen/Core>

namespace odometry {

class EKF;

class UpdateBatch {
public:
    // Starts an empty batch of at most `height` rows over `stateSize`
    // columns (the filter's state size); every update it applies uses the
    // isotropic deviation `deviation`.
    void begin(Eigen::Index height, Eigen::Index stateSize, double deviation);
    // One track's rows (H of stateSize columns). Rows that do not fit flush
    // the batch first and have `predicted` carried to the updated state; a
    // track taller than the whole batch is applied on its own.
    void add(EKF& ekf, const Eigen::MatrixXd& H, Eigen::VectorXd& predicted, const Eigen::VectorXd& measured);
    // Applies the rows held, if any, as one isotropic update.
    void flush(EKF& ekf);

    Eigen::Index rows() const { return rows_; }

private:
    Eigen::Index height_ = 0;
    Eigen::Index rows_ = 0;
    double deviation_ = 0;
    Eigen::MatrixXd jacobian_;
    Eigen::VectorXd predicted_;
    Eigen::VectorXd measured_;
    Eigen::VectorXd stateBeforeFlush_;
};

}  // namespace odometry

#endif
