/*
 * Checks that reported text reaches the right stream or recorder, and that a thread pool covers
 * its loops, passes exceptions on and can carry OpenCV's loops. The report tests write through a
 * Reporter and read the text back from captured output or from a ReportRecorder, which takes the
 * text in place of the console. The pool tests pass half-open index ranges to lambdas that may run
 * on several threads, so the counters and sets they share are atomic or locked. Results are read
 * only after the blocking call or future has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "opencv_on_pool.hpp"
#include "reporter.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"

namespace {

TEST(Reporter, WritesEachTextAsGivenToItsStream) {
  Reporter reporter;
  const lumevo_test::Output output = lumevo_test::captureOutput([&] {
    reporter.info() << "Scale " << 0.5 << " of " << 3 << std::endl;
    reporter.progress() << "42%\n";
    reporter.warning() << "Warning: thin.\n";
    reporter.error() << "Error: broken." << std::endl;
  });
  EXPECT_EQ(output.out, "Scale 0.5 of 3\n42%\n");
  EXPECT_EQ(output.err, "Warning: thin.\nError: broken.\n");
}

// The quiet level drops progress alone, on the console and for a recorder
// alike; the other kinds pass as at the default level, text for text.
TEST(Reporter, QuietLevelDropsOnlyProgress) {
  struct Case {
    ReportLevel level;
    const char* out;
    const char* err;
  };
  for (const Case& c :
       {Case{ReportLevel::kEverything,
             "Loaded model image 1\n42%\nImage resolution = 9 x 5\n",
             "Warning: thin.\nError: broken.\n"},
        Case{ReportLevel::kQuiet,
             "Image resolution = 9 x 5\n",
             "Warning: thin.\nError: broken.\n"}}) {
    Reporter reporter;
    reporter.setLevel(c.level);
    EXPECT_EQ(reporter.level(), c.level);
    // Runs twice per case: first to the console, then with a recorder attached. The recorder must
    // be created after the capture, or the console would get no text.
    auto say = [&] {
      reporter.progress() << "Loaded model image " << 1 << "\n";
      reporter.progress() << "42%\n";
      reporter.info() << "Image resolution = 9 x 5\n";
      reporter.warning() << "Warning: thin.\n";
      reporter.error() << "Error: broken." << std::endl;
    };
    const lumevo_test::Output console = lumevo_test::captureOutput(say);
    EXPECT_EQ(console.out, c.out);
    EXPECT_EQ(console.err, c.err);
    ReportRecorder recorder(reporter);
    say();
    // Text is fetched by kind, so this join matches the console order only while say() writes all
    // progress before any information.
    EXPECT_EQ(recorder.text(ReportKind::kProgress) +
                  recorder.text(ReportKind::kInformation),
              c.out);
    EXPECT_EQ(
        recorder.text(ReportKind::kWarning) + recorder.text(ReportKind::kError),
        c.err);
  }
}

TEST(ReportRecorder, RecordsEventsByKindWithoutEchoing) {
  Reporter reporter;
  ReportRecorder recorder(reporter);
  const lumevo_test::Output output = lumevo_test::captureOutput([&] {
    reporter.info() << "one\n";
    reporter.error() << "Error: two\n";
  });
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  ASSERT_EQ(recorder.events().size(), 2u);
  EXPECT_EQ(recorder.text(), "one\nError: two\n");
  EXPECT_EQ(recorder.text(ReportKind::kError), "Error: two\n");
  EXPECT_TRUE(recorder.said(ReportKind::kError, "two"));
  EXPECT_FALSE(recorder.said(ReportKind::kWarning, "two"));
}

TEST(Reporter, LinesOfManyThreadsDoNotInterleave) {
  Reporter reporter;
  ReportRecorder recorder(reporter);
  ThreadPool pool(8);
  pool.parallelFor(0, 400, [&](int begin, int end) {
    // The three insertions must arrive as one event. Split into pieces, the set would hold "line
    // ", 400 numbers and a newline, 402 entries instead of 400.
    for (int i = begin; i < end; ++i) reporter.info() << "line " << i << "\n";
  });
  std::set<std::string> seen;
  for (const ReportEvent& event : recorder.events()) seen.insert(event.text);
  EXPECT_EQ(seen.size(), 400u);
}

class ThreadPoolSizes : public testing::TestWithParam<int> {};

TEST_P(ThreadPoolSizes, ParallelForVisitsEveryIndexOnce) {
  ThreadPool pool(GetParam());
  // Span 0 must simply return, while 1 and 7 give the pool of 8 fewer indices than threads.
  for (int span : {0, 1, 7, 1000}) {
    std::vector<std::atomic<int>> visits(static_cast<std::size_t>(span));
    // Starting at 3 exposes a loop that ignores its lower bound; i - 3 maps the range back to
    // slots 0 to span - 1.
    pool.parallelFor(3, 3 + span, [&](int begin, int end) {
      for (int i = begin; i < end; ++i)
        ++visits[static_cast<std::size_t>(i - 3)];
    });
    for (const auto& v : visits) EXPECT_EQ(v.load(), 1);
  }
}

TEST_P(ThreadPoolSizes, NestedLoopsInsideTasksFinish) {
  ThreadPool pool(GetParam());
  std::vector<std::future<long>> sums;
  // With three times more tasks than threads, every thread can be inside a task while its inner
  // loop waits, so the pool must progress without an idle thread.
  for (int t = 0; t < 3 * pool.size(); ++t) {
    sums.push_back(pool.submit([&pool] {
      std::atomic<long> sum{0};
      pool.parallelFor(0, 100, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) sum += i;
      });
      return sum.load();
    }));
  }
  // Each task adds 0 to 99, which is 100 * 99 / 2 = 4950.
  for (auto& sum : sums) EXPECT_EQ(sum.get(), 4950);
}

TEST_P(ThreadPoolSizes, ExceptionsReachTheWaiter) {
  ThreadPool pool(GetParam());
  std::future<int> failed =
      pool.submit([]() -> int { throw std::runtime_error("no"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  EXPECT_THROW(pool.parallelFor(0,
                                10,
                                [](int begin, int) {
                                  // Only the chunk holding the first index throws, however the
                                  // range is split.
                                  if (begin == 0) throw std::runtime_error("x");
                                }),
               std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(OneToMany, ThreadPoolSizes, testing::Values(1, 2, 8));

TEST(ThreadPool, SizeCountsTheCaller) {
  EXPECT_EQ(ThreadPool(1).size(), 1);
  EXPECT_EQ(ThreadPool(3).size(), 3);
  EXPECT_GE(ThreadPool(0).size(), 1);
}

TEST(OpenCvOnPool, OpenCvLoopsRunOnThePoolAndGiveTheSameResult) {
  cv::Mat source(301, 257, CV_32F);
  cv::randu(source, 0, 1);
  cv::Mat expected;
  // The reference is computed before the pool is installed.
  cv::GaussianBlur(source, expected, cv::Size(5, 5), 1.5);
  ThreadPool pool(4);
  std::set<std::thread::id> threads;
  std::mutex mutex;
  {
    OpenCvOnPool onPool(pool);
    cv::Mat blurred;
    cv::GaussianBlur(source, blurred, cv::Size(5, 5), 1.5);
    // NORM_INF is the largest absolute difference, so zero demands identical pixels.
    EXPECT_EQ(cv::norm(blurred, expected, cv::NORM_INF), 0.0);
    cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range&) {
      // The pause, taken outside the lock, keeps one thread from finishing all the work before
      // others join in.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
  }
  EXPECT_GT(threads.size(), 1u);
  EXPECT_LE(threads.size(), 4u);
}

}  // namespace
