/*
 * Maps each filter variable to its first index in the state vector and gives the state's total
 * size. The constructor places the fixed blocks, then each optional block only when its parameter
 * enables it, then CAM. After CAM come 7 values per trail pose and 3 per map point.
 */
#include <cstdio>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

const char* toString(GateResult result) {
    switch (result) {
        case GATE_ACCEPTED: return "ACCEPTED";
        case GATE_NOT_TESTED: return "NOT_TESTED";
        case GATE_RMS_REJECTED: return "RMS_REJECTED";
        case GATE_CHI2_REJECTED: return "CHI2_REJECTED";
    }
    // Reached only for a value outside the listed cases.
    return "?";
}

const char* const kEkfVariableNames[kEkfVariableCount] = {
    "POS", "VEL", "ORI", "BGA", "BAA", "BMA", "BAT", "SFT", "CAM"};

EKFStateIndex::EKFStateIndex(const Parameters& parameters) {
    const ParametersOdometry& p = parameters.odometry;
    // The fixed blocks POS, VEL, ORI, BGA, BAA take 0..15; the optional
    // blocks follow in the order BMA, BAT, SFT.
    int next = 16;
    // Returns -1 for an absent block; otherwise returns the current offset and advances it by
    // size. With BMA and SFT present, BMA starts at 16, SFT at 19 and CAM at 20.
    auto place = [&next](bool present, int size) {
        if (!present) return -1;
        const int start = next;
        next += size;
        return start;
    };
    blockStart[BMA] = place(p.initialMagnetometerBiasStd > 0, 3);
    blockStart[BAT] = place(p.initialAccTransformStd > 0, 3);
    blockStart[SFT] = place(p.estimateTimeShift, 1);
    blockStart[CAM] = next;
    trailPoseCount = p.cameraTrailLength;
    mapPointCount = p.ekfMapPointCount;
}

int EKFStateIndex::index(EkfVariable v) const {
    const int i = static_cast<int>(v);
    if (i < 0 || i >= kEkfVariableCount) {
        std::fprintf(stderr, "Quorvane ERROR: Invalid EkfVariable for index()\n");
        return -1;
    }
    return blockStart[i];
}

int EKFStateIndex::size() const { return static_cast<int>(blockStart[CAM] + 7 * trailPoseCount + 3 * mapPointCount); }

// -1 selects the current pose's position; i ≥ 0 selects trail pose i, so pose 2 starts at CAM +
// 14.
int EKFStateIndex::positionIndex(int i) const { return i == -1 ? blockStart[POS] : blockStart[CAM] + 7 * i; }

// Each trail pose's orientation starts 3 values after its position.
int EKFStateIndex::orientationIndex(int i) const { return i == -1 ? blockStart[ORI] : blockStart[CAM] + 7 * i + 3; }

}  // namespace odometry
