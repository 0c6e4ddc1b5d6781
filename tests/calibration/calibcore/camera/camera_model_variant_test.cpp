// The camera model variant: model names and aliases, active parameter
// counts, the error of an unknown name, default initialisation, increments
// with their clamps, and the projection of point lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calibcore/camera/camera_model_variant.hpp"
#include "camera_model_cases.hpp"
#include "common/error_text.hpp"

namespace {

using calibcore::camera_model_from_name;
using calibcore::CameraModelVariant;

struct NameCase {
    std::string name;
    std::string model;
    int index;
    int activeCount;
};

// Each name must give its model, its index and its active count (-1 for all parameters; the
// reduced aliases give 6 or 7 of kb4's 8, and 10 or 8 of pinhole-radtan8's 12), and a model built
// from a name starts with every parameter at zero.
TEST(CameraModelVariant, NamesAndAliases) {
    const std::vector<NameCase> cases = {
        {"eucm", "eucm", 0, -1},
        {"ds", "ds", 1, -1},
        {"kb4", "kb4", 2, -1},
        {"kannala-brandt4", "kb4", 2, -1},
        {"opencv-fisheye", "kb4", 2, -1},
        {"fisheye", "kb4", 2, -1},
        {"kb2", "kb4", 2, 6},
        {"kannala-brandt2", "kb4", 2, 6},
        {"kb3", "kb4", 2, 7},
        {"kannala-brandt3", "kb4", 2, 7},
        {"kb18", "kb18", 3, -1},
        {"kannala-brandt18", "kb18", 3, -1},
        {"ucm", "ucm", 4, -1},
        {"pinhole", "pinhole", 5, -1},
        {"pinhole-radtan8", "pinhole-radtan8", 6, -1},
        {"brown-conrady", "pinhole-radtan8", 6, -1},
        {"opencv", "pinhole-radtan8", 6, -1},
        {"pinhole-radtan6", "pinhole-radtan8", 6, 10},
        {"pinhole-radtan4", "pinhole-radtan8", 6, 8},
    };
    // Full parameter counts indexed by model_index, so eucm and ds have 6, kb4 has 8, kb18 has 22,
    // ucm has 5, pinhole has 4 and pinhole-radtan8 has 12.
    const int counts[] = {6, 6, 8, 22, 5, 4, 12};
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CameraModelVariant camera = camera_model_from_name(c.name);
        EXPECT_EQ(camera.model_name(), c.model);
        EXPECT_EQ(camera.model_index(), c.index);
        EXPECT_EQ(camera.active_parameter_count, c.activeCount);
        EXPECT_EQ(camera.parameter_count(), counts[c.index]);
        EXPECT_EQ(camera.parameter_vector(), Eigen::VectorXd::Zero(counts[c.index]));
    }
}

TEST(CameraModelVariant, DefaultHoldsAZeroExtendedUnifiedModel) {
    const CameraModelVariant camera;
    EXPECT_EQ(camera.model_index(), 0);
    EXPECT_EQ(camera.model_name(), "eucm");
    EXPECT_EQ(camera.parameter_vector(), Eigen::VectorXd::Zero(6));
    EXPECT_EQ(camera.active_parameter_count, -1);
}

// What an unknown model name is answered with after the name.
const std::string kAcceptedModelNames =
    " (the models: eucm, ds, kb4, kb18, ucm, pinhole, pinhole-radtan8; also kb2, kannala-brandt2,"
    " kb3, kannala-brandt3, kannala-brandt4, opencv-fisheye, fisheye, kannala-brandt18,"
    " brown-conrady, opencv, pinhole-radtan6, pinhole-radtan4)";

// Wrong case, an unknown alias, the empty name and a 300-character name all throw, and each also
// prints the same message to stderr, which is captured here so it can be compared.
TEST(CameraModelVariant, UnknownNamesAreRefusedWithTheToolsError) {
    const std::string longName(300, 'x');
    for (const std::string& name : {std::string("Pinhole"), std::string("kb5"), std::string(""), longName}) {
        ::testing::internal::CaptureStderr();
        const std::string thrown = test::errorText([&] { camera_model_from_name(name); });
        const std::string printed = ::testing::internal::GetCapturedStderr();
        // Formatted into 256 bytes: at most 255 characters of message.
        const std::string message = ("invalid camera type " + name).substr(0, 255) + kAcceptedModelNames;
        EXPECT_EQ(thrown, "Quorvane " + message);
        EXPECT_EQ(printed, "Quorvane ERROR: " + message + "\n");
    }
}

TEST(CameraModelVariant, MatchModelNameKnowsTheSixCanonicalNames) {
    CameraModelVariant camera = camera_model_from_name("kb2");
    camera.set_parameter_vector(Eigen::VectorXd::Ones(8));
    // Aliases, wrong case and "pinhole-radtan8" are all refused here, and a refused name leaves
    // the model and its parameters exactly as they were.
    for (const char* other : {"pinhole-radtan8", "opencv", "fisheye", "PINHOLE"}) {
        EXPECT_FALSE(camera.match_model_name(other));
        EXPECT_EQ(camera.model_name(), "kb4");
        EXPECT_EQ(camera.parameter_vector(), Eigen::VectorXd::Ones(8));
    }
    // An accepted name switches the model and resets its parameters to that model's zeros.
    EXPECT_TRUE(camera.match_model_name("ucm"));
    EXPECT_EQ(camera.model_name(), "ucm");
    EXPECT_EQ(camera.parameter_vector(), Eigen::VectorXd::Zero(5));
}

TEST(CameraModelVariant, InitFromPinholeSetsEachModelsDefaults) {
    const Eigen::Vector4d pinhole(400, 410, 320, 240);
    const std::vector<std::pair<const char*, std::vector<double>>> defaults = {
        {"eucm", {0.5, 1.0}},
        {"ds", {0.0, 0.5}},
        {"kb4", {0, 0, 0, 0}},
        {"kb18", std::vector<double>(18, 0.01)},
        {"ucm", {0.5}},
        {"pinhole", {}},
        {"pinhole-radtan8", std::vector<double>(8, 0.0)},
    };
    for (const auto& [name, rest] : defaults) {
        SCOPED_TRACE(name);
        CameraModelVariant camera = camera_model_from_name(name);
        // Every parameter starts at 3.0, so each default the method fails to write would show up
        // in the comparison.
        camera.set_parameter_vector(Eigen::VectorXd::Constant(camera.parameter_count(), 3.0));
        camera.init_from_pinhole(pinhole);
        // The expected vector is the four pinhole values followed by the model's own defaults;
        // pinhole has none.
        Eigen::VectorXd expected(4 + rest.size());
        expected << pinhole, Eigen::Map<const Eigen::VectorXd>(rest.data(), Eigen::Index(rest.size()));
        EXPECT_EQ(camera.parameter_vector(), expected);
    }
    CameraModelVariant radtan = camera_model_from_name("pinhole-radtan8");
    radtan.init_from_pinhole(pinhole);
    // With every distortion term at zero, the limit that init_from_pinhole computes is 0.
    EXPECT_EQ(std::get<calibcore::PinholeRadtan8Camera<double>>(radtan.model()).rpmax(), 0.0);
}

struct IncrementCase {
    const char* model;
    std::vector<double> start;  // the model's own parameters after fx, fy, cx, cy
    std::vector<double> step;
    std::vector<double> expected;
};

TEST(CameraModelVariant, IncrementsAddEverywhereThenClamp) {
    const double eps = 1e-5;
    // The intrinsics move freely (400+1, 410-2, 320+3, 240-4), while the model terms are clamped
    // after the addition. For eucm, 0.6+0.7 is clamped to 1 and 0.5-0.9 to eps; for ds, the first
    // term stays in [-1, 1] (1.7 becomes 1, -1.1 becomes -1) and the second in [0, 1]. kb4's terms
    // are not clamped.
    const std::vector<IncrementCase> cases = {
        {"eucm", {0.6, 0.5}, {0.7, -0.9}, {1.0, eps}},
        {"eucm", {0.6, 0.5}, {-0.8, 0.1}, {0.0, 0.6}},
        {"ds", {0.5, 0.5}, {1.2, -0.7}, {1.0, 0.0}},
        {"ds", {-0.5, 0.5}, {-0.6, 0.7}, {-1.0, 1.0}},
        {"ucm", {0.5}, {0.75}, {1.0}},
        {"ucm", {0.5}, {-0.75}, {0.0}},
        {"kb4", {0.1, 0.2, 0.3, 0.4}, {10, -10, 0, 5}, {10.1, -9.8, 0.3, 5.4}},
        {"pinhole", {}, {}, {}},
    };
    for (const IncrementCase& c : cases) {
        SCOPED_TRACE(c.model);
        CameraModelVariant camera = camera_model_from_name(c.model);
        const int n = camera.parameter_count();
        Eigen::VectorXd start(n), step(n), expected(n);
        // Each Map reads n-4 values, so pinhole's empty vectors give a map of length zero.
        start << 400, 410, 320, 240, Eigen::Map<const Eigen::VectorXd>(c.start.data(), n - 4);
        step << 1, -2, 3, -4, Eigen::Map<const Eigen::VectorXd>(c.step.data(), n - 4);
        expected << 401, 408, 323, 236, Eigen::Map<const Eigen::VectorXd>(c.expected.data(), n - 4);
        camera.set_parameter_vector(start);
        camera.apply_increment(step);
        EXPECT_TRUE(camera.parameter_vector().isApprox(expected, 1e-15)) << camera.parameter_vector().transpose();
    }

    // A reduced alias still moves every parameter; kb18 is not clamped.
    CameraModelVariant kb2 = camera_model_from_name("kb2");
    // kb2 has 6 active parameters, yet an increment of ones still sets all 8 parameters from zero
    // to one.
    kb2.apply_increment(Eigen::VectorXd::Ones(8));
    EXPECT_EQ(kb2.parameter_vector(), Eigen::VectorXd::Ones(8));
    CameraModelVariant kb18 = camera_model_from_name("kb18");
    kb18.apply_increment(Eigen::VectorXd::Constant(22, -5));
    EXPECT_EQ(kb18.parameter_vector(), Eigen::VectorXd::Constant(22, -5));

    // pinhole-radtan8 recomputes its limit after the increment.
    CameraModelVariant radtan = camera_model_from_name("pinhole-radtan8");
    radtan.init_from_pinhole(Eigen::Vector4d(400, 400, 320, 240));
    Eigen::VectorXd toward = Eigen::VectorXd::Zero(12);
    toward[4] = -0.2;
    // With only k1 at -0.2 and every other distortion term zero, the limit goes from 0 to about
    // 1.09.
    radtan.apply_increment(toward);
    EXPECT_NEAR(std::get<calibcore::PinholeRadtan8Camera<double>>(radtan.model()).rpmax(), 1.09, 0.01);
}

TEST(CameraModelVariant, VectorsOfTheWrongLengthAreRefused) {
    CameraModelVariant camera = camera_model_from_name("ds");
    ::testing::internal::CaptureStderr();
    const std::string increment = test::errorText([&] { camera.apply_increment(Eigen::VectorXd::Zero(5)); });
    const std::string replacement = test::errorText([&] { camera.set_parameter_vector(Eigen::VectorXd::Zero(7)); });
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(increment.rfind("Quorvane assert failed: '", 0), 0u) << increment;
    EXPECT_EQ(replacement.rfind("Quorvane assert failed: '", 0), 0u) << replacement;
    // Neither refused call changed any of ds's 6 parameters.
    EXPECT_EQ(camera.parameter_vector(), Eigen::VectorXd::Zero(6));
}

TEST(CameraModelVariant, ProjectPointsTransformsAndProjectsEveryPoint) {
    CameraModelVariant camera = camera_model_from_name("pinhole");
    camera.init_from_pinhole(Eigen::Vector4d(100, 200, 50, 60));
    // T moves points 1 along z and takes the whole homogeneous point: the
    // fourth component scales the translation.
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T(2, 3) = 1;
    // Traced through T: the first point moves to z 2 and projects to (50 + 100·0.25, 60 +
    // 200·0.125); the second moves to z -2, behind the camera, so it is flagged invalid but still
    // reported at the principal point; the third has w 0, so it is not moved and projects to (150,
    // 260).
    const std::vector<Eigen::Vector4d> points = {{0.5, 0.25, 1, 1}, {0, 0, -3, 1}, {1, 1, 1, 0}};
    // Both outputs start at the wrong sizes (4 pixels, 1 flag), and project_points resizes them to
    // one entry per point.
    std::vector<Eigen::Vector2d> pixels = {{7, 7}, {7, 7}, {7, 7}, {7, 7}};
    std::vector<bool> flags = {true};
    camera.project_points(points, T, pixels, flags);
    ASSERT_EQ(pixels.size(), 3u);
    EXPECT_EQ(flags, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(pixels[0].isApprox(Eigen::Vector2d(50 + 100 * 0.25, 60 + 200 * 0.125)));
    EXPECT_TRUE(pixels[1].isApprox(Eigen::Vector2d(50, 60)));
    EXPECT_TRUE(pixels[2].isApprox(Eigen::Vector2d(150, 260)));

    // An empty point list empties both outputs.
    camera.project_points({}, T, pixels, flags);
    EXPECT_TRUE(pixels.empty());
    EXPECT_TRUE(flags.empty());
}

TEST(CameraModelVariant, CopiesAreIndependentAndUnprojectDispatches) {
    CameraModelVariant camera = camera_model_from_name("kb3");
    camera.set_parameter_vector(test::typicalParameters("kb4"));
    // Changing the copy leaves the original's parameters untouched, and the copy keeps the active
    // count of 7 that kb3 gives.
    CameraModelVariant copy = camera;
    copy.apply_increment(Eigen::VectorXd::Ones(8));
    EXPECT_EQ(camera.parameter_vector(), test::typicalParameters("kb4"));
    EXPECT_EQ(copy.active_parameter_count, 7);

    const calibcore::KannalaBrandtCamera4<double> kb4(test::typicalParameters("kb4"));
    Eigen::Vector4d expected;
    ASSERT_TRUE(kb4.unproject(Eigen::Vector2d(500, 100), expected));
    // Dispatching through the variant must give exactly the bearing that a plain kb4 with the same
    // parameters computes.
    const auto [valid, bearing] = calibcore::unproject_any_camera(camera, Eigen::Vector2d(500, 100));
    EXPECT_TRUE(valid);
    EXPECT_EQ(bearing, expected);
}

}  // namespace
