// Exercises the engine's layers that exist so far and prints what they did.
#include <atomic>
#include <iostream>
#include <vector>

#include <opencv2/core.hpp>
#include <quorvane/bitmap.hpp>

#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/thread_pool.hpp"

namespace {

void formattingAndErrors() {
    std::cout << util::format("quorvane: formatting %s\n", "ok");
    try {
        util::throwError("sample error %d", 1);
    } catch (const std::runtime_error& e) {
        std::cout << "error path: " << e.what() << "\n";
    }
}

// A gradient over caller memory with padded rows, viewed through OpenCV and
// encoded as PNG.
void bitmaps() {
    const int width = 64, height = 48, stride = 80;
    std::vector<std::uint8_t> pixels(stride * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixels[y * stride + x] = static_cast<std::uint8_t>(x * 4);
    auto bitmap = quorvane::Bitmap::createReference(width, height, quorvane::ColorFormat::GRAY, pixels.data(), stride);
    const cv::Mat view = bitmap->asOpenCV(false);
    std::vector<std::uint8_t> png;
    const bool encoded = dynamic_cast<util::Bitmap&>(*bitmap).encodePng(png);
    std::cout << util::format("bitmap: %dx%d gray, stride %zu, mean %.1f, png %s (%zu bytes)\n", view.cols, view.rows,
        view.step[0], cv::mean(view)[0], encoded ? "ok" : "failed", png.size());
}

// Sums on a pool of workers; one task fails and its error reaches its future.
void threadPool() {
    auto pool = util::createThreadPool(4);
    std::atomic<long> sum{0};
    std::vector<util::Future> futures;
    for (int i = 1; i <= 100; ++i) futures.push_back(pool->enqueue([&sum, i] { sum += i; }));
    const util::Future failing = pool->enqueue([] { util::throwError("task %d failed", 101); });
    for (const auto& future : futures) future.get();
    std::cout << "thread pool: 100 tasks on 4 workers, sum " << sum << "\n";
    try {
        failing.get();
    } catch (const std::runtime_error& e) {
        std::cout << "thread pool: failing task reported: " << e.what() << "\n";
    }
}

}  // namespace

int main() {
    formattingAndErrors();
    bitmaps();
    threadPool();
    return 0;
}
