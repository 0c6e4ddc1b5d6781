/*
 * Checks that util::lidarModelFromName maps five exact model names to the codes 0 to 4 in order.
 * It also checks that any other name, including ones that differ only in case, a trailing space or
 * emptiness, throws a runtime_error whose text quotes the name unchanged.
 */
#include "util/lidar_model.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LidarModel, NamesMapToCodes) {
    EXPECT_EQ(util::lidarModelFromName("Livox MID-70"), 0);
    EXPECT_EQ(util::lidarModelFromName("Ouster OS0-64"), 1);
    EXPECT_EQ(util::lidarModelFromName("Hesai PandarXT-32"), 2);
    EXPECT_EQ(util::lidarModelFromName("RoboSense M1"), 3);
    EXPECT_EQ(util::lidarModelFromName("RoboSense M1 XYZIRT"), 4);
}

TEST(LidarModel, UnknownNamesFailWithTheName) {
    for (const std::string name : {"livox MID-70", "RoboSense M1 ", "", "Velodyne"}) {
        try {
            util::lidarModelFromName(name);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Quorvane error: Unknown lidar model `" + name + "`.");
        }
    }
}

}  // namespace
