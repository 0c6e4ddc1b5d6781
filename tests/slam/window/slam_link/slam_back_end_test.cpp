// The window's link to the SLAM: message cadence and content (skipped first
// exchanges, re-sent last key frame, first-message prior, pending absolute
// poses, shared variables) and how responses change the window.
#include "slam/window/slam_link/slam_back_end.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

using slam::VariableId;

// What the scripted SLAM saw of one message.
struct SeenMessage {
    std::vector<int> keyFrames;
    std::set<int> mapPoints;
    std::vector<int> imuPriorKeyFrames;  // key frames with an IMU-state prior
    std::vector<int> absolutePoseKeyFrames;
    std::set<int> shared;
    bool frameSet = false;
    bool odometryRestarted = false;
    std::size_t movesApplied = 0;
};

struct BackEndScript {
    std::vector<SeenMessage> seen;
    std::function<void(const aft::VioToSlamMessage&, aft::SlamToVioResponse&)> answer;
};

class RecordingSlam : public aft::SyncSlam {
public:
    explicit RecordingSlam(BackEndScript& script) : script_(script) {}
    void process(aft::VioToSlamMessage& message, aft::SlamToVioResponse& response) override {
        SeenMessage s;
        for (const slam::KeyFrame& k : message.map->keyFrames()) {
            s.keyFrames.push_back(k.id);
            for (const slam::KeyFrameConstraint& c : message.map->constraintsOfKeyFrame(k.id)) {
                if (c.kind == slam::KeyFrameConstraint::IMU_STATE_PRIOR) s.imuPriorKeyFrames.push_back(k.id);
                if (c.kind == slam::KeyFrameConstraint::ABSOLUTE_POSE) s.absolutePoseKeyFrames.push_back(k.id);
            }
        }
        for (const slam::MapPoint& m : message.map->mapPoints()) s.mapPoints.insert(m.id);
        for (const VariableId& v : message.sharedVariables) s.shared.insert(v.id);
        s.frameSet = message.frameSet != nullptr;
        s.odometryRestarted = message.odometryRestarted;
        s.movesApplied = message.movesApplied;
        script_.seen.push_back(s);
        response = aft::SlamToVioResponse();
        if (script_.answer) script_.answer(message, response);
    }

private:
    BackEndScript& script_;
};

// Window key frames firstId..lastId, 1 m apart; key frame k observes map
// points 10k and 10k + 1 (created with it) and 10(k − 1) (its predecessor's).
void growWindow(slam::Map& map, int firstId, int lastId) {
    map.cameraOrCreate(0);
    for (int id = firstId; id <= lastId; ++id) {
        slam::KeyFrame& k = map.createKeyFrame(id);
        k.frameIndex = id;
        k.mapPose.translation = Eigen::Vector3d(id, 0, 0);
        if (map.findKeyFrame(id - 1, false)) map.linkToPreviousKeyFrame(id, id - 1);
        for (int m : {10 * id, 10 * id + 1}) {
            map.createMapPoint(m);
            map.addObservation(id, m);
        }
        if (map.hasMapPoint(10 * (id - 1))) map.addObservation(id, 10 * (id - 1));
    }
}

odometry::Parameters backEndParameters(bool nonBlocking) {
    odometry::Parameters p;
    p.slam.slamThread = false;
    p.slam.nonBlockingSlam = nonBlocking;
    return p;
}

std::vector<int> iota(int first, int last) {
    std::vector<int> ids;
    for (int id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

struct BackEndFixture : ::testing::Test {
    BackEndScript script;
    std::unique_ptr<slam::Map> window = slam::Map::build();
    absl::flat_hash_map<int, slam::AbsolutePoseSample> pending;
    std::shared_ptr<const tracker::FrameSet> frameSet;

    std::unique_ptr<aft::SlamBackEnd> backEnd(bool nonBlocking = true) {
        return aft::SlamBackEnd::buildWithSlam(backEndParameters(nonBlocking), std::make_unique<RecordingSlam>(script));
    }

    // A window of key frames 1-24 with a prior of its own (`scale` times the
    // identity of `size` rows, on key frame `priorKeyFrame`), sent at once to
    // a SLAM that answers as `answering` says; returns the link.
    std::unique_ptr<aft::SlamBackEnd> sentWindowWithOwnPrior(
        BackEndScript& answering, slam::Map& map, int size, double scale, int priorKeyFrame) {
        odometry::Parameters p = backEndParameters(true);
        p.slam.initialExchangeSkip = 0;
        auto link = aft::SlamBackEnd::buildWithSlam(p, std::make_unique<RecordingSlam>(answering));
        growWindow(map, 1, 24);
        slam::MarginalizationPrior own;
        own.matrix = scale * Eigen::MatrixXd::Identity(size, size);
        own.vector = Eigen::VectorXd::Zero(size);
        map.setMarginalizationPrior(own, {{VariableId::KEY_FRAME, priorKeyFrame}});
        EXPECT_TRUE(link->sendUpdates(map, frameSet, pending));
        return link;
    }
};

// Gives the response a prior of its own: the identity of `size` rows.
void givePrior(aft::SlamToVioResponse& response, int size) {
    response.hasPrior = true;
    response.prior.matrix = Eigen::MatrixXd::Identity(size, size);
    response.prior.vector = Eigen::VectorXd::Zero(size);
}

TEST_F(BackEndFixture, FirstMessageAfterTwoSkippedExchangesCarriesTheNewPart) {
    auto link = backEnd();
    bool failed = true;
    EXPECT_FALSE(link->fetchResponses(*window, true, failed));  // nothing sent: the channel is not asked
    EXPECT_FALSE(failed);
    EXPECT_FALSE(link->sendUpdates(*window, frameSet, pending)) << "no key frame yet";
    for (int frame = 8; frame <= 24; frame += 8) {
        growWindow(*window, frame - 7, frame);
        const bool sent = link->sendUpdates(*window, frameSet, pending);
        EXPECT_EQ(sent, frame == 24) << frame;
    }
    ASSERT_EQ(script.seen.size(), 1u);
    const SeenMessage& first = script.seen[0];
    // Key frames from the last one of the skipped exchanges (16) on; map points
    // only of the key frames after it.
    EXPECT_EQ(first.keyFrames, iota(16, 24));
    EXPECT_EQ(first.mapPoints.count(160), 1u) << "seen by 17";
    EXPECT_EQ(first.mapPoints.count(161), 0u) << "seen by 16 alone";
    EXPECT_EQ(first.mapPoints.count(241), 1u);
    EXPECT_EQ(first.imuPriorKeyFrames, std::vector<int>({16}));
    EXPECT_EQ(first.shared, std::set<int>({24}));

    growWindow(*window, 25, 32);
    slam::AbsolutePoseSample sample;
    pending[30] = sample;
    pending[99] = sample;  // not in the message: dropped with the rest
    EXPECT_TRUE(link->sendUpdates(*window, frameSet, pending));
    ASSERT_EQ(script.seen.size(), 2u);
    const SeenMessage& second = script.seen[1];
    EXPECT_EQ(second.keyFrames, iota(24, 32));  // the last sent key frame again
    EXPECT_EQ(second.mapPoints.count(241), 0u) << "its map points are not sent again";
    EXPECT_TRUE(second.imuPriorKeyFrames.empty()) << "only the first message anchors velocity and biases";
    EXPECT_EQ(second.absolutePoseKeyFrames, std::vector<int>({30}));
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(link->sharedVariables().size(), 2u);  // 24 and 32
}

// Outside the prior and selection modes the window culls as it would alone,
// the last key frame sent (24) too: the next message then begins at the key
// frame before it (23), which the SLAM holds and which links the new ones to
// its chain.
TEST_F(BackEndFixture, AfterTheLastKeyFrameSentWasCulledTheNextMessageBeginsBeforeIt) {
    odometry::Parameters p = backEndParameters(true);
    p.slam.initialExchangeSkip = 0;
    auto link = aft::SlamBackEnd::buildWithSlam(p, std::make_unique<RecordingSlam>(script));
    growWindow(*window, 1, 24);
    ASSERT_TRUE(link->sendUpdates(*window, frameSet, pending));
    growWindow(*window, 25, 32);
    window->removeKeyFrame(24, false);  // 25 now follows 23
    ASSERT_TRUE(link->sendUpdates(*window, frameSet, pending));
    ASSERT_EQ(script.seen.size(), 2u);
    std::vector<int> expected = iota(25, 32);
    expected.insert(expected.begin(), 23);
    EXPECT_EQ(script.seen[1].keyFrames, expected);
    EXPECT_EQ(script.seen[1].mapPoints.count(230), 0u) << "the map points of 23 are not sent again";
    EXPECT_EQ(script.seen[1].mapPoints.count(251), 1u);
    EXPECT_EQ(script.seen[1].shared, std::set<int>({32}));
}

// While the device rests (the newest key frame within windowRedundancyDistance
// of the newest at the previous synchronisation) the exchanges are skipped:
// the SLAM would only get copies of one place and the window would keep them
// for it. The first message after a rest at the start begins at the last
// synchronisation's newest key frame, as after the skipped first exchanges;
// after a rest later on, at the last key frame sent, which links the new
// ones to the SLAM's chain.
TEST_F(BackEndFixture, ARestingWindowSkipsItsExchanges) {
    auto link = backEnd();
    // At rest until 32 (a millimetre per 8 key frames), moving 33-40, at rest
    // again 41-48 and moving 49-56.
    const auto x = [](int id) {
        if (id <= 32) return 0.001 * (id / 8);
        if (id <= 40) return id - 32.0;
        return id <= 48 ? 8.0 : id - 40.0;
    };
    std::vector<std::size_t> messages;
    for (int frame = 8; frame <= 56; frame += 8) {
        growWindow(*window, frame - 7, frame);
        for (int id = frame - 7; id <= frame; ++id) window->keyFrame(id, false).mapPose.translation.x() = x(id);
        link->sendUpdates(*window, frameSet, pending);
        messages.push_back(script.seen.size());
    }
    EXPECT_EQ(messages, (std::vector<std::size_t>{0, 0, 0, 0, 1, 1, 2}));
    ASSERT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(script.seen[0].keyFrames, iota(32, 40));
    EXPECT_EQ(script.seen[0].imuPriorKeyFrames, std::vector<int>({32}));
    EXPECT_EQ(script.seen[1].keyFrames, iota(40, 56));
}

// After an odometry reset the link goes on with a new window (its ids after
// the old one's): the answer to the old window's last message, which would
// move the new window into the absolute frame (the SLAM's own thread would
// carry an unreceived alignment on into its next answer), is dropped; the
// new window's messages begin as the first window's did and the first of
// them tells the SLAM of the restart.
TEST_F(BackEndFixture, ARestartedWindowBeginsItsMessagesAnewAndTheOldAnswerIsDropped) {
    for (const bool worker : {false, true}) {
        SCOPED_TRACE(worker ? "SLAM on its own thread" : "SLAM on the caller's thread");
        BackEndScript local;
        local.answer = [&local](const aft::VioToSlamMessage& message, aft::SlamToVioResponse& response) {
            response.aligned = local.seen.size() == 1;
            response.alignment = util::SE3(Eigen::Vector3d(100, 0, 0), Eigen::Quaterniond::Identity());
            const int newest = message.map->keyFramesReversed().begin()->id;
            response.sharedVariables = {{VariableId::KEY_FRAME, newest}};
            response.map = slam::Map::build();
            slam::KeyFrame& k = response.map->createKeyFrame(newest);
            k = message.map->keyFrame(newest, false);
            k.previous = nullptr;
            k.mapPose.translation.y() = 5;
        };
        odometry::Parameters p = backEndParameters(false);
        p.slam.slamThread = worker;
        auto link = aft::SlamBackEnd::buildWithSlam(p, std::make_unique<RecordingSlam>(local));
        window = slam::Map::build();
        for (int frame = 8; frame <= 24; frame += 8) {
            growWindow(*window, frame - 7, frame);
            link->sendUpdates(*window, frameSet, pending);
        }

        link->odometryRestarted();  // waits for the step in flight
        ASSERT_EQ(local.seen.size(), 1u);
        EXPECT_FALSE(local.seen[0].odometryRestarted);
        EXPECT_TRUE(link->sharedVariables().empty());
        window = slam::Map::build();
        growWindow(*window, 25, 32);
        bool failed = true;
        EXPECT_FALSE(link->fetchResponses(*window, true, failed)) << "nothing sent by the new window";
        EXPECT_FALSE(failed);
        for (int frame = 32; frame <= 48; frame += 8) {
            if (frame > 32) growWindow(*window, frame - 7, frame);
            EXPECT_EQ(link->sendUpdates(*window, frameSet, pending), frame == 48) << frame;
        }
        ASSERT_TRUE(link->fetchResponses(*window, true, failed));
        EXPECT_FALSE(window->isAligned()) << "the old window's answer is gone";
        EXPECT_EQ(window->keyFrame(48, false).mapPose.translation, Eigen::Vector3d(48, 5, 0));
        ASSERT_EQ(local.seen.size(), 2u);
        const SeenMessage& restarted = local.seen[1];
        EXPECT_TRUE(restarted.odometryRestarted);
        EXPECT_EQ(restarted.keyFrames, iota(40, 48));
        EXPECT_EQ(restarted.imuPriorKeyFrames, std::vector<int>({40})) << "velocity and biases anchored again";

        growWindow(*window, 49, 56);
        EXPECT_TRUE(link->sendUpdates(*window, frameSet, pending));
        EXPECT_TRUE(link->fetchResponses(*window, true, failed));
        ASSERT_EQ(local.seen.size(), 3u);
        EXPECT_FALSE(local.seen[2].odometryRestarted) << "only the first message after the restart";
    }
}

// The window's world: 0 at first, the next number at each restart (counted
// once when the window restarts again before it sent anything), and then
// what the SLAM answers. The SLAM's moves of a world into an earlier one move
// the window once each, failed steps' too; a move an old window's answer
// brought (dropped at the restart) is counted but made by no window. Each
// message says how many moves the window has made.
TEST_F(BackEndFixture, TheWindowsWorldAndTheSlamsMoves) {
    const util::SE3 moveA(Eigen::Vector3d(0, 100, 0), Eigen::Quaterniond::Identity());
    const util::SE3 moveB(Eigen::Vector3d(0, 0, 10), Eigen::Quaterniond::Identity());
    std::int32_t world = 0;
    std::vector<util::SE3> moves;
    bool fail = false;
    script.answer = [&](const aft::VioToSlamMessage&, aft::SlamToVioResponse& response) {
        response.world = world;
        response.moves = moves;
        response.failed = fail;
    };
    odometry::Parameters p = backEndParameters(true);
    p.slam.initialExchangeSkip = 0;
    auto link = aft::SlamBackEnd::buildWithSlam(p, std::make_unique<RecordingSlam>(script));
    bool failed = false;
    int last = 0;
    // Grows the window by one key frame and exchanges once; the newest key
    // frame's position.
    const auto exchange = [&]() {
        ++last;
        growWindow(*window, last, last);
        link->fetchResponses(*window, false, failed);
        link->sendUpdates(*window, frameSet, pending);
        link->fetchResponses(*window, false, failed);
        return window->keyFrame(last, false).mapPose.translation;
    };
    EXPECT_EQ(link->world(), 0);
    EXPECT_EQ(exchange(), Eigen::Vector3d(1, 0, 0));
    EXPECT_EQ(link->world(), 0);

    link->odometryRestarted();
    link->odometryRestarted();
    EXPECT_EQ(link->world(), 1) << "one new world for two restarts without a message between them";
    world = 1;
    EXPECT_EQ(exchange(), Eigen::Vector3d(2, 0, 0));
    EXPECT_EQ(link->world(), 1);

    // The SLAM recognises the place: back in world 0, moved by A, once.
    world = 0;
    moves = {moveA};
    EXPECT_EQ(exchange(), Eigen::Vector3d(3, 100, 0));
    EXPECT_EQ(link->world(), 0);
    EXPECT_EQ(exchange(), Eigen::Vector3d(4, 0, 0)) << "a new key frame, and no second move";
    EXPECT_EQ(window->keyFrame(3, false).mapPose.translation, Eigen::Vector3d(3, 100, 0));

    // A failed step still moves the window.
    fail = true;
    moves = {moveA, moveB};
    exchange();
    EXPECT_TRUE(failed);
    EXPECT_EQ(window->keyFrame(3, false).mapPose.translation, Eigen::Vector3d(3, 100, 10));
    fail = false;

    // An old window's answer with a third move, dropped at the restart.
    const util::SE3 moveC(Eigen::Vector3d(-50, 0, 0), Eigen::Quaterniond::Identity());
    moves = {moveA, moveB, moveC};
    ++last;
    growWindow(*window, last, last);
    link->sendUpdates(*window, frameSet, pending);
    link->odometryRestarted();
    EXPECT_EQ(link->world(), 2);
    world = 2;
    EXPECT_EQ(exchange(), Eigen::Vector3d(7, 0, 0));
    std::vector<std::size_t> applied;
    for (const SeenMessage& seen : script.seen) applied.push_back(seen.movesApplied);
    EXPECT_EQ(applied, (std::vector<std::size_t>{0, 0, 0, 1, 1, 2, 3}));
}

// A move of the window's world (the SLAM recognised a place of an earlier
// world, or closed a loop) takes the odometry poses along with the map poses,
// as the optimiser's pose and heading references, and the window's prior
// with them: its linearisation point moves. A prior that cannot be moved (its
// size does not fit its key frame) goes, and the key frames the window
// shares with the SLAM then hold the window where the move put them.
TEST_F(BackEndFixture, AMoveOfTheWorldTakesTheWindowWholeWithItsPrior) {
    const util::SE3 move(
        Eigen::Vector3d(3, -2, 0), Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ())));
    for (const bool movable : {true, false}) {
        SCOPED_TRACE(movable ? "a prior that fits its key frame" : "a prior of the wrong size");
        BackEndScript local;
        local.answer = [&move](
                           const aft::VioToSlamMessage&, aft::SlamToVioResponse& response) { response.moves = {move}; };
        std::unique_ptr<slam::Map> map = slam::Map::build();
        auto link = sentWindowWithOwnPrior(local, *map, 6, 1e4, 20);
        slam::MarginalizationPrior prior = map->marginalizationPrior();
        prior.linearizationPoint = Eigen::VectorXd::Zero(movable ? 7 : 6);
        prior.linearizationPoint.head<3>() = Eigen::Vector3d(20.5, 0, 0);
        if (movable) prior.linearizationPoint[6] = 1;  // the identity orientation, w last
        map->clearPriorVariables();
        map->setMarginalizationPrior(prior, {{VariableId::KEY_FRAME, 20}});
        for (slam::KeyFrame& k : map->keyFrames()) k.odometryPose = k.mapPose;
        bool failed = true;
        ASSERT_TRUE(link->fetchResponses(*map, false, failed)) << "the window moved";
        EXPECT_FALSE(failed);
        for (const slam::KeyFrame& k : map->keyFrames()) {
            const Eigen::Vector3d expected = move.transformPoint(Eigen::Vector3d(k.id, 0, 0));
            EXPECT_LT((k.mapPose.translation - expected).norm(), 1e-12) << k.id;
            EXPECT_LT((k.odometryPose.translation - expected).norm(), 1e-12) << k.id;
            EXPECT_LT(k.odometryPose.rotation.angularDistance(move.rotation), 1e-12) << k.id;
        }
        ASSERT_EQ(map->hasMarginalizationPrior(), movable);
        std::vector<int> fixed;
        for (const VariableId& v : link->fixedKeyFrames()) fixed.push_back(v.id);
        EXPECT_EQ(fixed, movable ? std::vector<int>() : std::vector<int>({24}));
        if (!movable) continue;
        const Eigen::VectorXd& x = map->marginalizationPrior().linearizationPoint;
        EXPECT_LT((x.head<3>() - move.transformPoint(Eigen::Vector3d(20.5, 0, 0))).norm(), 1e-12);
        const Eigen::Quaterniond turned(x[6], x[3], x[4], x[5]);
        EXPECT_LT(turned.angularDistance(move.rotation), 1e-12);
    }
}

TEST_F(BackEndFixture, AppliedResponseMovesTheSharedKeyFramesAndHoldsThemFixed) {
    script.answer = [](const aft::VioToSlamMessage& message, aft::SlamToVioResponse& response) {
        response.sharedVariables = {{VariableId::KEY_FRAME, 24}, {VariableId::KEY_FRAME, 23}};
        response.map = slam::Map::build();
        for (int id : {23, 24}) {
            slam::KeyFrame& k = response.map->createKeyFrame(id);
            k = message.map->keyFrame(id, false);
            k.previous = nullptr;
            k.mapPose.translation.y() = 5;
        }
    };
    odometry::Parameters p = backEndParameters(true);
    p.slam.initialExchangeSkip = 0;
    auto link = aft::SlamBackEnd::buildWithSlam(p, std::make_unique<RecordingSlam>(script));
    growWindow(*window, 1, 24);
    ASSERT_TRUE(link->sendUpdates(*window, frameSet, pending));
    bool failed = true;
    EXPECT_TRUE(link->fetchResponses(*window, false, failed));
    EXPECT_FALSE(failed);
    EXPECT_EQ(window->keyFrame(24, false).mapPose.translation.y(), 5);
    EXPECT_EQ(window->keyFrame(23, false).mapPose.translation.y(), 5);
    EXPECT_EQ(window->keyFrame(22, false).mapPose.translation.y(), 0);
    std::vector<int> fixed;
    for (const VariableId& v : link->fixedKeyFrames()) fixed.push_back(v.id);
    EXPECT_EQ(fixed, std::vector<int>({23, 24}));
    EXPECT_FALSE(link->fetchResponses(*window, false, failed)) << "received once";
}

// Key frames the SLAM hands back hold the window where the SLAM put them (a
// loop closure moves them far); the prior the window formed before holds
// the old frame and goes. A response with a prior of its own replaces it.
TEST_F(BackEndFixture, HeldKeyFramesReplaceTheWindowsOwnPrior) {
    for (const bool responsePrior : {false, true}) {
        SCOPED_TRACE(responsePrior ? "the response carries a prior" : "key frames only");
        BackEndScript local;
        local.answer = [responsePrior](const aft::VioToSlamMessage& message, aft::SlamToVioResponse& response) {
            response.sharedVariables = {{VariableId::KEY_FRAME, 24}};
            response.map = slam::Map::build();
            slam::KeyFrame& k = response.map->createKeyFrame(24);
            k = message.map->keyFrame(24, false);
            k.previous = nullptr;
            k.mapPose.translation.y() = 5;
            if (responsePrior) givePrior(response, 6);
        };
        std::unique_ptr<slam::Map> map = slam::Map::build();
        auto link = sentWindowWithOwnPrior(local, *map, 6, 2, 1);
        bool failed = true;
        ASSERT_TRUE(link->fetchResponses(*map, false, failed));
        EXPECT_EQ(map->keyFrame(24, false).mapPose.translation.y(), 5);
        EXPECT_EQ(map->hasMarginalizationPrior(), responsePrior);
        if (responsePrior) {
            ASSERT_EQ(map->priorVariables().size(), 1u);
            EXPECT_EQ(map->priorVariables()[0].id, 24);
            EXPECT_EQ(map->marginalizationPrior().matrix(0, 0), 1);
        }
    }
}

// The SLAM moves its map into the absolute frame once, before whatever fails
// later in the step: the window follows it even when the step failed.
TEST_F(BackEndFixture, FailedOrStaleResponsesLeaveTheWindowAloneButTheAlignmentApplies) {
    struct Case {
        const char* name;
        bool fail;
        int sharedId;
        bool aligned;
        double expectedX24;  // after the response
        bool expectFailed;
        bool expectChanged;  // what fetchResponses returns
    };
    const std::vector<Case> cases = {
        {"failed step", true, 24, false, 24, true, false},
        {"failed but aligned: only the alignment applies", true, 24, true, 124, true, false},
        {"shared key frame culled by the window", false, 3, false, 24, false, false},
        {"culled but aligned: only the alignment applies", false, 3, true, 124, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.seen.clear();
        script.answer = [&c](const aft::VioToSlamMessage& message, aft::SlamToVioResponse& response) {
            response.failed = c.fail;
            response.sharedVariables = {{VariableId::KEY_FRAME, c.sharedId}};
            response.map = slam::Map::build();
            response.aligned = c.aligned;
            response.alignment = util::SE3(Eigen::Vector3d(100, 0, 0), Eigen::Quaterniond::Identity());
            slam::KeyFrame& k = response.map->createKeyFrame(24);
            k = message.map->keyFrame(24, false);
            k.previous = nullptr;
            k.mapPose.translation.y() = 5;
        };
        odometry::Parameters p = backEndParameters(true);
        p.slam.initialExchangeSkip = 0;
        auto link = aft::SlamBackEnd::buildWithSlam(p, std::make_unique<RecordingSlam>(script));
        window = slam::Map::build();
        growWindow(*window, 10, 24);
        ASSERT_TRUE(link->sendUpdates(*window, frameSet, pending));
        bool failed = false;
        EXPECT_EQ(link->fetchResponses(*window, false, failed), c.expectChanged);
        EXPECT_EQ(failed, c.expectFailed);
        EXPECT_EQ(window->keyFrame(24, false).mapPose.translation, Eigen::Vector3d(c.expectedX24, 0, 0));
        EXPECT_TRUE(link->fixedKeyFrames().empty());
        EXPECT_EQ(window->isAligned(), c.aligned);
    }
}

// A response that moves the window into the absolute frame (a turn of 90
// degrees about z and 100 m along x) drops the prior the window formed in the
// old frame: it held the old position and heading with information 1e8, and
// the next adjustment would pull the window back towards them. A prior the
// response carries (formed by the SLAM in the new frame) takes its place.
TEST_F(BackEndFixture, AnAlignedResponseDropsThePriorFormedInTheOldFrame) {
    struct Case {
        const char* name;
        std::vector<int> shared;  // of the response
        bool responsePrior;
    };
    const std::vector<Case> cases = {
        {"alignment alone", {}, false},
        {"alignment with key frames to hold", {24}, false},
        {"alignment with the response's prior", {24}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackEndScript local;
        local.answer = [&c](const aft::VioToSlamMessage& message, aft::SlamToVioResponse& response) {
            response.aligned = true;
            response.alignment = util::SE3(
                Eigen::Vector3d(100, 0, 0), Eigen::Quaterniond(Eigen::AngleAxisd(1.5707963, Eigen::Vector3d::UnitZ())));
            for (int id : c.shared) response.sharedVariables.push_back({VariableId::KEY_FRAME, id});
            response.map = slam::Map::build();
            for (int id : c.shared) {
                slam::KeyFrame& k = response.map->createKeyFrame(id);
                k = message.map->keyFrame(id, false);
                k.previous = nullptr;
                k.mapPose = response.alignment * k.mapPose;
            }
            if (c.responsePrior) givePrior(response, 15);
        };
        std::unique_ptr<slam::Map> map = slam::Map::build();
        auto link = sentWindowWithOwnPrior(local, *map, 15, 1e4, 10);
        bool failed = true;
        EXPECT_TRUE(link->fetchResponses(*map, false, failed)) << "the window moved";
        EXPECT_FALSE(failed);
        EXPECT_TRUE(map->isAligned());
        EXPECT_LT((map->keyFrame(10, false).mapPose.translation - Eigen::Vector3d(100, 10, 0)).norm(), 1e-5);
        EXPECT_EQ(map->hasMarginalizationPrior(), c.responsePrior);
        if (c.responsePrior) {
            ASSERT_EQ(map->priorVariables().size(), 1u);
            EXPECT_EQ(map->priorVariables()[0].id, 24);
        }
    }
}

TEST_F(BackEndFixture, BlockingModeReceivesOnlyOnSynchronisationFrames) {
    odometry::Parameters p = backEndParameters(false);
    p.slam.initialExchangeSkip = 0;
    script.answer = [](const aft::VioToSlamMessage&, aft::SlamToVioResponse& response) {
        response.sharedVariables = {{VariableId::KEY_FRAME, 8}};
        response.map = slam::Map::build();
        response.map->createKeyFrame(8).mapPose.translation = Eigen::Vector3d(8, 1, 0);
    };
    auto link = aft::SlamBackEnd::buildWithSlam(p, std::make_unique<RecordingSlam>(script));
    growWindow(*window, 1, 8);
    ASSERT_TRUE(link->sendUpdates(*window, frameSet, pending));
    bool failed = false;
    EXPECT_FALSE(link->fetchResponses(*window, false, failed)) << "not a synchronisation frame";
    EXPECT_TRUE(link->fetchResponses(*window, true, failed));
    EXPECT_EQ(window->keyFrame(8, false).mapPose.translation.y(), 1);
    // Nothing in flight: a blocking fetch returns at once.
    EXPECT_FALSE(link->fetchResponses(*window, true, failed));
}

}  // namespace
