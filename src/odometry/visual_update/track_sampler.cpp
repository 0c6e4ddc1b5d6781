/*
 * Two paths share one weight table and one draw routine. initialize with sampleNext draws from a
 * kept copy of the candidates with the sampler's own generator. computeVisualUpdateTrackOrder
 * rebuilds the table with the built-in scorer, draws the whole order with the caller's generator,
 * replaces the list with the drawn sequence and then moves slot-holding tracks forward. The
 * built-in scorer reads the track store, map-point table and sampling reference through context_,
 * which points at them only while one order is being weighted. Each draw shrinks the live part of
 * the list and subtracts the drawn weight from the running total.
 */
#include "odometry/visual_update/track_sampler.hpp"

#include <cmath>
#include <utility>

#include "tracker/records/shuffle.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

// Once the weight still undrawn sums to this or less, sampling stops, and the candidates left are
// never drawn.
constexpr double kMinTotalWeight = 1e-6;

class TrackSamplerImpl : public TrackSampler {
public:
    explicit TrackSamplerImpl(const Parameters& parameters)
        : parameters_(parameters), generator_(static_cast<std::uint32_t>(parameters.odometry.randomSeed)) {
        // The built-in scorer dereferences context_, so it is only usable inside
        // computeVisualUpdateTrackOrder. initialize takes its scorer from the caller.
        scorer_ = [this](const tracker::Feature& feature, const std::vector<double>& distances) {
            return score(feature, distances);
        };
    }

    void initialize(const Scorer& scorer, const EKF& ekf, const std::vector<tracker::Feature>& features,
        const std::vector<std::uint64_t>& candidates) override {
        // The weights are built before the copy, so weights_[k] belongs to candidates[k] and the
        // copy keeps that pairing.
        buildWeights(scorer, ekf, features, candidates, true);
        candidates_ = candidates;
    }

    bool sampleNext(std::uint64_t& out) override {
        // weights_ and remaining_ are shared with computeVisualUpdateTrackOrder, which rebuilds
        // them for its own list. The size check stops a draw from indexing past candidates_ when
        // that list was longer.
        if (remaining_ == 0 || total_ <= kMinTotalWeight || remaining_ > candidates_.size()) return false;
        // Draws reorder candidates_ in place, moving each drawn entry into the shrinking tail.
        return draw(candidates_, generator_, out);
    }

    void computeVisualUpdateTrackOrder(const EKF& ekf, const TrackStore& trackStore,
        const std::vector<tracker::Feature>& features, const std::unordered_map<int, int>& trackToMapPoint,
        const std::map<int, int>& pointSlotMap, const util::Optional<double>& samplingReference,
        std::mt19937& generator, std::vector<std::uint64_t>& order) override {
        const int method = parameters_.odometry.trackSamplingMethod;
        if (method == 0) {
            // Method 0 uses no weights at all, so every candidate stays in the order.
            tracker::shuffleFromBack(order, generator);
        } else {
            // The pointers must be set before buildWeights because score reads them. They are
            // reset right after, so no pointer outlives the arguments of this call.
            context_ = {&trackStore, &trackToMapPoint, &samplingReference};
            // Only method 2 reads the distance table, so it is rebuilt only then.
            buildWeights(scorer_, ekf, features, order, method == 2);
            context_ = {};
            drawn_.clear();
            std::uint64_t value = 0;
            // Entries never drawn are left out of the result, because order is replaced by drawn_.
            // This covers entries left after a weight-0 landing or once the remaining weight is at
            // most kMinTotalWeight. The first drawn entry comes first.
            while (remaining_ > 0 && total_ > kMinTotalWeight) {
                if (!draw(order, generator, value)) break;
                drawn_.push_back(value);
            }
            // The swap also hands the old order's storage to drawn_ for reuse on the next call.
            order.swap(drawn_);
        }

        // Slot tracks move forward in their existing relative order, but the swaps can reorder the
        // others. For example, [a,B,c,D] with B and D holding slots becomes [B,a,c,D] and then
        // [B,D,c,a].
        std::size_t front = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            // features.at throws std::out_of_range for an order entry that is not a feature index.
            const std::int32_t id = features.at(static_cast<std::size_t>(order[i])).id;
            if (pointSlotMap.count(id)) std::swap(order[i], order[front++]);
        }
    }

private:
    // What the scoring function reads besides the feature, set for the
    // duration of one weighted order.
    struct Context {
        const TrackStore* trackStore = nullptr;
        const std::unordered_map<int, int>* trackToMapPoint = nullptr;
        const util::Optional<double>* samplingReference = nullptr;
    };

    float score(const tracker::Feature& feature, const std::vector<double>& distances) const {
        const ParametersOdometry& p = parameters_.odometry;
        const std::int32_t id = feature.id;
        float w = 1.0f;
        const int feedbackMode = parameters_.slam.slamFeedbackMode;
        // In feedback modes 3 and 4, a track with a map point starts at weight 10 against 1 for
        // the others.
        if (feedbackMode == 3 || feedbackMode == 4) w = context_.trackToMapPoint->count(id) ? 10.0f : 1.0f;
        const float monoWeight = p.limitStereoDistance ? 1.0f : parameters_.tracker.monoTrackSamplingWeight;
        // Only a feature valid in its first camera and not in its second counts as mono here, and
        // only when stereo pair tracks are off.
        if (!parameters_.tracker.stereoPairTracks && tracker::Feature::isValid(feature.status[0]) &&
            !tracker::Feature::isValid(feature.status[1])) {
            w *= monoWeight;
        }
        if (parameters_.tracker.depthWeightedTrackSampling) {
            const float depth = context_.trackStore->newestDepth(id);
            // A track with a stored depth is divided by 20, and one without by 0.1 (times 10).
            // From w = 1 they get 0.05 and 10, a factor of 200 between them.
            w /= depth > 0 ? 20.0f : 0.1f;
        }
        switch (p.trackSamplingMethod) {
            case 1: return w * context_.trackStore->trackPixelMotion(id, monoWeight, p.visualObservationSelection);
            case 2: {
                const int age = context_.trackStore->trackAge(id);
                // The track's age indexes the distance table. distances.at throws
                // std::out_of_range when the age exceeds the number of trail poses.
                const double base = distances.at(static_cast<std::size_t>(age));
                const util::Optional<double>& reference = *context_.samplingReference;
                const double ratio = p.trackSamplingBaselineRatio;
                // base is a square root, so base squared is the plain distance. With ratio 0.1 and
                // reference 5, any track whose oldest pose lies within 0.5 of the current pose
                // gets weight 0 and is never drawn.
                if (ratio > 0 && reference && *reference >= static_cast<double>(p.trackSamplingMinReference) &&
                    ratio * *reference > base * base) {
                    return 0.0f;
                }
                return static_cast<float>(static_cast<double>(w) * base);
            }
            case 3: return w;
            default: util::throwError("invalid scoring method");
        }
    }

    void buildWeights(const Scorer& scorer, const EKF& ekf, const std::vector<tracker::Feature>& features,
        const std::vector<std::uint64_t>& list, bool withDistances) {
        if (withDistances) {
            // Entry 0 stands for track-store frame 0, the current pose itself, hence distance 0.
            distances_.assign(1, 0.0);
            const Eigen::Vector3d current = ekf.trailPosition(-1);
            for (int i = 0; i < ekf.camPoseCount(); ++i) {
                // Entry i + 1 holds the square root of the distance from trail pose i to the
                // current pose, matching track-store index i + 1.
                distances_.push_back(std::sqrt((ekf.trailPosition(i) - current).norm()));
            }
        }
        weights_.clear();
        total_ = 0;
        for (std::uint64_t entry : list) {
            // weights_[k] belongs to list[k]. This pairing is what draw keeps when it swaps
            // entries of both.
            weights_.push_back(static_cast<double>(scorer(features.at(static_cast<std::size_t>(entry)), distances_)));
        }
        remaining_ = weights_.size();
        for (double w : weights_) total_ += w;
    }

    // One draw without replacement from the live part of `list`, whose
    // entries correspond to weights_. A uniform double of 53 bits from two
    // 32-bit draws picks the entry by cumulative weight.
    bool draw(std::vector<std::uint64_t>& list, std::mt19937& generator, std::uint64_t& out) {
        std::size_t index = 0;
        if (total_ > 0) {
            const std::uint64_t a = generator();
            const std::uint64_t b = generator();
            // b shifted by 21 fills bits 21 to 52 and the top 21 bits of a fill bits 0 to 20. The
            // 53-bit integer times 2^-53 lies in [0, 1).
            const double u = static_cast<double>((b << 21) | (a >> 11)) * 0x1p-53;
            const double target = u * total_;
            double sum = 0;
            std::size_t i = 0;
            for (; i < remaining_; ++i) {
                sum += weights_[i];
                // An entry of weight 0 never raises sum, so it can only be chosen through the
                // index-0 fallback.
                if (target < sum) break;
            }
            // Rounding can leave the target beyond the accumulated weights.
            index = i < remaining_ ? i : 0;
        }
        const double weight = weights_[index];
        if (weight == 0) {
            // Only the rounding fallback lands here: nothing of weight 0 is
            // ever drawn, and the draws end.
            remaining_ = 0;
            return false;
        }
        // The drawn entry is swapped to the end of the live part, which then shrinks by one. Drawn
        // entries therefore pile up at the tail of list in reverse draw order.
        total_ -= weight;
        const std::size_t last = remaining_ - 1;
        std::swap(list[index], list[last]);
        std::swap(weights_[index], weights_[last]);
        remaining_ = last;
        out = list[last];
        return true;
    }

    // Only a reference is kept, so the parameters must outlive the sampler; the deleted rvalue
    // overload of build rejects temporaries.
    const Parameters& parameters_;
    // Used only by sampleNext. Orders are drawn from the generator passed in.
    std::mt19937 generator_;
    Scorer scorer_;
    Context context_;
    double total_ = 0;
    std::vector<double> weights_;
    std::size_t remaining_ = 0;
    std::vector<double> distances_;
    std::vector<std::uint64_t> drawn_;
    std::vector<std::uint64_t> candidates_;
};

}  // namespace

TrackSampler::~TrackSampler() = default;

std::unique_ptr<TrackSampler> TrackSampler::build(const Parameters& parameters) {
    return std::make_unique<TrackSamplerImpl>(parameters);
}

}  // namespace odometry
