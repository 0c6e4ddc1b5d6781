// Whether ffmpeg can be run, asked before every ffmpeg process is started.
#ifndef QUORVANE_RECORDER_FFMPEG_PROBE_HPP
#define QUORVANE_RECORDER_FFMPEG_PROBE_HPP

namespace recorder {

// True when `ffmpeg -version` exits with status 0 (util::isExecutableAvailable).
// A positive answer is kept for the rest of the process, per value of PATH:
// the probe costs 50-300 ms (ffmpeg loads all its libraries), and a stereo
// camera starts two pipes on its first frame. A negative answer is never
// kept, so an ffmpeg installed later is found. Callers that come while a
// probe runs wait for its answer. Thread-safe.
bool isFfmpegAvailable();

}  // namespace recorder

#endif
