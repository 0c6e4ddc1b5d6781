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
#include <map>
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

// The set that `stem`.obj in the folder names.
MeshSet setInPlace(const test::TempFolder& folder, const std::string& stem) {
    MeshSet set;
    set.obj = test::readFileBytes(folder / (stem + ".obj"));
    const std::string mtl = named(set.obj, "mtllib");
    if (!mtl.empty() && test::exists(folder / mtl)) set.mtl = test::readFileBytes(folder / mtl);
    const std::string png = named(set.mtl, "map_Kd");
    if (!png.empty() && test::exists(folder / png)) set.png = test::readFileBytes(folder / png);
    return set;
}

// Every file of the folder by name, with its bytes.
std::map<std::string, std::string> folderFiles(const test::TempFolder& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        files[entry.path().filename().string()] = test::readFileBytes(entry.path().string());
    }
    return files;
}

// The status of `mesh` saved to `path` in a child killed at `step`: -1 when
// killed, else its exit status.
int saveKilledAt(const Mesh& mesh, const std::string& path, int step) {
    const pid_t pid = fork();
    if (pid == 0) {
        killStep = step;
        try {
            mesh.writeObj(path);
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

// Saves under stems whose names meet those of the saved mesh's sets: a
// user's numbered mesh ("m.2") and the saved mesh's alternate names
// ("m.alt"), saved once or twice (its own first or alternate set in place)
// before the killed save, and the saved stem and the other swapped.
struct Layout {
    const char* saved;
    const char* other;  // "" for none
    int otherSaves;
};

const Layout kLayouts[] = {{"m", "", 0}, {"m", "m.2", 1}, {"m", "m.2", 2}, {"m.2", "m", 1}, {"m.2", "m", 2},
    {"m", "m.alt", 1}, {"m", "m.alt", 2}, {"m.alt", "m", 1}, {"m.alt", "m", 2}};

std::string layoutName(const Layout& layout) {
    return std::string(layout.saved) + ".obj beside " + (*layout.other ? layout.other : "nothing") + ".obj saved " +
        std::to_string(layout.otherSaves) + " times";
}

TEST(MeshSaveKilled, EveryStepLeavesOneWholeSetAndTheOtherMeshAlone) {
    const Mesh earlier = texturedMesh(1), later = texturedMesh(2), other = texturedMesh(3),
               otherLater = texturedMesh(4);
    for (const Layout& layout : kLayouts) {
        const std::string saved = std::string(layout.saved) + ".obj";
        const std::string otherObj = std::string(layout.other) + ".obj";
        // The other mesh's saves, then those of the saved one.
        const auto prepare = [&](const test::TempFolder& folder, int saves) {
            for (int k = 0; k < layout.otherSaves; ++k) (k % 2 == 0 ? other : otherLater).writeObj(folder / otherObj);
            for (int k = 0; k < saves; ++k) (k % 2 == 0 ? earlier : later).writeObj(folder / saved);
        };
        // Two saves in a row: each save's set takes names the one before it
        // does not use, so both forms of the swap are killed.
        test::TempFolder reference;
        prepare(reference, 0);
        const std::map<std::string, std::string> otherFiles = folderFiles(reference);
        MeshSet sets[3];
        for (int k = 0; k < 3; ++k) {
            (k % 2 == 0 ? earlier : later).writeObj(reference / saved);
            sets[k] = setInPlace(reference, layout.saved);
        }
        ASSERT_FALSE(sets[0].png.empty());
        ASSERT_NE(sets[0].obj, sets[1].obj);
        ASSERT_NE(sets[0].png, sets[1].png);

        for (int savesBefore = 1; savesBefore <= 2; ++savesBefore) {
            const MeshSet& before = sets[savesBefore - 1];
            const MeshSet& after = sets[savesBefore];
            int killed = 0;
            for (int step = 0;; ++step) {
                SCOPED_TRACE(layoutName(layout) + ", over save " + std::to_string(savesBefore) + ", killed at step " +
                    std::to_string(step));
                test::TempFolder folder;
                prepare(folder, savesBefore);
                ASSERT_EQ(setInPlace(folder, layout.saved), before);
                const int status = saveKilledAt(savesBefore % 2 == 0 ? earlier : later, folder / saved, step);
                const MeshSet now = setInPlace(folder, layout.saved);
                EXPECT_TRUE(now == before || now == after) << "a mixed or broken set";
                // The other mesh's files are there, byte for byte.
                const std::map<std::string, std::string> files = folderFiles(folder);
                for (const auto& [name, bytes] : otherFiles) {
                    EXPECT_TRUE(files.count(name) && files.at(name) == bytes) << name << " changed";
                }
                if (status != -1) {
                    // Past the last step: the save ended and the set is the new one.
                    EXPECT_EQ(status, 0);
                    EXPECT_EQ(now, after);
                    break;
                }
                ++killed;
            }
            // Three renames (texture, material, OBJ), killed before and after each.
            EXPECT_EQ(killed, 6) << layoutName(layout);
        }
    }
}

// A finished save leaves its own three files only: the earlier set's
// material and texture are gone, also those of an untextured save over a
// textured one. Names that other files hold are passed over and left as
// they are: a numbered mesh's set, a picture under the mesh's name.
TEST(MeshSaveKilled, AFinishedSaveRemovesTheEarlierSetAndNoOtherFile) {
    test::TempFolder folder;
    const auto files = [&folder] {
        std::set<std::string> names;
        for (const auto& entry : folderFiles(folder)) names.insert(entry.first);
        return names;
    };
    texturedMesh(1).writeObj(folder / "m.obj");
    EXPECT_EQ(files(), (std::set<std::string>{"m.obj", "m.mtl", "m.png"}));
    texturedMesh(2).writeObj(folder / "m.obj");
    EXPECT_EQ(files(), (std::set<std::string>{"m.obj", "m.alt.mtl", "m.alt.png"}));
    texturedMesh(3).writeObj(folder / "m.obj");
    EXPECT_EQ(files(), (std::set<std::string>{"m.obj", "m.mtl", "m.png"}));
    test::goldenMesh(test::kUntextured).writeObj(folder / "m.obj");
    EXPECT_EQ(files(), (std::set<std::string>{"m.obj"}));

    // A picture p.png, and a mesh p.alt.obj whose set holds the alternate
    // names of p.obj: the saves of p.obj go round them.
    test::TempFolder other;
    test::writeFile(other / "p.png", "a picture");
    texturedMesh(4).writeObj(other / "p.alt.obj");
    const std::map<std::string, std::string> kept = folderFiles(other);
    for (int k = 0; k < 3; ++k) {
        texturedMesh(5 + k).writeObj(other / "p.obj");
        const std::map<std::string, std::string> now = folderFiles(other);
        for (const auto& [name, bytes] : kept) EXPECT_EQ(now.at(name), bytes) << name;
        EXPECT_EQ(now.size(), kept.size() + 3) << "p.obj with its own material and texture";
        const MeshSet set = setInPlace(other, "p");
        EXPECT_FALSE(set.mtl.empty() || set.png.empty()) << k;
    }
    EXPECT_EQ(named(test::readFileBytes(other / "p.obj"), "mtllib"), "p.alt2.mtl");
}

}  // namespace
