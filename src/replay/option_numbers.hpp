// Numbers in the replay's perturbation options (pauseData, shiftTime,
// poseOffset, velocityOffset): the texts are groups separated by ':' whose
// tokens are separated by ','.
//
// A token converts as a whole, like std::stod / std::stof but without
// accepting trailing characters ("10s" is no number). Failures throw the
// standard conversion errors: std::invalid_argument "invalid stod argument"
// ("invalid stof argument") when the token is no number, std::out_of_range
// "stod argument out of range" ("stof ...") when it does not fit. A number
// that converts but is not finite (nan, inf) throws std::invalid_argument
// naming the option: such a value would reach the engine's clocks and poses.
#ifndef QUORVANE_REPLAY_OPTION_NUMBERS_HPP
#define QUORVANE_REPLAY_OPTION_NUMBERS_HPP

#include <string>

namespace odometry {

double optionDouble(const std::string& token, const char* option);
float optionFloat(const std::string& token, const char* option);

}  // namespace odometry

#endif
