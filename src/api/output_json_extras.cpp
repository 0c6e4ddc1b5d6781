/*
 * Keeps one JSON document per instance, parsed once from kTemplate, and rewrites its fields on
 * each update before dumping it to a string. Because the document persists across calls, any key
 * not rewritten keeps its previous value, and keys added by update stay present afterwards.
 * Instances come only from OutputJsonExtras::build.
 */
#include "api/output_json_extras.hpp"

#include <nlohmann/json.hpp>

#include "api/output_json.hpp"

namespace api {

namespace {

constexpr const char* kTemplate = R"({
    "positionCovariance": null,
    "velocityCovariance": null,
    "focalLength": 0.0,
    "travelledDistance": 0.0,
    "travelledDistanceXY": 0.0,
    "biasMean": {"gyroscopeAdditive": null, "accelerometerAdditive": null, "accelerometerTransform": null},
    "biasCovarianceDiagonal": {"gyroscopeAdditive": null, "accelerometerAdditive": null, "accelerometerTransform": null},
    "stationary": false,
    "stationaryVisual": false,
    "poseTrail": []
})";

class OutputJsonExtrasImpl : public OutputJsonExtras {
public:
    // Parsing happens once, so later updates only assign into this document.
    OutputJsonExtrasImpl() : json_(nlohmann::json::parse(kTemplate)) {}

    std::string update(
        const Output& output, double travelledDistance, double travelledDistanceXY, bool includePoseTrail) override {
        const OutputDiagnostics& d = output.diagnostics;
        json_["positionCovariance"] = matrixJson(output.positionCovariance);
        json_["velocityCovariance"] = matrixJson(output.velocityCovariance);
        json_["focalLength"] = static_cast<double>(d.focalLength);
        json_["travelledDistance"] = travelledDistance;
        json_["travelledDistanceXY"] = travelledDistanceXY;
        json_["biasMean"] = biases(d.gyroscopeBias, d.accelerometerBias, d.accelerometerTransform);
        json_["biasCovarianceDiagonal"] =
            biases(d.gyroscopeBiasVariance, d.accelerometerBiasVariance, d.accelerometerTransformVariance);
        json_["stationaryImu"] = d.stationaryImu;
        json_["stationaryVisual"] = d.stationaryVisual;
        json_["trackingQuality"] = static_cast<double>(d.trackingQuality);
        // Without the erase, a height from an earlier output would survive into one that has none.
        // Erasing a missing key does nothing.
        if (d.hasAboveGroundLevel) {
            json_["aboveGroundLevelMeters"] = d.aboveGroundLevelMeters;
        } else {
            json_.erase("aboveGroundLevelMeters");
        }
        // When this is false, the trail from the last call that included it is dumped again.
        // Before any such call, it is the template's empty array.
        if (includePoseTrail) {
            nlohmann::json& trail = json_["poseTrail"];
            trail = nlohmann::json::array();
            for (const quorvane::Pose& pose : output.poseTrail) trail.push_back(poseJson(pose));
        }
        // The dump is compact, and nlohmann's default object type orders keys alphabetically
        // rather than in template order.
        return json_.dump();
    }

private:
    static nlohmann::json biases(const Eigen::Vector3d& gyroscopeAdditive, const Eigen::Vector3d& accelerometerAdditive,
        const Eigen::Vector3d& accelerometerTransform) {
        return nlohmann::json{{"gyroscopeAdditive", vectorJson(gyroscopeAdditive)},
            {"accelerometerAdditive", vectorJson(accelerometerAdditive)},
            {"accelerometerTransform", vectorJson(accelerometerTransform)}};
    }

    // This holds state shared between updates, so the output of update depends on earlier calls.
    nlohmann::json json_;
};

}  // namespace

OutputJsonExtras::~OutputJsonExtras() = default;

std::unique_ptr<OutputJsonExtras> OutputJsonExtras::build() { return std::make_unique<OutputJsonExtrasImpl>(); }

}  // namespace api
