// A whole data.jsonl read through the recording reader, as a replay reads a
// recording: the frame-rate scan, then every line into samples, then once
// more after a rewind. Its documented refusals are a std::runtime_error
// "Quorvane error: ..."; any other exception escaping the reader is a
// finding.
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <streambuf>

#include "fuzz_target.hpp"
#include "input_folder.hpp"
#include "parameters/command_line_parameters.hpp"
#include "replay/input_jsonl.hpp"

namespace {

// Discards the warnings of malformed lines (written to std::cerr).
class QuietBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
};

void readAll(odometry::InputJSONL& reader) {
    odometry::InputSample sample;
    for (int pass = 0; pass < 2; ++pass) {
        while (reader.next(sample)) {
        }
        reader.rewind();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QuietBuffer quiet;
    static std::streambuf* const kStandardError = std::cerr.rdbuf(&quiet);
    (void)kStandardError;
    static const fuzz::InputFolder folder;
    static CommandLineParameters parameters(0, nullptr, true);
    folder.write("data.jsonl", data, size);
    for (bool recordingInit : {false, true}) {
        try {
            const auto reader = odometry::InputJSONL::build(folder.path(), parameters, recordingInit);
            double frameRate = 0;
            reader->scanFrameTimes(frameRate);
            readAll(*reader);
        } catch (const std::runtime_error& e) {
            if (std::strncmp(e.what(), "Quorvane error: ", 16) != 0) throw;
        }
    }
    return 0;
}
