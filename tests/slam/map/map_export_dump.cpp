// Writes the point-cloud exports and the pose trail of a fixed map into a
// folder, with the map's inputs in inputs.json, for the independent readers
// of tests/python/test_map_exports.py.
//
//   map_export_dump FOLDER
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"

namespace {

// Pose k sits at (k, 0.2k, 0.5), turned 0.3k rad about the normalized (1, 2, 3) axis; key frame 2,
// for example, is at (2, 0.4, 0.5) turned 0.6 rad.
util::SE3 keyFramePose(int k) {
    const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, 3).normalized();
    return util::SE3(Eigen::Vector3d(k, 0.2 * k, 0.5), Eigen::Quaterniond(Eigen::AngleAxisd(0.3 * k, axis)));
}

// Key frame 1: four points with grey colours and normals; 2: three points
// with normals and no colours; 3: no cloud. Five map points. Edges from
// key frame 2 with weights 0.25, NaN and 1.5.
std::unique_ptr<slam::Map> exportMap() {
    auto map = slam::Map::build();
    for (int k = 1; k <= 3; ++k) {
        slam::KeyFrame& keyFrame = map->createKeyFrame(k);
        // Times 100 + k/3: about 100.33, 100.67 and 101.
        keyFrame.time = 100.0 + k / 3.0;
        keyFrame.mapPose = keyFramePose(k);
        // Key frame 3 keeps its time and pose but gets no cloud.
        if (k == 3) continue;
        auto cloud = std::make_shared<util::PointCloud>();
        const int n = k == 1 ? 4 : 3;
        for (int i = 0; i < n; ++i) {
            cloud->points.emplace_back(0.5f * i - 1, 0.25f * k, 2.0f + 0.125f * i);
            cloud->normals.push_back(Eigen::Vector3f(i, 1, k).normalized());
            // Key frame 1's greys are 15, 75, 135 and 195.
            if (k == 1) cloud->colors.addGray(60 * i + 15);
        }
        keyFrame.pointCloud = cloud;
    }
    // Point p lies at (p, -p/7, 0.001p²); for example, point 5 is at (5, -0.714, 0.025).
    for (int p = 1; p <= 5; ++p) map->createMapPoint(p).position = Eigen::Vector3d(p, -p / 7.0, 1e-3 * p * p);
    const double weights[3] = {0.25, NAN, 1.5};
    // Edges 2→5, 2→4 and 2→3 receive 0.25, NaN and 1.5 in that order.
    for (int i = 0; i < 3; ++i) map->addLoopClosureEdge(2, 5 - i).weight = weights[i];
    return map;
}

Eigen::Matrix4d transform(double yaw, const Eigen::Vector3d& t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(yaw, Eigen::Vector3d(0, 1, 1).normalized()).toRotationMatrix();
    m.topRightCorner<3, 1>() = t;
    return m;
}

// Writes the matrix row by row as four arrays of four numbers.
nlohmann::json matrix(const Eigen::Matrix4d& m) {
    nlohmann::json rows = nlohmann::json::array();
    for (int r = 0; r < 4; ++r) rows.push_back({m(r, 0), m(r, 1), m(r, 2), m(r, 3)});
    return rows;
}

// Records what the exports were built from, so that readers can recompute them without this code:
// A, B, each key frame's pose with an x, y, z, w quaternion, its cloud and edges, and all map
// points.
nlohmann::json inputs(const slam::Map& map, const Eigen::Matrix4d& A, const Eigen::Matrix4d& B) {
    nlohmann::json out;
    out["A"] = matrix(A);
    out["B"] = matrix(B);
    for (const slam::KeyFrame& k : map.keyFrames()) {
        nlohmann::json entry;
        entry["id"] = k.id;
        entry["time"] = k.time;
        entry["translation"] = {k.mapPose.translation.x(), k.mapPose.translation.y(), k.mapPose.translation.z()};
        const Eigen::Quaterniond& q = k.mapPose.rotation;
        entry["quaternion_xyzw"] = {q.x(), q.y(), q.z(), q.w()};
        if (k.pointCloud) {
            for (std::size_t i = 0; i < k.pointCloud->points.size(); ++i) {
                const Eigen::Vector3f& p = k.pointCloud->points[i];
                const Eigen::Vector3f& n = k.pointCloud->normals[i];
                entry["points"].push_back({p.x(), p.y(), p.z()});
                entry["normals"].push_back({n.x(), n.y(), n.z()});
                // Only clouds with colours, here key frame 1's, get a "colours" array.
                if (!k.pointCloud->colors.empty()) {
                    std::uint8_t rgb[3];
                    k.pointCloud->colors.getRgb(i, rgb);
                    entry["colours"].push_back({rgb[0], rgb[1], rgb[2]});
                }
            }
        }
        for (const slam::LoopClosureEdge& e : map.loopClosureEdgesOf(k.id)) {
            nlohmann::json edge;
            edge["to"] = e.to;
            // JSON has no NaN, so a NaN weight is written as null.
            edge["weight"] = std::isnan(e.weight) ? nlohmann::json() : nlohmann::json(e.weight);
            entry["edges"].push_back(edge);
        }
        out["keyFrames"].push_back(entry);
    }
    for (const slam::MapPoint& p : map.mapPoints()) {
        out["mapPoints"].push_back({p.position.x(), p.position.y(), p.position.z()});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Anything other than exactly one folder argument prints the usage line and exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: map_export_dump FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    const auto map = exportMap();
    const Eigen::Matrix4d A = transform(0.4, Eigen::Vector3d(0.1, -0.2, 0.3));
    const Eigen::Matrix4d B = transform(-1.1, Eigen::Vector3d(0.05, 0.0, -0.02));
    // The same map is saved under six names. saveMap receives only the path, so the name is all
    // that distinguishes the outputs.
    for (const char* name : {"map.ply", "map.pcd", "map.csv", "map.sparse.ply", "map.sparse.pcd", "map.sparse.csv"}) {
        slam::saveMap(*map, folder + "/" + name);
    }
    slam::writeMapPoseTrail(*map, A, B, folder + "/trail.jsonl");
    // Indented by one space, with a trailing newline.
    std::ofstream(folder + "/inputs.json") << inputs(*map, A, B).dump(1) << "\n";
    return 0;
}
