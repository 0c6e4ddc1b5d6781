// The Levenberg-Marquardt rule on a scripted one-parameter problem: the
// damping schedule over rejections and acceptances, the guards that reject
// an attempt, and the strict stop test.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "calibcore/optimization/levenberg_marquardt.hpp"
#include "common/error_text.hpp"

namespace {

using calibcore::CornerErrorSums;
using calibcore::LevenbergMarquardtState;

// A state of one value; evaluate() answers what `outcome` says for the
// increment it was given.
class ScriptedProblem : public calibcore::LevenbergMarquardtProblem {
public:
    // Counts calls and keeps the current value so restore() can undo the attempt; every rejected
    // attempt must leave value at its start of 0.25, which the tests check.
    void back_up() override {
        ++backups;
        backup = value;
    }
    // Records the single component of each applied increment, both for evaluate() to script on and
    // for the tests to compare with the solved step, e.g. −1/(2 + 2e-6) for the first attempt at g
    // = 1.
    void apply_increment(const Eigen::VectorXd& increment) override {
        increments.push_back(increment[0]);
        value += increment[0];
    }
    // Answers for the most recent increment only, so it must follow at least one apply_increment.
    CornerErrorSums evaluate() const override { return outcome(increments.back()); }
    void restore() override {
        ++restores;
        value = backup;
    }

    // Maps the latest increment to the sums the attempt reports; each test sets it before calling
    // run_damped_attempts.
    std::function<CornerErrorSums(double)> outcome;
    // Starts at 0.25 while backup starts at 0, so a restore without a prior back_up would show as
    // a value of 0 in the checks.
    double value = 0.25;
    double backup = 0;
    int backups = 0;
    int restores = 0;
    std::vector<double> increments;
};

// H = 2, gradient `g`.
calibcore::SparseHashAccumulator<double> oneParameter(double g) {
    // One parameter with Hessian 2 and gradient g: the tests expect an attempt at damping λ to
    // move the value by −g/(2 + 2λ), so g = 1 and λ = 0.5 give −1/3.
    calibcore::SparseHashAccumulator<double> accum;
    accum.reset(1);
    accum.add_hessian_block(0, 0, Eigen::Matrix<double, 1, 1>(2.0));
    accum.add_gradient_segment(0, Eigen::Matrix<double, 1, 1>(g));
    // Assembled here, as this file's callers use the accumulator without assembling it themselves.
    accum.assemble_hessian();
    return accum;
}

// Reduces each printed line to its tag and λ: the line starts with a tab, so substr(1, index of
// ']') spans '[' through ']', and the text after 'lambda:' runs to the next space; '\t[REJECTED]
// lambda:1e-06 step_quality: …' becomes '[REJECTED]1e-06'. Every line must contain 'lambda:'.
std::vector<std::string> lambdasPrinted(const std::string& output) {
    std::vector<std::string> lambdas;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("lambda:");
        lambdas.push_back(line.substr(1, line.find(']')) + line.substr(at + 7, line.find(' ', at) - at - 7));
    }
    return lambdas;
}

TEST(LevenbergMarquardt, TenRejectionsRaiseTheDampingAndEndTheOptimisation) {
    const auto accum = oneParameter(1.0);
    ScriptedProblem problem;
    problem.outcome = [](double) { return CornerErrorSums{11.0, 20, 4.0}; };  // worse than 10
    LevenbergMarquardtState state;
    CornerErrorSums sums{10.0, 20, 5.0};
    testing::internal::CaptureStdout();
    // Ten consecutive rejections end the run, which the call reports as true even though no
    // attempt was accepted.
    const bool converged = calibcore::run_damped_attempts(state, accum, problem, 1e-8, true, sums);
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(converged);
    // After each rejection λ is multiplied by the growth factor, which then doubles, and λ is
    // capped at 100: 1e-6·2 = 2e-6, ·4 = 8e-6, ·8 = 6.4e-5, …, and 2.09715·128 ≈ 268 becomes 100.
    EXPECT_EQ(lambdasPrinted(output),
        (std::vector<std::string>{"[REJECTED]1e-06", "[REJECTED]2e-06", "[REJECTED]8e-06", "[REJECTED]6.4e-05",
            "[REJECTED]0.001024", "[REJECTED]0.032768", "[REJECTED]2.09715", "[REJECTED]100", "[REJECTED]100",
            "[REJECTED]100"}));
    // Step quality −4 is (10 − 11)/G with G = ½·δ·(λ·δ − g) ≈ ½·(−0.5)·(−1) = 0.25; max_inc is |δ|
    // ≈ 0.5.
    EXPECT_EQ(output.substr(0, output.find('\n')),
        "\t[REJECTED] lambda:1e-06 step_quality: -4 max_inc: 0.5 Error: 11 num points 20");
    EXPECT_EQ(state.lambda, 100);
    // Growth starts at 2 and doubles on each rejection: 2^11 = 2048 after ten.
    EXPECT_EQ(state.lambda_growth, 2048);
    EXPECT_EQ(state.consecutive_rejections, 10u);
    // Each rejected attempt was backed up and restored once, so the value is back where it
    // started.
    EXPECT_EQ(problem.backups, 10);
    EXPECT_EQ(problem.restores, 10);
    EXPECT_EQ(problem.value, 0.25);
    EXPECT_EQ(sums.error, 10.0);  // the linearisation's sums stay
    EXPECT_EQ(sums.reprojection_error, 5.0);
    // Each attempt solved (2 + 2λ)·x = 1 with the λ it printed.
    EXPECT_DOUBLE_EQ(problem.increments[0], -1 / (2 + 2e-6));
    EXPECT_DOUBLE_EQ(problem.increments[9], -1 / (2 + 200.0));

    // The next step reports convergence at its first rejection.
    testing::internal::CaptureStdout();
    // consecutive_rejections carries over between calls, so with ten already counted a single
    // further rejection ends the run.
    EXPECT_TRUE(calibcore::run_damped_attempts(state, accum, problem, 1e-8, true, sums));
    EXPECT_EQ(lambdasPrinted(testing::internal::GetCapturedStdout()), std::vector<std::string>{"[REJECTED]100"});
    EXPECT_EQ(state.consecutive_rejections, 11u);
    EXPECT_EQ(state.lambda_growth, 4096);
}

// The step quality q = (10 − e')/G with G = ½·δ·(λ·δ − g): scripting
// e' = 10 − q·G gives the quality asked for.
TEST(LevenbergMarquardt, AcceptanceScalesTheDampingByTheStepQuality) {
    struct Case {
        double quality;
        double factor;
    };
    // The expected factors follow 1 − (2q − 1)³ with a floor of 1/3: q = 0.75 gives 1 − 0.5³ =
    // 0.875, q = 0 gives 2, and q = 5 gives 1 − 729, which is raised to 1/3.
    for (const Case& c : {Case{1.0, 1.0 / 3}, Case{0.5, 1.0}, Case{0.0, 2.0}, Case{0.75, 0.875}, Case{5.0, 1.0 / 3}}) {
        SCOPED_TRACE(c.quality);
        EXPECT_NEAR(calibcore::lambda_factor_after_acceptance(c.quality), c.factor, 1e-15);

        const auto accum = oneParameter(1.0);
        LevenbergMarquardtState state;
        state.lambda = 0.5;
        state.lambda_growth = 64;
        state.consecutive_rejections = 3;
        ScriptedProblem problem;
        // Uses the attempt's own increment and λ = 0.5, so the scripted cost yields exactly the
        // case's quality.
        problem.outcome = [&](double delta) {
            const double gain = calibcore::model_gain(Eigen::VectorXd::Constant(1, delta), 0.5, accum.gradient());
            return CornerErrorSums{10.0 - c.quality * gain, 20, 4.0};
        };
        CornerErrorSums sums{10.0, 20, 5.0};
        // A single accepted attempt moves the mean reprojection error from 0 to 4/20 = 0.2, far
        // more than the 1e-8 stop threshold, so the call reports no convergence.
        EXPECT_FALSE(calibcore::run_damped_attempts(state, accum, problem, 1e-8, false, sums));
        EXPECT_NEAR(state.lambda, 0.5 * c.factor, 1e-14);
        // Acceptance resets the growth to 2 and the rejection count to 0, whatever they were
        // before.
        EXPECT_EQ(state.lambda_growth, 2);
        EXPECT_EQ(state.consecutive_rejections, 0u);
        // The accepted sums replace the caller's, and their mean, 4.0/20, becomes the reference
        // for the next stop test.
        EXPECT_EQ(state.last_mean_reprojection_error, 0.2);
        EXPECT_EQ(sums.reprojection_error, 4.0);
        EXPECT_EQ(problem.restores, 0);
        EXPECT_EQ(problem.value, 0.25 - 1 / 3.0);  // (2 + 2·0.5)·x = 1
    }
    // A NaN quality takes the 1/3 floor as well.
    EXPECT_EQ(calibcore::lambda_factor_after_acceptance(std::nan("")), 1.0 / 3);

    // The floor holds.
    const auto accum = oneParameter(1.0);
    LevenbergMarquardtState state;
    state.lambda = 2e-12;
    ScriptedProblem problem;
    problem.outcome = [](double) { return CornerErrorSums{0.0, 20, 4.0}; };
    CornerErrorSums sums{10.0, 20, 5.0};
    // A cost of 0 gives a large quality, so λ would become 2e-12/3; it is held at 1e-12 instead.
    calibcore::run_damped_attempts(state, accum, problem, 1e-8, false, sums);
    EXPECT_EQ(state.lambda, 1e-12);
}

TEST(LevenbergMarquardt, ZeroGradientIsAcceptedAndConvergesOnAnUnchangedMean) {
    // With g = 0 the increment is 0 and so is the predicted gain, making the quality 0/0, printed
    // as nan; the attempt is still accepted, and λ shrinks by the factor 1/3 from its default of
    // 1e-6.
    const auto accum = oneParameter(0.0);
    LevenbergMarquardtState state;
    state.last_mean_reprojection_error = 0.2;
    ScriptedProblem problem;
    problem.outcome = [](double) { return CornerErrorSums{10.0, 20, 4.0}; };
    CornerErrorSums sums{10.0, 20, 4.0};
    testing::internal::CaptureStdout();
    // The mean 4/20 = 0.2 equals the stored 0.2, a change of 0 that is below the threshold, so the
    // run converges.
    EXPECT_TRUE(calibcore::run_damped_attempts(state, accum, problem, 1e-8, true, sums));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.rfind("\t[ACCEPTED] lambda:1e-06 step_quality: ", 0), 0u) << output;
    EXPECT_NE(output.find("nan max_inc: 0 Error: 10 num points 20\n"), std::string::npos) << output;
    EXPECT_EQ(problem.increments, std::vector<double>{0.0});
    EXPECT_DOUBLE_EQ(state.lambda, 1e-6 / 3);
}

TEST(LevenbergMarquardt, StopTestIsStrict) {
    // Mean 0.5 against 0 before the first accepted step.
    for (const double stop : {0.5, 0.5000001}) {
        const auto accum = oneParameter(1.0);
        LevenbergMarquardtState state;
        ScriptedProblem problem;
        problem.outcome = [](double) { return CornerErrorSums{5.0, 20, 10.0}; };
        CornerErrorSums sums{10.0, 20, 5.0};
        // The change in mean, 10/20 − 0 = 0.5, counts as converged only when strictly below the
        // threshold: 0.5 does not, 0.5000001 does.
        EXPECT_EQ(calibcore::run_damped_attempts(state, accum, problem, stop, false, sums), stop > 0.5);
        EXPECT_EQ(state.last_mean_reprojection_error, 0.5);
    }
}

// What else rejects an attempt that lowered the cost: fewer corners, a cost
// that is not finite, an increment that is not finite (never applied).
TEST(LevenbergMarquardt, GuardsRejectUnsoundAttempts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double gradient;
        CornerErrorSums outcome;
        int backups;
    };
    // Every cost case lowers the cost below 10 yet is rejected; the NaN gradient yields a NaN
    // increment, which is refused before back_up, hence 0 backups and restores.
    for (const Case& c : {Case{"corners lost", 1.0, {1.0, 19, 1.0}, 10}, Case{"all corners lost", 1.0, {0, 0, 0}, 10},
             Case{"cost not finite", 1.0, {-INFINITY, 20, 1.0}, 10}, Case{"cost NaN", 1.0, {nan, 20, 1.0}, 10},
             Case{"increment not finite", nan, {1.0, 20, 1.0}, 0}}) {
        SCOPED_TRACE(c.name);
        const auto accum = oneParameter(c.gradient);
        LevenbergMarquardtState state;
        ScriptedProblem problem;
        problem.outcome = [&](double) { return c.outcome; };
        CornerErrorSums sums{10.0, 20, 5.0};
        // All ten attempts fail, so the run ends as after ten ordinary rejections, and the
        // caller's sums stay those of the linearisation.
        EXPECT_TRUE(calibcore::run_damped_attempts(state, accum, problem, 1e-8, false, sums));
        EXPECT_EQ(state.consecutive_rejections, 10u);
        EXPECT_EQ(problem.backups, c.backups);
        EXPECT_EQ(problem.restores, c.backups);
        EXPECT_EQ(problem.value, 0.25);
        EXPECT_EQ(sums.error, 10.0);
        EXPECT_EQ(sums.num_points, 20);
    }
}

// A refused threshold is the tool's error line and std::invalid_argument.
TEST(LevenbergMarquardt, ThresholdsAreChecked) {
    // A Huber threshold must be positive and finite; a stop threshold of 0 is allowed.
    EXPECT_NO_THROW(calibcore::check_thresholds(4.0, 1e-8));
    EXPECT_NO_THROW(calibcore::check_thresholds(1e-3, 0));
    struct Case {
        double huber, stop;
        std::string message;
    };
    const std::string huber = "huber_threshold = ", stop = "stop_threshold = ";
    const Case cases[] = {
        {0, 1e-8, huber + "0: must be positive and finite"},
        {std::nan(""), 1e-8, huber + "nan: must be positive and finite"},
        {INFINITY, 1e-8, huber + "inf: must be positive and finite"},
        {4, -1, stop + "-1: must not be negative or NaN"},
        {4, std::nan(""), stop + "nan: must not be negative or NaN"},
    };
    for (const Case& c : cases) {
        // Each refusal is printed to stderr behind the tool's error prefix and thrown behind the
        // tool's name, both carrying the same message.
        testing::internal::CaptureStderr();
        // Stays as is if nothing is thrown, so a missing exception fails the comparison with a
        // readable value.
        std::string thrown = "<no error>";
        try {
            calibcore::check_thresholds(c.huber, c.stop);
        } catch (const std::invalid_argument& e) {
            thrown = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane ERROR: " + c.message + "\n");
        EXPECT_EQ(thrown, "Quorvane " + c.message);
    }
}

}  // namespace
