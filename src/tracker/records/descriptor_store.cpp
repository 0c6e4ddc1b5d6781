/*
 * Keeps descriptor records in one list, with all descriptors packed back to back in one byte
 * vector at a fixed stride, and maps each track entry to up to two record indices in that list.
 * Views and pending observations returned from the store point into that byte vector, so an append
 * that grows it can leave them dangling.
 */
#include "tracker/records/descriptor_store.hpp"

#include <stdexcept>
#include <string>

namespace tracker {

std::uint64_t DescriptorList::append(
    const DescriptorObservation& observation, const std::uint8_t* bytes, std::uint64_t length) {
    // Only a non-empty list checks the length, so after construction or clear the next append may
    // set any stride, zero included.
    if (!observations.empty() && length != descriptorBytes) {
        throw std::logic_error("Quorvane error: descriptor of " + std::to_string(length) +
            " bytes appended to a list of " + std::to_string(descriptorBytes) + "-byte descriptors");
    }
    descriptorBytes = length;
    descriptors.insert(descriptors.end(), bytes, bytes + length);
    observations.push_back(observation);
    return observations.size() - 1;
}

DescriptorObservationView DescriptorList::view(std::uint64_t index) const {
    const DescriptorObservation& observation = observations.at(index);
    // Record i starts at i times the stride: with 32-byte descriptors, index 3 reads bytes 96 to
    // 127.
    return DescriptorObservationView(observation, descriptors.data() + index * descriptorBytes);
}

void DescriptorList::clear() {
    descriptorBytes = 0;
    observations.clear();
    descriptors.clear();
}

std::int32_t TrackDescriptorStore::addEntry(const std::optional<PendingObservation>& home,
    const std::optional<PendingObservation>& second, std::uint64_t descriptorBytes) {
    Entry entry;
    // Home and second sides share descriptorBytes, so both are stored at the same stride; an
    // absent side stays not present with index 0.
    if (home) entry.home = {true, list_.append(home->observation, home->bytes, descriptorBytes)};
    if (second) entry.second = {true, list_.append(second->observation, second->bytes, descriptorBytes)};
    entries_.push_back(entry);
    return static_cast<std::int32_t>(entries_.size() - 1);
}

std::pair<std::optional<PendingObservation>, std::optional<PendingObservation>> TrackDescriptorStore::entryObservations(
    std::uint64_t entry) const {
    const Entry& e = entries_.at(entry);
    const auto side = [this](const Side& s) -> std::optional<PendingObservation> {
        if (!s.present) return std::nullopt;
        const DescriptorObservationView view = list_.view(s.index);
        return PendingObservation{view.observation(), view.descriptor()};
    };
    return {side(e.home), side(e.second)};
}

std::pair<std::optional<DescriptorObservationView>, std::optional<DescriptorObservationView>>
TrackDescriptorStore::observationPairAt(std::uint64_t entry) const {
    const Entry& e = entries_.at(entry);
    const auto side = [this](const Side& s) -> std::optional<DescriptorObservationView> {
        if (!s.present) return std::nullopt;
        return list_.view(s.index);
    };
    return {side(e.home), side(e.second)};
}

void TrackDescriptorStore::clear() {
    list_.clear();
    entries_.clear();
}

}  // namespace tracker
