// Mapper outputs for the mapping submodule's tests, made by the engine's
// mapper over a hand-made stereo map (the fixture of the mapper's own tests):
// three key frames with coloured point clouds, then key frame 2 and map
// point 5 removed, then a mesh and the final output.
#include <memory>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "reconstruction/mesh.hpp"
#include "slam/driver/mapper_fixture.hpp"

namespace py = pybind11;

namespace {

using quorvane::mapping::MapperOutput;

std::vector<std::shared_ptr<MapperOutput>> mapperOutputs() {
    mappertest::Scene scene;
    std::vector<std::shared_ptr<MapperOutput>> outputs;
    auto first = scene.stereoFrames(0);
    auto mapper = slam::Mapper::build(
        nullptr, [&](std::shared_ptr<MapperOutput> o) { outputs.push_back(o); }, *first);
    std::vector<std::unique_ptr<tracker::FrameSet>> sets;
    for (int id = 1; id <= 3; ++id) {
        const util::SE3 pose(Eigen::Vector3d(id, 0.5 * id, 0), Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5));
        slam::KeyFrame& k = scene.keyFrame(id, pose, {id + 3, id + 4});
        util::PointCloud& cloud = *k.pointCloud;
        cloud.normals = {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0, 1, 0)};
        cloud.colors.addGray(10 * id);
        cloud.colors.addGray(200);
        sets.push_back(scene.stereoFrames(k.time));
        mapper->addKeyFrame(*scene.map, k, *sets.back());
    }
    mapper->updateKeyFrames(*scene.map);
    mapper->triggerCallback(false);

    scene.map->removeKeyFrame(2, false);
    slam::Map::IdSet gone{7};
    scene.map->removeMapPoints(gone);
    auto mesh = std::make_shared<reconstruction::Mesh>();
    mesh->vertices = {Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(0, 1, 0)};
    mesh->faces = {reconstruction::Mesh::IndexTriple{0, 1, 2}};
    mapper->setMesh(mesh);
    mapper->updateKeyFrames(*scene.map);
    mapper->triggerCallback(false);

    mapper->updateKeyFrames(*scene.map);
    mapper->triggerCallback(true);
    mapper->waitForFinalOutput();
    return outputs;
}

}  // namespace

void registerMappingSupport(py::module_& m) { m.def("mapper_outputs", &mapperOutputs); }
