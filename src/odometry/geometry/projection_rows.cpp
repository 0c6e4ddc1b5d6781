#include "odometry/geometry/projection_rows.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "odometry/filter/factored_jacobian.hpp"
#include "odometry/filter/trail_slot.hpp"
#include "util/rotation.hpp"

namespace odometry {
namespace {

void checkColumns(const Eigen::MatrixXd& H, int first, int count) {
    if (first < 0 || first + count > H.cols()) throw std::out_of_range("projection rows: state column out of range");
}

// The columns of H: the state size, or with trimColumns up to the last
// column the rows use.
int rowWidth(const ProjectionRowsRequest& request, const EKFStateIndex& stateIndex) {
    if (!request.trimColumns) return request.stateSize;
    if (request.pointStateIndex >= 1) return request.pointStateIndex + 3;
    // The orientation block of a pose always ends it.
    int width = 0;
    for (const ObservationPair& observation : request.observations) {
        width = std::max(width, stateIndex.orientationIndex(TrailSlot::ofStoreFrame(observation.first).pose()) + 4);
    }
    // Observations of the current pose alone end before the time-shift
    // column, which the rows also fill.
    if (request.withTimeShift) width = std::max(width, stateIndex.index(SFT) + 1);
    return width;
}

// One observation whose pose moves the triangulated point: its index and
// the columns of its pose.
struct ChainTerm {
    std::size_t observation;
    int positionColumn;
    int orientationColumn;
};

// The observations whose point derivatives are not all zero, listed once per
// track when the first row needs them: a zero derivative (the second camera
// of a stereo pair, for instance) adds only zeros to rows that are never −0,
// so leaving it out changes no bit. The checks run in the order the rows
// would run them.
class ChainTerms {
public:
    const std::vector<ChainTerm>& get(
        const ProjectionRowsRequest& request, const Eigen::MatrixXd& H, const EKFStateIndex& stateIndex) {
        if (ready_) return terms_;
        terms_.clear();
        const ObservationList& observations = request.observations;
        const TrackGeometryResult& point = request.point;
        for (std::size_t e = 0; e < observations.size(); ++e) {
            const int poseE = TrailSlot::ofStoreFrame(observations[e].first).pose();
            const int positionE = stateIndex.positionIndex(poseE);
            const int orientationE = stateIndex.orientationIndex(poseE);
            checkColumns(H, positionE, 3);
            checkColumns(H, orientationE, 4);
            // A NaN counts as moving.
            const bool moves = (point.positionJacobians.at(e).array() != 0.0).any() ||
                (point.orientationJacobians.at(e).array() != 0.0).any();
            if (moves) terms_.push_back({e, positionE, orientationE});
        }
        ready_ = true;
        return terms_;
    }
    void reset() { ready_ = false; }

private:
    std::vector<ChainTerm> terms_;
    bool ready_ = false;
};

// The two rows of observation i and its prediction.
ProjectionRowsResult observationRows(const ProjectionRowsRequest& request, Eigen::Index i, Eigen::MatrixXd& H,
    Eigen::VectorXd& predicted, const EKFStateIndex& stateIndex, ChainTerms& chainTerms, FactoredJacobian* factors) {
    const ObservationList& observations = request.observations;
    const TrackGeometryResult& point = request.point;
    const bool chain = !point.positionJacobians.empty() || !point.orientationJacobians.empty();
    const Eigen::Vector3d& X = point.point;
    const ObservationCameraPose& record = request.records.at(static_cast<std::size_t>(i));
    const int pose = TrailSlot::ofStoreFrame(observations[static_cast<std::size_t>(i)].first).pose();
    const Eigen::Vector3d h = X - record.centre;
    const Eigen::Vector3d y = record.rotation * h;  // camera coordinates
    if (!std::isfinite(y.z()) || y.z() == 0) return ROWS_NOT_FINITE;
    if (y.z() < 0) return ROWS_BEHIND_CAMERA;
    predicted.segment<2>(2 * i) = y.head<2>() / y.z();
    Eigen::Matrix3d dInverseDepth;
    util::toInverseDepth(y, dInverseDepth);
    const Eigen::Matrix<double, 2, 3> J = dInverseDepth.topRows<2>();  // d(x/z, y/z)/dy
    const Eigen::Matrix<double, 2, 3> J_X = J * record.rotation;       // d(prediction)/dX
    auto rows = H.middleRows<2>(2 * i);

    // The trail pose moves the camera centre; its quaternion moves the
    // rotation and, through the lever arm t, the centre (c = p - M^T t).
    const int positionColumn = stateIndex.positionIndex(pose);
    const int orientationColumn = stateIndex.orientationIndex(pose);
    checkColumns(H, positionColumn, 3);
    checkColumns(H, orientationColumn, 4);
    rows.middleCols<3>(positionColumn) -= J_X;
    for (int k = 0; k < 4; ++k) {
        const Eigen::Matrix3d& D = record.rotationDerivatives[static_cast<std::size_t>(k)];
        rows.col(orientationColumn + k) += J * (D * h + record.rotation * (D.transpose() * record.cameraTranslation));
    }
    if (factors) {
        const auto o = static_cast<std::size_t>(i);
        factors->positionColumns[o] = positionColumn;
        factors->orientationColumns[o] = orientationColumn;
        Eigen::Map<Eigen::Matrix<double, 2, 7>> direct(factors->direct.data() + 14 * o);
        direct.leftCols<3>() = rows.middleCols<3>(positionColumn);
        direct.rightCols<4>() = rows.middleCols<4>(orientationColumn);
        const Eigen::Index m = 2 * static_cast<Eigen::Index>(request.observations.size());
        Eigen::Map<Eigen::MatrixXd> chainRows(factors->chainRows.data(), m, 4);
        chainRows.block<2, 3>(2 * i, 0) = J_X;
        if (request.withTimeShift) chainRows.block<2, 1>(2 * i, 3) = -request.velocities.at(o);
    }

    // The point's own dependence on every pose the triangulation used.
    if (chain) {
        for (const ChainTerm& term : chainTerms.get(request, H, stateIndex)) {
            rows.middleCols<3>(term.positionColumn) += J_X * point.positionJacobians[term.observation];
            rows.middleCols<4>(term.orientationColumn) += J_X * point.orientationJacobians[term.observation];
        }
    }
    if (request.withTimeShift) {
        const int timeShiftColumn = stateIndex.index(SFT);
        checkColumns(H, timeShiftColumn, 1);
        rows.col(timeShiftColumn) += J_X * point.timeShiftJacobian - request.velocities.at(static_cast<std::size_t>(i));
    }
    if (request.pointStateIndex >= 1) {
        checkColumns(H, request.pointStateIndex, 3);
        rows.middleCols<3>(request.pointStateIndex) += J_X;
    }

    if (!rows.allFinite() || !predicted.segment<2>(2 * i).allFinite()) {
        rows.setZero();
        predicted.segment<2>(2 * i).setZero();
        return ROWS_NOT_FINITE;
    }
    return ROWS_BUILT;
}
// M of the factored rows: the point's derivatives with respect to the
// observing poses, the time shift and its own state values, and the
// selector of the time-shift column.
void fillChainColumns(const ProjectionRowsRequest& request, const Eigen::MatrixXd& H, const EKFStateIndex& stateIndex,
    ChainTerms& chainTerms, FactoredJacobian& factors) {
    const TrackGeometryResult& point = request.point;
    const bool chain = !point.positionJacobians.empty() || !point.orientationJacobians.empty();
    if (chain) {
        for (const ChainTerm& term : chainTerms.get(request, H, stateIndex)) {
            for (int k = 0; k < 3; ++k)
                Eigen::Map<Eigen::Vector3d>(factors.chainColumn(term.positionColumn + k)) +=
                    point.positionJacobians[term.observation].col(k);
            for (int k = 0; k < 4; ++k)
                Eigen::Map<Eigen::Vector3d>(factors.chainColumn(term.orientationColumn + k)) +=
                    point.orientationJacobians[term.observation].col(k);
        }
    }
    if (request.withTimeShift) {
        double* column = factors.chainColumn(stateIndex.index(SFT));
        Eigen::Map<Eigen::Vector3d>(column) += point.timeShiftJacobian;
        column[3] = 1.0;
    }
    if (request.pointStateIndex >= 1) {
        for (int k = 0; k < 3; ++k) factors.chainColumn(request.pointStateIndex + k)[k] += 1.0;
    }
}

}  // namespace

const char* toString(ProjectionRowsResult result) {
    switch (result) {
        case ROWS_BUILT: return "BUILT";
        case ROWS_NOT_FINITE: return "NOT_FINITE";
        case ROWS_BEHIND_CAMERA: return "BEHIND_CAMERA";
    }
    return "?";
}

ProjectionRowsResult buildProjectionRows(const ProjectionRowsRequest& request, Eigen::MatrixXd& H,
    Eigen::VectorXd& predicted, const EKFStateIndex& stateIndex, FactoredJacobian* factors) {
    if (factors) factors->reset(static_cast<Eigen::Index>(request.observations.size()));
    const Eigen::Index n = static_cast<Eigen::Index>(request.observations.size());
    H.setZero(2 * n, rowWidth(request, stateIndex));
    predicted.setZero(2 * n);
    // Kept per thread: its list only grows.
    thread_local ChainTerms chainTerms;
    chainTerms.reset();
    for (Eigen::Index i = 0; i < n; ++i) {
        const ProjectionRowsResult result = observationRows(request, i, H, predicted, stateIndex, chainTerms, factors);
        if (result != ROWS_BUILT) return result;
    }
    if (factors) fillChainColumns(request, H, stateIndex, chainTerms, *factors);
    return ROWS_BUILT;
}

ProjectionRowsResult buildProjectionRows(const ProjectionRowsRequest& request, Eigen::MatrixXd& H,
    Eigen::VectorXd& predicted, const EKFStateIndex& stateIndex) {
    return buildProjectionRows(request, H, predicted, stateIndex, nullptr);
}

}  // namespace odometry
