// Which points and pixels each calibration camera model accepts: the
// boundaries of every projection and unprojection test, and what is written
// for rejected ones.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "calibcore/camera/camera_model_variant.hpp"
#include "camera_model_cases.hpp"

namespace {

using calibcore::CameraModelVariant;

struct ProjectionCase {
    std::string name;
    const char* model;
    Eigen::Vector4d point;
    bool valid;
};

// Models with their typical parameters (alpha 0.6 for ucm and eucm,
// beta 1.2, xi −0.2 for ds), as the variant holds them.
CameraModelVariant validityModel(const char* name) {
    CameraModelVariant camera = calibcore::camera_model_from_name(name);
    camera.set_parameter_vector(test::typicalParameters(name));
    return camera;
}

bool projectWith(const CameraModelVariant& camera, const Eigen::Vector4d& point, Eigen::Vector2d& pixel) {
    return camera.visit([&](const auto& m) { return m.project(point, pixel); });
}

TEST(CameraValidity, ProjectionBoundaries) {
    const double eps = 1e-5;
    const double below = std::nextafter(eps, 0.0);
    // ucm: w(0.6) = 2/3, valid when z > −(2/3)·|p|; eucm: the same with
    // rho = √(1.2·r² + z²); ds: w2 = (2/3 − 0.2)/√(1 − 0.8/3 + 0.04) = 0.531.
    const std::vector<ProjectionCase> cases = {
        {"pinhole at 1e-5", "pinhole", {0.1, 0.2, eps, 1}, true},
        {"pinhole just below 1e-5", "pinhole", {0.1, 0.2, below, 1}, false},
        {"pinhole behind", "pinhole", {1, 2, -1, 1}, false},
        {"ucm 117 degrees", "ucm", {1, 0, -0.5, 1}, true},
        {"ucm 135 degrees", "ucm", {1, 0, -1, 1}, false},
        {"eucm 117 degrees", "eucm", {1, 0, -0.5, 1}, true},
        {"eucm 135 degrees", "eucm", {1, 0, -1, 1}, false},
        {"ds 107 degrees", "ds", {1, 0, -0.3, 1}, true},
        {"ds 125 degrees", "ds", {1, 0, -0.7, 1}, false},
        {"kb4 behind the camera off the axis", "kb4", {1, 0, -1, 1}, true},
        {"kb4 sideways", "kb4", {0, 1, 0, 1}, true},
        {"kb4 near the axis in front", "kb4", {1e-6, 0, 1, 1}, true},
        {"kb4 on the axis at 1e-5", "kb4", {0, 0, eps, 1}, true},
        {"kb4 on the axis behind", "kb4", {0, 0, -1, 1}, false},
        {"kb4 near the axis just below 1e-5", "kb4", {0, 1e-6, below, 1}, false},
        {"radtan8 at 1e-5 on the axis", "pinhole-radtan8", {0, 0, eps, 1}, true},
        {"radtan8 just below 1e-5", "pinhole-radtan8", {0, 0, below, 1}, false},
        {"kb18 in front", "kb18", {0.3, -0.2, 1, 1}, true},
        {"kb18 at 1e-5", "kb18", {0, 0, eps, 1}, true},
        {"kb18 between 0 and 1e-5", "kb18", {0, 0, 1e-6, 1}, false},
    };
    for (const ProjectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::Vector2d pixel;
        EXPECT_EQ(projectWith(validityModel(c.model), c.point, pixel), c.valid);
    }
}

TEST(CameraValidity, UnifiedModelAtAlphaHalfRejectsOnlyTheNegativeAxis) {
    CameraModelVariant ucm = validityModel("ucm");
    Eigen::VectorXd p = ucm.parameter_vector();
    p[4] = 0.5;
    ucm.set_parameter_vector(p);
    Eigen::Vector2d pixel;
    EXPECT_FALSE(projectWith(ucm, Eigen::Vector4d(0, 0, -1, 1), pixel));
    EXPECT_FALSE(projectWith(ucm, Eigen::Vector4d(0, 0, 0, 1), pixel));
    EXPECT_TRUE(projectWith(ucm, Eigen::Vector4d(1e-3, 0, -1, 1), pixel));
    EXPECT_TRUE(projectWith(ucm, Eigen::Vector4d(0, 1, -100, 1), pixel));
}

// A rejected point still gets its pixel (but for kb18's preliminary
// failures): the formula's value.
TEST(CameraValidity, RejectedPointsAreWrittenWhereTheModelSaysSo) {
    const Eigen::Vector2d untouched(-123, -456);
    Eigen::Vector2d pixel = untouched;
    EXPECT_FALSE(projectWith(validityModel("pinhole"), Eigen::Vector4d(1, 2, -1, 1), pixel));
    EXPECT_TRUE(pixel.isApprox(Eigen::Vector2d(400 * -1 + 320, 410 * -2 + 240)));

    const CameraModelVariant kb18 = validityModel("kb18");
    for (const Eigen::Vector4d& p :
        {Eigen::Vector4d(1, 0, 0, 1), Eigen::Vector4d(1, 0, -1, 1), Eigen::Vector4d(0, 0, 0, 1)}) {
        pixel = untouched;
        EXPECT_FALSE(projectWith(kb18, p, pixel));
        EXPECT_EQ(pixel, untouched);
    }
    pixel = untouched;
    EXPECT_FALSE(projectWith(kb18, Eigen::Vector4d(0, 0, 1e-6, 1), pixel));
    EXPECT_TRUE(pixel.isApprox(Eigen::Vector2d(320, 240)));
}

struct UnprojectionCase {
    std::string name;
    const char* model;
    Eigen::Vector2d normalised;  // (mx, my)
    bool valid;
};

TEST(CameraValidity, UnprojectionBoundaries) {
    // ucm and ds, alpha 0.6: |m|² < 1/(2·0.6 − 1) = 5; eucm: |m|² < 1/(0.2·1.2).
    // For ucm the bound holds for m itself, not for m scaled by 1 − alpha,
    // whose square root turns imaginary at |m| = √5 already: "ucm scaled
    // inside" is such a pixel.
    const std::vector<UnprojectionCase> cases = {
        {"pinhole far out", "pinhole", {50, -40}, true},
        {"ucm inside", "ucm", {2.23, 0}, true},
        {"ucm outside", "ucm", {0, 2.24}, false},
        {"ucm scaled inside", "ucm", {5.5, 0}, false},
        {"eucm inside", "eucm", {2.04, 0}, true},
        {"eucm outside", "eucm", {0, 2.05}, false},
        {"ds inside", "ds", {2.23, 0}, true},
        {"ds outside", "ds", {0, -2.24}, false},
        {"kb4 far out", "kb4", {3, 2}, true},
        {"kb18 inside the unit disc", "kb18", {0.5, -0.4}, true},
        {"kb18 outside the unit disc", "kb18", {0.8, 0.7}, false},
    };
    for (const UnprojectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CameraModelVariant camera = validityModel(c.model);
        const Eigen::VectorXd p = camera.parameter_vector();
        const Eigen::Vector2d pixel(p[0] * c.normalised[0] + p[2], p[1] * c.normalised[1] + p[3]);
        const auto [valid, bearing] = calibcore::unproject_any_camera(camera, pixel);
        EXPECT_EQ(valid, c.valid);
        if (valid) {
            EXPECT_NEAR(bearing.head<3>().norm(), 1.0, 1e-12);
        }
    }
}

TEST(CameraValidity, DoubleSphereWithAlphaAtMostHalfUnprojectsEveryPixel) {
    for (double alpha : {0.0, 0.3, 0.5}) {
        CameraModelVariant ds = validityModel("ds");
        Eigen::VectorXd p = ds.parameter_vector();
        p[5] = alpha;
        ds.set_parameter_vector(p);
        for (const Eigen::Vector2d& pixel :
            {Eigen::Vector2d(0, 0), Eigen::Vector2d(1e5, -3e4), Eigen::Vector2d(320, 240)}) {
            EXPECT_TRUE(calibcore::unproject_any_camera(ds, pixel).first) << alpha << " " << pixel.transpose();
        }
    }
}

TEST(CameraValidity, KannalaBrandt4NearTheAxis) {
    const CameraModelVariant kb4 = validityModel("kb4");
    auto [valid, bearing] = calibcore::unproject_any_camera(kb4, Eigen::Vector2d(320, 240));
    EXPECT_TRUE(valid);
    EXPECT_EQ(bearing, Eigen::Vector4d(0, 0, 1, 0));
    std::tie(valid, bearing) = calibcore::unproject_any_camera(kb4, Eigen::Vector2d(320 + 300 * 2e-5, 240));
    EXPECT_TRUE(valid);
    EXPECT_NEAR(bearing.norm(), 1.0, 1e-15);
}

// Degenerate parameters make the formulas divide by zero: no non-finite
// pixel or bearing is ever reported valid.
TEST(CameraValidity, NonFiniteResultsAreNeverValid) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const char* name : {"pinhole", "ucm", "eucm", "ds", "kb4", "pinhole-radtan8", "kb18"}) {
        SCOPED_TRACE(name);
        CameraModelVariant camera = validityModel(name);
        Eigen::Vector2d pixel;
        EXPECT_FALSE(projectWith(camera, Eigen::Vector4d(nan, 0.1, 1, 1), pixel));
        EXPECT_FALSE(calibcore::unproject_any_camera(camera, Eigen::Vector2d(nan, 3)).first);
        Eigen::VectorXd p = camera.parameter_vector();
        p[0] = 0;  // fx = 0: the normalised pixel is infinite
        camera.set_parameter_vector(p);
        EXPECT_FALSE(calibcore::unproject_any_camera(camera, Eigen::Vector2d(400, 300)).first);
    }
    // The unified model at alpha = 1 unprojects through xi = alpha/(1 − alpha).
    CameraModelVariant ucm = validityModel("ucm");
    Eigen::VectorXd p = ucm.parameter_vector();
    p[4] = 1;
    ucm.set_parameter_vector(p);
    EXPECT_FALSE(calibcore::unproject_any_camera(ucm, Eigen::Vector2d(330, 250)).first);
    // A rational denominator of zero at the point's radius: 1 + k4·r² = 0.
    calibcore::PinholeRadtan8Camera<double>::VecN q;
    q << 400, 400, 320, 240, 0, 0, 0, 0, 0, -1, 0, 0;
    const CameraModelVariant radtan{calibcore::PinholeRadtan8Camera<double>(q)};
    Eigen::Vector2d pixel;
    EXPECT_FALSE(projectWith(radtan, Eigen::Vector4d(1, 0, 1, 1), pixel));
}

}  // namespace
