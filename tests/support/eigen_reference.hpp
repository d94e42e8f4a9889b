// Eigen as an independent reference for the matrix tests. It is a test-only
// dependency that the build finds or provisions (tests/dependencies.cmake);
// without it the tests that compare against it are skipped and say why.
#pragma once

#if __has_include(<Eigen/Dense>)
#include <Eigen/Dense>
#include <Eigen/Geometry>
#define RUVOVERA3_HAVE_EIGEN 1
#else
#define RUVOVERA3_HAVE_EIGEN 0
#endif

#ifndef RUVOVERA3_EIGEN_MISSING
#define RUVOVERA3_EIGEN_MISSING "Eigen 3 not found"
#endif

// The body of a test that compares against Eigen, when Eigen is missing.
#define RUVOVERA3_SKIP_WITHOUT_EIGEN() GTEST_SKIP() << RUVOVERA3_EIGEN_MISSING
