// A recording's data.jsonl loaded by the calibration tool as its dataset,
// beside an empty image folder for camera 0 (no video to decode). Lines it
// cannot use are skipped; its documented refusals are those of
// tool_inputs.hpp; any other exception escaping the loader is a finding.
#include <filesystem>

#include "calibtool/dataset/dataset_io_jsonl.hpp"
#include "fuzz_target.hpp"
#include "input_folder.hpp"
#include "tool_inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::InputFolder folder;
    static const bool made = std::filesystem::create_directory(folder.path() + "/video");
    (void)made;
    folder.write("data.jsonl", data, size);
    calibcore::LoadDatasetArgs args;
    args.dataset_path = folder.path();
    fuzz::readToolInput([&] { quorvane::calibration::load_jsonl(args); });
    return 0;
}
