/*
 * Accumulates, per grid cell, a weight for each finished track at both the cell where it started
 * and the cell where it ended, as running totals and as a sliding window of recent events.
 * trackStarted stores a track's first position by id. trackEnded looks that position up, computes
 * the weight, adds it to the total grids, queues an event and forgets the start. report first
 * drops expired events, then returns copies of the totals together with recent grids rebuilt from
 * the remaining queue. Both grids share one position-to-cell mapping, cellOf, sized by the
 * constructor.
 */
#include "tracker/track_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <stdexcept>

namespace tracker {
namespace {

// Events older than this leave the recent grids.
constexpr double kRecentSeconds = 15.0;
constexpr int kCellsAlongLongerSide = 15;

class TrackStatisticsImplementation : public TrackStatistics {
public:
    // The longer side gets 15 cells and the shorter as many as keep cells near square. For
    // 640×480: 640/15 ≈ 42.67 px, 480/42.67 = 11.25, rounded to 11, giving 15 columns and 11 rows
    // of about 42.67×43.64 px.
    TrackStatisticsImplementation(int width, int height) {
        const int longer = std::max(width, height);
        const int shorter = std::min(width, height);
        // At least one cell each way, also for a degenerate size.
        const int across = longer > 0
            ? std::max(1, static_cast<int>(std::round(shorter / (longer / double(kCellsAlongLongerSide)))))
            : 1;
        columns_ = width >= height ? kCellsAlongLongerSide : across;
        rows_ = width >= height ? across : kCellsAlongLongerSide;
        cellWidth_ = static_cast<double>(width) / columns_;
        cellHeight_ = static_cast<double>(height) / rows_;
        for (Eigen::MatrixXd* grid : {&startTotal_, &endTotal_}) grid->setZero(rows_, columns_);
    }

    void trackStarted(double time, const Feature& feature) override {
        openTracks_.emplace(feature.id, Start{time, feature.pixel[0].x, feature.pixel[0].y});
    }

    void trackEnded(double time, const Feature& feature) override {
        const auto found = openTracks_.find(feature.id);
        if (found == openTracks_.end()) throw std::out_of_range("invalid map<K, T> key");
        const Start& start = found->second;
        const double x = feature.pixel[0].x, y = feature.pixel[0].y;
        // The weight is the square root of the pixel distance: a move of (3, 4) has hypot 5 and
        // weight about 2.24. A NaN coordinate makes the weight non-finite, so no grid or event is
        // touched, but the start is still erased.
        const double weight = std::sqrt(std::hypot(x - start.x, y - start.y));
        Event event{time, weight, cellOf(start.x, start.y), cellOf(x, y)};
        if (std::isfinite(weight)) {
            startTotal_(event.start.row, event.start.column) += weight;
            endTotal_(event.end.row, event.end.column) += weight;
            events_.push_back(event);
        }
        openTracks_.erase(found);
    }

    std::unique_ptr<Report> report(double time) override {
        while (!events_.empty() && events_.front().time <= time - kRecentSeconds) events_.pop_front();
        auto out = std::make_unique<Report>();
        out->cellWidth = cellWidth_;
        out->cellHeight = cellHeight_;
        out->startTotal = startTotal_;
        out->endTotal = endTotal_;
        out->startRecent.setZero(rows_, columns_);
        out->endRecent.setZero(rows_, columns_);
        for (const Event& e : events_) {
            out->startRecent(e.start.row, e.start.column) += e.weight;
            out->endRecent(e.end.row, e.end.column) += e.weight;
        }
        return out;
    }

private:
    struct Start {
        double time;
        double x;
        double y;
    };
    struct Cell {
        int column = 0;
        int row = 0;
    };
    struct Event {
        double time;
        double weight;
        Cell start;
        Cell end;
    };

    // Column trunc(x / cell width), row likewise, clamped into the grid (a
    // track may end after flowing out of the image).
    Cell cellOf(double x, double y) const {
        // For example, x = 100 with 42.67 px cells truncates 2.34 to column 2; x = -5 or NaN gives
        // 0; x = 700 in a 15-column grid gives 14.
        auto index = [](double v, double size, int count) {
            const double i = size > 0 ? std::trunc(v / size) : 0.0;
            if (!(i >= 0)) return 0;  // also NaN
            return i >= count ? count - 1 : static_cast<int>(i);
        };
        return {index(x, cellWidth_, columns_), index(y, cellHeight_, rows_)};
    }

    int columns_ = 1;
    int rows_ = 1;
    double cellWidth_ = 0;
    double cellHeight_ = 0;
    std::map<std::int32_t, Start> openTracks_;
    std::deque<Event> events_;
    Eigen::MatrixXd startTotal_;
    Eigen::MatrixXd endTotal_;
};

}  // namespace

std::unique_ptr<TrackStatistics> TrackStatistics::build(int width, int height) {
    return std::make_unique<TrackStatisticsImplementation>(width, height);
}

}  // namespace tracker
