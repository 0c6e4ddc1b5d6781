// Iteration over the SLAM map's records without copying them: the values of
// an id-keyed map, a key frame's observations in list order, and a map
// point's descriptors.
#ifndef QUORVANE_SLAM_MAP_MAP_RANGES_HPP
#define QUORVANE_SLAM_MAP_MAP_RANGES_HPP

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "slam/descriptors/map_descriptors.hpp"

namespace slam {

// A pair of iterators usable in range-for.
template <typename It>
class Range {
public:
    using Iterator = It;

    Range(Iterator first, Iterator last) : first_(first), last_(last) {}
    Iterator begin() const { return first_; }
    Iterator end() const { return last_; }
    bool empty() const { return first_ == last_; }
    std::size_t size() const { return static_cast<std::size_t>(std::distance(first_, last_)); }

private:
    Iterator first_;
    Iterator last_;
};

// The mapped values of a std::map iterator (forward or reverse).
template <typename Base>
class ValueIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using reference = decltype((std::declval<Base>()->second));
    using value_type = std::remove_cv_t<std::remove_reference_t<reference>>;
    using pointer = std::remove_reference_t<reference>*;
    using difference_type = std::ptrdiff_t;

    ValueIterator() = default;
    explicit ValueIterator(Base base) : base_(base) {}
    reference operator*() const { return base_->second; }
    pointer operator->() const { return &base_->second; }
    ValueIterator& operator++() {
        ++base_;
        return *this;
    }
    ValueIterator operator++(int) {
        ValueIterator old = *this;
        ++base_;
        return old;
    }
    bool operator==(const ValueIterator& o) const { return base_ == o.base_; }
    bool operator!=(const ValueIterator& o) const { return base_ != o.base_; }

private:
    Base base_{};
};

template <typename Container>
auto valueRange(Container& c) {
    using It = ValueIterator<decltype(c.begin())>;
    return Range<It>(It(c.begin()), It(c.end()));
}

template <typename Container>
auto reversedValueRange(Container& c) {
    using It = ValueIterator<decltype(c.rbegin())>;
    return Range<It>(It(c.rbegin()), It(c.rend()));
}

// The records a key frame's id list points at (`Record`, const for a const
// map), fetched one at a time by the map lookup `Fetch`, a callable
// (map, key frame id, list entry) -> Record&.
template <typename MapT, typename Entry, typename Record, typename Fetch>
class ListedRecordIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using reference = Record&;
    using value_type = std::remove_cv_t<Record>;
    using pointer = Record*;
    using difference_type = std::ptrdiff_t;

    ListedRecordIterator() = default;
    ListedRecordIterator(MapT* map, int keyFrameId, typename std::vector<Entry>::const_iterator it)
        : map_(map), keyFrameId_(keyFrameId), it_(it) {}
    reference operator*() const { return Fetch()(*map_, keyFrameId_, *it_); }
    pointer operator->() const { return &**this; }
    ListedRecordIterator& operator++() {
        ++it_;
        return *this;
    }
    bool operator==(const ListedRecordIterator& o) const { return it_ == o.it_; }
    bool operator!=(const ListedRecordIterator& o) const { return it_ != o.it_; }
    // The list entry (map point id, or landmark and camera id).
    const Entry& entry() const { return *it_; }

private:
    MapT* map_ = nullptr;
    int keyFrameId_ = 0;
    typename std::vector<Entry>::const_iterator it_{};
};

// The descriptors of one map point, as views into the map's storage (valid
// until that map point's descriptors change).
class DescriptorIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DescriptorObservationView;
    using reference = DescriptorObservationView;
    using pointer = void;
    using difference_type = std::ptrdiff_t;

    DescriptorIterator(const DescriptorList* list, std::size_t index) : list_(list), index_(index) {}
    DescriptorObservationView operator*() const { return list_->view(index_); }
    DescriptorIterator& operator++() {
        ++index_;
        return *this;
    }
    bool operator==(const DescriptorIterator& o) const { return index_ == o.index_; }
    bool operator!=(const DescriptorIterator& o) const { return index_ != o.index_; }
    // Byte size of each descriptor of the list.
    std::size_t descriptorBytes() const { return list_->descriptorBytes; }

private:
    const DescriptorList* list_;
    std::size_t index_;
};

}  // namespace slam

#endif
