// The SLAM's file settings, checked when the odometry is built, so that no
// mistake waits for the first key frame or for the shutdown:
//  - `mapLoadPath` needs `useSlam: true`, `fixedMap: true` and the filter
//    back end, and must name a map file this engine reads: the file is read
//    whole once here;
//  - `mapSavePath`, `poseTrailPath` and `meshOutputPath` (when the SLAM and,
//    for the mesh, the reconstruction are on) must name files that can be
//    written: a missing folder is created with its parents, as the recording
//    folder is (a user who names a file to save means it to be saved); a
//    folder at the path, or a folder that cannot be created or written into,
//    is refused. A device or a pipe at the path must be writable itself.
// A path given while nothing would use it (`mapSavePath` and the other
// output paths with the SLAM off) is warned about.
#ifndef QUORVANE_SLAM_MAP_MAP_PATHS_HPP
#define QUORVANE_SLAM_MAP_MAP_PATHS_HPP

namespace odometry {
struct Parameters;
struct ParametersSlam;
}  // namespace odometry

namespace slam {

// Throws std::invalid_argument "Quorvane error: `key: value` ...", naming the
// key as a YAML configuration writes it and what to change.
void checkMapPaths(const odometry::Parameters& parameters);

// The rule that a loaded map is held fixed, for whoever builds a SLAM driver
// without checkMapPaths: throws std::invalid_argument "Quorvane error:
// `mapLoadPath: <path>` needs `fixedMap: true`: ..." when mapLoadPath is set
// and fixedMap is off.
void checkLoadedMapIsFixed(const odometry::ParametersSlam& slam);

}  // namespace slam

#endif
