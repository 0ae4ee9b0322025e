#pragma once
// The folders of the checkout and of its build, found when a test program runs, not compiled in: so
// that no compiled object holds the path of the checkout it was built in, and the compiler cache
// gives one checkout's objects to another.
//   sourceDir()         the checkout: the source folder named by the CMakeCache.txt of the build
//   buildDir()          the build folder: the parent of the running program's folder (<build>/bin)
//   inBin("name")       a file beside the running program (every library and program of the build)
//   inBuild("path")     a path inside the build folder
//   inSource("path")    a path inside the checkout
// Each returns a NUL-terminated path that lives as long as the process. A program whose build folder
// cannot be found (it was copied away from <build>/bin) stops with a message saying so.
// The macros are what the test sources use; a target's own compile definitions name its plug-ins
// and data this way (KINMODELS_LIBRARY=TWK_IN_BIN("libKinmodels.so")).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace twk::test {

namespace detail {

[[noreturn]] inline void pathsFailed(const std::string& why) {
  std::fprintf(stderr, "the test cannot find its build: %s\n", why.c_str());
  std::abort();
}

inline const std::string& binDir() {
  static const std::string dir = [] {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) pathsFailed("/proc/self/exe cannot be read: " + error.message());
    return self.parent_path().string();
  }();
  return dir;
}

// The value of <key> (NAME:TYPE=value) in a CMakeCache.txt, empty when it has none.
inline std::string cacheValue(const std::filesystem::path& cache, std::string_view key) {
  std::ifstream in(cache);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != ':') continue;
    const std::size_t equals = line.find('=', key.size());
    if (equals != std::string::npos) return line.substr(equals + 1);
  }
  return {};
}

// Keeps <path> for the rest of the process and gives its text.
inline const char* kept(std::string path) {
  static std::mutex mutex;
  static std::set<std::string>* paths = new std::set<std::string>;  // never destroyed: used at exit
  const std::lock_guard<std::mutex> lock(mutex);
  return paths->insert(std::move(path)).first->c_str();
}

}  // namespace detail

inline const char* buildDir() {
  static const char* dir = detail::kept(std::filesystem::path(detail::binDir()).parent_path().string());
  return dir;
}

inline const char* sourceDir() {
  static const char* dir = [] {
    const std::filesystem::path cache = std::filesystem::path(buildDir()) / "CMakeCache.txt";
    const std::string source = detail::cacheValue(cache, "CMAKE_HOME_DIRECTORY");
    if (source.empty()) detail::pathsFailed(cache.string() + " does not name the source folder");
    return detail::kept(source);
  }();
  return dir;
}

inline const char* inBin(std::string_view name) { return detail::kept(detail::binDir() + "/" + std::string(name)); }
inline const char* inBuild(std::string_view path) { return detail::kept(buildDir() + ("/" + std::string(path))); }
inline const char* inSource(std::string_view path) {
  return detail::kept(sourceDir() + ("/" + std::string(path)));
}

}  // namespace twk::test

#define TWK_SOURCE_DIR (::twk::test::sourceDir())
#define TWK_IN_BIN(name) (::twk::test::inBin(name))
#define TWK_IN_BUILD(path) (::twk::test::inBuild(path))
#define TWK_IN_SOURCE(path) (::twk::test::inSource(path))
