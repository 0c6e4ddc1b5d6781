/*
 * Checks the fixed blending tables of the uniform order-5 B-spline and the knot weights they
 * produce. A weight vector is spline_blending_matrices().blending times spline_polynomial_basis(d,
 * u), which is the d-th derivative of the powers of u. The tests compare that vector with a stored
 * reference table, with the Cox-de Boor recursion and with finite differences of that recursion.
 * Further tests check that the weights sum to one or zero, that the cumulative matrix gives tail
 * sums of the plain weights, and how spline_segment and spline_inverse_spacing_powers map times
 * and spacings.
 */
#include "calibcore/spline/spline_blending.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>

namespace spline_blending_test {

using calibcore::SplineMatrix;
using calibcore::SplineVector;

// Weights of the 5 knots of segment [4, 5) of the order-5 B-spline on the
// integer knots 0..9 at x = 4 + u, computed offline with
// scipy.interpolate.BSpline (basis j has coefficients e_j, k = 4), value
// and first two derivatives.
struct ScipyRow {
    // Position inside the segment, in [0, 1).
    double u;
    // Weights of the segment's knots 0..4, in order.
    std::array<double, 5> weights;
};
// Indexed first by derivative order 0, 1, 2, then by the same six values of u.
const std::array<std::array<ScipyRow, 6>, 3> kScipyWeights = {{
    {{
        {0.0, {0.041666666666666664, 0.45833333333333331, 0.45833333333333331, 0.041666666666666664, 0}},
        {0.125,
            {0.024424235026041664, 0.39286295572916663, 0.51601155598958326, 0.066691080729166671,
                1.0172526041666666e-05}},
        {0.3,
            {0.010004166666666677, 0.29798333333333343, 0.5743583333333333, 0.11731666666666664,
                0.00033749999999999926}},
        {0.5,
            {0.0026041666666666665, 0.19791666666666666, 0.59895833333333326, 0.19791666666666666,
                0.0026041666666666665}},
        {0.77,
            {0.00011660041666666753, 0.094786431666666796, 0.55472443583333342, 0.33572543166666641,
                0.014647100416666633}},
        {0.999,
            {4.1666666666722324e-14, 0.041833583499833384, 0.45883308283358348, 0.45783308383316645,
                0.041500249833374941}},
    }},
    {{
        {0.0, {-0.16666666666666666, -0.5, 0.5, 0.16666666666666666, 0}},
        {0.125, {-0.11165364583333333, -0.54036458333333326, 0.416015625, 0.23567708333333331, 0.00032552083333333332}},
        {0.3,
            {-0.057166666666666706, -0.53300000000000003, 0.2420000000000001, 0.34366666666666662,
                0.0044999999999999927}},
        {0.5, {-0.020833333333333332, -0.45833333333333331, 0, 0.45833333333333331, 0.020833333333333332}},
        {0.77,
            {-0.0020278333333333446, -0.30000533333333362, -0.31781699999999952, 0.54376133333333332,
                0.076088833333333203}},
        {0.999,
            {-1.6666666666683365e-10, -0.16716716600000014, -0.49949850099999982, 0.50049850066666679,
                0.16616716649999982}},
    }},
    {{
        {0.0, {0.5, -0.5, -0.5, 0.5, 0}},
        {0.125, {0.3828125, -0.15625, -0.828125, 0.59375, 0.0078125}},
        {0.3,
            {0.24500000000000013, 0.21999999999999972, -1.1299999999999999, 0.62000000000000011, 0.04499999999999995}},
        {0.5, {0.125, 0.5, -1.25, 0.5, 0.125}},
        {0.77,
            {0.026450000000000098, 0.62420000000000009, -1.0313000000000008, 0.084200000000000941,
                0.29644999999999966}},
        {0.999,
            {5.0000000000033392e-07, 0.50099800000000039, -0.50299700000000103, -0.49700199999999906,
                0.49900049999999968}},
    }},
}};

// Cox-de Boor recursion on the integer knots: B_{j,0} is the indicator of
// [j, j+1); B_{j,p} = (x−j)/p·B_{j,p−1} + (j+p+1−x)/p·B_{j+1,p−1}.
double coxDeBoor(int j, int p, double x) {
    // Half-open, so at an integer x exactly one degree-0 basis is 1.
    if (p == 0) return x >= j && x < j + 1 ? 1.0 : 0.0;
    // B_{j,4} is nonzero only on [j, j + 5), so for x in [4, 5) just j = 0..4 contribute, which
    // lines j up with segment weight j.
    return (x - j) / p * coxDeBoor(j, p - 1, x) + (j + p + 1 - x) / p * coxDeBoor(j + 1, p - 1, x);
}

// Derivatives are taken in u; with unit knot spacing they equal derivatives in x.
SplineVector plainWeights(int d, double u) {
    return calibcore::spline_blending_matrices().blending * calibcore::spline_polynomial_basis(d, u);
}

TEST(SplineBlending, MatricesEqualTheirFractionTables) {
    const auto& m = calibcore::spline_blending_matrices();
    SplineMatrix base;
    // Row d, column i is the factor of u^(i−d) in the d-th derivative of u^i, e.g. row 2, column 3
    // is 3·2 = 6; these are exact integers, so == is used.
    base << 1, 1, 1, 1, 1,  //
        0, 1, 2, 3, 4,      //
        0, 0, 2, 6, 12,     //
        0, 0, 0, 6, 24,     //
        0, 0, 0, 0, 24;
    SplineMatrix blending;
    // Row j is knot j's weight polynomial in powers of u, in 24ths: row 0 is (1 − u)^4 and row 4
    // is u^4.
    blending << 1, -4, 6, -4, 1,  //
        11, -12, -6, 12, -4,      //
        11, 12, -6, -12, 6,       //
        1, 4, 6, 4, -4,           //
        0, 0, 0, 0, 1;
    SplineMatrix cumulative;
    // Row i is the sum of blending rows i..4, e.g. row 3 plus row 4 gives (1, 4, 6, 4, −3); all
    // rows together give 24 at u^0 and 0 elsewhere, so cumulative weight 0 is always 1.
    cumulative << 24, 0, 0, 0, 0,  //
        23, 4, -6, 4, -1,          //
        12, 16, 0, -8, 3,          //
        1, 4, 6, 4, -3,            //
        0, 0, 0, 0, 1;
    EXPECT_EQ(m.base_coefficients, base);
    // Fractions such as 11/24 have no exact double, hence a tolerance.
    EXPECT_LT((m.blending - blending / 24).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_LT((m.cumulative_blending - cumulative / 24).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(SplineBlending, WeightsEqualScipyAndTheCoxDeBoorRecursion) {
    for (int d = 0; d < 3; ++d) {
        for (const ScipyRow& row : kScipyWeights[std::size_t(d)]) {
            const SplineVector w = plainWeights(d, row.u);
            for (int j = 0; j < 5; ++j)
                EXPECT_NEAR(w[j], row.weights[std::size_t(j)], 1e-14) << "d " << d << " u " << row.u << " knot " << j;
        }
    }
    // The recursion's value, and its derivatives by central differences in x.
    const double h = 1e-4;
    for (double u : {0.0, 0.2, 0.45, 0.6, 0.95}) {
        const SplineVector w0 = plainWeights(0, u), w1 = plainWeights(1, u), w2 = plainWeights(2, u);
        for (int j = 0; j < 5; ++j) {
            const auto B = [j](double x) { return coxDeBoor(j, 4, x); };
            // On this integer grid, segment [4, 5) is the one whose knots are 0..4.
            const double x = 4 + u;
            EXPECT_NEAR(w0[j], B(x), 1e-15);
            // Of the listed values, only u = 0 is skipped.
            if (u < h) continue;  // the recursion's indicator is one-sided at knots
            // The second difference divides rounding by h², so w2 gets the looser bound.
            EXPECT_NEAR(w1[j], (B(x + h) - B(x - h)) / (2 * h), 1e-7);
            EXPECT_NEAR(w2[j], (B(x + h) - 2 * B(x) + B(x - h)) / (h * h), 1e-5);
        }
    }
}

TEST(SplineBlending, WeightSumsAndCumulativeForm) {
    const auto& m = calibcore::spline_blending_matrices();
    SplineVector at0 = plainWeights(0, 0);
    SplineVector expected;
    expected << 1, 11, 11, 1, 0;
    // At u = 0 the basis is (1, 0, 0, 0, 0), so the weights are column 0 of blending: (1, 11, 11,
    // 1, 0)/24.
    EXPECT_LT((at0 - expected / 24).cwiseAbs().maxCoeff(), 1e-15);
    const SplineVector c0 = m.cumulative_blending * calibcore::spline_polynomial_basis(0, 0);
    // Likewise the cumulative column 0, (24, 23, 12, 1, 0)/24.
    expected << 1, 23.0 / 24, 0.5, 1.0 / 24, 0;
    EXPECT_LT((c0 - expected).cwiseAbs().maxCoeff(), 1e-15);
    for (double u : {0.0, 0.1, 0.37, 0.5, 0.81, 0.9999}) {
        // The weights sum to one for every u, so the derivative weights sum to zero.
        EXPECT_NEAR(plainWeights(0, u).sum(), 1, 1e-15);
        EXPECT_NEAR(plainWeights(1, u).sum(), 0, 1e-15);
        EXPECT_NEAR(plainWeights(2, u).sum(), 0, 1e-14);
        EXPECT_NEAR((m.cumulative_blending * calibcore::spline_polynomial_basis(0, u))[0], 1, 1e-15);
        EXPECT_NEAR((m.cumulative_blending * calibcore::spline_polynomial_basis(1, u))[0], 0, 1e-15);
        EXPECT_NEAR((m.cumulative_blending * calibcore::spline_polynomial_basis(2, u))[0], 0, 1e-15);
        // Cumulative weight i is the sum of plain weights i..4.
        const SplineVector w = plainWeights(0, u);
        const SplineVector c = m.cumulative_blending * calibcore::spline_polynomial_basis(0, u);
        double tail_sum = 0;
        // Walking down from the last knot, tail_sum is w4, then w4 + w3, and so on.
        for (int i = 4; i >= 0; --i) {
            tail_sum += w[i];
            EXPECT_NEAR(c[i], tail_sum, 1e-15);
        }
    }
}

TEST(SplineBlending, SegmentLookupAndRange) {
    // Spacing 10, start 100, 7 knots: segments 0..2.
    auto seg = calibcore::spline_segment(100, 100, 10, 7);
    EXPECT_EQ(seg.first_knot, 0);
    EXPECT_EQ(seg.u, 0.0);
    // (129 − 100) / 10 = 2.9, which is segment 2 at u = 0.9.
    seg = calibcore::spline_segment(129, 100, 10, 7);
    EXPECT_EQ(seg.first_knot, 2);
    EXPECT_DOUBLE_EQ(seg.u, 0.9);
    EXPECT_THROW(calibcore::spline_segment(99, 100, 10, 7), std::runtime_error);
    // 130 is where segment 2 ends, outside the half-open range.
    EXPECT_THROW(calibcore::spline_segment(130, 100, 10, 7), std::runtime_error);
    EXPECT_THROW(calibcore::spline_inverse_spacing_powers(0, 5), std::invalid_argument);
    // The spacing is in nanoseconds: 1e9 / 1e7 = 100 per second, so power 4 is 100^4 = 1e8.
    const Eigen::VectorXd powers = calibcore::spline_inverse_spacing_powers(10000000, 5);
    EXPECT_DOUBLE_EQ(powers[0], 1);
    EXPECT_DOUBLE_EQ(powers[1], 100);
    EXPECT_DOUBLE_EQ(powers[4], 1e8);
}

}  // namespace spline_blending_test
