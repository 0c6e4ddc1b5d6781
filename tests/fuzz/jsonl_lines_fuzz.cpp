// data.jsonl lines read into replay samples: the input is split at line
// feeds and each line parsed in turn by one parser (so state such as a VPS
// pose seen carries over), with and without recording initialisation. The
// documented refusals are std::runtime_error "Quorvane error: ..."; any other
// exception escaping the parser is a finding. Lidar lines find a small point
// file and a link out of the folder in a temporary recording folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <streambuf>

#include "fuzz_target.hpp"
#include "parameters/command_line_parameters.hpp"
#include "replay/jsonl_line_parser.hpp"

namespace {

// Discards the warnings of malformed lines (written to std::cerr), which
// would otherwise fill the fuzzing log; sanitizer and libFuzzer reports use
// the file descriptor and are not affected.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
};

struct Recording {
    Recording() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane_jsonl_fuzz_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        // Records of every layout: rings 0 to 40, times and intensities from the index.
        std::string bytes;
        for (int k = 0; k < 64; ++k) bytes += std::string(1, static_cast<char>(k * 37 % 41)) + std::string(2, '\0');
        std::ofstream(folder + "/points.bin", std::ios::binary) << bytes << bytes << bytes;
        std::filesystem::create_directories(folder + "/lidar");
        std::ofstream(folder + "/lidar/0.bin", std::ios::binary) << std::string(200, '\x40');
        std::error_code ignored;
        std::filesystem::create_symlink("/etc/hostname", folder + "/outside.bin", ignored);
        parameters.parameters.odometry.vpsUsePose = true;
    }
    ~Recording() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::string folder;
    CommandLineParameters parameters{0, nullptr, true};
};

void parseLines(odometry::JsonlLineParser& parser, const std::string& text) {
    odometry::InputSample sample;
    std::size_t start = 0, number = 1;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        try {
            parser.parse(text.substr(start, end - start), number++, sample);
        } catch (const std::runtime_error& e) {
            if (std::strncmp(e.what(), "Quorvane error: ", 16) != 0) throw;
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static NullBuffer nullBuffer;
    static std::streambuf* const kStandardError = std::cerr.rdbuf(&nullBuffer);
    (void)kStandardError;
    static Recording recording;
    const std::string text = fuzz::text(data, size);
    for (bool recordingInit : {false, true}) {
        const auto parser =
            odometry::JsonlLineParser::build(recording.folder, recording.parameters, recordingInit, "data.jsonl");
        parseLines(*parser, text);
    }
    return 0;
}
