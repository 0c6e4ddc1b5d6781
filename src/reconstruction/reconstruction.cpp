#include "reconstruction/reconstruction.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <quorvane/bitmap.hpp>

#include "reconstruction/sync_reconstruction.hpp"
#include "util/allocator.hpp"
#include "util/error.hpp"
#include "util/threads.hpp"

namespace reconstruction {
namespace {

constexpr auto kIdlePoll = std::chrono::milliseconds(20);

std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// A frame like `frame` whose image is a deep copy.
std::shared_ptr<quorvane::mapping::Frame> copyFrame(const quorvane::mapping::Frame& frame) {
    auto copy = std::make_shared<quorvane::mapping::Frame>(frame);
    quorvane::Bitmap& image = *frame.image;
    auto pixels = quorvane::Bitmap::create(image.getWidth(), image.getHeight(), image.getColorFormat());
    cv::Mat target = pixels->asOpenCV(false);
    image.asOpenCV(false).copyTo(target);
    copy->image = std::move(pixels);
    return copy;
}

class AsyncReconstruction : public Reconstruction {
public:
    AsyncReconstruction(const odometry::ParametersSlam& parameters, MeshFactory meshFactory)
        : meshOutputPath_(parameters.meshOutputPath),
          reconstruction_(SyncReconstruction::build(parameters)),
          meshes_(std::move(meshFactory), "Mesh allocator", 0) {
        worker_ = std::thread([this] { run(); });
    }

    ~AsyncReconstruction() override {
        try {
            close();
        } catch (...) {
            util::warnf("could not write the mesh to %s: %s", meshOutputPath_.c_str(),
                messageOf(std::current_exception()).c_str());
        }
    }

    void close() override {
        if (!worker_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        worker_.join();
        if (meshOutputPath_.empty()) return;
        if (latest_) latest_->writeObj(meshOutputPath_);
        // The last batch's key frames have no mesh: what the file holds (if
        // anything) is an older map's, which must not pass for the final one.
        if (lastBatchError_) {
            throw std::runtime_error("Quorvane error: the last meshing failed (" +
                util::withoutErrorPrefix(messageOf(lastBatchError_)) + "): " + meshOutputPath_ +
                (latest_ ? " holds the mesh finished before it" : " is not written"));
        }
    }

    void addKeyFrames(std::shared_ptr<quorvane::mapping::MapperOutput> output) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        pending_.clear();
        if (!output || !output->map) return;
        std::int64_t largest = 0;
        for (const auto& [id, keyFrame] : output->map->keyFrames) {
            if (!keyFrame) continue;
            const auto stored = images_.find(id);
            if (stored != images_.end()) {
                if (keyFrame->frameSet) keyFrame->frameSet->rgbFrame = stored->second;
                images_.erase(stored);
            }
            pending_.push_back(*keyFrame);
            largest = std::max(largest, id);
        }
        images_.erase(images_.begin(), images_.upper_bound(largest));
    }

    void addKeyFrameImage(const quorvane::mapping::KeyFrame& keyFrame) override {
        if (!keyFrame.frameSet || !keyFrame.frameSet->rgbFrame) {
            util::throwError("key frame %lld has no RGB frame", static_cast<long long>(keyFrame.id));
        }
        const quorvane::mapping::Frame& rgb = *keyFrame.frameSet->rgbFrame;
        if (!rgb.image) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_ || images_.count(keyFrame.id)) return;
        }
        auto copy = copyFrame(rgb);  // outside the lock: the worker may be waiting for it
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stop_) images_.emplace(keyFrame.id, std::move(copy));
    }

    std::shared_ptr<StoredMesh> getMesh() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return latest_;
    }

    bool isBusy() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return !pending_.empty();
    }

    void waitUntilIdle() override {
        while (isBusy()) std::this_thread::sleep_for(kIdlePoll);
    }

    std::exception_ptr takeError() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(error_, nullptr);
    }

    void clear() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        latest_.reset();
        lastBatchError_ = nullptr;
        images_.clear();
        // A batch under way keeps the service busy until it ends.
        if (!running_) pending_.clear();
    }

private:
    void run() {
        util::setThreadName("dense reconstruction");
        while (true) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) return;
                // A copy (shared records), so that a call out of order
                // cannot change the list under the reconstruction.
                batch_ = pending_;
                batchGeneration_ = generation_;
                running_ = !batch_.empty();
            }
            if (batch_.empty()) {
                std::this_thread::sleep_for(kIdlePoll);
                continue;
            }
            reconstructBatch();
        }
    }

    // One reconstruction of the pending key frames. Whatever happens, the
    // pending list is emptied, so the service never stays busy; a failure
    // keeps the previous mesh and is reported. The outcome of a batch of a
    // map cleared since it began is dropped.
    void reconstructBatch() {
        std::shared_ptr<StoredMesh> mesh;
        std::exception_ptr error;
        try {
            mesh = meshes_.acquire();
            mesh->clear();
            reconstruction_->reconstruct(batch_, *mesh);
        } catch (...) {
            error = std::current_exception();
            util::warnf("reconstruction failed: %s", messageOf(error).c_str());
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool current = batchGeneration_ == generation_;
            if (current && error) {
                error_ = error;
                lastBatchError_ = error;
            } else if (current) {
                latest_ = std::move(mesh);
                lastBatchError_ = nullptr;
            }
        }
        // The meshes no one holds any more would keep their textures (a
        // texture atlas each, 100 MB and more) until the pool hands them out
        // again. Freed before the service turns idle.
        mesh.reset();
        meshes_.forEachFree([](StoredMesh& idle) { idle.clear(); });
        batch_.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.clear();
        running_ = false;
    }

    const std::string meshOutputPath_;
    std::unique_ptr<SyncReconstruction> reconstruction_;  // the worker's
    std::vector<quorvane::mapping::KeyFrame> batch_;      // the worker's
    std::uint64_t batchGeneration_ = 0;                   // the worker's: generation_ when batch_ was taken
    util::Allocator<StoredMesh> meshes_;                  // the worker's
    std::mutex mutex_;
    bool stop_ = false;
    std::vector<quorvane::mapping::KeyFrame> pending_;
    std::map<std::int64_t, std::shared_ptr<quorvane::mapping::Frame>> images_;
    std::shared_ptr<StoredMesh> latest_;
    std::exception_ptr error_;
    std::exception_ptr lastBatchError_;  // of the latest batch finished, when it failed
    std::uint64_t generation_ = 0;       // counts clear() calls
    bool running_ = false;               // a batch taken and not yet finished
    std::thread worker_;                 // last: starts after every member exists
};

}  // namespace

Reconstruction::~Reconstruction() = default;

std::unique_ptr<Reconstruction> Reconstruction::build(
    const odometry::ParametersSlam& parameters, MeshFactory meshFactory) {
    if (!parameters.reconstructionEnabled) return nullptr;
    return std::make_unique<AsyncReconstruction>(parameters, std::move(meshFactory));
}

}  // namespace reconstruction
