// Eigenvalues and eigenvectors of a small dense symmetric matrix by cyclic
// Jacobi rotations: plain arithmetic in one fixed order, so the same bits on
// every processor and with any library. Used by the Rayleigh-Ritz step of the
// spectral start and by the PCA start's covariance.
#ifndef OSTREL_SYM_EIGEN_H
#define OSTREL_SYM_EIGEN_H

namespace ostrel_spectral {

// a: n x n symmetric, row-major, overwritten. On return vals[j] (descending,
// ties in index order) and column j of vecs (n x n, row-major) are the
// eigenpairs; each column has unit norm. Returns 0, or -2 when scratch
// cannot be allocated (outputs untouched).
int sym_eigen(double *a, int n, double *vals, double *vecs);

// The sign rule of every start: each column of the rows x cols matrix y
// (row stride `stride`) is negated when its entry of largest magnitude (the
// first of equal ones) is negative.
void fix_signs(double *y, long long rows, int cols, long long stride);

}  // namespace ostrel_spectral

#endif
