// aft::mapCullingHelpers::VioFactorRecoverer: condenses the odometry of a
// stretch of key frames F (from, older) .. T (to, newer) into one VIO factor
// F → T, when the key frames between them leave a map.
//
// The recovery works on a private copy of the stretch: optionally
// re-optimise it, marginalise everything but F and T into an information
// prior (H, b) on their 30 tangent values, and map that prior onto the 26
// VIO-factor coordinates z(F, T) (the kind-12 residual's motion quantities;
// problem_adapter.hpp), none of which moves when both key frames move
// together in position or turn together about the vertical. The factor thus
// never constrains the global position or the heading.
#ifndef QUORVANE_SLAM_WINDOW_NUMERICS_VIO_FACTOR_RECOVERER_HPP
#define QUORVANE_SLAM_WINDOW_NUMERICS_VIO_FACTOR_RECOVERER_HPP

#include <memory>

#include "slam/map/key_frame_link.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "util/rigid_transform.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {
namespace mapCullingHelpers {

class VioFactorRecoverer {
public:
    // Copies the parameters; reads vioSolverMaxIterations, vioFactorDamping
    // and poseGraphPositionScale (factor scale s = 4·poseGraphPositionScale)
    // of the SLAM group.
    static std::unique_ptr<VioFactorRecoverer> build(const odometry::Parameters& parameters);
    virtual ~VioFactorRecoverer();

    // Recovers the factor F → T from `slice` of `map` (every camera fixed, F
    // and T as its first key frames, the key frames between them and the map
    // points they observe; the marginalisation keeps the first blocks of a
    // problem) into `out`. The stretch is copied into an internal map; earlier VIO factors
    // there are divided by s, the new one is multiplied by s. With `optimize`
    // the copy is re-optimised first (F the reference key frame, its
    // orientation not held). A non-null `toPose` receives T's map pose in the
    // copy after that. `map` itself is never changed. False, with `out`
    // untouched, when the re-optimisation fails, the marginalisation fails or
    // the projected prior is not positive definite.
    virtual bool recover(slam::Map& map, const slam::MapSlice& slice, int fromId, int toId, slam::VioFactorPayload& out,
        util::SE3* toPose, bool optimize) = 0;
    // The internal map of the last recover (null before the first), for
    // display.
    virtual const slam::Map* internalMap() const = 0;
};

// The factor of an information prior (H, b: cost δᵀHδ − 2bᵀδ, as the map
// optimiser's marginalisation leaves it) over the tangent values
// x = (p_T, θ_T, v_T, bg_T, ba_T, p_F, θ_F, v_F, bg_F, ba_F), linearised at
// the given states, unscaled:
//   q_ref = conj(q_F) ⊗ q_T, B = tangentBasis(R(q_F)ᵀ·(0, 0, −1)),
//   E = ∂z/∂x (26 x 30), A = (Eᵀ)⁺ by Householder QR (A·Eᵀ = I),
//   H₂₆ = A·H·Aᵀ = L·Lᵀ, R = Lᵀ, e = −L⁻¹·A·b − R·z0,
// so that R·z + e equals −L⁻¹·A·b at these states and |R·z + e|² is the
// prior on the observable coordinates. False, `out` untouched, when H₂₆ is
// not positive definite or a result is not finite.
bool vioFactorFromPrior(const util::SE3& fromPose, const slam::KeyFrameImuState& fromState, const util::SE3& toPose,
    const slam::KeyFrameImuState& toState, const slam::MarginalizationPrior& prior, slam::VioFactorPayload& out);

}  // namespace mapCullingHelpers
}  // namespace aft

#endif
