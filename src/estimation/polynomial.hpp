// Real polynomial roots: closed forms up to degree 2, companion-matrix
// eigenvalues above.
#ifndef QUORVANE_ESTIMATION_POLYNOMIAL_HPP
#define QUORVANE_ESTIMATION_POLYNOMIAL_HPP

#include <complex>
#include <cstddef>
#include <vector>

namespace estimation {

// Complex roots of a x^2 + b x + c, numerically stable form. Returns 1 when a
// is exactly 0 (the root -c / b), else 2.
int quadraticRoots(double a, double b, double c, std::complex<double> roots[2]);

// Real parts of quadraticRoots in its order (a negative discriminant gives
// -b / 2a twice).
int quadraticRootsRealParts(double a, double b, double c, double roots[2]);

// Roots of the polynomial with `count` coefficients, highest power first.
// Leading exact zeros are dropped. Either output may be null (not wanted).
// Returns false for an empty polynomial or when the eigen solver fails; a
// constant returns true and leaves the outputs untouched. Working storage is
// kept per thread; the call must not be re-entered on one thread.
bool findPolynomialRoots(
    const double* coefficients, std::size_t count, std::vector<double>* realParts, std::vector<double>* imaginaryParts);

inline bool findPolynomialRoots(
    const std::vector<double>& coefficients, std::vector<double>* realParts, std::vector<double>* imaginaryParts) {
    return findPolynomialRoots(coefficients.data(), coefficients.size(), realParts, imaginaryParts);
}

}  // namespace estimation

#endif
