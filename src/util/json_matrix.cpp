/*
 * Reads and writes square matrices as JSON arrays of rows. One template does the reading for both
 * the 3 x 3 and the 4 x 4 entry points: it checks the key, the row count, each row's length and
 * each element's type before storing, so malformed input ends in an error naming the matrix rather
 * than a library exception. The writer produces the same row layout, so a matrix written by
 * matrix4ToJson reads back with matrix4FromJson.
 */
#include "util/json_matrix.hpp"

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace util {

namespace {

// Element count as the size messages report it: nlohmann's size() gives 0
// for null and 1 for a scalar.
unsigned long sizeOf(const nlohmann::json& value) { return static_cast<unsigned long>(value.size()); }

// Only arrays and objects pass, so a scalar fails even for n = 1, though sizeOf reports 1 for it.
bool hasSize(const nlohmann::json& value, int n) {
    return (value.is_array() || value.is_object()) && value.size() == static_cast<size_t>(n);
}

template <int N>
Eigen::Matrix<double, N, N> matrixFromJson(const nlohmann::json& json, const std::string& key) {
    if (!json.is_object() || !json.contains(key)) throwError("Json has no key: %s", key.c_str());
    const nlohmann::json& rows = json.at(key);
    if (!hasSize(rows, N)) throwError("Expected %d rows in matrix `%s`, got %lu.", N, key.c_str(), sizeOf(rows));
    // An object of N members passes the size test but has no row order.
    if (!rows.is_array()) throwError("Matrix `%s` must be an array of rows.", key.c_str());
    Eigen::Matrix<double, N, N> m;
    for (int r = 0; r < N; ++r) {
        const nlohmann::json& row = rows[static_cast<size_t>(r)];
        if (!hasSize(row, N)) {
            throwError("Expected %d cols in row #%d of matrix `%s`, got %lu.", N, r, key.c_str(), sizeOf(row));
        }
        if (!row.is_array()) throwError("Row #%d of matrix `%s` must be an array of numbers.", r, key.c_str());
        for (int c = 0; c < N; ++c) {
            const nlohmann::json& element = row[static_cast<size_t>(c)];
            if (!element.is_number()) {
                throwError("Element (%d, %d) of matrix `%s` is not a number.", r, c, key.c_str());
            }
            // get<double> turns a JSON integer such as 2 into 2.0; the is_number test above admits
            // integers and reals alike.
            m(r, c) = element.get<double>();
        }
    }
    return m;
}

}  // namespace

Eigen::Matrix3d matrix3FromJson(const nlohmann::json& json, const std::string& key) {
    return matrixFromJson<3>(json, key);
}

Eigen::Matrix4d matrix4FromJson(const nlohmann::json& json, const std::string& key) {
    return matrixFromJson<4>(json, key);
}

nlohmann::json matrix4ToJson(const Eigen::Matrix4d& m) {
    nlohmann::json rows = nlohmann::json::array();
    for (int r = 0; r < 4; ++r) {
        nlohmann::json row = nlohmann::json::array();
        for (int c = 0; c < 4; ++c) row.push_back(m(r, c));
        rows.push_back(row);
    }
    return rows;
}

}  // namespace util
