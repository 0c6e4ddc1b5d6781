/*
 * `checkMapPaths` runs the load checks when `mapLoadPath` is set. It then tests each output path
 * only if the part that writes it is on, and otherwise warns and skips it. Every refusal goes
 * through `refuse` as a std::invalid_argument. The load check goes from configuration flags to the
 * file system and ends by reading the whole map, so each step can assume the earlier ones passed.
 * Checking an output path may create its missing folders.
 */
#include "slam/map/map_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "parameters/parameters.hpp"
#include "slam/map/binary_map_file.hpp"
#include "slam/map/map.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace slam {
namespace {

// Marked noreturn, so callers need no code after it.
[[noreturn]] void refuse(const char* key, const std::string& value, const std::string& reason) {
    throw std::invalid_argument("Quorvane error: `" + std::string(key) + ": " + value + "` " + reason);
}

// Examples: "map.bin" gives ".", "/map.bin" gives "/", and "out/a/map.bin" gives "out/a".
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void checkOutputPath(const char* key, const std::string& path) {
    if (util::isDirectory(path)) {
        refuse(key, path, "names a folder: give the file to write, e.g. " + util::joinPath(path, "map.bin") + ".");
    }
    // A non-regular file that exists, such as a device or a pipe, is judged by its own write
    // permission, and its folder is not checked. A missing or regular file goes on to the folder
    // checks.
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        // A device or a pipe is written in place.
        if (::access(path.c_str(), W_OK) == 0) return;
        refuse(key, path, std::string("cannot be written (") + std::strerror(errno) + "). Give a file that can be.");
    }
    const std::string folder = folderOf(path);
    // If creation fails with EEXIST, something that is not a folder sits at that path, so the
    // error is reported as ENOTDIR.
    if (!util::isDirectory(folder) && !util::createDirectories(folder)) {
        refuse(key, path,
            "cannot be written: its folder " + folder + " cannot be created (" +
                std::strerror(errno == EEXIST ? ENOTDIR : errno) +
                "). Give a path in a folder that can be written into.");
    }
    // Creating a file in a folder needs both write and search permission on it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        refuse(key, path,
            "cannot be written: its folder " + folder + " cannot be written into (" + std::strerror(errno) +
                "). Give a path in a folder that can be written into.");
    }
}

void checkMapToLoad(const odometry::Parameters& parameters) {
    const odometry::ParametersSlam& s = parameters.slam;
    const std::string& path = s.mapLoadPath;
    // The checks run from cheapest to costliest: flags first, then the path, then the file kind,
    // and last a full load.
    if (!s.useSlam) {
        refuse("mapLoadPath", path,
            "is set while `useSlam` is false: nothing would load the map. Set `useSlam: true` (a mapper callback "
            "sets it too) or remove `mapLoadPath`.");
    }
    checkLoadedMapIsFixed(s);
    if (s.aftBackEndEnabled) {
        refuse("mapLoadPath", path,
            "cannot be used with the optimiser back end (`aftBackEndEnabled: true`), whose SLAM loads no map. Set "
            "`aftBackEndEnabled: false` or remove `mapLoadPath`.");
    }
    if (util::isDirectory(path)) {
        refuse("mapLoadPath", path, "names a folder: give the map file that `mapSavePath` wrote.");
    }
    if (!util::fileExists(path)) {
        refuse("mapLoadPath", path,
            std::string("cannot be opened (") + std::strerror(errno) +
                "): give the map file that `mapSavePath` wrote.");
    }
    const std::string other = notMapFileReason(path);
    // An empty reason means the file passed this test.
    if (!other.empty()) {
        refuse("mapLoadPath", path,
            "is not a map file: " + other +
                ". Give the binary map (map.bin) that `mapSavePath` wrote; the point clouds it writes beside it "
                "(.pcd, .ply, .csv) are for viewing and cannot be loaded.");
    }
    // The map built here is thrown away: the load only brings read errors to light now. Any
    // std::exception becomes a refusal, with the error prefix of its message removed.
    try {
        std::unique_ptr<Map> map = Map::build();
        loadMap(*map, path, s.skipMapVersionCheck);
    } catch (const std::exception& e) {
        refuse("mapLoadPath", path,
            "cannot be read as a map (" + util::withoutErrorPrefix(e.what()) +
                "): give a map file that `mapSavePath` of this engine version wrote (`skipMapVersionCheck: true` "
                "accepts another version's).");
    }
}

}  // namespace

void checkLoadedMapIsFixed(const odometry::ParametersSlam& slam) {
    // Returns quietly when no map is loaded or the map is already fixed.
    if (slam.mapLoadPath.empty() || slam.fixedMap) return;
    refuse("mapLoadPath", slam.mapLoadPath,
        "needs `fixedMap: true`: a loaded map is held fixed while the run localises in it. Add `fixedMap: true`.");
}

void checkMapPaths(const odometry::Parameters& parameters) {
    const odometry::ParametersSlam& s = parameters.slam;
    if (!s.mapLoadPath.empty()) checkMapToLoad(parameters);
    // Each entry holds a setting's key, a reference to its value, and whether anything writes that
    // path. The mesh also needs the reconstruction.
    const struct {
        const char* key;
        const std::string& path;
        bool used;
    } outputs[] = {
        {"mapSavePath", s.mapSavePath, s.useSlam},
        {"poseTrailPath", s.poseTrailPath, s.useSlam},
        {"meshOutputPath", s.meshOutputPath, s.useSlam && s.reconstructionEnabled},
    };
    for (const auto& output : outputs) {
        if (output.path.empty()) continue;
        if (!output.used) {
            // Only the mesh can be unused while `useSlam` is on, so the warning names the
            // reconstruction in that case and the SLAM otherwise.
            util::warnf("`%s: %s` is set, but nothing writes it: %s is off.", output.key, output.path.c_str(),
                s.useSlam ? "the SLAM's reconstruction (`reconstructionEnabled`)" : "the SLAM (`useSlam`)");
            continue;
        }
        checkOutputPath(output.key, output.path);
    }
}

}  // namespace slam
