#include "util/threads.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include <vector>

#include "util/error.hpp"
#include "util/parse_list.hpp"

namespace util {

namespace {

constexpr std::size_t kMaxThreadNameBytes = 15;

// Cuts to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

void setThreadName(std::string name) {
    const std::string cut = cutUtf8(name, kMaxThreadNameBytes);
    pthread_setname_np(pthread_self(), cut.c_str());
}

namespace {

// The processor set of a list; false for an empty list. Throws as
// setCpuAffinity does for a bad piece or an index the machine does not have.
bool cpuSetFromList(const std::string& cpus, cpu_set_t& set) {
    std::vector<int> indices;
    parseList<int>(cpus, indices, ',', [](const std::string& piece) { return std::stoi(piece); });
    if (indices.empty()) return false;

    const int available = get_nprocs_conf();
    CPU_ZERO(&set);
    for (int index : indices) {
        if (index < 0 || index >= available || index >= CPU_SETSIZE) throwCheckFailure(278);
        CPU_SET(index, &set);
    }
    return true;
}

}  // namespace

void checkCpuAffinity(const std::string& cpus) {
    cpu_set_t set;
    cpuSetFromList(cpus, set);
}

void setCpuAffinity(const std::string& cpus) {
    cpu_set_t set;
    if (!cpuSetFromList(cpus, set)) return;
    if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) throwCheckFailure(278);
}

}  // namespace util
