// decodeWithSystemConverter through the platform: MultiByteToWideChar on
// Windows, iconv elsewhere (glibc names the pages "CP936",
// "CP1253", ... and a few DOS pages only "IBM857"). One converter per page is
// opened and kept for the rest of the run: opening one costs far more than
// converting a field. The converters are the process's, used under a lock:
// thread_local ones would register a destructor on each thread's first
// conversion, and where memory has run out the C library ends the process
// there instead of failing the call.
#include "paradox/platform/SystemCodePage.h"

#if defined(_WIN32)
#include <windows.h>
#elif __has_include(<iconv.h>)
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#endif

namespace paradox {

#if defined(_WIN32)

// Windows converts through UTF-16 with its own tables of the code page; a
// sequence the page does not define becomes U+FFFD there too.
std::optional<std::string> decodeWithSystemConverter(std::string_view bytes,
                                                     std::uint16_t codePage) {
  if (codePage == 0 || !IsValidCodePage(codePage)) return std::nullopt;
  if (bytes.empty()) return std::string();
  const int n = static_cast<int>(bytes.size());
  const int wide = MultiByteToWideChar(codePage, 0, bytes.data(), n, nullptr, 0);
  if (wide <= 0) return std::nullopt;
  std::wstring w(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), n, w.data(), wide);
  const int utf8 = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(utf8), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, out.data(), utf8, nullptr, nullptr);
  return out;
}

#elif __has_include(<iconv.h>)

namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1));

struct Converters {
  std::map<std::uint16_t, iconv_t> open;
  ~Converters() {
    for (auto& [page, cd] : open)
      if (cd != kNoConverter) iconv_close(cd);
  }
  iconv_t forPage(std::uint16_t codePage) {
    auto it = open.find(codePage);
    if (it != open.end()) return it->second;
    iconv_t cd = kNoConverter;
    for (const char* prefix : {"CP", "IBM"}) {
      cd = iconv_open("UTF-8", (prefix + std::to_string(codePage)).c_str());
      if (cd != kNoConverter) break;
    }
    return open.emplace(codePage, cd).first->second;
  }
};

}  // namespace

std::optional<std::string> decodeWithSystemConverter(std::string_view bytes,
                                                     std::uint16_t codePage) {
  static Converters converters;
  static std::mutex converting;
  const std::lock_guard<std::mutex> lock(converting);
  iconv_t cd = converters.forPage(codePage);
  if (cd == kNoConverter) return std::nullopt;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  std::string out;
  char buffer[1024];
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* to = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t done = iconv(cd, &in, &inLeft, &to, &room);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    if (done != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // EILSEQ: a sequence the page does not define; EINVAL: one cut off at
    // the end. Either way one byte is replaced and the rest converted.
    out += "\xEF\xBF\xBD";
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

#else

std::optional<std::string> decodeWithSystemConverter(std::string_view, std::uint16_t) {
  return std::nullopt;
}

#endif

}  // namespace paradox
