// The worlds of the SLAM behind the window: a restarted window's key frames
// are in a world of their own until the SLAM recognises a place of an
// earlier world in them. Its world then moves into that one, as a whole and
// by the move it tells the window, and takes that world's number; never the
// number without the move. The move is made once two recognitions agree on
// it, as the filter's outputs wait for an agreeing SLAM result.
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "common/rendered_rig.hpp"
#include "common/temp_folder.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/window/slam_link/window_slam.hpp"

namespace {

using slam::VariableId;

// Answers for a newest key frame (by id): the older key frame recognised in
// it and the pose the recognition gives the newest one.
struct Recognition {
    int keyFrame;
    double x;  // of the pose, at the identity rotation
};
using RecognitionScript = std::map<int, Recognition>;

// Recognises from scripts: `unlinked` for the search among the key frames
// before a restart (a restarted world's way back), `outside` for the
// loop-closure search outside the local map. A recognition matches the
// newest key frame's first map point with the recognised one's.
class ScriptedReRecognition : public slam::ReRecognition {
public:
    ScriptedReRecognition(const RecognitionScript& unlinked, const RecognitionScript& outside)
        : unlinked_(unlinked), outside_(outside) {}

    void matchMapPointsOutsideLocalMap(const slam::Map& map, const slam::KeyFrame& keyFrame, const slam::Camera&, bool,
        bool, Result& result) override {
        answer(outside_, map, keyFrame, result);
    }
    void matchWholeMap(const slam::Map&, const slam::KeyFrame& keyFrame, const slam::Camera&, Result& result) override {
        result = Result();
        result.pose = keyFrame.mapPose;
    }
    void matchUnlinkedKeyFrames(
        const slam::Map& map, const slam::KeyFrame& keyFrame, const slam::Camera&, Result& result) override {
        answer(unlinked_, map, keyFrame, result);
    }

private:
    static void answer(
        const RecognitionScript& script, const slam::Map& map, const slam::KeyFrame& keyFrame, Result& result) {
        result = Result();
        result.pose = keyFrame.mapPose;
        const auto found = script.find(keyFrame.id);
        if (found == script.end()) return;
        result.keyFrame = &map.keyFrame(found->second.keyFrame, false);
        result.pose = util::SE3(Eigen::Vector3d(found->second.x, 0, 0), Eigen::Quaterniond::Identity());
        result.matches.emplace_back(
            map.observedMapPoints(keyFrame.id).front(), map.observedMapPoints(found->second.keyFrame).front(), 0.0f);
    }

    const RecognitionScript& unlinked_;
    const RecognitionScript& outside_;
};

// Accepts every loop closure, changing nothing; counts them.
class AcceptingLoopClosure : public slam::LoopClosureOptimizer {
public:
    explicit AcceptingLoopClosure(int& closed) : closed_(closed) {}
    bool optimizeWithLandmarks(slam::Map&, const slam::KeyFrame&, slam::LoopClosureStats&) override { return false; }
    bool closeLoop(slam::Map&, slam::KeyFrame&, const slam::KeyFrame&, const slam::LoopClosureRequest&,
        slam::LoopClosureStats&) override {
        ++closed_;
        return true;
    }

private:
    int& closed_;
};

// Accepts every loop closure and moves the newest key frame as a closure
// would: shifted by `shift` and turned by `turn` about the vertical.
class MovingLoopClosure : public slam::LoopClosureOptimizer {
public:
    MovingLoopClosure(const Eigen::Vector3d& shift, double turn) : shift_(shift), turn_(turn) {}
    bool optimizeWithLandmarks(slam::Map&, const slam::KeyFrame&, slam::LoopClosureStats&) override { return false; }
    bool closeLoop(slam::Map&, slam::KeyFrame& newest, const slam::KeyFrame&, const slam::LoopClosureRequest&,
        slam::LoopClosureStats&) override {
        newest.mapPose.translation += shift_;
        newest.mapPose.rotation = Eigen::AngleAxisd(turn_, Eigen::Vector3d::UnitZ()) * newest.mapPose.rotation;
        return true;
    }

private:
    Eigen::Vector3d shift_;
    double turn_;
};

// The window's side: messages of key frames at x = id + shift (the
// odometry world of the window that sent them), each with a frame set (a
// grey image: no new map points), so that the SLAM searches from its newest
// key frame. Consecutive key frames share 12 map points.
class WorldsRig {
public:
    WorldsRig() : maker_(test::PinholeRig::mono(), parameters) {
        parameters.slam.visualOnly = true;
        parameters.slam.gravityAlignmentKeyFrames = 0;
        parameters.slam.poseTrailPath = folder / "trail.jsonl";
    }

    // With `closure` (or else one that accepts every loop closure and counts
    // them) as the loop-closure optimiser.
    std::unique_ptr<aft::SyncSlam> build(std::unique_ptr<slam::LoopClosureOptimizer> closure = nullptr) {
        aft::SyncSlam::Modules modules;
        modules.reRecognition = [this](const odometry::Parameters&, slam::DebugPublisher*) {
            return std::make_unique<ScriptedReRecognition>(unlinked, outside);
        };
        auto given = std::make_shared<std::unique_ptr<slam::LoopClosureOptimizer>>(std::move(closure));
        modules.loopClosureOptimizer = [this, given](slam::Deduplicator*, const odometry::Parameters&,
                                           slam::DebugPublisher*) -> std::unique_ptr<slam::LoopClosureOptimizer> {
            if (*given) return std::move(*given);
            return std::make_unique<AcceptingLoopClosure>(loopClosures);
        };
        return aft::SyncSlam::build(parameters, nullptr, aft::SyncSlam::Shutdown::FINISH, nullptr, modules);
    }

    // Sends key frames `ids` (the first one already sent unless the window
    // restarted), the window having made `movesApplied` of the SLAM's moves.
    const aft::SlamToVioResponse& send(aft::SyncSlam& slam, const std::vector<int>& ids, double shift,
        bool restarted = false, std::size_t movesApplied = 0) {
        aft::VioToSlamMessage m;
        m.map = slam::Map::build();
        const double pinhole[4] = {450, 450, 376, 240};
        m.map->cameraOrCreate(0).model = slam::Camera::Model::build(slam::Camera::Model::PINHOLE, pinhole, 4);
        for (const int id : ids) {
            slam::KeyFrame& k = m.map->createKeyFrame(id);
            k.frameIndex = id;
            k.time = 0.5 * id;
            k.mapPose.translation = Eigen::Vector3d(id + shift, 0, 0);
            k.odometryPose = k.mapPose;
            if (m.map->findKeyFrame(id - 1, false)) m.map->linkToPreviousKeyFrame(id, id - 1);
        }
        for (const int id : ids) {
            for (int j = 0; j < 12; ++j) {
                const int point = 100 * id + j;
                m.map->createMapPoint(point).position = Eigen::Vector3d(id + shift, j, 5);
                m.map->addObservation(id, point);
                if (m.map->findKeyFrame(id - 1, false)) m.map->addObservation(id - 1, point);
            }
        }
        m.sharedVariables = {{VariableId::KEY_FRAME, ids.back()}};
        m.odometryRestarted = restarted;
        m.movesApplied = movesApplied;
        m.frameSet = maker_.make({image_}, 0.5 * ids.back(), ids.back());
        slam.process(m, response_);
        return response_;
    }

    // Key-frame id → x of its position in the SLAM map, from the pose trail
    // written when the SLAM shuts down.
    std::map<int, double> trailX() const {
        std::map<int, double> x;
        std::istringstream lines(test::readFileBytes(parameters.slam.poseTrailPath));
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json j = nlohmann::json::parse(line);
            x[j.at("id").get<int>()] = j.at("position").at("x").get<double>();
        }
        return x;
    }

    odometry::Parameters parameters;
    test::TempFolder folder;
    RecognitionScript unlinked, outside;
    int loopClosures = 0;

private:
    test::FrameSetMaker maker_;
    const cv::Mat image_ = cv::Mat(480, 752, CV_8UC1, cv::Scalar(128));
    aft::SlamToVioResponse response_;
};

// The world and the number of moves of each response.
struct Told {
    int world;
    std::size_t moves;
    bool operator==(const Told& o) const { return world == o.world && moves == o.moves; }
};

std::ostream& operator<<(std::ostream& out, const Told& t) {
    return out << "{world " << t.world << ", moves " << t.moves << "}";
}

Told told(const aft::SlamToVioResponse& r) { return {r.world, r.moves.size()}; }

// The first window (key frames 1 to 5) is world 0; the restarted one sends
// its key frames 100 m along x of where they are (world 1). A recognition of
// the old key frames moves the new world back only when the next one agrees
// (within centimetres where it puts the newest key frame): here 7's and 8's
// disagree by half a metre, 9's agrees with 8's, and the SLAM makes 9's move.
TEST(SyncSlamWorlds, ARestartedWindowsWorldReturnsOnceTwoRecognitionsAgree) {
    WorldsRig rig;
    rig.parameters.slam.reRecognitionPeriod = 1000;  // the loop-closure search once, at the start
    rig.unlinked = {{7, {3, 7.0}}, {8, {4, 8.5}}, {9, {4, 9.51}}};
    auto slam = rig.build();
    std::vector<Told> responses;
    responses.push_back(told(rig.send(*slam, {1, 2, 3, 4, 5}, 0)));
    responses.push_back(told(rig.send(*slam, {6, 7}, 100, true)));
    responses.push_back(told(rig.send(*slam, {7, 8}, 100)));
    responses.push_back(told(rig.send(*slam, {8, 9}, 100)));
    const aft::SlamToVioResponse& last = rig.send(*slam, {9, 10}, 0.51, false, 1);
    responses.push_back(told(last));
    EXPECT_EQ(responses, (std::vector<Told>{{0, 0}, {1, 0}, {1, 0}, {0, 1}, {0, 1}}));
    ASSERT_EQ(last.moves.size(), 1u);
    EXPECT_NEAR(last.moves[0].translation.x(), -99.49, 1e-9);
    slam.reset();
    const std::map<int, double> x = rig.trailX();
    for (int id = 1; id <= 10; ++id) EXPECT_NEAR(x.at(id), id <= 5 ? id : id + 0.51, 1e-9) << id;
}

// A loop closure from the restarted world into the old one is no loop
// closure of one world: the SLAM moves the new world as a whole (once two
// recognitions agree) and tells the window the move with the new number,
// where a loop closure would hold the new world's start fixed and give the
// number to key frames it never moved.
TEST(SyncSlamWorlds, ALoopIntoAnotherWorldMovesTheWholeWorldWithItsNumber) {
    WorldsRig rig;
    rig.parameters.slam.reRecognitionPeriod = 1;
    rig.outside = {{7, {3, 7.0}}, {8, {4, 8.0}}};
    auto slam = rig.build();
    std::vector<Told> responses;
    responses.push_back(told(rig.send(*slam, {1, 2, 3, 4, 5}, 0)));
    responses.push_back(told(rig.send(*slam, {6, 7}, 100, true)));
    const aft::SlamToVioResponse& moved = rig.send(*slam, {7, 8}, 100);
    responses.push_back(told(moved));
    EXPECT_EQ(responses, (std::vector<Told>{{0, 0}, {1, 0}, {0, 1}}));
    EXPECT_EQ(rig.loopClosures, 0);
    ASSERT_EQ(moved.moves.size(), 1u);
    EXPECT_NEAR(moved.moves[0].translation.x(), -100, 1e-9);
    slam.reset();
    const std::map<int, double> x = rig.trailX();
    for (int id = 1; id <= 8; ++id) EXPECT_NEAR(x.at(id), id, 1e-9) << id;
}

// A loop closure within the window's world that moves its newest key frame
// by 30 cm and turns it by 3 degrees: the SLAM hands no key frame over to be
// held fixed (its heading would wrench the window) but tells the window a
// move of its world by the shift alone, in the same world; the SLAM map keeps
// the closure's pose. In the selection and prior modes the window is given
// key frames instead and no move.
TEST(SyncSlamWorlds, ALoopClosureIsFollowedByItsShiftAlone) {
    for (const bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "plain" : "selection mode");
        WorldsRig rig;
        rig.parameters.slam.reRecognitionPeriod = 1;
        rig.parameters.slam.selectFixedKeyFrames = !plain;
        rig.outside = {{8, {3, 8.0}}};
        const Eigen::Vector3d shift(0.3, -0.1, 0.02);
        auto slam = rig.build(std::make_unique<MovingLoopClosure>(shift, 3 * M_PI / 180));
        rig.send(*slam, {1, 2, 3, 4, 5, 6, 7}, 0);
        const aft::SlamToVioResponse& closed = rig.send(*slam, {7, 8}, 0);
        EXPECT_EQ(closed.world, 0);
        if (!plain) {
            EXPECT_TRUE(closed.moves.empty());
            continue;
        }
        ASSERT_EQ(closed.moves.size(), 1u);
        EXPECT_LT((closed.moves[0].translation - shift).norm(), 1e-9);
        EXPECT_LT(closed.moves[0].rotation.angularDistance(Eigen::Quaterniond::Identity()), 1e-12);
        ASSERT_NE(closed.map, nullptr);
        EXPECT_EQ(closed.map->keyFrameCount(), 0u);
        const aft::SlamToVioResponse& next = rig.send(*slam, {8, 9}, 0.3, false, 1);
        EXPECT_EQ(next.moves.size(), 1u) << "one move per closure";
        slam.reset();
        EXPECT_NEAR(rig.trailX().at(8), 8.3, 1e-9);
    }
}

}  // namespace
