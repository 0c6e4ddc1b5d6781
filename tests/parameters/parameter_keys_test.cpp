// Configuration keys: every key the engine's documentation names loads, sets
// the field the definitions file gives it and starts at its documented value;
// a field's other names set it exactly as its own name does.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_loading.hpp"
#include "parameters/parameter_table.hpp"

namespace {

// One row of the known-key table. Several rows may name the same field, and that is how a field's
// other names are listed: the key differs while field and defaultValue repeat the primary row's,
// e.g. "pointSlotCount" beside "ekfMapPointCount".
struct KnownKey {
    // The name exactly as it is written before the colon in YAML or passed to
    // ParameterParser::add. It is compared by spelling, so a case change or a trailing space makes
    // it a different key.
    const char* key;
    // Looked up with findField, so it must match a table field's group and name joined by one dot.
    // If no field matches, EachKeySetsItsFieldOnly fails with "key -> field" in the message.
    const char* field;         // group.name of the field the key sets
    // Pasted verbatim after "key: " to build a YAML line. String defaults keep their double quotes
    // so the YAML reads them as strings, and list defaults use flow syntax such as [0.0].
    const char* defaultValue;  // documented default, as YAML
};

// Every configuration key named for the record, each with the field it sets
// and its documented default. Other names of one field are listed with it.
const KnownKey kKnownKeys[] = {
    {"parameterSets", "odometry.parameterSets", R"(["none"])"},
    {"extendParameterSets", "odometry.extendParameterSets", R"(["none"])"},
    {"useFrames", "odometry.useFrames", "true"},
    {"maxTriangulatedVisualTracks", "odometry.maxTriangulatedVisualTracks", "10"},
    {"maxSuccessfulVisualUpdates", "odometry.maxSuccessfulVisualUpdates", "5"},
    {"batchKeyFrameVisualUpdates", "odometry.batchKeyFrameVisualUpdates", "false"},
    {"visualUpdateBatchRatio", "odometry.visualUpdateBatchRatio", "1"},
    {"minVisualTrackLength", "odometry.minVisualTrackLength", "4"},
    {"visualUpdateRmsThreshold", "odometry.visualUpdateRmsThreshold", "-1"},
    {"visualUpdateNoiseStd", "odometry.visualUpdateNoiseStd", "2.5"},
    {"visualUpdateRejectionGrowth", "odometry.visualUpdateRejectionGrowth", "1.1"},
    {"dynamicVisualUpdateThreshold", "odometry.dynamicVisualUpdateThreshold", "false"},
    {"trackSamplingMethod", "odometry.trackSamplingMethod", "1"},
    {"trackSamplingBaselineRatio", "odometry.trackSamplingBaselineRatio", "0.1"},
    {"useLinearTriangulation", "odometry.useLinearTriangulation", "false"},
    {"useStereoTrackGeometry", "odometry.useStereoTrackGeometry", "true"},
    {"stereoAsDepthObservations", "odometry.stereoAsDepthObservations", "false"},
    {"stereoPointNoiseScale", "odometry.stereoPointNoiseScale", "1"},
    {"triangulationConvergenceThreshold", "odometry.triangulationConvergenceThreshold", "0.01"},
    {"triangulationResidualScale", "odometry.triangulationResidualScale", "11"},
    {"minTriangulationRcond", "odometry.minTriangulationRcond", "1e-08"},
    {"triangulationMaxIterations", "odometry.triangulationMaxIterations", "10"},
    {"minVisualPointDistance", "odometry.minVisualPointDistance", "0.25"},
    {"minTriangulationDistance", "odometry.minVisualPointDistance", "0.25"},
    {"triangulationMinDepth", "odometry.minVisualPointDistance", "0.25"},
    {"maxVisualPointDistance", "odometry.maxVisualPointDistance", "1000000"},
    {"triangulationMaxDepth", "odometry.maxVisualPointDistance", "1000000"},
    {"visualObservationSelection", "odometry.visualObservationSelection", "0"},
    {"observationSelectionFraction", "odometry.observationSelectionFraction", "0.75"},
    {"trackPointCloud", "odometry.trackPointCloud", "false"},
    {"imuSyncBufferSize", "odometry.imuSyncBufferSize", "1"},
    {"frameQueueSize", "odometry.frameQueueSize", "10"},
    {"sampleQueueSize", "odometry.sampleQueueSize", "1000"},
    {"lidarQueueSize", "odometry.lidarQueueSize", "100"},
    {"triggerQueueSize", "odometry.triggerQueueSize", "2000"},
    {"externalSampleQueueSize", "odometry.externalSampleQueueSize", "50"},
    {"limitFrameRate", "odometry.limitFrameRate", "false"},
    {"sampleSyncLatencySeconds", "odometry.sampleSyncLatencySeconds", "0"},
    {"cameraTrailLength", "odometry.cameraTrailLength", "20"},
    {"cameraTrailTailSlots", "odometry.cameraTrailTailSlots", "4"},
    {"cameraTrailMiddleSlots", "odometry.cameraTrailMiddleSlots", "0"},
    {"cameraTrailTailInterval", "odometry.cameraTrailTailInterval", "2"},
    {"keepEmptyTrailFrames", "odometry.keepEmptyTrailFrames", "false"},
    {"useJosephForm", "odometry.useJosephForm", "false"},
    {"ekfMapPointCount", "odometry.ekfMapPointCount", "0"},
    {"pointSlotCount", "odometry.ekfMapPointCount", "0"},
    {"noiseScale", "odometry.noiseScale", "500"},
    {"visualNoiseUnit", "odometry.noiseScale", "500"},
    {"skipRejectedTracks", "odometry.skipRejectedTracks", "true"},
    {"visualUpdateStd", "odometry.visualUpdateStd", "0.05"},
    {"imuNoiseTimeScale", "odometry.visualUpdateStd", "0.05"},
    {"startupZeroVelocityUpdate", "odometry.startupZeroVelocityUpdate", "true"},
    {"startupZeroVelocityVariance", "odometry.startupZeroVelocityVariance", "0.0001"},
    {"startupZeroVelocityTimeConstant", "odometry.startupZeroVelocityTimeConstant", "4"},
    {"startupZeroVelocityInterval", "odometry.startupZeroVelocityInterval", "0.1"},
    {"startupZeroVelocityDuration", "odometry.startupZeroVelocityDuration", "2"},
    {"headingFromVelocity", "odometry.headingFromVelocity", "false"},
    {"initPoseAcceleration", "odometry.initPoseAcceleration", "[0.0]"},
    {"visualStationarySeconds", "odometry.visualStationarySeconds", "0.2"},
    {"zeroVelocityVariance", "odometry.zeroVelocityVariance", "1e-07"},
    {"stationaryGyroBiasVariance", "odometry.stationaryGyroBiasVariance", "1e-06"},
    {"stationaryImuAveraging", "odometry.stationaryImuAveraging", "true"},
    {"freezeWhenStationary", "odometry.freezeWhenStationary", "true"},
    {"gyroscopeAnomalyFilter", "odometry.gyroscopeAnomalyFilter", "false"},
    {"accelerometerAnomalyFilter", "odometry.accelerometerAnomalyFilter", "false"},
    {"gyroscopeAnomalyCount", "odometry.gyroscopeAnomalyCount", "2"},
    {"accelerometerAnomalyCount", "odometry.accelerometerAnomalyCount", "2"},
    {"gyroscopeAnomalyThreshold", "odometry.gyroscopeAnomalyThreshold", "0.5"},
    {"accelerometerAnomalyThreshold", "odometry.accelerometerAnomalyThreshold", "10"},
    {"gravityMagnitude", "odometry.gravityMagnitude", "9.819"},
    {"initialGyroBias", "odometry.initialGyroBias", "[0.0]"},
    {"initialAccBias", "odometry.initialAccBias", "[0.0]"},
    {"initialAccTransform", "odometry.initialAccTransform", "[0.0]"},
    {"magnetometerBias", "odometry.magnetometerBias", "[0.0]"},
    {"initialPosition", "odometry.initialPosition", "[0.0]"},
    {"initialPositionOverride", "odometry.initialPosition", "[0.0]"},
    {"magneticDeclinationDegrees", "odometry.magneticDeclinationDegrees", "0"},
    {"initialPositionStd", "odometry.initialPositionStd", "1e-05"},
    {"initialOrientationStd", "odometry.initialOrientationStd", "0.0316227766"},
    {"initialHeadingVarianceScale", "odometry.initialHeadingVarianceScale", "1e-06"},
    {"initialVelocityStd", "odometry.initialVelocityStd", "0.1"},
    {"initialTrailPositionStd", "odometry.initialTrailPositionStd", "100"},
    {"initialTrailOrientationStd", "odometry.initialTrailOrientationStd", "3.16227766"},
    {"initialGyroBiasStd", "odometry.initialGyroBiasStd", "0.0001"},
    {"initialAccBiasStd", "odometry.initialAccBiasStd", "0.0001"},
    {"initialMagnetometerBiasStd", "odometry.initialMagnetometerBiasStd", "0"},
    {"initialAccTransformStd", "odometry.initialAccTransformStd", "1e-05"},
    {"initialTimeShiftStd", "odometry.initialTimeShiftStd", "1e-05"},
    {"accNoiseStd", "odometry.accNoiseStd", "0.003"},
    {"imuAccNoise", "odometry.accNoiseStd", "0.003"},
    {"gyroNoiseStd", "odometry.gyroNoiseStd", "0.00017"},
    {"imuGyroNoise", "odometry.gyroNoiseStd", "0.00017"},
    {"accBiasRandomWalk", "odometry.accBiasRandomWalk", "1e-06"},
    {"imuAccBiasRandomWalk", "odometry.accBiasRandomWalk", "1e-06"},
    {"gyroBiasRandomWalk", "odometry.gyroBiasRandomWalk", "5e-07"},
    {"imuGyroBiasRandomWalk", "odometry.gyroBiasRandomWalk", "5e-07"},
    {"magnetometerBiasRandomWalk", "odometry.magnetometerBiasRandomWalk", "0"},
    {"accBiasDecay", "odometry.accBiasDecay", "0"},
    {"gyroBiasDecay", "odometry.gyroBiasDecay", "1e-05"},
    {"magnetometerBiasDecay", "odometry.magnetometerBiasDecay", "0"},
    {"initialPointStd", "odometry.initialPointStd", "100"},
    {"conditionOnLastPoseStd", "odometry.conditionOnLastPoseStd", "100"},
    {"estimateTimeShift", "odometry.estimateTimeShift", "true"},
    {"estimateCameraTimeShift", "odometry.estimateTimeShift", "true"},
    {"smoothOutputCorrections", "odometry.smoothOutputCorrections", "false"},
    {"outputSmoothingRate", "odometry.outputSmoothingRate", "0.1"},
    {"outputSmoothingMaxJump", "odometry.outputSmoothingMaxJump", "0.2"},
    {"lowLatencyOutput", "odometry.lowLatencyOutput", "false"},
    {"outputQueueDelaySeconds", "odometry.outputQueueDelaySeconds", "0"},
    {"randomSeed", "odometry.randomSeed", "0"},
    {"blockingReplay", "odometry.blockingReplay", "false"},
    {"vioThread", "odometry.vioThread", "true"},
    {"outputOnImuSamples", "odometry.outputOnImuSamples", "false"},
    {"imuToCameraShiftSeconds", "odometry.imuToCameraShiftSeconds", "0"},
    {"frameToCameraInd", "odometry.frameToCameraInd", "[0]"},
    {"outputOnFrames", "odometry.outputOnFrames", "true"},
    {"sampleSyncWindowSeconds", "odometry.sampleSyncWindowSeconds", "1.2"},
    {"ignoreGlobalPoseAltitude", "odometry.ignoreGlobalPoseAltitude", "false"},
    {"useVelocityFromPoses", "odometry.useVelocityFromPoses", "true"},
    {"velocityFromPosesBeforeTrackingOnly", "odometry.velocityFromPosesBeforeTrackingOnly", "true"},
    {"velocityFromPosesSpan", "odometry.velocityFromPosesSpan", "2"},
    {"useMagnetometer", "odometry.useMagnetometer", "true"},
    {"maxGnssUncertainty", "odometry.maxGnssUncertainty", "6"},
    {"gnssPositionNoiseScale", "odometry.gnssPositionNoiseScale", "0.01"},
    {"gnssOrientationNoiseScale", "odometry.gnssOrientationNoiseScale", "0.01"},
    {"maxExternalPoseUncertainty", "odometry.maxExternalPoseUncertainty", "6"},
    {"externalPosePositionNoiseScale", "odometry.externalPosePositionNoiseScale", "0.01"},
    {"externalPoseOrientationNoiseScale", "odometry.externalPoseOrientationNoiseScale", "0.01"},
    {"yawAlignmentMinDistance", "odometry.yawAlignmentMinDistance", "30"},
    {"alignYawFromExternalPositions", "odometry.alignYawFromExternalPositions", "false"},
    {"externalAltitudeNoiseScale", "odometry.externalAltitudeNoiseScale", "0.001"},
    {"lidarColumnStep", "odometry.lidarColumnStep", "4"},
    {"lidarExclusionSector", "odometry.lidarExclusionSector", "[]"},
    {"lidarIntensityColors", "odometry.lidarIntensityColors", "false"},
    {"fuseExternalPoses", "odometry.fuseExternalPoses", "true"},
    {"useExternalPoseOrientation", "odometry.useExternalPoseOrientation", "true"},
    {"resetPoseOnEveryExternalPose", "odometry.resetPoseOnEveryExternalPose", "false"},
    {"correctRollingShutter", "odometry.correctRollingShutter", "true"},
    {"useBarometer", "odometry.useBarometer", "true"},
    {"useAltitude", "odometry.useAltitude", "true"},
    {"altitudeSampleStd", "odometry.altitudeSampleStd", "0.01"},
    {"useHeading", "odometry.useHeading", "true"},
    {"headingVariance", "odometry.headingVariance", "1e-08"},
    {"vpsUpdateStd", "odometry.vpsUpdateStd", "0.5"},
    {"vpsTestStd", "odometry.vpsTestStd", "20"},
    {"vpsRejectionGrowth", "odometry.vpsRejectionGrowth", "1.02"},
    {"vpsNominalPointCount", "odometry.vpsNominalPointCount", "50"},
    {"maxVpsPoints", "odometry.maxVpsPoints", "100"},
    {"vioMaxMapPointsPerSlice", "odometry.vioMaxMapPointsPerSlice", "15"},
    {"vioAccBiasRandomWalk", "odometry.vioAccBiasRandomWalk", "1e-06"},
    {"vioGyroBiasRandomWalk", "odometry.vioGyroBiasRandomWalk", "3e-09"},
    {"vioGyroBiasTurnOnRandomWalk", "odometry.vioGyroBiasTurnOnRandomWalk", "3.5e-08"},
    {"vioInitialGyroBiasStd", "odometry.vioInitialGyroBiasStd", "0.001"},
    {"vioTurnOnSeconds", "odometry.vioTurnOnSeconds", "5"},
    {"vioTurnOnStillSeconds", "odometry.vioTurnOnStillSeconds", "0"},
    {"depthErrorScale", "odometry.depthErrorScale", "0.1"},
    {"vpsMapPath", "odometry.vpsMapPath", R"("")"},
    {"trackSamplingMinReference", "odometry.trackSamplingMinReference", "50"},
    {"limitStereoDistance", "odometry.limitStereoDistance", "false"},
    {"vpsCameraIndex", "odometry.vpsCameraIndex", "-1"},
    {"descriptorCount", "odometry.descriptorCount", "0"},
    {"visualUpdateStatistics", "odometry.visualUpdateStatistics", "false"},
    {"maxStereoDistance", "odometry.maxStereoDistance", "20"},
    {"skipUntilSeconds", "odometry.skipUntilSeconds", "0"},
    {"pauseData", "odometry.pauseData", R"("")"},
    {"shiftTime", "odometry.shiftTime", R"("")"},
    {"liveReplay", "odometry.liveReplay", "false"},
    {"pollVioOutputs", "odometry.pollVioOutputs", "false"},
    {"vioThreadCpuAffinity", "odometry.vioThreadCpuAffinity", R"("")"},
    {"outputJsonExtras", "odometry.outputJsonExtras", "false"},
    {"useAhrs", "odometry.useAhrs", "false"},
    {"useAerialVioInit", "odometry.useAerialVioInit", "false"},
    {"barometerInitialAltitudeStd", "odometry.barometerInitialAltitudeStd", "10000"},
    {"barometerAltitudeProcessStd", "odometry.barometerAltitudeProcessStd", "1"},
    {"barometerInitialBiasStd", "odometry.barometerInitialBiasStd", "0.1"},
    {"barometerBiasProcessStd", "odometry.barometerBiasProcessStd", "0.1"},
    {"barometerReferenceVariance", "odometry.barometerReferenceVariance", "0.001"},
    {"barometerSecondaryReferenceVariance", "odometry.barometerSecondaryReferenceVariance", "1e-06"},
    {"barometerOutlierVarianceScale", "odometry.barometerOutlierVarianceScale", "-1"},
    {"useBarometerBiasFilter", "odometry.useBarometerBiasFilter", "true"},
    {"processImuBeforeFirstFrame", "odometry.processImuBeforeFirstFrame", "false"},
    {"aeEnabled", "odometry.aeEnabled", "false"},
    {"aeWaitForInitialization", "odometry.aeWaitForInitialization", "true"},
    {"aeTargetBrightness", "odometry.aeTargetBrightness", "150"},
    {"aeBrightnessTolerance", "odometry.aeBrightnessTolerance", "10"},
    {"aeStride", "odometry.aeStride", "5"},
    {"aeImageMargin", "odometry.aeImageMargin", "10"},
    {"aeDampingFactor", "odometry.aeDampingFactor", "0.2"},
    {"aeInitialExposureTime", "odometry.aeInitialExposureTime", "3000"},
    {"aeInitialGain", "odometry.aeInitialGain", "500"},
    {"aeMinExposureTime", "odometry.aeMinExposureTime", "1000"},
    {"aeMaxExposureTime", "odometry.aeMaxExposureTime", "30000"},
    {"aeMinGain", "odometry.aeMinGain", "100"},
    {"aeMaxGain", "odometry.aeMaxGain", "800"},
    {"aeMaxGoodGain", "odometry.aeMaxGoodGain", "500"},
    {"aeMaxGoodExposureTime", "odometry.aeMaxGoodExposureTime", "3000"},
    {"aeAllowedExposureValues", "odometry.aeAllowedExposureValues", "[0]"},
    {"aeSettleTime", "odometry.aeSettleTime", "0.15"},
    {"aeExposureFloor", "odometry.aeExposureFloor", "0"},
    {"aeDarkThreshold", "odometry.aeDarkThreshold", "10"},
    {"aeBrightThreshold", "odometry.aeBrightThreshold", "250"},
    {"aeDarkFactor", "odometry.aeDarkFactor", "10"},
    {"aeBrightFactor", "odometry.aeBrightFactor", "5"},
    {"visualStationarityAngleDegrees", "tracker.visualStationarityAngleDegrees", "0.2"},
    {"visualStationarityMinTrackFraction", "tracker.visualStationarityMinTrackFraction", "0.15"},
    {"visualStationarityStillFraction", "tracker.visualStationarityStillFraction", "0.9"},
    {"useStereoUpright2p", "tracker.useStereoUpright2p", "false"},
    {"skipTrackTriangulation", "tracker.skipTrackTriangulation", "true"},
    {"upgradeMonoTracksToStereo", "tracker.upgradeMonoTracksToStereo", "false"},
    {"flowPredictionDepth", "tracker.flowPredictionDepth", "3"},
    {"stereoPredictionDepth", "tracker.stereoPredictionDepth", "3"},
    {"useFlowPrediction", "tracker.useFlowPrediction", "true"},
    {"legacyStereoFromPrevious", "tracker.legacyStereoFromPrevious", "false"},
    {"rejectUnprojectablePixels", "tracker.rejectUnprojectablePixels", "false"},
    {"maxMonoTrackFraction", "tracker.maxMonoTrackFraction", "0.25"},
    {"frameOverlapMode", "tracker.frameOverlapMode", "0"},
    {"stereoEpipolarThreshold", "tracker.stereoEpipolarThreshold", "5"},
    {"frameSubsampling", "tracker.frameSubsampling", "-1"},
    {"fisheye", "tracker.fisheye", "false"},
    {"maxTracks", "tracker.maxTracks", "200"},
    {"useRelativePoseModel", "tracker.useRelativePoseModel", "true"},
    {"essentialMatrixMaxIterations", "tracker.essentialMatrixMaxIterations", "75"},
    {"rotationRansacThresholdDegrees", "tracker.rotationRansacThresholdDegrees", "0.1"},
    {"rotationRansacIterations", "tracker.rotationRansacIterations", "100"},
    {"rotationOnlyInlierRatio", "tracker.rotationOnlyInlierRatio", "0.9"},
    {"rotationPreferenceRatio", "tracker.rotationPreferenceRatio", "0.9"},
    {"essentialMatrixThreshold", "tracker.essentialMatrixThreshold", "0.005"},
    {"essentialMatrixConfidence", "tracker.essentialMatrixConfidence", "0.999"},
    {"ransacMinInlierRatio", "tracker.ransacMinInlierRatio", "0.1"},
    {"relativePoseOwnSolver", "tracker.relativePoseOwnSolver", "true"},
    {"relativePoseErrorThreshold", "tracker.relativePoseErrorThreshold", "5e-05"},
    {"relativePoseFailureProbability", "tracker.relativePoseFailureProbability", "0.0001"},
    {"relativePoseMaxIterations", "tracker.relativePoseMaxIterations", "75"},
    {"relativePoseMinIterations", "tracker.relativePoseMinIterations", "50"},
    {"relativePoseUseMle", "tracker.relativePoseUseMle", "true"},
    {"useAbsolutePoseModel", "tracker.useAbsolutePoseModel", "true"},
    {"absolutePoseErrorThreshold", "tracker.absolutePoseErrorThreshold", "0.0001"},
    {"absolutePoseFailureProbability", "tracker.absolutePoseFailureProbability", "0.0001"},
    {"absolutePoseMaxIterations", "tracker.absolutePoseMaxIterations", "500"},
    {"absolutePoseMinIterations", "tracker.absolutePoseMinIterations", "50"},
    {"absolutePoseUseMle", "tracker.absolutePoseUseMle", "true"},
    {"useUprightModel", "tracker.useUprightModel", "false"},
    {"uprightThresholdDegrees", "tracker.uprightThresholdDegrees", "0.2"},
    {"uprightFailureProbability", "tracker.uprightFailureProbability", "0.0001"},
    {"uprightMaxIterations", "tracker.uprightMaxIterations", "500"},
    {"uprightMinIterations", "tracker.uprightMinIterations", "50"},
    {"uprightUseMle", "tracker.uprightUseMle", "true"},
    {"ransacSeed", "tracker.ransacSeed", "4649"},
    {"minFeatureDistanceFraction", "tracker.minFeatureDistanceFraction", "0.0667"},
    {"dynamicFeatureDistance", "tracker.dynamicFeatureDistance", "true"},
    {"trackerMasks", "tracker.trackerMasks", R"("")"},
    {"trackerMaskFractions", "tracker.trackerMaskFractions", "[0.0]"},
    {"featureDetector", "tracker.featureDetector", R"("FAST")"},
    {"allowMonoTracks", "tracker.allowMonoTracks", "true"},
    {"fastThreshold", "tracker.fastThreshold", "10"},
    {"gfttQualityLevel", "tracker.gfttQualityLevel", "0.01"},
    {"gfttMinDistance", "tracker.gfttMinDistance", "50"},
    {"gfttBlockSize", "tracker.gfttBlockSize", "3"},
    {"gfttHarrisK", "tracker.gfttHarrisK", "0.04"},
    {"dynamicFastThreshold", "tracker.dynamicFastThreshold", "false"},
    {"fastThresholdTargetFactor", "tracker.fastThresholdTargetFactor", "1"},
    {"subPixelIterations", "tracker.subPixelIterations", "0"},
    {"subPixelWindow", "tracker.subPixelWindow", "7"},
    {"subPixelEpsilon", "tracker.subPixelEpsilon", "0.03"},
    {"opticalFlowMaxLevel", "tracker.opticalFlowMaxLevel", "3"},
    {"opticalFlowWindowSize", "tracker.opticalFlowWindowSize", "11"},
    {"opticalFlowMaxIterations", "tracker.opticalFlowMaxIterations", "20"},
    {"opticalFlowEpsilon", "tracker.opticalFlowEpsilon", "0.03"},
    {"opticalFlowMinEigenThreshold", "tracker.opticalFlowMinEigenThreshold", "0.001"},
    {"dynamicMinEigenThreshold", "tracker.dynamicMinEigenThreshold", "false"},
    {"dynamicMinEigenTargetRatio", "tracker.dynamicMinEigenTargetRatio", "0.95"},
    {"useStereo", "tracker.useStereo", "true"},
    {"allowMissingFrames", "tracker.allowMissingFrames", "false"},
    {"monoTrackSamplingWeight", "tracker.monoTrackSamplingWeight", "0.05"},
    {"depthWeightedTrackSampling", "tracker.depthWeightedTrackSampling", "false"},
    {"trackingAreaFraction", "tracker.trackingAreaFraction", "1"},
    {"useStereoDisparity", "tracker.useStereoDisparity", "false"},
    {"useStereoDisparityDepth", "tracker.useStereoDisparityDepth", "false"},
    {"stereoDepthForFeatures", "tracker.stereoDepthForFeatures", "false"},
    {"computeStereoPointCloud", "tracker.computeStereoPointCloud", "false"},
    {"depthPointCloud", "tracker.depthPointCloud", "false"},
    {"pointCloudNormalsEnabled", "tracker.pointCloudNormalsEnabled", "false"},
    {"lidarNormals", "tracker.pointCloudNormalsEnabled", "false"},
    {"lidarNormalRadius", "tracker.lidarNormalRadius", "1"},
    {"lidarNormalMaxDistance", "tracker.lidarNormalMaxDistance", "0.1"},
    {"alreadyRectified", "tracker.alreadyRectified", "false"},
    {"stereoPointCloudStride", "tracker.stereoPointCloudStride", "5"},
    {"lidarMinRange", "tracker.lidarMinRange", "0.2"},
    {"stereoPointCloudMaxDepth", "tracker.stereoPointCloudMaxDepth", "20"},
    {"lidarMaxRange", "tracker.stereoPointCloudMaxDepth", "20"},
    {"duplicateFrameCheck", "tracker.duplicateFrameCheck", "true"},
    {"duplicateFrameTextureCheck", "tracker.duplicateFrameTextureCheck", "false"},
    {"duplicateFrameTolerance", "tracker.duplicateFrameTolerance", "0.1"},
    {"maxDuplicateFrameGap", "tracker.maxDuplicateFrameGap", "0.3"},
    {"frozenCameraTimeout", "tracker.frozenCameraTimeout", "0"},
    {"duplicateFrameMinTexture", "tracker.duplicateFrameMinTexture", "0.1"},
    {"descriptorMaxTracks", "tracker.descriptorMaxTracks", "400"},
    {"slamDescriptorMaxTracks", "tracker.slamDescriptorMaxTracks", "400"},
    {"descriptorPixelDistanceWeight", "tracker.descriptorPixelDistanceWeight", "0.005"},
    {"descriptorScaleRatioWeight", "tracker.descriptorScaleRatioWeight", "0.1"},
    {"descriptorMatchGridFraction", "tracker.descriptorMatchGridFraction", "0.1"},
    {"descriptorTrackedCameraCount", "tracker.descriptorTrackedCameraCount", "0"},
    {"descriptorCullingGridFraction", "tracker.descriptorCullingGridFraction", "0.2"},
    {"trackerDebugMode", "tracker.trackerDebugMode", "0"},
    {"epipolarDebugMode", "tracker.epipolarDebugMode", "0"},
    {"debugDetectionMask", "tracker.debugDetectionMask", "false"},
    {"trackStatistics", "tracker.trackStatistics", "false"},
    {"visualizeTrackerFeatures", "tracker.visualizeTrackerFeatures", "false"},
    {"stereoPairTracks", "tracker.stereoPairTracks", "false"},
    {"targetFrameWidth", "tracker.targetFrameWidth", "[-1]"},
    {"useSlam", "slam.useSlam", "false"},
    {"keyframeCandidateInterval", "slam.keyframeCandidateInterval", "3"},
    {"slamSyncPeriod", "slam.slamSyncPeriod", "8"},
    {"delayFrames", "slam.delayFrames", "8"},
    {"waitForResultsFrames", "slam.waitForResultsFrames", "4"},
    {"enableSlamFeedback", "slam.enableSlamFeedback", "false"},
    {"reconstructionPlaneValues", "slam.reconstructionPlaneValues", "true"},
    {"reconstructionResolution", "slam.reconstructionResolution", "0.05"},
    {"reconstructionMinDistance", "slam.reconstructionMinDistance", "0.5"},
    {"reconstructionMaxDistance", "slam.reconstructionMaxDistance", "4"},
    {"reconstructionFrontSamples", "slam.reconstructionFrontSamples", "5"},
    {"reconstructionBackSamples", "slam.reconstructionBackSamples", "2"},
    {"reconstructionRandomOffsets", "slam.reconstructionRandomOffsets", "false"},
    {"reconstructionMinPlaneSamples", "slam.reconstructionMinPlaneSamples", "10"},
    {"reconstructionSplitSamples", "slam.reconstructionSplitSamples", "50"},
    {"reconstructionPlaneNeighbours", "slam.reconstructionPlaneNeighbours", "50"},
    {"reconstructionTruncation", "slam.reconstructionTruncation", "1.3"},
    {"reconstructionFrontMargin", "slam.reconstructionFrontMargin", "0.5"},
    {"reconstructionMinFaceQuality", "slam.reconstructionMinFaceQuality", "-1"},
    {"reconstructionSkipBlack", "slam.reconstructionSkipBlack", "false"},
    {"reconstructionTexturing", "slam.reconstructionTexturing", "false"},
    {"reconstructionBlendTextures", "slam.reconstructionBlendTextures", "true"},
    {"reconstructionVertexColorFallback", "slam.reconstructionVertexColorFallback", "false"},
    {"reconstructionTextureCellFactor", "slam.reconstructionTextureCellFactor", "8"},
    {"reconstructionImageKeepFraction", "slam.reconstructionImageKeepFraction", "0.5"},
    {"reconstructionMaxTextureSize", "slam.reconstructionMaxTextureSize", "8192"},
    {"reconstructionTextureSize", "slam.reconstructionMaxTextureSize", "8192"},
    {"reconstructionKeyFrameImages", "slam.reconstructionKeyFrameImages", "false"},
    {"waitForFinalReconstruction", "slam.waitForFinalReconstruction", "false"},
    {"aftBackEndEnabled", "slam.aftBackEndEnabled", "false"},
    {"vioWindowMode", "slam.vioWindowMode", "false"},
    {"maxKeyFrames", "slam.maxKeyFrames", "200"},
    {"fixedMap", "slam.fixedMap", "false"},
    {"useSlamInOdometry", "slam.useSlamInOdometry", "false"},
    {"maxSlamPointUpdates", "slam.maxSlamPointUpdates", "10"},
    {"mapPointCullingDelay", "slam.mapPointCullingDelay", "3"},
    {"minMapPointObservers", "slam.minMapPointObservers", "2"},
    {"minObserversAfterOutliers", "slam.minObserversAfterOutliers", "2"},
    {"slamFeedbackMode", "slam.slamFeedbackMode", "2"},
    {"slamPointTestStd", "slam.slamPointTestStd", "8"},
    {"slamPointUpdateStd", "slam.slamPointUpdateStd", "0.05"},
    {"slamPoseTrailNoise", "slam.slamPoseTrailNoise", "1e-05"},
    {"slamPoseTrailOrientation", "slam.slamPoseTrailOrientation", "true"},
    {"anchorSlamPosesToFilter", "slam.anchorSlamPosesToFilter", "true"},
    {"absoluteSlamPoseTrailUpdate", "slam.absoluteSlamPoseTrailUpdate", "false"},
    {"slamPairPoseUpdate", "slam.slamPairPoseUpdate", "false"},
    {"useSecondFeaturePoint", "slam.useSecondFeaturePoint", "false"},
    {"optimizeCameraPositions", "slam.optimizeCameraPositions", "false"},
    {"optimizeCameraOrientations", "slam.optimizeCameraOrientations", "false"},
    {"optimizeCameraIntrinsics", "slam.optimizeCameraIntrinsics", "false"},
    {"intrinsicsBlocksEnabled", "slam.intrinsicsBlocksEnabled", "false"},
    {"fixedCameraIds", "slam.fixedCameraIds", "[0]"},
    {"slamCameraModel", "slam.slamCameraModel", "0"},
    {"visualOnly", "slam.visualOnly", "false"},
    {"solverMaxIterations", "slam.solverMaxIterations", "5"},
    {"singlePrecisionSolver", "slam.singlePrecisionSolver", "false"},
    {"solverInitialDamping", "slam.solverInitialDamping", "0.01"},
    {"vioSolverMaxIterations", "slam.vioSolverMaxIterations", "1"},
    {"vioSinglePrecisionSolver", "slam.vioSinglePrecisionSolver", "false"},
    {"vioSolverInitialDamping", "slam.vioSolverInitialDamping", "1e-06"},
    {"depthNoiseScale", "slam.depthNoiseScale", "1"},
    {"loopClosureSwitchVariance", "slam.loopClosureSwitchVariance", "0.001"},
    {"reprojectionHuberThreshold", "slam.reprojectionHuberThreshold", "1.5"},
    {"observationNoise", "slam.observationNoise", "0.012"},
    {"imuNoiseScale", "slam.observationNoise", "0.012"},
    {"outlierThreshold", "slam.outlierThreshold", "2"},
    {"localBundleAdjustmentEnabled", "slam.localBundleAdjustmentEnabled", "false"},
    {"localWindowSize", "slam.localWindowSize", "4"},
    {"localFixedKeyFrames", "slam.localFixedKeyFrames", "6"},
    {"anchorRepeatLimit", "slam.anchorRepeatLimit", "0"},
    {"maxMapPointsPerSlice", "slam.maxMapPointsPerSlice", "600"},
    {"minObserversPerSlicePoint", "slam.minObserversPerSlicePoint", "2"},
    {"minKeyFramesPerSlice", "slam.minKeyFramesPerSlice", "1"},
    {"minMapPointsPerSlice", "slam.minMapPointsPerSlice", "10"},
    {"fixFirstKeyFrameWithImu", "slam.fixFirstKeyFrameWithImu", "false"},
    {"globalInsteadOfLocal", "slam.globalInsteadOfLocal", "false"},
    {"globalEveryKeyFrames", "slam.globalEveryKeyFrames", "0"},
    {"finalGlobalBundleAdjustment", "slam.finalGlobalBundleAdjustment", "false"},
    {"finalPasses", "slam.finalPasses", "1"},
    {"gravityPriorSigma", "slam.gravityPriorSigma", "0.01"},
    {"poseGraphRotationScale", "slam.poseGraphRotationScale", "0.1"},
    {"poseGraphPositionScale", "slam.poseGraphPositionScale", "0.25"},
    {"vioFactorWeight", "slam.poseGraphPositionScale", "0.25"},
    {"useVioAbsolutePrior", "slam.useVioAbsolutePrior", "true"},
    {"planarKeyFrames", "slam.planarKeyFrames", "false"},
    {"vioPriorPositionSigma", "slam.vioPriorPositionSigma", "0.02"},
    {"vioPriorRotationSigma", "slam.vioPriorRotationSigma", "0.002"},
    {"mapTransformBlend", "slam.mapTransformBlend", "0.01"},
    {"useAbsolutePosePrior", "slam.useAbsolutePosePrior", "false"},
    {"absolutePositionCovarianceScale", "slam.absolutePositionCovarianceScale", "1"},
    {"absoluteOrientationCovarianceScale", "slam.absoluteOrientationCovarianceScale", "1"},
    {"absolutePriorIgnoresAltitude", "slam.absolutePriorIgnoresAltitude", "false"},
    {"absoluteAlignmentDistance", "slam.absoluteAlignmentDistance", "30"},
    {"absoluteAlignmentMode", "slam.absoluteAlignmentMode", "false"},
    {"keyFrameDistanceThreshold", "slam.keyFrameDistanceThreshold", "0.15"},
    {"keyFrameAngleThreshold", "slam.keyFrameAngleThreshold", "30"},
    {"triangulationMaxReprojectionError", "slam.triangulationMaxReprojectionError", "0.005"},
    {"zeroKeyFrameHeight", "slam.zeroKeyFrameHeight", "false"},
    {"storeRollingShutterInfo", "slam.storeRollingShutterInfo", "true"},
    {"minKeyFramesForCameraOptimization", "slam.minKeyFramesForCameraOptimization", "10"},
    {"minTrackedMapPoints", "slam.minTrackedMapPoints", "50"},
    {"lostFramesLimit", "slam.lostFramesLimit", "3"},
    {"trackWithMapPoints", "slam.trackWithMapPoints", "true"},
    {"minPoseInliers", "slam.minPoseInliers", "10"},
    {"localMapTrackingEnabled", "slam.localMapTrackingEnabled", "true"},
    {"loopClosureEnabled", "slam.loopClosureEnabled", "true"},
    {"minTrackedMapPointsAfterRelocalization", "slam.minTrackedMapPointsAfterRelocalization", "10"},
    {"reRecognitionMinVotes", "slam.reRecognitionMinVotes", "10"},
    {"reRecognitionMinInliers", "slam.reRecognitionMinInliers", "60"},
    {"reRecognitionMinReprojectionMatches", "slam.reRecognitionMinReprojectionMatches", "60"},
    {"reRecognitionMinTimeGap", "slam.reRecognitionMinTimeGap", "5"},
    {"loopClosureMinInliers", "slam.loopClosureMinInliers", "15"},
    {"loopChainLimit", "slam.loopChainLimit", "6"},
    {"loopClosureMaxKeyFrameIdGap", "slam.loopChainLimit", "6"},
    {"loopClosureMinChainLength", "slam.loopClosureMinChainLength", "3"},
    {"reprojectionSearchMaxDescriptorDistance", "slam.reprojectionSearchMaxDescriptorDistance", "0.2"},
    {"maxRelativeDescriptorDistance", "slam.reprojectionSearchMaxDescriptorDistance", "0.2"},
    {"storeKeyFrameFeatures", "slam.storeKeyFrameFeatures", "false"},
    {"reprojectionSearchMaxAngle", "slam.reprojectionSearchMaxAngle", "2"},
    {"droppedNewestKeyFrames", "slam.droppedNewestKeyFrames", "3"},
    {"gravityAlignmentKeyFrames", "slam.gravityAlignmentKeyFrames", "20"},
    {"gravityAlignmentMinAngle", "slam.gravityAlignmentMinAngle", "0"},
    {"reRecognitionDescriptorSearch", "slam.reRecognitionDescriptorSearch", "true"},
    {"loopClosureMaxGravityAngleDegrees", "slam.loopClosureMaxGravityAngleDegrees", "3"},
    {"odometryLinkValidityThreshold", "slam.odometryLinkValidityThreshold", "15"},
    {"odometryLinkMaxChiSquared", "slam.odometryLinkValidityThreshold", "15"},
    {"loopClosureEdgeNoiseScale", "slam.loopClosureEdgeNoiseScale", "3"},
    {"odometryLinkNoiseScale", "slam.odometryLinkNoiseScale", "1"},
    {"loopClosureNoiseScale", "slam.loopClosureNoiseScale", "1"},
    {"slamKeyPointCount", "slam.slamKeyPointCount", "500"},
    {"slamDescriptorType", "slam.slamDescriptorType", "0"},
    {"mapPointsFromVioTracks", "slam.mapPointsFromVioTracks", "true"},
    {"slamDescriptorMatcherKind", "slam.slamDescriptorMatcherKind", "0"},
    {"orbLevels", "slam.orbLevels", "8"},
    {"orbScaleFactor", "slam.orbScaleFactor", "1.2"},
    {"keyPointScaleFactor", "slam.orbScaleFactor", "1.2"},
    {"orbMinFeatureDistanceFraction", "slam.orbMinFeatureDistanceFraction", "0.023"},
    {"orbMergeRadius", "slam.orbMergeRadius", "-1"},
    {"vioTrackMatchMaxPixelDistance", "slam.vioTrackMatchMaxPixelDistance", "-1"},
    {"slamStereoFlowPrediction", "slam.slamStereoFlowPrediction", "false"},
    {"slamStereoAsTwoObservations", "slam.slamStereoAsTwoObservations", "false"},
    {"slamStereoLocalMapSearch", "slam.slamStereoLocalMapSearch", "false"},
    {"slamStereoTemporalTriangulation", "slam.slamStereoTemporalTriangulation", "false"},
    {"useLandmarks", "slam.useLandmarks", "false"},
    {"landmarkMinObservations", "slam.landmarkMinObservations", "3"},
    {"landmarkMaxFailures", "slam.landmarkMaxFailures", "10"},
    {"addLoopClosureEdges", "slam.addLoopClosureEdges", "true"},
    {"aprilTagsEnabled", "slam.aprilTagsEnabled", "false"},
    {"aprilTagPath", "slam.aprilTagPath", R"("")"},
    {"aprilTagSize", "slam.aprilTagSize", "-1"},
    {"landmarkLocalization", "slam.landmarkLocalization", "false"},
    {"icpMinPoints", "slam.icpMinPoints", "100"},
    {"icpMaxTranslationNorm", "slam.icpMaxTranslationNorm", "0.35"},
    {"icpMaxRotationNorm", "slam.icpMaxRotationNorm", "0.78"},
    {"icpPointToPlane", "slam.icpPointToPlane", "true"},
    {"icpVioUse4Dof", "slam.icpVioUse4Dof", "true"},
    {"icpOctreeMaxSizeByNode", "slam.icpOctreeMaxSizeByNode", "0.1"},
    {"icpMaxMatchDistance", "slam.icpMaxMatchDistance", "0.15"},
    {"icpMaxCorrespondenceAngle", "slam.icpMaxCorrespondenceAngle", "0.78"},
    {"icpTrimRatio", "slam.icpTrimRatio", "0.85"},
    {"icpMaxIterations", "slam.icpMaxIterations", "20"},
    {"icpMinDiffTranslation", "slam.icpMinDiffTranslation", "0.001"},
    {"icpMinDiffRotation", "slam.icpMinDiffRotation", "0.001"},
    {"icpCacheClouds", "slam.icpCacheClouds", "true"},
    {"icpEstimateNormals", "slam.icpEstimateNormals", "false"},
    {"icpNormalKnn", "slam.icpNormalKnn", "7"},
    {"icpNormalMaxDistance", "slam.icpNormalMaxDistance", "0.1"},
    {"icpSpectralDecomposition", "slam.icpSpectralDecomposition", "false"},
    {"icpPerformanceInspector", "slam.icpPerformanceInspector", "false"},
    {"icpOdometryRefinement", "slam.icpOdometryRefinement", "true"},
    {"icpVioMinOverlap", "slam.icpVioMinOverlap", "0.3"},
    {"icpVioMinEigenRatio", "slam.icpVioMinEigenRatio", "0.1"},
    {"icpVioKeyFrames", "slam.icpVioKeyFrames", "10"},
    {"icpLoopClosureRefinement", "slam.icpLoopClosureRefinement", "true"},
    {"icpLoopClosureMinOverlap", "slam.icpLoopClosureMinOverlap", "0.3"},
    {"icpLoopClosureMinEigenRatio", "slam.icpLoopClosureMinEigenRatio", "0.1"},
    {"icpLoopClosureKeyFrames", "slam.icpLoopClosureKeyFrames", "10"},
    {"icpProximityDetection", "slam.icpProximityDetection", "false"},
    {"icpProximityMinOverlap", "slam.icpProximityMinOverlap", "0.4"},
    {"icpProximityMinEigenRatio", "slam.icpProximityMinEigenRatio", "0.25"},
    {"icpProximityMaxDistance", "slam.icpProximityMaxDistance", "3"},
    {"icpProximityKeyFrames", "slam.icpProximityKeyFrames", "10"},
    {"icpProximityExcludedKeyFrames", "slam.icpProximityExcludedKeyFrames", "30"},
    {"icpEnabled", "slam.icpEnabled", "false"},
    {"finalMultiwayRegistration", "slam.finalMultiwayRegistration", "false"},
    {"multiwayAfterLoopClosure", "slam.multiwayAfterLoopClosure", "false"},
    {"multiwaySegmentKeyFrames", "slam.multiwaySegmentKeyFrames", "10"},
    {"multiwayMinOverlap", "slam.multiwayMinOverlap", "0.15"},
    {"multiwayMinEigenRatio", "slam.multiwayMinEigenRatio", "0.25"},
    {"multiwayMaxSegmentDistance", "slam.multiwayMaxSegmentDistance", "3"},
    {"mapSavePath", "slam.mapSavePath", R"("")"},
    {"mapLoadPath", "slam.mapLoadPath", R"("")"},
    {"keepPosePriorOnNewestOnly", "slam.keepPosePriorOnNewestOnly", "false"},
    {"outputAllMapPoints", "slam.outputAllMapPoints", "false"},
    {"globalAfterLoopClosure", "slam.globalAfterLoopClosure", "false"},
    {"loopClosureGlobalBundleAdjustment", "slam.globalAfterLoopClosure", "false"},
    {"intrinsicsModelKind", "slam.intrinsicsModelKind", "0"},
};

// Finds a table field by a "group.name" string with a linear scan over parameterFields(). Returns
// nullptr when nothing matches. The returned address is later compared by identity against entries
// of the same vector, so it must point into the storage that parameterFields() hands out, not into
// a copy.
const odometry::ParameterField* findField(const std::string& groupAndName) {
    for (const odometry::ParameterField& field : odometry::parameterFields()) {
        // Joins group and name afresh for each candidate, e.g. group "slam" and name
        // "observationNoise" give "slam.observationNoise". Only an exact, case-sensitive match
        // counts.
        if (std::string(field.group) + "." + field.name == groupAndName) return &field;
    }
    // Reached when no field matches. Callers assert on this, so a typo in kKnownKeys shows up as a
    // failed lookup rather than a crash.
    return nullptr;
}

// Renders every field of a record as text, in table order. Two records can then be compared with
// one vector equality, and a field's position here matches its index in parameterFields().
std::vector<std::string> valueTexts(const odometry::Parameters& parameters) {
    // Built fresh on each call. Entries correspond one-to-one with parameterFields(), and no field
    // is skipped.
    std::vector<std::string> texts;
    for (const odometry::ParameterField& field : odometry::parameterFields())
        texts.push_back(field.valueText(parameters));
    // Returned by value. Callers such as EachKeySetsItsFieldOnly compute the default texts once
    // and index into them.
    return texts;
}

// A value of the field's type different from its default, as an item text.
std::string otherValue(const odometry::ParameterField& field) {
    // Copied into std::string so the == tests below compare text. The special names come first and
    // take priority over the per-type fallbacks further down.
    const std::string type = field.type, def = field.defaultText, name = field.name;
    // featureDetector is a string field whose default is "FAST", so it gets another detector name
    // rather than the generic "x" of the string case below.
    if (name == "featureDetector") return "GFTT";
    // Checked before the generic list fallback "3,4", which would give only two values for this
    // field.
    if (name == "lidarExclusionSector") return "350,10,5";  // exactly three values load
    // Both set lists default to ["none"]. A two-item list of the same name differs from the
    // default in text while keeping an entry the default already uses.
    if (name == "parameterSets" || name == "extendParameterSets") return "none,none";
    // Flips the documented default, so a field defaulting to "true" gets "false" and the reverse.
    if (type == "bool") return def == "true" ? "false" : "true";
    // Uses 7 unless the default text is already "7", then 8. Either value is non-negative and so
    // also fits an unsigned field. For example, default "10" gives "7".
    if (type == "int" || type == "unsigned") return def == "7" ? "8" : "7";
    // 0.375 and 0.625 are exact binary fractions, so either reads back unchanged as float or
    // double. The text comparison of the result against the default then depends only on the
    // default text.
    if (type == "float" || type == "double") return def == "0.375" ? "0.625" : "0.375";
    // A one-character string. The tests then expect the field's text to differ from its default
    // rather than assume it.
    if (type == "string") return "x";
    // Remaining types are treated as lists and get a two-item list. Every list default in the
    // table, such as [0.0], [0], [-1] or [], differs from it.
    return "3,4";
}

// Wraps a YAML string in a stream because loadParametersFromYaml reads from a stream. Exceptions
// thrown by the loader pass straight through, which the ASSERT_NO_THROW checks and the catch of
// std::invalid_argument below rely on.
void loadYaml(odometry::Parameters& parameters, const std::string& text) {
    std::istringstream stream(text);
    odometry::loadParametersFromYaml(parameters, stream);
}

// One document holding every known key at its documented value loads without
// a rejected key, and leaves every field at its default: the documented
// values are the defaults, and names of one field agree.
TEST(KnownKeysTest, AllKeysLoadTogetherAtTheirDocumentedValues) {
    // Builds one YAML document with a line per table row, e.g. "useFrames: true\n" and
    // "visualUpdateNoiseStd: 2.5\n". Other names are written beside their primary name with the
    // same value, so this also checks that agreeing duplicates of one field load without error.
    std::string yaml;
    for (const KnownKey& known : kKnownKeys) yaml += std::string(known.key) + ": " + known.defaultValue + "\n";
    odometry::Parameters parameters;
    // ASSERT rather than EXPECT: if any key is rejected or two names of a field disagree, the
    // record is not worth comparing.
    ASSERT_NO_THROW(loadYaml(parameters, yaml));
    // Compares against a default-constructed record. A documented value that differs from the real
    // default, or a key that lands on the wrong field, shows up as one differing entry.
    EXPECT_EQ(valueTexts(parameters), valueTexts(odometry::Parameters()));
}

// Each known key starts at its documented value, and a value given under it
// changes its own field and no other.
TEST(KnownKeysTest, EachKeySetsItsFieldOnly) {
    // Bound by reference so that &fields[j] below and the pointer from findField address the same
    // vector entries. The identity check at the end of the loop depends on this.
    const std::vector<odometry::ParameterField>& fields = odometry::parameterFields();
    // Computed once outside the loop. defaults[j] is the text of fields[j] in a default record,
    // because valueTexts walks the same table in the same order.
    const std::vector<std::string> defaults = valueTexts(odometry::Parameters());
    for (const KnownKey& known : kKnownKeys) {
        // Resolves the row's target, e.g. key "minTriangulationDistance" gives field
        // "odometry.minVisualPointDistance", the primary field of that other name.
        const odometry::ParameterField* field = findField(known.field);
        ASSERT_NE(field, nullptr) << known.key << " -> " << known.field;

        // First half: loading only this key at its documented value must leave its field at the
        // default.
        odometry::Parameters documented;
        ASSERT_NO_THROW(loadYaml(documented, std::string(known.key) + ": " + known.defaultValue)) << known.key;
        // Compares just this field's text. Other fields cannot change here because only one key
        // was given.
        EXPECT_EQ(field->valueText(documented), field->valueText(odometry::Parameters())) << known.key;

        // Second half skips YAML and feeds the parser directly with an item text from otherValue.
        odometry::Parameters parameters;
        ParameterParser parser;
        // The value is chosen from the target field's type, so an other name gets a value suited
        // to its primary field. For example, "imuGyroNoise" resolves to gyroNoiseStd and gets
        // "0.375".
        parser.add(known.key, otherValue(*field));
        odometry::assignParameters(parameters, parser);
        // Run after assignParameters, once the assignment has had the chance to read the key. It
        // is expected not to throw for every known key.
        ASSERT_NO_THROW(parser.checkAllUsed()) << known.key;
        // Checks every field, not just the target, so a key that also moves some other field fails
        // here.
        for (size_t j = 0; j < fields.size(); ++j) {
            const bool changed = fields[j].valueText(parameters) != defaults[j];
            // Exactly one field may change, the one whose address findField returned. For
            // "pointSlotCount", otherValue gives "7" and only ekfMapPointCount may differ from its
            // default "0".
            EXPECT_EQ(changed, &fields[j] == field) << "key " << known.key << " field " << fields[j].name;
        }
    }
}

// Every other name a field has is a known key of that field.
TEST(KnownKeysTest, EveryOtherNameIsKnown) {
    // The reverse of the table checks: instead of starting from kKnownKeys, it starts from each
    // field's own list of other names.
    for (const odometry::ParameterField& field : odometry::parameterFields()) {
        for (const char* name : field.alternativeNames) {
            bool listed = false;
            // Scans the whole table without stopping early and accumulates with |=. A name counts
            // as listed only if some row has both that key and this field's "group.name".
            for (const KnownKey& known : kKnownKeys) {
                listed |= std::string(known.key) == name &&
                    std::string(known.field) == std::string(field.group) + "." + field.name;
            }
            // Failing here means a field has an other name that kKnownKeys does not list with that
            // field. Adding a name to a field therefore also needs a table row.
            EXPECT_TRUE(listed) << name;
        }
    }
}

// An other name gives the very record its field's own name gives.
TEST(AlternativeNamesTest, SetTheSameFieldAsThePrimaryName) {
    // Counts the other names tested, so the final check can show the loop was not empty.
    size_t count = 0;
    for (const odometry::ParameterField& field : odometry::parameterFields()) {
        // alternativeNames and alternativeDigests are parallel lists. ASSERT stops this field
        // before the loop if they differ in length.
        ASSERT_EQ(field.alternativeNames.size(), field.alternativeDigests.size()) << field.name;
        for (const char* name : field.alternativeNames) {
            odometry::Parameters byPrimary, byOther;
            ParameterParser primaryParser, otherParser;
            // The same value goes in under both names, so any difference between the two records
            // comes only from which name was used.
            primaryParser.add(field.name, otherValue(field));
            otherParser.add(name, otherValue(field));
            odometry::assignParameters(byPrimary, primaryParser);
            odometry::assignParameters(byOther, otherParser);
            // Only the other name's parser is checked. The primary name is already covered by
            // EachKeySetsItsFieldOnly.
            EXPECT_NO_THROW(otherParser.checkAllUsed()) << name;
            // Guards against both names being ignored. In that case the two records would match at
            // their defaults and the next check would prove nothing.
            EXPECT_NE(field.valueText(byOther), field.valueText(odometry::Parameters())) << name;
            // Compares the whole record, so the other name must set this field and leave every
            // other field as the primary name does.
            EXPECT_EQ(valueTexts(byOther), valueTexts(byPrimary)) << name;
            ++count;
        }
    }
    // Fails if no field has any other name at all. Without this, the test would pass by doing
    // nothing.
    EXPECT_GT(count, 0u);
}

// Two names of one field may appear in one document only with equal values. Equal values load, and
// different values throw.
TEST(AlternativeNamesTest, TwoNamesOfOneFieldMustAgree) {
    odometry::Parameters parameters;
    // Two pairs of names, each pair giving one value to one field: observationNoise with
    // imuNoiseScale, and minVisualPointDistance's two other names.
    loadYaml(parameters,
        "observationNoise: 0.02\nimuNoiseScale: 0.02\ntriangulationMinDepth: 0.5\nminTriangulationDistance: 0.5");
    // observationNoise is compared as float because the field holds a float. 0.02 is not exact in
    // binary, so an exact compare could fail.
    EXPECT_FLOAT_EQ(parameters.slam.observationNoise, 0.02f);
    // An exact compare is sound here because 0.5 is exact in binary. The field is set even though
    // only its other names appear in the document.
    EXPECT_EQ(parameters.odometry.minVisualPointDistance, 0.5);

    odometry::Parameters conflicting;
    try {
        // If the load returns without throwing, FAIL() records the failure and returns from the
        // test, so the catch block is skipped.
        loadYaml(conflicting, "observationNoise: 0.02\nimuNoiseScale: 0.03");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The whole message is matched, including the leading dashes and the order of the two
        // names. Any change to the wording of this error has to be mirrored here.
        EXPECT_STREQ(e.what(),
            "Quorvane error: Got parameters `-observationNoise` and `-imuNoiseScale`, which name one parameter, with "
            "different "
            "values.");
    }
}

// Checks the help text's section on other names: where it sits, how its lines are laid out, that
// it is complete, and how the text ends.
TEST(AlternativeNamesTest, HelpListsThem) {
    const std::string help = CommandLineParameters::helpText();
    // The end of the preceding section followed by the heading of the other-names section. Finding
    // them joined fixes both the order of the two sections and the blank line between them.
    const std::string head =
        " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n\n"
        " Parameters that also load under other names:\n";
    // ASSERT because the checks below assume the section exists. It also ensures the text has at
    // least two characters for the substr at the end.
    ASSERT_NE(help.find(head), std::string::npos);
    // Primary names are padded so their ends line up. "-minVisualPointDistance" is 23 characters
    // after 2 spaces, and "-observationNoise" is 17 after 8, both ending at column 25. The other
    // names follow "also", each with its own dash.
    EXPECT_NE(help.find("\n  -minVisualPointDistance   also -minTriangulationDistance -triangulationMinDepth\n"),
        std::string::npos);
    // A field with a single other name gets a line with just that name after "also".
    EXPECT_NE(help.find("\n        -observationNoise   also -imuNoiseScale\n"), std::string::npos);
    for (const odometry::ParameterField& field : odometry::parameterFields()) {
        for (const char* name : field.alternativeNames) {
            // Each other name must appear somewhere in the help with a leading " -". Exact layout
            // is checked only for the two fields above.
            EXPECT_NE(help.find(std::string(" -") + name), std::string::npos) << name;
        }
    }
    // The help text must end with a newline followed by one blank line.
    EXPECT_EQ(help.substr(help.size() - 2), "\n\n");
}

}  // namespace
