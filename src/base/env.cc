/*
 * Reads environment variables as trimmed UTF-8. On Windows the value is fetched as UTF-16 through
 * rawEnv and converted by narrow; elsewhere getenv is used directly.
 */
#include "base/env.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/strings.h"

namespace plr::base {

#ifdef _WIN32

std::wstring widen(std::string_view s) {
  // The conversion call reports an error for a length of zero, so empty text is answered here.
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string rawEnv(const wchar_t* name) {
  std::wstring buf(256, L'\0');
  while (true) {
    const DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // On success n excludes the terminator and is below the buffer size. Otherwise n is the size
    // needed with the terminator, and the loop asks again, since the value may have grown
    // meanwhile.
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

// The C runtime's getenv would hand out the ANSI code page's version of the
// environment.
std::string envValue(const char* name) { return trimmed(rawEnv(widen(name).c_str())); }

#else

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable gives a null pointer, which must not reach trimmed.
  if (v == nullptr) return {};
  return trimmed(v);
}

#endif

}  // namespace plr::base
