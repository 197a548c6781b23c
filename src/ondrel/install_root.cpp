/*
 * Works out the installation root from the running executable's real path, and computes it once in
 * a function-local static.
 */
#include "ondrel/install_root.h"

#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <vector>
#elif defined(_WIN32)
#include <windows.h>

#include <vector>
#endif

namespace ondrel {

namespace fs = std::filesystem;

namespace {

fs::path executable_path() {
  std::error_code ec;
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call, with no buffer, only reports the size the path needs.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  fs::path p = fs::canonical(fs::path(buf.data()), ec);
  return ec ? fs::path() : p;
#elif defined(_WIN32)
  std::vector<wchar_t> buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A result as long as the buffer means the path was cut short, so no root is derived from it.
  if (n == 0 || n >= buf.size()) return {};
  fs::path p = fs::canonical(fs::path(std::wstring(buf.data(), n)), ec);
  return ec ? fs::path() : p;
#else
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
#endif
}

}  // namespace

fs::path install_root_of(const fs::path& executable) {
  fs::path dir = executable.parent_path();
  // An executable outside a "bin" folder keeps its own folder as the root: /usr/local/ondrel/tool
  // gives /usr/local/ondrel.
  if (dir.filename() == "bin" && dir.has_parent_path() && dir.parent_path() != dir)
    return dir.parent_path();
  return dir;
}

const fs::path& install_root() {
  static const fs::path root = [] {
    fs::path exe = executable_path();
    return exe.empty() ? fs::path() : install_root_of(exe);
  }();
  return root;
}

}  // namespace ondrel
