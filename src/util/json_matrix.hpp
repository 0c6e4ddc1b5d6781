// Square matrices in JSON (nlohmann json), as calibration.json and the map
// side files hold them: an array of N rows, each an array of N numbers; row r,
// column c of the matrix is element c of row r.
#ifndef QUORVANE_UTIL_JSON_MATRIX_HPP
#define QUORVANE_UTIL_JSON_MATRIX_HPP

#include <string>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

namespace util {

// The N x N matrix under `key` of the JSON object `json`. Integers (signed or
// unsigned) are converted to double, reals taken as they are. Throws
// std::runtime_error:
//   "Quorvane error: Json has no key: KEY" (also when `json` is no object),
//   "Quorvane error: Expected N rows in matrix `KEY`, got SIZE.",
//   "Quorvane error: Expected N cols in row #R of matrix `KEY`, got SIZE.",
// SIZE being the element count of an array, the member count of an object,
// 0 for null and 1 for any other value; and an error naming the matrix for
// an object in place of the matrix or of a row, or an element that is no
// number.
Eigen::Matrix3d matrix3FromJson(const nlohmann::json& json, const std::string& key);
Eigen::Matrix4d matrix4FromJson(const nlohmann::json& json, const std::string& key);

nlohmann::json matrix4ToJson(const Eigen::Matrix4d& m);

}  // namespace util

#endif
