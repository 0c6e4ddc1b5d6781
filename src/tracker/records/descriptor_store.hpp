// Descriptor observations: the record the SLAM map keeps for each stored
// descriptor of a map point (viewing direction, scale, log-distance term and
// the descriptor bytes), the list that stores them contiguously, and the
// per-track store the descriptor tracker fills for its output. The SLAM map
// uses the same record, view and list (it sits above the tracker).
#ifndef QUORVANE_TRACKER_RECORDS_DESCRIPTOR_STORE_HPP
#define QUORVANE_TRACKER_RECORDS_DESCRIPTOR_STORE_HPP

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tracker {

// Five 32-bit values; the layout is fixed.
struct DescriptorObservation {
    float directionX = 0;  // viewing direction, filled in by the map-point creator
    float directionY = 0;
    float directionZ = 0;
    float scale = 1;
    float logDistance = -1;  // -1 when unknown
};

static_assert(sizeof(DescriptorObservation) == 20, "DescriptorObservation is five 32-bit values");

// One stored descriptor observation: the record's values and a pointer to the
// descriptor bytes, which stay owned by the list the view came from.
class DescriptorObservationView {
public:
    DescriptorObservationView(const DescriptorObservation& observation, const std::uint8_t* bytes)
        : observation_(observation), bytes_(bytes) {}
    const std::uint8_t* descriptor() const { return bytes_; }
    const DescriptorObservation& observation() const { return observation_; }

private:
    DescriptorObservation observation_;
    const std::uint8_t* bytes_;
};

// Observation records with their descriptors, `descriptorBytes` bytes per
// record in record order.
struct DescriptorList {
    std::uint64_t descriptorBytes = 0;
    std::vector<DescriptorObservation> observations;
    std::vector<std::uint8_t> descriptors;

    // Appends the record and `length` bytes; returns the record's index. The
    // first append fixes the length; a later one with another length throws
    // std::logic_error (it would re-stride every stored descriptor).
    std::uint64_t append(const DescriptorObservation& observation, const std::uint8_t* bytes, std::uint64_t length);
    // Throws std::out_of_range for an index beyond the records.
    DescriptorObservationView view(std::uint64_t index) const;
    void clear();
};

// An observation to store: the record and a pointer to its descriptor.
struct PendingObservation {
    DescriptorObservation observation;
    const std::uint8_t* bytes = nullptr;
};

// The descriptors of the observations of tracks, one entry per track: its home
// observation and its second-camera observation, each optional.
class TrackDescriptorStore {
public:
    struct Side {
        bool present = false;
        std::uint64_t index = 0;  // record index in the list
    };
    struct Entry {
        Side home;
        Side second;
    };

    // Appends each present observation (its bytes are `descriptorBytes`
    // long; they must not point into this store) and an entry pointing at
    // them; returns the entry's index.
    std::int32_t addEntry(const std::optional<PendingObservation>& home,
        const std::optional<PendingObservation>& second, std::uint64_t descriptorBytes);
    // The two observations of an entry, pointing into this store's bytes
    // (valid until the next append). Throws std::out_of_range for an entry or
    // record beyond the store.
    std::pair<std::optional<PendingObservation>, std::optional<PendingObservation>> entryObservations(
        std::uint64_t entry) const;
    // The two sides of an entry as views; absent sides are empty. Throws
    // std::out_of_range like entryObservations.
    std::pair<std::optional<DescriptorObservationView>, std::optional<DescriptorObservationView>> observationPairAt(
        std::uint64_t entry) const;

    void clear();
    std::uint64_t descriptorBytes() const { return list_.descriptorBytes; }
    std::size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }
    const DescriptorList& list() const { return list_; }

private:
    DescriptorList list_;
    std::vector<Entry> entries_;
};

}  // namespace tracker

#endif
