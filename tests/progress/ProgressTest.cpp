/*
 * Exercises transfer progress in its two forms, throttled text lines sent to a callback and a
 * redrawn bar on a stream. Bars are normally drawn into a temporary file, which is read back as a
 * terminal would show it; one test uses a pseudo-terminal to vary the width. The bar stream is
 * shared by all Progress objects, so a test that changes it has to reset it before its file
 * closes. Speeds and times depend on the machine and are matched by pattern, while counts and
 * percentages are compared exactly.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bases/progress/Progress.hpp"

namespace qvn {
namespace {

using ::testing::HasSubstr;

// Binary units for the inputs, whereas the printed sizes are decimal: 12 MiB is 12582912 bytes and
// reads "13M".
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// Lets unique_ptr own a C stream. The deleter is not called for a null pointer, so a failed open
// does no harm here.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Bars drawn into a temporary file so the test can read what a terminal would show.
class ProgressBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_.reset(std::tmpfile());
    ASSERT_TRUE(stream_);
    // The false lets a bar be drawn although this file is no terminal; with true the bar is
    // refused, as a later test shows.
    progress::Progress::setBarStream(stream_.get(), false);
  }
  // Runs before stream_ is destroyed, so the shared setting does not keep pointing at a closed
  // file.
  void TearDown() override { progress::Progress::setBarStream(nullptr, true); }
  std::string drawn() {
    // Text still in the stream's buffer has to reach the file before it can be read back.
    std::fflush(stream_.get());
    std::rewind(stream_.get());
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), stream_.get())) > 0;) text.append(buffer, n);
    // Returns to the end so that later frames are appended. C also requires a repositioning call
    // between reading and writing on the same stream.
    std::fseek(stream_.get(), 0, SEEK_END);
    return text;
  }
  // The last line the terminal shows (after the last carriage return).
  std::string lastFrame() {
    std::string text = drawn();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Without a carriage return rfind gives npos, and adding 1 wraps it to 0, so the whole text is
    // kept.
    text = text.substr(text.rfind('\r') + 1);
    // This sequence erases the rest of the line, so the visible frame ends where it starts.
    const auto clear = text.find("\033[K");
    return clear == std::string::npos ? text : text.substr(0, clear);
  }
  std::vector<std::string> lines;
  // The callback points into the fixture, so a Progress that uses it must not outlive the test.
  // Bar tests check that lines stays empty.
  progress::Progress::LoggerCallback collect() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  std::unique_ptr<std::FILE, FileCloser> stream_;
};

// Counts characters instead of bytes by skipping UTF-8 continuation bytes, which have the form
// 10xxxxxx. The block "█" takes three bytes and counts as one column.
std::size_t columns(const std::string& text) {
  std::size_t width = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

TEST(ProgressLinesTest, TwelveMebibytesInQuarterMebibyteStepsWriteLinesAtMultiplesOfFive) {
  std::vector<std::string> lines;
  progress::Progress progress(12 * MiB, {}, [&](const std::string& line) { lines.push_back(line); });
  progress.update(0);
  // 48 steps, of which only those at 5 and 10 MiB write a line. The last step reaches 12 MiB,
  // which is no multiple of 5, so the 100 % line comes from the forced update that follows.
  for (std::uint64_t done = 256 * KiB; done <= 12 * MiB; done += 256 * KiB) progress.update(done);
  progress.update(12 * MiB, true, "P2P direct");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Progress: 0 Bytes/13M (0.00%), 0 Bytes/sec");
  // The speed varies between runs and is matched loosely. The groups capture the count and the
  // percentage.
  const std::regex line(R"(Progress: (\S+)/13M \((\d+\.\d\d)%\), \S+( Bytes)?/sec(, P2P direct)?)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[1], match, line)) << lines[1];
  EXPECT_EQ(match[1], "5M");
  EXPECT_EQ(match[2], "41.67");
  ASSERT_TRUE(std::regex_match(lines[2], match, line)) << lines[2];
  EXPECT_EQ(match[1], "10M");
  ASSERT_TRUE(std::regex_match(lines[3], match, line)) << lines[3];
  EXPECT_EQ(match[2], "100.00");
  EXPECT_THAT(lines[3], ::testing::EndsWith(", P2P direct"));
}

// A total of zero means the size is unknown. The percentage stays at 0 instead of dividing by
// zero, and the remaining time is infinite.
TEST(ProgressLinesTest, OpenEndedTransferReadsZeroPercent) {
  std::vector<std::string> lines;
  progress::Progress progress(0, {}, [&](const std::string& line) { lines.push_back(line); });
  progress.update(1000, true);
  EXPECT_EQ(progress.getPercentage(), 0.0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Progress: 1K/0 Bytes (0.00%), "));
  EXPECT_TRUE(std::isinf(progress.getRemainingTime()));
}

// With an interval of zero a line is due at each of these updates, although 7 and 9 are far from
// any multiple of 5 MiB. The caller's formatter is used for the count and for the total.
TEST(ProgressLinesTest, CallerFormatterAndTimeBasedLines) {
  std::vector<std::string> lines;
  progress::Progress progress(
      100, [](std::uint64_t n) { return std::to_string(n) + "b"; },
      [&](const std::string& line) { lines.push_back(line); }, /*logInterval=*/0.0);
  progress.update(7);
  progress.update(9);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::StartsWith("Progress: 9b/100b (9.00%), "));
}

// Before the first update there is no speed to extrapolate from, so the remaining time is
// infinite.
TEST(ProgressLinesTest, ClockFiguresBeforeAnyProgress) {
  progress::Progress progress(1000, {}, [](const std::string&) {});
  EXPECT_TRUE(std::isinf(progress.getRemainingTime()));
  EXPECT_EQ(progress.getFormattedSpeed(), "0/sec");
  EXPECT_GE(progress.getElapsedTime(), 0.0);
  progress.update(500);
  EXPECT_DOUBLE_EQ(progress.getPercentage(), 50.0);
}

// Without a bar, a message goes to the callback as it is, and description and postfix have nothing
// to change.
TEST(ProgressLinesTest, WriteGoesThroughTheCallbackWithoutABar) {
  std::vector<std::string> lines;
  progress::Progress progress(10, {}, [&](const std::string& line) { lines.push_back(line); });
  progress.write("note");
  progress.setDescription("ignored");
  progress.setPostfix({{"a", "1"}});
  EXPECT_EQ(lines, std::vector<std::string>{"note"});
}

// Callers that report the same count over and over (waiting for a key, a resume that has not moved)
// must not fill a log with copies of one line, and a large transfer writes a bounded number of lines.
TEST(ProgressLinesTest, LinesAreThrottled) {
  struct Case {
    const char* name;
    std::uint64_t total;
    std::vector<std::uint64_t> counts;        // one update each, then a forced final update at the last count
    std::vector<std::string> expectedCounts;  // the counts the lines show
  };
  // In the third case the ordinary update at 10 MiB already writes the last line, so the forced
  // one adds nothing. In the second, 51 updates at one count give a single line.
  const std::vector<Case> cases = {
      {"the same count again and again", 600 * KiB, {0, 0, 0, 0, 0, 0, 0, 0}, {"0 Bytes"}},
      {"a resume that stands on a multiple of 5 MiB", 1024 * MiB, std::vector<std::uint64_t>(50, 10 * MiB), {"10M"}},
      {"a forced final line that repeats the last one", 10 * MiB, {0, 5 * MiB, 10 * MiB}, {"0 Bytes", "5M", "10M"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    // An interval of an hour rules out time-based lines, so the counts alone decide what is
    // written.
    progress::Progress progress(
        c.total, {}, [&](const std::string& line) { lines.push_back(line); }, /*logInterval=*/3600);
    for (auto count : c.counts) progress.update(count);
    progress.update(c.counts.back(), true);
    std::vector<std::string> shown;
    // "Progress: " is 10 characters long and the count ends at the first slash, so "Progress:
    // 5M/10M" yields "5M".
    for (const auto& line : lines) shown.push_back(line.substr(10, line.find('/') - 10));
    EXPECT_EQ(shown, c.expectedCounts) << c.name;
  }
}

TEST(ProgressLinesTest, AGibibyteInQuarterMebibyteStepsWritesAboutOneLinePerFivePercent) {
  std::vector<std::string> lines;
  progress::Progress progress(
      1024 * MiB, {}, [&](const std::string& line) { lines.push_back(line); }, /*logInterval=*/3600);
  for (std::uint64_t done = 0; done <= 1024 * MiB; done += 256 * KiB) progress.update(done);
  progress.update(1024 * MiB, true);
  // 0 %, then every multiple of 5 MiB that lies at least 5 % past the previous line, and 100 %.
  EXPECT_GE(lines.size(), 19u);
  // Five percent of 1 GiB is 51.2 MiB, so the next multiple of 5 that qualifies is 55 MiB further
  // on. That gives lines at 0, 55, 110 and so on up to 990, then the forced one at 1024: 20 in
  // total, with some room on both sides for timing.
  EXPECT_LE(lines.size(), 22u);
  EXPECT_EQ(lines.front(), "Progress: 0 Bytes/1.1G (0.00%), 0 Bytes/sec");
  EXPECT_THAT(lines.back(), ::testing::StartsWith("Progress: 1.1G/1.1G (100.00%)"));
}

TEST(ProgressLinesTest, BarOnANonTerminalDegradesQuietlyToLines) {
  std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
  progress::Progress::setBarStream(file.get(), true);
  std::vector<std::string> lines;
  {
    // The inner scope ends the Progress object before the stream is reset and the file closed.
    progress::Progress progress(
        10 * MiB, {}, [&](const std::string& line) { lines.push_back(line); }, 2.0, /*useBar=*/true);
    // Falling back because the stream is no terminal is not an error, so the only line expected
    // below is the progress line itself.
    EXPECT_FALSE(progress.useBar());
    progress.update(5 * MiB);
  }
  progress::Progress::setBarStream(nullptr, true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("Progress: 5M/10M (50.00%)"));
}

// A stream that is no terminal has no width to ask for, and the frame is then 100 columns wide.
// The status text takes its share of them and the bar fills what is left.
TEST_F(ProgressBarTest, KnownTotalLayoutFillsOneHundredColumns) {
  progress::Progress progress(1000, {}, collect(), 2.0, true);
  ASSERT_TRUE(progress.hasOpenBar());
  progress.update(500, false, "P2P direct");
  const std::string frame = progress.bar()->render();
  EXPECT_TRUE(std::regex_match(
      frame, std::regex(R"(Progress:  50%\|█+.*\| 500 Bytes/1K \[\d\d:\d\d<[^,]+, [^\]]+\] P2P direct)")))
      << frame;
  EXPECT_EQ(columns(frame), 100u) << frame;
}

// Reaching the total draws a last frame, ends the line and closes the bar. Later calls must not
// draw again, or they would leave a second bar below the first.
TEST_F(ProgressBarTest, ReachingTheTotalClosesTheBarAndLaterUpdatesChangeNothing) {
  progress::Progress progress(1000, {}, collect(), 2.0, true);
  progress.update(400);
  progress.update(1000, true);
  EXPECT_FALSE(progress.hasOpenBar());
  const std::string shown = drawn();
  EXPECT_THAT(lastFrame(), HasSubstr("100%|"));
  EXPECT_EQ(shown.back(), '\n');
  progress.update(1000, true);
  progress.finishBar();
  EXPECT_EQ(drawn(), shown);
  EXPECT_TRUE(lines.empty()) << "a bar never writes progress lines";
}

// The bar keeps the highest count seen: 200 after 600 is ignored, and 700 moves it on.
TEST_F(ProgressBarTest, SmallerCountDoesNotMoveTheBarBack) {
  progress::Progress progress(1000, {}, collect(), 2.0, true);
  progress.update(600);
  progress.update(200);
  EXPECT_EQ(progress.bar()->count(), 600u);
  progress.update(700);
  EXPECT_EQ(progress.bar()->count(), 700u);
}

TEST_F(ProgressBarTest, FinishWithoutCompleteLeavesTheBarWhereItWas) {
  {
    progress::Progress progress(1000, {}, collect(), 2.0, true);
    progress.update(500);
    // Closing with false keeps the bar at 50 %. As it is then closed, the destructor at the end of
    // the scope does not fill it either.
    progress.finishBar(false);
    EXPECT_FALSE(progress.hasOpenBar());
  }
  EXPECT_THAT(lastFrame(), HasSubstr(" 50%|"));
}

// The destructor finishes an open bar as complete, so it shows 100 % although only half was
// reported. Call finishBar(false) first when a transfer stops early.
TEST_F(ProgressBarTest, LeavingTheScopeCompletesTheBar) {
  {
    progress::Progress progress(1000, {}, collect(), 2.0, true);
    progress.update(500);
  }
  EXPECT_THAT(lastFrame(), HasSubstr("100%|"));
}

// With no total there is no percentage and no count that could close the bar, so it stays open
// until finishBar().
TEST_F(ProgressBarTest, OpenEndedBarShowsARunningCountUntilFinished) {
  progress::Progress progress(0, {}, collect(), 2.0, true);
  progress.update(3 * MiB);
  progress.update(6 * MiB);
  EXPECT_TRUE(progress.hasOpenBar());
  progress.setDescription("Receiving");
  progress.bar();
  EXPECT_TRUE(std::regex_match(progress.bar()->render(), std::regex(R"(Receiving: 6M \[\d\d:\d\d, [^\]]+/sec\])")))
      << progress.bar()->render();
  progress.finishBar();
  EXPECT_FALSE(progress.hasOpenBar());
}

TEST_F(ProgressBarTest, CallerLayoutPostfixAndWriteAboveTheBar) {
  progress::Progress progress(100, {}, collect(), 2.0, true, std::string("{desc} {n_fmt}{postfix}"));
  progress.setDescription("Downloading");
  progress.setPostfix({{"peer", "p2p"}});
  progress.update(10);
  EXPECT_EQ(progress.bar()->render(), "Downloading 10 Bytes");
  // Set again because update(10) carried no status text and cleared the earlier postfix, as the
  // render just before shows.
  progress.setPostfix({{"peer", "p2p"}});
  EXPECT_EQ(progress.bar()->render(), "Downloading 10 Bytes, peer=p2p");
  progress.write("a message");
  // The bar's line is erased first, so the message takes its place and the bar can be redrawn
  // below. With a bar open the text goes to the stream and not to the callback.
  EXPECT_THAT(drawn(), HasSubstr("\r\033[Ka message\n"));
  EXPECT_TRUE(lines.empty());
}

// The updates end at 1000000 bytes, below 1 % of the total, so the bar stays open throughout.
// Carriage returns stand for frames, and a thousand quick updates may cause fewer than ten.
TEST_F(ProgressBarTest, RedrawsAreRateLimited) {
  progress::Progress progress(100 * MiB, {}, collect(), 2.0, true);
  for (std::uint64_t i = 1; i <= 1000; ++i) progress.update(i * 1000);
  const std::string shown = drawn();
  EXPECT_LT(std::count(shown.begin(), shown.end(), '\r'), 10);
}

// A bar on a terminal takes the terminal's width at every frame, one column short of it so that the
// cursor never reaches the last column and wraps; text that cannot fit is cut rather than wrapped.
TEST(SizeFormattedBarTest, FollowsTheTerminalWidthFrameByFrame) {
  int master = -1, slave = -1;
  // The fields are rows, columns and two pixel sizes; only the columns change below.
  winsize size{24, 80, 0, 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  // The stream takes over the slave descriptor and closes it, so only the master is closed by
  // hand.
  std::unique_ptr<std::FILE, FileCloser> terminal(::fdopen(slave, "w"));
  ASSERT_TRUE(terminal);
  progress::SizeFormattedBar::Options options;
  options.out = terminal.get();
  options.total = 5 * MiB;
  progress::SizeFormattedBar bar(options);
  // 1700 of 5120 KiB is 33.2 %, which leaves a partly filled cell for the fraction blocks in the
  // pattern.
  bar.setCount(1700 * KiB);
  const std::regex layout(R"(Progress:  33%\|(█)+(▏|▎|▍|▌|▋|▊|▉)? *\| 2M/5M \[\d\d:\d\d<[^,]+, [^\]]+\])");
  // Going back to 80 shows that the width is read again for a frame and not kept from the widest
  // one.
  for (unsigned short width : {80, 130, 80}) {
    size.ws_col = width;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
    const std::string frame = bar.render();
    EXPECT_EQ(columns(frame), width - 1u) << frame;
    EXPECT_TRUE(std::regex_match(frame, layout)) << frame;
  }
  size.ws_col = 20;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
  // 19 columns are left, so the sizes are cut after the "2" of "2M/5M". The bar shrinks to one
  // cell, where 33 % of eight eighths rounds down to two, drawn as "▎".
  EXPECT_EQ(bar.render(), "Progress:  33%|▎| 2");
  bar.close();
  ::close(master);
}

// Writes to /dev/full fail with "no space left", so the first frame already fails and the bar is
// off once the constructor returns. The error is reported once through the callback, and updates
// then become ordinary lines.
TEST(ProgressBarFailureTest, AFailingBarDegradesToLinesWithOneErrorLine) {
  std::unique_ptr<std::FILE, FileCloser> full(std::fopen("/dev/full", "w"));
  ASSERT_TRUE(full);
  progress::Progress::setBarStream(full.get(), false);
  std::vector<std::string> lines;
  {
    progress::Progress progress(
        10 * MiB, {}, [&](const std::string& line) { lines.push_back(line); }, 2.0, true);
    EXPECT_FALSE(progress.useBar());
    progress.update(5 * MiB);
  }
  progress::Progress::setBarStream(nullptr, true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Progress bar error: cannot draw the progress bar");
  EXPECT_THAT(lines[1], ::testing::StartsWith("Progress: 5M/10M (50.00%)"));
}

// Builds a bar without a Progress object, so the stream comes from the options and the shared
// setting is not involved. The caller's formatter serves both the count and the total.
TEST(SizeFormattedBarTest, CreateProgressBarDrawsItsOwnBar) {
  std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
  progress::SizeFormattedBar::Options options;
  options.out = file.get();
  auto bar = progress::createProgressBar(
      2000, "Progress", [](std::uint64_t n) { return std::to_string(n) + "B"; }, options);
  bar->setCount(1000);
  EXPECT_THAT(bar->render(), ::testing::StartsWith("Progress:  50%|"));
  EXPECT_THAT(bar->render(), HasSubstr("| 1000B/2000B ["));
  // Closed by hand so that closed() can be checked while the file is still open.
  bar->close();
  EXPECT_TRUE(bar->closed());
}

}  // namespace
}  // namespace qvn
