// Neighbourhood queries over a SLAM map: which key frames share map points
// with a key frame (covisibility), which map points those key frames see that
// the key frame does not (second neighbours), which key frames follow a key
// frame, and which of a list of key frames has its point cloud nearest to a
// key frame's. fullConsistencyCheck walks the whole map and throws at the
// first broken invariant.
//
// The object keeps no map: every query takes the map it works on, which must
// not change during the query (callbacks must not change it either). Its
// scratch containers are shared by all queries, so one thread uses an
// instance at a time; each module builds its own.
#ifndef QUORVANE_SLAM_SEARCH_MAP_SEARCH_HPP
#define QUORVANE_SLAM_SEARCH_MAP_SEARCH_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "slam/map/map.hpp"

namespace slam {

class MapSearch {
public:
    using IdCallback = std::function<void(int)>;

    virtual ~MapSearch() = default;

    // Calls `callback` once per key frame (ascending id, never `keyFrame`
    // itself) that observes at least `minShared` of the map points
    // `keyFrame` observes. The key frame may be the pending one.
    virtual void findCovisibleKeyFrames(
        const Map& map, const KeyFrame& keyFrame, const IdCallback& callback, int minShared) = 0;

    // Calls `callback` once per map point seen by a stored key frame that is
    // covisible with `keyFrame` (minimum `minShared`): by ascending key-frame
    // id, then in that key frame's list order. Without `includeOwn` the map
    // points `keyFrame` observes are never reported; with it they are when a
    // covisible key frame also sees them.
    virtual void findSecondNeighborMapPoints(
        const Map& map, const KeyFrame& keyFrame, const IdCallback& callback, bool includeOwn, int minShared) = 0;

    // Throws "Quorvane error: x:<check>" at the first broken invariant:
    //   key frames, ascending id: 71 stored under its own id; 73 every listed
    //   map point exists; 74 its observation exists; 78 every second neighbour
    //   exists; 82 the previous key frame has a smaller id; 83 and no later
    //   time; 85 it is the stored key frame of its id; 87 the first key frame
    //   has none; 90 it is the preceding stored key frame; 92 every other key
    //   frame has one;
    //   the pending key frame: 98, 99 as 73, 74; 103 as 85; 104 its previous
    //   key frame is the last stored one; 106 it has one when any is stored;
    //   map points, ascending id: 111 stored under its own id; 115 every
    //   observer is a stored or the pending key frame; 120 listed at most once
    //   by each observer; 122 found by its id; 125 listed by every observer.
    // The map is not changed.
    virtual void fullConsistencyCheck(const Map& map) = 0;

    // The stored key frames with ids above `keyFrame`'s, ascending, at most
    // `maxCount` of them.
    virtual std::vector<const KeyFrame*> findNextKeyFrames(
        const Map& map, const KeyFrame& keyFrame, std::size_t maxCount) = 0;

    // Of the stored key frames `ids` (other than `keyFrame`, and with a point
    // cloud), the one whose cloud centroid, in map coordinates, lies nearest
    // to `keyFrame`'s and strictly closer than `maxDistance` (the first of
    // equal distances); null when none does, when maxDistance is negative or
    // when `keyFrame` has no cloud. An id that is not stored throws
    // std::out_of_range.
    virtual const KeyFrame* findNearestKeyFrame(
        const Map& map, const std::vector<int>& ids, const KeyFrame& keyFrame, float maxDistance) = 0;

    static std::unique_ptr<MapSearch> build();
};

}  // namespace slam

#endif
