#include "base/env.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/strings.h"

namespace plr::base {

#ifdef _WIN32

// The system keeps the environment in UTF-16; the C runtime's getenv would
// hand out the ANSI code page's version of it.
std::string envValue(const char* name) {
  auto toWide = [](std::string_view s) {
    std::wstring out(static_cast<size_t>(::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                                                                nullptr, 0)),
                     L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size()));
    return out;
  };
  const std::wstring wname = toWide(name);
  std::wstring value(256, L'\0');
  while (true) {
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);
  }
  std::string out(static_cast<size_t>(::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()),
                                                             nullptr, 0, nullptr, nullptr)),
                  '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(),
                        static_cast<int>(out.size()), nullptr, nullptr);
  return trimmed(out);
}

#else

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  return trimmed(v);
}

#endif

}  // namespace plr::base
