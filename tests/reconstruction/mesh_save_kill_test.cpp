// A textured mesh saved over an earlier one, the process killed (SIGKILL) at
// every step of the save that changes the folder: before and after each
// rename. Whatever the step, the OBJ in place and the material and texture
// it names are one whole set, the earlier or the new, byte for byte.
//
// The steps are found by this program's own rename(), which takes the place
// of the C library's for everything linked into it: unarmed it only renames;
// armed in a child process, it kills the child at the chosen step.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "common/golden_mesh.hpp"
#include "common/temp_folder.hpp"
#include "reconstruction/mesh.hpp"

namespace {

// The step the child is killed at: 2k before rename k, 2k + 1 after it; -1
// unarmed.
int killStep = -1;
int renameStep = 0;

void killAtStep() {
    if (killStep >= 0 && renameStep++ == killStep) raise(SIGKILL);
}

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
    killAtStep();
    const int result = renameat(AT_FDCWD, from, AT_FDCWD, to);
    killAtStep();
    return result;
}

namespace {

using reconstruction::Mesh;

// The OBJ's text, and those of the material it names and of the texture
// that material names ("" for a file that is missing).
struct MeshSet {
    std::string obj, mtl, png;

    bool operator==(const MeshSet& other) const { return obj == other.obj && mtl == other.mtl && png == other.png; }
};

// The text after "<tag> " on the first line of `text` that starts so.
std::string named(const std::string& text, const std::string& tag) {
    const std::size_t start = text.rfind(tag + " ", 0) == 0 ? 0 : text.find("\n" + tag + " ");
    if (start == std::string::npos) return "";
    const std::size_t from = text.find(' ', start + 1) + 1;
    return text.substr(from, text.find('\n', from) - from);
}

MeshSet setInPlace(const test::TempFolder& folder) {
    MeshSet set;
    set.obj = test::readFileBytes(folder / "m.obj");
    const std::string mtl = named(set.obj, "mtllib");
    if (!mtl.empty() && test::exists(folder / mtl)) set.mtl = test::readFileBytes(folder / mtl);
    const std::string png = named(set.mtl, "map_Kd");
    if (!png.empty() && test::exists(folder / png)) set.png = test::readFileBytes(folder / png);
    return set;
}

// The status of `mesh` saved to folder/m.obj in a child killed at `step`:
// -1 when killed, else its exit status.
int saveKilledAt(const Mesh& mesh, const test::TempFolder& folder, int step) {
    const pid_t pid = fork();
    if (pid == 0) {
        killStep = step;
        try {
            mesh.writeObj(folder / "m.obj");
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Mesh texturedMesh(int seed) {
    Mesh mesh = test::goldenMesh(CV_8UC3);
    mesh.texture = cv::Mat(16, 16, CV_8UC3);
    cv::theRNG().state = static_cast<std::uint64_t>(seed);
    cv::randu(mesh.texture, 0, 255);
    mesh.vertices[0].x() += static_cast<float>(seed);
    return mesh;
}

TEST(MeshSaveKilled, EveryStepLeavesOneWholeSet) {
    const Mesh earlier = texturedMesh(1), later = texturedMesh(2);
    // Two saves in a row: each save's set takes the names the one before it
    // does not use, so both forms of the swap are killed.
    test::TempFolder reference;
    earlier.writeObj(reference / "m.obj");
    const MeshSet first = setInPlace(reference);
    later.writeObj(reference / "m.obj");
    const MeshSet second = setInPlace(reference);
    earlier.writeObj(reference / "m.obj");
    const MeshSet third = setInPlace(reference);
    ASSERT_FALSE(first.png.empty());
    ASSERT_NE(first.obj, second.obj);
    ASSERT_NE(first.png, second.png);

    const struct {
        const char* name;
        int savesBefore;  // saves of earlier, later, earlier, ... before the killed one
        MeshSet before, after;
    } swaps[] = {{"over the first save", 1, first, second}, {"over the second save", 2, second, third}};
    for (const auto& swap : swaps) {
        int killed = 0;
        for (int step = 0;; ++step) {
            SCOPED_TRACE(std::string(swap.name) + ", killed at step " + std::to_string(step));
            test::TempFolder folder;
            for (int k = 0; k < swap.savesBefore; ++k) (k % 2 == 0 ? earlier : later).writeObj(folder / "m.obj");
            ASSERT_EQ(setInPlace(folder), swap.before);
            const Mesh& saved = swap.savesBefore % 2 == 0 ? earlier : later;
            const int status = saveKilledAt(saved, folder, step);
            const MeshSet after = setInPlace(folder);
            EXPECT_TRUE(after == swap.before || after == swap.after) << "a mixed or broken set";
            if (status != -1) {
                // Past the last step: the save ended and the set is the new one.
                EXPECT_EQ(status, 0);
                EXPECT_EQ(after, swap.after);
                break;
            }
            ++killed;
        }
        // Three renames (texture, material, OBJ), killed before and after each.
        EXPECT_EQ(killed, 6) << swap.name;
    }
}

// A finished save leaves its own three files only: the earlier set's
// material and texture are gone, also those of an untextured save over a
// textured one.
TEST(MeshSaveKilled, AFinishedSaveRemovesTheEarlierSet) {
    test::TempFolder folder;
    const auto files = [&folder] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    };
    texturedMesh(1).writeObj(folder / "m.obj");
    EXPECT_EQ(files(), (std::set<std::string>{"m.obj", "m.mtl", "m.png"}));
    texturedMesh(2).writeObj(folder / "m.obj");
    EXPECT_EQ(files(), (std::set<std::string>{"m.obj", "m.2.mtl", "m.2.png"}));
    texturedMesh(3).writeObj(folder / "m.obj");
    EXPECT_EQ(files(), (std::set<std::string>{"m.obj", "m.mtl", "m.png"}));
    test::goldenMesh(test::kUntextured).writeObj(folder / "m.obj");
    EXPECT_EQ(files(), (std::set<std::string>{"m.obj"}));
}

}  // namespace
