// Replays inputs through a fuzz harness without libFuzzer: every file named
// on the command line, or found in a named directory, once. Fails when no
// input was found at all, so a lost corpus does not pass unnoticed. With
// -malloc_limit_mb=N (libFuzzer's flag) a single allocation above N MiB
// aborts the replay, as it is a finding while fuzzing.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "allocation_limit.hpp"
#include "fuzz_target.hpp"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;
    const std::string limitFlag = "-malloc_limit_mb=";
    for (int i = 1; i < argc; ++i) {
        const std::string argument(argv[i]);
        if (argument.rfind(limitFlag, 0) == 0) {
            const std::size_t megabytes = std::stoul(argument.substr(limitFlag.size()));
            if (!fuzz::setAllocationLimit(megabytes << 20)) std::printf("no allocation limit in this build\n");
            continue;
        }
        const fs::path path(argument);
        if (fs::is_directory(path)) {
            for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
                if (entry.is_regular_file()) inputs.push_back(entry.path());
            }
        } else if (fs::is_regular_file(path)) {
            inputs.push_back(path);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    for (const fs::path& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::printf("replaying %s (%zu bytes)\n", path.string().c_str(), bytes.size());
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
