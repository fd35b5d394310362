/*
 * Tests the cost functor alone and then the whole minimisation built around the same idea: the
 * residual is the intensity itself, and the power has no influence on it. The functor is evaluated
 * through Ceres' automatic differentiation, which gives residual and derivatives together. The
 * minimisation is run from several starting points with two captures around it, one for what the
 * solver prints to standard output and one for what goes through the reporter. The reported text
 * is then compared with the values left in the caller's variables.
 */
#include "specular_fit.hpp"

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

// A newline at the end adds no empty last line: "a\nb\n" gives two lines. The exact line count
// checked below relies on this.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Index of the first line starting with prefix, or -1.
int findLine(const std::vector<std::string>& lines, const std::string& prefix) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // Searching backwards from position 0 can match only at the start of the line.
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

TEST(CostFunctor, ResidualIsTheIntensityAndThePowerHasNoDerivative) {
  struct Point {
    double intensity;
    double power;
  };
  for (const Point& point :
       {Point{0.5, 2.0}, Point{-3.25, 0.0}, Point{0.0, 40.0}}) {
    SCOPED_TRACE(::testing::Message()
                 << point.intensity << ", " << point.power);
    // The functor keeps the values it was built with, which differ from the
    // point evaluated below: the residual must not read them.
    ceres::AutoDiffCostFunction<CostFunctor, 1, 1, 1> cost(
        new CostFunctor(7.0, 9.0));
    // One pointer for each parameter block, in the order of the functor's arguments; the jacobians
    // below follow the same order.
    const double* parameters[] = {&point.intensity, &point.power};
    double residual = 0;
    double dIntensity = 0;
    // Starts at -1 so that the 0 expected below must have been written by Evaluate.
    double dPower = -1;
    double* jacobians[] = {&dIntensity, &dPower};
    ASSERT_TRUE(cost.Evaluate(parameters, &residual, jacobians));
    EXPECT_EQ(residual, point.intensity);
    // Automatic differentiation has no step size and so no step error, which is why the derivative
    // can be compared exactly.
    EXPECT_EQ(dIntensity, 1.0);
    EXPECT_EQ(dPower, 0.0);
  }
  const CostFunctor functor(0.25, 3.0);
  EXPECT_EQ(functor.intensity, 0.25);
  EXPECT_EQ(functor.power, 3.0);
}

struct FitCase {
  const char* name;
  double intensity;
  double power;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FitCase. Failures then show the case's name instead of its raw bytes.
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class SpecularMinimisationTest : public ::testing::TestWithParam<FitCase> {};

// The cost is half the squared intensity: the intensity moves to (near) 0
// and the power, whose derivative is zero, stays exactly where it started.
TEST_P(SpecularMinimisationTest, ReportsTheFitAfterTheSolverLines) {
  const FitCase& c = GetParam();
  // Copies, because the minimisation overwrites both variables while the checks below still need
  // the starting values in c.
  double intensity = c.intensity;
  double power = c.power;
  // The solver writes its iteration lines to standard output itself; the
  // fit's own lines are one report, said once the solver has returned.
  lumevo_test::Output reported;
  const std::string solverOut = lumevo_test::captureStdout([&] {
    reported = lumevo_test::reportedBy([&](Reporter& reporter) {
      specularMinimisation(intensity, power, reporter);
    });
  });
  EXPECT_GE(findLine(splitLines(solverOut), "iter "), 0) << solverOut;
  EXPECT_EQ(solverOut.find("Specular"), std::string::npos) << solverOut;
  EXPECT_EQ(reported.err, "");
  const std::string& out = reported.out;
  const std::vector<std::string> lines = splitLines(out);

  const int report = findLine(lines, "Ceres Solver Report: ");
  const int intensityLine = findLine(lines, "Specular Intensity: ");
  const int powerLine = findLine(lines, "Specular Power: ");
  // The three lines must be the whole report, at indices 0, 1 and 2, so the count is 3. These are
  // assertions because the indices are used to read lines afterwards, and -1 would read out of
  // bounds.
  ASSERT_EQ(report, 0) << out;
  ASSERT_EQ(intensityLine, report + 1) << out;
  ASSERT_EQ(powerLine, report + 2) << out;
  EXPECT_EQ(static_cast<int>(lines.size()), powerLine + 1) << out;

  std::ostringstream start;
  start << "Specular Intensity: " << c.intensity << " -> ";
  EXPECT_EQ(lines[intensityLine].rfind(start.str(), 0), 0u)
      << lines[intensityLine];
  std::ostringstream end;
  // The number is printed with the stream's default format and compared as text, since the report
  // shows fewer digits than the double holds.
  end << intensity;
  EXPECT_EQ(lines[intensityLine].substr(start.str().size()), end.str())
      << "the reported value is the one left in the caller's variable";
  const double kNearZero = 1e-6;
  EXPECT_LT(std::abs(intensity), kNearZero);
  // At 0 the gradient is 0 as well, so the solver has no step to take and exact equality can be
  // asked for.
  if (c.intensity == 0.0) {
    EXPECT_EQ(intensity, 0.0) << "a start at the minimum must not move";
    EXPECT_EQ(lines[intensityLine], "Specular Intensity: 0 -> 0");
  }

  std::ostringstream powerText;
  powerText << "Specular Power: " << c.power << " -> " << c.power;
  EXPECT_EQ(lines[powerLine], powerText.str());
  EXPECT_EQ(power, c.power);
}

INSTANTIATE_TEST_SUITE_P(StartingPoints,
                         SpecularMinimisationTest,
                         ::testing::Values(FitCase{"HalfAndTwo", 0.5, 2.0},
                                           FitCase{"AtTheMinimum", 0.0, 2.0},
                                           FitCase{
                                               "NegativeIntensity", -1.5, 8.0}),
                         [](const ::testing::TestParamInfo<FitCase>& info) {
                           // The names become part of the test names, so they must be unique and
                           // made of letters, digits and underscores only.
                           return std::string(info.param.name);
                         });

}  // namespace
