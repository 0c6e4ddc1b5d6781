// Queued and preloaded video inputs over a scripted decoder (which tells
// what was decoded, on which thread) and over ffmpeg.
#include "replay/queued_video_input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/error_text.hpp"
#include "common/time_limit.hpp"
#include "replay/preloaded_video_input.hpp"
#include "video_fixture.hpp"

namespace {

using odometry::PreloadedVideoInput;
using odometry::QueuedVideoInput;
using odometry::Reader;
using odometry::VideoInputConfig;

// What the scripted decoders of one test did.
struct Decoding {
    // Guards every field below; the decoders update them from whichever thread they run on.
    std::mutex mutex;
    // Notified after each decoded frame, so waitUntilDecoded can wake.
    std::condition_variable changed;
    int decoded = 0;  // frames handed out, over all decoders
    int readersAlive = 0;
    // Counts every reader ever made, while readersAlive falls back as readers are destroyed.
    int readersMade = 0;
    std::set<std::thread::id> threads;

    // Has no timeout: if a decoder stops short of `count`, the test hangs here.
    void waitUntilDecoded(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return decoded >= count; });
    }
    int decodedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return decoded;
    }
};

// Frames of `cv::Mat` `images` in turn, each stamped with its index in the
// first pixel; `frames` below 0 never ends.
class ScriptedReader : public Reader {
public:
    // Counts itself under the mutex so tests can check that every reader was destroyed.
    ScriptedReader(Decoding& decoding, int frames, cv::Mat image, int colorFormat)
        : decoding_(decoding), frames_(frames), image_(std::move(image)), colorFormat_(colorFormat) {
        std::lock_guard<std::mutex> lock(decoding_.mutex);
        ++decoding_.readersAlive;
        ++decoding_.readersMade;
    }
    ~ScriptedReader() override {
        std::lock_guard<std::mutex> lock(decoding_.mutex);
        --decoding_.readersAlive;
    }

    bool readFrame(cv::Mat& image) override {
        // A negative `frames_` skips this check, so the video never ends.
        if (frames_ >= 0 && next_ >= frames_) return false;
        image_.copyTo(image);
        // The stamp is stored in one byte, so it wraps after 255.
        image.data[0] = static_cast<std::uint8_t>(next_++);
        std::lock_guard<std::mutex> lock(decoding_.mutex);
        ++decoding_.decoded;
        decoding_.threads.insert(std::this_thread::get_id());
        decoding_.changed.notify_all();
        return true;
    }
    bool isOpen() override { return true; }
    void resolution(int& width, int& height) override {
        width = image_.cols;
        height = image_.rows;
    }
    bool fps(double& fps) override {
        fps = 12.5;
        return true;
    }
    // A colour format of 0 is reported as a failed probe.
    bool colorFormat(int& colorFormat) override {
        colorFormat = colorFormat_;
        return colorFormat_ != 0;
    }

private:
    Decoding& decoding_;
    int frames_;
    int next_ = 0;
    cv::Mat image_;
    int colorFormat_;
};

// Captures `decoding` by reference, so it must outlive the input. Every call of the factory makes
// a fresh reader that counts from 0.
QueuedVideoInput::ReaderFactory scripted(Decoding& decoding, int frames, cv::Mat image = cv::Mat(2, 3, CV_8UC1, 9),
    int colorFormat = int(quorvane::ColorFormat::GRAY)) {
    return [&decoding, frames, image, colorFormat](const VideoInputConfig&) {
        return std::make_unique<ScriptedReader>(decoding, frames, image, colorFormat);
    };
}

VideoInputConfig readAhead(bool on) {
    VideoInputConfig config;
    config.readAhead = on;
    return config;
}

// The first byte of the bitmap holds the reader's stamp.
int stamp(const std::shared_ptr<util::Bitmap>& frame) { return frame->getData()[0]; }

// No frame is decoded before the first read. After read(0) the worker fills 1 + kReadAhead frames,
// and after reads 1 to 3 it reaches 4 + kReadAhead. The total stays at that bound after
// destruction, on a single thread that is not the test's, and every reader is gone.
TEST(QueuedVideoInput, ReadAheadDecodesFourFramesAheadOnItsOwnThreadAndNoMore) {
    Decoding decoding;
    {
        const auto input = QueuedVideoInput::build(readAhead(true), scripted(decoding, -1));
        EXPECT_EQ(decoding.decodedCount(), 0) << "decoding starts with the first read";
        EXPECT_EQ(stamp(input->read(0)), 0);
        decoding.waitUntilDecoded(1 + QueuedVideoInput::kReadAhead);
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(stamp(input->read(i)), i) << "in decoding order";
        decoding.waitUntilDecoded(4 + QueuedVideoInput::kReadAhead);
        // Destroyed in the middle of an endless video: the worker stops
        // with what it has started, nothing is drained.
    }
    EXPECT_EQ(decoding.decoded, 4 + QueuedVideoInput::kReadAhead) << "the queue's bound";
    EXPECT_EQ(decoding.threads.size(), 1u);
    EXPECT_EQ(decoding.threads.count(std::this_thread::get_id()), 0u) << "decoded on the worker";
    EXPECT_EQ(decoding.readersAlive, 0);
}

TEST(QueuedVideoInput, WithoutReadAheadFramesAreDecodedOnTheCallersThread) {
    Decoding decoding;
    const auto input = QueuedVideoInput::build(readAhead(false), scripted(decoding, -1));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stamp(input->read(i)), i);
    // Three reads decode at most four frames, so at most one is decoded beyond the reads.
    EXPECT_LE(decoding.decodedCount(), 4);
    EXPECT_EQ(decoding.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// In both modes, every read past the third frame returns an empty 0 by 0 bitmap rather than a
// frame, and this holds on repeated reads.
TEST(QueuedVideoInput, PastTheEndEveryReadIsEmpty) {
    for (bool ahead : {false, true}) {
        Decoding decoding;
        const auto input = QueuedVideoInput::build(readAhead(ahead), scripted(decoding, 3));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(stamp(input->read(i)), i);
        for (int i = 0; i < 8; ++i) {
            const auto frame = input->read(3 + i);
            EXPECT_TRUE(frame->empty());
            EXPECT_EQ(frame->getWidth(), 0);
            EXPECT_EQ(frame->getHeight(), 0);
        }
    }
}

TEST(QueuedVideoInput, TargetSizeResizesBicubicOrNearestForDepth) {
    const cv::Mat grey = test::smoothImage(640, 480, 1);
    cv::Mat depth;
    // The 16-bit image is the grey one scaled by 257, so it is read as depth and resized with
    // nearest-neighbour.
    grey.convertTo(depth, CV_16UC1, 257);
    for (const cv::Mat& image : {grey, depth}) {
        const bool isDepth = image.depth() == CV_16U;
        Decoding decoding;
        const auto input = QueuedVideoInput::build(readAhead(true),
            scripted(decoding, -1, image, int(isDepth ? quorvane::ColorFormat::GRAY16 : quorvane::ColorFormat::GRAY)));
        input->setTargetSize(320, 240);
        int width = 0, height = 0;
        // The target size changes only delivered frames; resolution still reports the 640-pixel
        // source.
        input->resolution(width, height);
        EXPECT_EQ(width, 640) << "the source's size";
        const auto frame = input->read(0);
        ASSERT_EQ(frame->getWidth(), 320);
        ASSERT_EQ(frame->getHeight(), 240);
        cv::Mat source = image.clone(), want;
        // Frame 0 carries stamp 0, so the reference image gets the same first byte before
        // resizing.
        source.data[0] = 0;  // the scripted stamp
        cv::resize(source, want, cv::Size(320, 240), 0, 0, isDepth ? cv::INTER_NEAREST : cv::INTER_CUBIC);
        EXPECT_EQ(cv::norm(frame->asMat(), want, cv::NORM_INF), 0) << (isDepth ? "nearest" : "bicubic");
    }
}

// A colour format of 0 is warned about once at build. colorFormat then returns false and writes 0,
// while the frame rate of 12.5 is still passed through.
TEST(QueuedVideoInput, AnUnknownColourFormatIsWarnedAndZero) {
    Decoding decoding;
    std::unique_ptr<QueuedVideoInput> input;
    const std::string warnings = test::stderrOf(
        [&] { input = QueuedVideoInput::build(readAhead(false), scripted(decoding, 1, cv::Mat(2, 2, CV_8UC1), 0)); });
    EXPECT_EQ(warnings, "Quorvane WARN: Failed to probe color format.\n");
    int format = -1;
    EXPECT_FALSE(input->colorFormat(format));
    EXPECT_EQ(format, 0);
    double fps = 0;
    EXPECT_TRUE(input->fps(fps));
    EXPECT_EQ(fps, 12.5);
}

// After reset, an image folder starts again from frame 0. Past its four frames, read(4) is empty.
TEST(QueuedVideoInput, ResetStartsAgainFromTheFirstFrameOfAFolder) {
    test::TempFolder folder;
    std::filesystem::create_directories(folder / "frames1");
    const auto frames = test::movingFrames(16, 8, 4);
    for (int i = 0; i < 4; ++i) cv::imwrite(folder.path() + cv::format("/frames1/%08d.png", i), frames[i]);
    VideoInputConfig config = readAhead(true);
    config.path = folder / "frames1";
    config.imageFolder = true;
    const auto input = odometry::VideoInput::build(config);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cv::norm(input->read(i)->asMat(), frames[i], cv::NORM_INF), 0);
    input->reset();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cv::norm(input->read(i)->asMat(), frames[i], cv::NORM_INF), 0) << i;
    EXPECT_TRUE(input->read(4)->empty());
}

// Writes raw frames into a named pipe until its reader goes away.
class EndlessPipeWriter {
public:
    // Opening the fifo for writing blocks until a reader opens it. The first byte of each frame
    // goes 50, 51, and so on, so each frame is distinct.
    EndlessPipeWriter(const std::string& path, std::size_t frameBytes)
        : thread_([path, frameBytes] {
              // Broken-pipe signals of this thread's writes stay blocked: the
              // write fails with EPIPE instead.
              sigset_t pipe;
              sigemptyset(&pipe);
              sigaddset(&pipe, SIGPIPE);
              pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
              const int fd = open(path.c_str(), O_WRONLY);
              std::vector<char> frame(frameBytes, 50);
              while (fd >= 0 && write(fd, frame.data(), frame.size()) > 0) ++frame[0];
              if (fd >= 0) close(fd);
          }) {}
    ~EndlessPipeWriter() { thread_.join(); }

private:
    std::thread thread_;
};

// The fifo stands in for the raw video and the .json beside it gives its size and format. Ten
// reads see first bytes of 50 + i, and destroying the input must leave no child process.
TEST(QueuedVideoInput, DestroyedInTheMiddleOfAnEndlessVideoItsFfmpegEnds) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    const std::string video = folder / "data.bin";
    ASSERT_EQ(mkfifo(video.c_str(), 0600), 0);
    test::writeFile(video + ".json", R"({"fps":30,"height":48,"pixelFormat":"gray","width":64})");
    EndlessPipeWriter writer(video, 64 * 48);
    {
        VideoInputConfig config = readAhead(true);
        config.path = video;
        const auto input = odometry::VideoInput::build(config);
        for (int i = 0; i < 10; ++i) {
            const auto frame = input->read(i);
            ASSERT_EQ(frame->getWidth(), 64);
            EXPECT_EQ(frame->getData()[0], static_cast<std::uint8_t>(50 + i));
        }
    }
    EXPECT_TRUE(test::noChildLeft()) << "ffmpeg was waited for";
    // The writer ends once ffmpeg has closed the pipe (its destructor joins).
}

// Resolution, frame rate and colour format are known before preloading, but frames are not.
// Preloading takes 11 frames (0 to 10) of 15, decodes them on the test's thread and destroys the
// decoder. Each frame is resized to 3 by 2 and returned as the same pointer on every read. Index
// 11 is missing, and -1 gives its own error. After reset, a new target size does not change the
// held frames.
TEST(PreloadedVideoInput, HoldsFramesZeroToMaxFramesAndTheSourceFacts) {
    Decoding decoding;
    VideoInputConfig config = readAhead(true);
    config.preload = true;
    config.maxFrames = 10;
    const auto input = PreloadedVideoInput::build(config, scripted(decoding, 15, cv::Mat(4, 6, CV_8UC1, 3)));
    int width = 0, height = 0, format = 0;
    double fps = 0;
    input->resolution(width, height);
    EXPECT_EQ(width, 6);
    EXPECT_EQ(height, 4);
    EXPECT_TRUE(input->fps(fps));
    EXPECT_EQ(fps, 12.5);
    EXPECT_TRUE(input->colorFormat(format));
    EXPECT_EQ(format, int(quorvane::ColorFormat::GRAY));
    EXPECT_EQ(test::errorText([&] { input->read(0); }), "Quorvane error: Frame 0 missing from preloaded video input")
        << "nothing before preload";
    input->setTargetSize(3, 2);
    input->preload();
    EXPECT_EQ(decoding.readersAlive, 0) << "the decoder is gone after preloading";
    EXPECT_EQ(decoding.threads, std::set<std::thread::id>{std::this_thread::get_id()}) << "no read-ahead";
    for (int i = 0; i <= 10; ++i) {
        const auto frame = input->read(i);
        EXPECT_EQ(frame->getWidth(), 3) << "resized before preloading";
        EXPECT_EQ(frame, input->read(i)) << "shared, not copied per read";
    }
    EXPECT_EQ(test::errorText([&] { input->read(11); }), "Quorvane error: Frame 11 missing from preloaded video input");
    EXPECT_EQ(test::errorText([&] { input->read(-1); }), "Quorvane error: x:1208");
    input->reset();
    input->setTargetSize(6, 4);
    EXPECT_EQ(input->read(10)->getWidth(), 3);
}

// maxFrames 0 loads all seven frames, in order, and reading an eighth throws.
TEST(PreloadedVideoInput, MaxFramesBelowOneLoadsEverythingAsCopies) {
    Decoding decoding;
    VideoInputConfig config;
    config.preload = true;
    config.maxFrames = 0;
    const auto input = PreloadedVideoInput::build(config, scripted(decoding, 7));
    input->preload();
    for (int i = 0; i < 7; ++i) EXPECT_EQ(stamp(input->read(i)), i);
    EXPECT_THROW(input->read(7), std::runtime_error);
}

}  // namespace
