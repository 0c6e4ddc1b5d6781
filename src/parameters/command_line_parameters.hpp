// The object an engine is configured from: the parameter record, the desktop
// option values and the cameras of calibration.json.
#ifndef QUORVANE_PARAMETERS_COMMAND_LINE_PARAMETERS_HPP
#define QUORVANE_PARAMETERS_COMMAND_LINE_PARAMETERS_HPP

#include <array>
#include <string>
#include <vector>

#include "parameters/camera_calibration.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"

// Values of the enumerated desktop options.
enum class DisplayOpticalFlow { NONE, COMPARISON, FAILURES };
// Like DisplayOpticalFlow above, the enumerators are read by position from the word list NONE,
// TRACKED, FAILED that EnumWords holds for this type in command_line_parameters.cpp. readEnum
// casts the index of the matching word, so adding, removing or reordering an enumerator needs the
// same change to that list, or a word loads as a different value. The option
// displayStereoEpipolarCurves starts at NONE, and its help prints the word NONE as the default.
enum class DisplayStereoEpipolarCurves { NONE, TRACKED, FAILED };
// Read the same way from the words BUNDLE_ADJUSTMENT and POSE_GRAPH, so position 0 is
// BUNDLE_ADJUSTMENT, which is also the default of the option mode. Any other word fails with
// "Unknown parameter for KEY: WORD" before the member is changed.
enum class PostProcessingMode { BUNDLE_ADJUSTMENT, POSE_GRAPH };

// The desktop option table, one row per option in table order:
// X(type, option name, short name, default text, help text, default value).
// The option name is the configuration key; the help prints the short name
// in its place when it is not empty.
// clang-format off
#define QUORVANE_DESKTOP_OPTIONS(X)                                                                            \
    X(std::string, inputPath, "i", "", "input video path", "")                                                 \
    X(std::string, outputPath, "o", "", "VIO output JSONL path. See also `-outputJsonExtras`.", "")            \
    X(std::string, outputType, "", "", "extra output for `-outputPath` CSV format. Options: '', 'tail'", "")   \
    X(bool, recordingOnly, "", "false", "Used with -recordingPath, do not run the VIO", false)                 \
    X(std::string, recordingPath, "r", "", "recording JSONL path", "")                                         \
    X(std::string, parametersPath, "", "", "override parameters.txt", "")                                      \
    X(std::string, calibrationPath, "", "", "override calibration.json", "")                                   \
    X(float, replaySpeed, "", "-1",                                                                            \
        "Replay speed for re/vistrel. 1 is real-time, -1 at the speed of data processing.", -1.0f)             \
    X(bool, openvx, "", "false", "Use OpenVX tracker frontend", false)                                         \
    X(bool, openCvFrontend, "", "false", "Use OpenCV tracker frontend", false)                                 \
    X(int, keyframeBitmapFilter, "", "1",                                                                      \
        "Only send bitmaps to SDK at given interval, used as keyframes by SLAM & VPS", 1)                      \
    X(int, logLevel, "v", "1", "log level (-2,-1,...,9)", 1)                                                   \
    X(bool, stepMode, "step", "false", "start video playback paused", false)                                   \
    X(std::vector<int>, targetFrameWidthUpsample, "width", "{-1}",                                             \
        "algorithm image widths (longer side), allowing upsampling. overrides -targetFrameWidth",              \
        std::vector<int>{-1})                                                                                  \
    X(int, maxFrames, "frames", "-1", "process only this many frames", -1)                                     \
    X(double, runUntilSeconds, "", "-1",                                                                       \
        "process until this many seconds since the start of input (like skipUntilSeconds)", -1.0)              \
    X(float, depthScaleCorrection, "", "1.0",                                                                  \
        "manipulate depth images by multiplying the depth values with this number", 1.0f)                      \
    X(DisplayOpticalFlow, displayOpticalFlow, "flow", "NONE", "Enable extra computations for visualizations.",  \
        DisplayOpticalFlow::NONE)                                                                              \
    X(DisplayStereoEpipolarCurves, displayStereoEpipolarCurves, "epipolar", "NONE",                            \
        "Enable extra computations for visualizations.", DisplayStereoEpipolarCurves::NONE)                    \
    X(bool, displayFeatureDetectionMask, "", "false", "Enable extra computations for visualizations.", false)  \
    X(std::string, cpuAffinityMain, "", "",                                                                    \
        "Comma-separated list of integers specifying the CPU cores that may be used by the main binary", "")   \
    X(std::string, comment, "", "", "Metadata: a free form text comment describing this run", "")              \
    X(double, recordingInitSeconds, "", "-1",                                                                  \
        "Skip data for this long and then try to initialize VIO with poses and velocities in the recording",   \
        -1.0)                                                                                                  \
    X(bool, recordingInitUseVelocity, "", "true", "If false, drop velocity from recordingInitSeconds.", true)  \
    X(bool, recordingInitUseOrientation, "", "true", "If false, drop orientation from recordingInitSeconds.",   \
        true)                                                                                                  \
    X(std::string, poseOffset, "", "",                                                                         \
        "Add constant offset to pose inputs. Colon-Comma-separated format, eg: "                               \
        "`-poseOffset=gnss-pos,1,2,3:gnss-ori,1,0,0,0` would add vector(1,2,3) to gnss position and identity " \
        "quaternion to gnss orientation. The supported data types are: gnss-pos,x,y,z where x,y,z is an ENU "  \
        "offset in meters or percentages to apply offset relative to first altitude. gnss-ori,x,y,z,w where "  \
        "x,y,z,w is a world->world quaternion. gnss-heading option (degrees) rotates GPS and velocity about "   \
        "the gravity.",                                                                                        \
        "")                                                                                                    \
    X(float, headingOffset, "", "0", "Apply constant offset to heading inputs (degrees)", 0.0f)                \
    X(std::string, velocityOffset, "", "",                                                                     \
        "Apply constant offset to external velocity inputs. Either single number: `-velocityOffset=10` or "    \
        "colon-comma separated format: `-velocityOffset=1,2,3`. Offset is defined meters/second or "           \
        "percentages to apply offset relative to first velocity input.",                                       \
        "")                                                                                                    \
    X(bool, demo, "", "false", "Set viewer options for recording demos.", false)                               \
    X(bool, hideDetails, "", "false",                                                                          \
        "Set viewer options that reveal less algorithm details (to show for clients).", false)                 \
    X(bool, demoCircling, "", "false", "", false)                                                              \
    X(std::string, enabledTracks, "", "",                                                                      \
        "List of tracks to enable on startup. For example 'Ground,GNSS' will show the Ground truth and GNSS "   \
        "tracks. If empty, show all.",                                                                         \
        "")                                                                                                    \
    X(float, frameSize, "", "0.2", "", 0.2f)                                                                   \
    X(int, theme, "", "0", "", 0)                                                                              \
    X(double, guiJumpFilterAlpha, "", "0.1", "", 0.1)                                                          \
    X(bool, full3dAlign, "", "false",                                                                          \
        "Use 3d alignment (Wahba algorithm) instead of rotation around gravity axis.", false)                  \
    X(int, windowWidth, "", "-1", "Vistrel window height in pixels", -1)                                       \
    X(int, windowHeight, "", "-1", "Vistrel window height in pixels", -1)                                      \
    X(int, vistrelAerialMapZoom, "", "17", "Static aerial map zoom level, only affects vistrel visualizations", \
        17)                                                                                                    \
    X(float, vistrelAerialMapRadius, "", "3000",                                                               \
        "Static aerial map radius in meters, only affects vistrel visualizations", 3000.0f)                    \
    X(float, vistrelAerialMapAltitudeOffset, "", "0",                                                          \
        "Added to altitude of aerial maps, only affects vistrel visualizations", 0.0f)                         \
    X(bool, antiAliasing, "", "false", "Enables vistrel anti-aliasing", false)                                 \
    X(bool, visualizeLocalMapTracking, "", "false", "Visualize SLAM local map tracking result", false)         \
    X(bool, visualizeOrbTriangulation, "", "false",                                                            \
        "Show a visualization window with ORB triangulation (stereo or mono)", false)                          \
    X(bool, visualizeReRecognition, "", "false", "Visualize re-recognition (loop closure search and reprojection)", \
        false)                                                                                                 \
    X(bool, visualizeReprojectionSearch, "", "false", "Visualize map point search via projection for new keyframes.", \
        false)                                                                                                 \
    X(bool, visualizeOrbPyramid, "", "false", "Visualize ORB image pyramid on keyframe.", false)               \
    X(bool, visualizeOrbs, "", "false", "Visualize raw ORB data on the keyframe", false)                       \
    X(bool, visualizeAprilTag, "", "false", "Visualize april tags on keyframe.", false)                        \
    X(PostProcessingMode, mode, "", "BUNDLE_ADJUSTMENT", "Post processing mode",                               \
        PostProcessingMode::BUNDLE_ADJUSTMENT)                                                                 \
    X(int, iters, "", "1", "Number of iterations for post processing", 1)                                      \
    X(float, rotationSigma, "", "0.0", "Standard deviation of camera rotation perturbation", 0.0f)             \
    X(float, translationSigma, "", "0.0", "Standard deviation of the camera translation perturbation", 0.0f)   \
    X(float, pointSigma, "", "0.0", "Standard deviation of the point perturbation", 0.0f)                      \
    X(float, intrinsicSigma, "", "0.0", "Standard deviation of the camera intrinsic perturbations.", 0.0f)     \
    X(int, randomSeed, "", "0",                                                                                \
        "Random seed used to set the state of the pseudo random number generator used to generate the "        \
        "perturbations",                                                                                       \
        0)
// clang-format on

class CommandLineParameters {
public:
    // One row of the option table: option name, short name, default text, help text.
    using OptionRow = std::array<std::string, 4>;

    // Defaults, then the options of "../data/cmd.json" when that file opens
    // (a key of the file that is no option fails the load), then the items
    // through odometry::loadParametersFromArguments (which throws
    // odometry::HelpRequested for an item h or help). Builders pass
    // (0, nullptr, true).
    CommandLineParameters(int argc, const char* const* argv, bool assign);

    // The option table, built once at start-up.
    static const std::vector<OptionRow>& optionTable();
    // The text printed for the items h and help.
    static std::string helpText();

    // Reads every option whose key was given; enumerations reject other words
    // with std::invalid_argument "Unknown parameter for KEY: VALUE".
    void assignOptions(ParameterParser& parser);

    // The odometry parameter record. The constructor passes the whole object to
    // loadParametersFromArguments, and loadCalibrationText writes the calibration head and the
    // lidars into it through loadCalibrationJson, then keeps the calibration text in its
    // calibrationJson field. checkParameterValues reads it. keysWithoutEffectBehindTheWindow
    // compares it field by field, as value text, with a default-constructed record, so the
    // record's own defaults are what counts as unchanged there.
    odometry::Parameters parameters;

// Declares one member per row with the row's last column as its initializer, for example `int
// logLevel = 1;`, `float replaySpeed = -1.0f;` and `std::vector<int> targetFrameWidthUpsample =
// std::vector<int>{-1};`. The fourth column ("1", "-1", "{-1}") is only the text the help prints
// in brackets, and nothing parses it. The help therefore shows whatever that column says,
// independent of the initializer. Members are declared in table order, the same order optionTable
// and assignOptions walk.
#define QUORVANE_DECLARE_OPTION(type, name, shortName, defaultText, help, defaultValue) type name = defaultValue;
    // One X line is the whole definition of an option. It adds the member here, and the help row,
    // the name digest and the assignment in command_line_parameters.cpp. The member type is read
    // with parser.get<T> unless readOption has a specialization for it, as the three enumerations
    // do. The option name is both the member name and the key matched in ../data/cmd.json, so
    // renaming a member renames its key there.
    QUORVANE_DESKTOP_OPTIONS(QUORVANE_DECLARE_OPTION)
#undef QUORVANE_DECLARE_OPTION

    std::vector<api::CameraCalibration> cameras;  // from calibration.json, in file order
};

#endif
